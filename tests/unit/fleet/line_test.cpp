#include "line.h"

#include "knocking.h"
#include "server.h"

#include <arpa/inet.h>
#include <chrono>
#include <linux/filter.h>
#include <poll.h>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace HX::fleet {
namespace {

using namespace std::chrono_literals;

TEST(Server, IsReadFromItsAddress) {
  constexpr std::tuple<const char*, const char*, const char*, const char*> kAddresses[] = {
      {"tls://hub.example:4443", "tls", "hub.example", "4443"},
      {"nats://user:pass@10.0.0.1", "nats", "10.0.0.1", "4222"},
      {"hub", "nats", "hub", "4222"},
      {"tls://[fe80::1]:5000/", "tls", "fe80::1", "5000"}};
  for (const auto& [url, scheme, host, port] : kAddresses) {
    const Server server(url);
    EXPECT_EQ(std::tie(server.scheme, server.host, server.port), std::tuple(scheme, host, port)) << url;
  }
}

sockaddr_in addressOf(int socket) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  EXPECT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size), 0);
  return address;
}

std::uint16_t portOf(int socket) { return ntohs(addressOf(socket).sin_port); }

/// A port of this machine.
class Port {
 public:
  Port() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    number_ = portOf(socket_);
  }
  ~Port() { ::close(socket_); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  void listen(int backlog) { EXPECT_EQ(::listen(socket_, backlog), 0); }
  /// Whether somebody connects within a minute.
  bool isCalled() {
    pollfd file{socket_, POLLIN, 0};
    if (::poll(&file, 1, 60'000) <= 0) return false;
    ::close(accept());
    return true;
  }
  int accept() { return ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC); }
  int connect() const {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = addressOf(socket_);
    EXPECT_EQ(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    return socket;
  }
  std::uint16_t number() const { return number_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(number_); }

 private:
  const int socket_;
  std::uint16_t number_ = 0;
};

const auto kNever = [] { return false; };

TEST(Knocking, IsAnsweredByWhoeverListensAndByWhoeverRefuses) {
  Port open;
  open.listen(8);
  const Port refusing;
  for (const Port* port : {&std::as_const(open), &refusing}) {
    Knocking knocking;
    EXPECT_TRUE(knocking.isStale());
    knocking.resolve({"nats://no.such.host.invalid:1", port->url()});
    EXPECT_FALSE(knocking.isStale());
    knocking.knock();
    EXPECT_EQ(knocking.await(60s, kNever), port->url());
  }
}

TEST(Knocking, GoesOnWhileTheServerIsSilentAndEndsWhenItIsEnough) {
  Port port;
  port.listen(0);
  Knocking knocking;
  knocking.resolve({port.url()});
  // A queue of connections that is full answers no further ones.
  knocking.knock();
  EXPECT_EQ(knocking.await(60s, kNever), port.url());
  knocking.knock();
  int looks = 0;
  while (knocking.await(200ms, kNever) && ++looks < 100) knocking.knock();
  ASSERT_LT(looks, 100) << "it never falls silent";
  knocking.knock();
  EXPECT_EQ(knocking.await(60s, [&] { return ++looks > 3; }), std::nullopt);
  ::close(port.accept());
  std::optional<std::string> answer;
  for (int i = 0; i < 300 && !answer; ++i) {
    knocking.knock();
    answer = knocking.await(200ms, kNever);
  }
  EXPECT_EQ(answer, port.url());
}

TEST(Knocking, DoesNotWaitForTheAnswerToTheKnockBefore) {
  Port port;
  port.listen(8);
  Knocking knocking;
  knocking.resolve({port.url()});
  knocking.knock();
  knocking.knock();
  EXPECT_TRUE(port.isCalled());
  EXPECT_TRUE(port.isCalled());
}

TEST(Knocking, WaitsForNobodyWhereNoAddressIsKnown) {
  Knocking knocking;
  knocking.resolve({"nats://no.such.host.invalid:1"});
  knocking.knock();
  EXPECT_EQ(knocking.await(60s, kNever), "nats://no.such.host.invalid:1") << "the library says why";
}

/// What comes in at a socket vanishes, as on a line that is cut, or arrives again.
void setHole(int socket, bool isHole) {
  sock_filter drop{BPF_RET | BPF_K, 0, 0, 0};
  const sock_fprog program{1, &drop};
  EXPECT_EQ(::setsockopt(socket, SOL_SOCKET, isHole ? SO_ATTACH_FILTER : SO_DETACH_FILTER, &program, sizeof(program)),
            0);
}

TEST(Line, IsStalledWhileTcpAsksEverMoreSeldom) {
  Port port;
  port.listen(8);
  const int client = port.connect();
  const int server = port.accept();
  const Line line(portOf(client), port.number());
  EXPECT_EQ(::send(client, "a", 1, 0), 1);
  EXPECT_FALSE(line.isStalled());
  setHole(server, true);
  EXPECT_EQ(::send(client, "b", 1, 0), 1);
  const auto await = [&](bool isStalled) {
    for (int i = 0; i < 6000 && line.isStalled() != isStalled; ++i) std::this_thread::sleep_for(10ms);
    return line.isStalled() == isStalled;
  };
  EXPECT_TRUE(await(true));
  setHole(server, false);
  EXPECT_TRUE(await(false)) << "TCP finds it out by itself in the end";
  ::close(client);
  ::close(server);
  EXPECT_FALSE(line.isStalled()) << "it has gone";
}

}  // namespace
}  // namespace HX::fleet
