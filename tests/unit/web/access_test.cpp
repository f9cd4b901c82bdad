#include <hxcommon/settings.h>

#include <access/access.h>
#include <map>
#include <string>
#include <tuple>
#include <vector>
#include <weboptions.h>

#include <gtest/gtest.h>

namespace {

using namespace HX::web;
using std::chrono::seconds;

constexpr const char* kView = "viewviewviewview";
constexpr const char* kWrite = "writewritewrite1";

AccessOptions atPort(std::uint16_t port) {
  AccessOptions options;
  options.port = port;
  return options;
}

AccessOptions withTokens() {
  AccessOptions options = atPort(8765);
  options.allowWrite = true;
  options.viewToken = kView;
  options.writeToken = kWrite;
  return options;
}

Request request(std::string host, std::optional<std::string> origin = {}) {
  Request made;
  made.method = "GET";
  made.path = "/";
  made.host = std::move(host);
  made.origin = std::move(origin);
  made.remote = "127.0.0.1";
  return made;
}

unsigned statusOf(const Access& access, const Request& asked) {
  const auto refused = access.refuse(asked);
  return refused ? refused->status : 200;
}

TEST(Access, TakesARequestOnlyByANameOfItsOwn) {
  AccessOptions options = atPort(8765);
  options.address = "192.168.7.2";
  options.hosts = {"robot.local"};
  const Access access(options);
  for (const char* host :
       {"localhost:8765", "LOCALHOST:8765", "127.0.0.1:8765", "[::1]:8765", "192.168.7.2:8765", "Robot.Local:8765"}) {
    EXPECT_EQ(statusOf(access, request(host)), 200U) << host;
  }
  for (const char* host : {"", "localhost", "localhost:80", "localhost:8765.evil", "evil.localhost:8765",
                           "localhost.:8765", "robot.local.:8765", "robot.local", "127.0.0.2:8765", "::1:8765",
                           "user@localhost:8765", "localhost:8765 ", "localhost:08765"}) {
    EXPECT_EQ(statusOf(access, request(host)), 421U) << host;
  }
}

TEST(Access, LeavesTheUsualPortOut) {
  EXPECT_EQ(statusOf(Access(atPort(80)), request("localhost", "http://localhost")), 200U);
  AccessOptions options = atPort(443);
  options.isTls = true;
  EXPECT_EQ(statusOf(Access(options), request("localhost", "https://localhost")), 200U);
  EXPECT_EQ(statusOf(Access(options), request("localhost", "http://localhost")), 403U);
}

TEST(Access, TakesPagesOnlyOfItsOwnAndOfAllowedOrigins) {
  AccessOptions options = atPort(8765);
  options.allowedOrigins = {"https://viewer.example"};
  const Access access(options);
  EXPECT_EQ(statusOf(access, request("localhost:8765")), 200U) << "programs that are no browsers say nothing";
  for (const char* origin : {"http://localhost:8765", "http://127.0.0.1:8765", "https://viewer.example"}) {
    EXPECT_EQ(statusOf(access, request("localhost:8765", origin)), 200U) << origin;
  }
  for (const char* origin : {"", "null", "http://127.0.0.1:8765.evil", "http://127.0.0.1:8765@evil",
                             "http://127.0.0.1:8766", "http://127.0.0.1:876", "http://127.0.0.1:87655",
                             "http://127.0.0.1:8765/", "http://localhost.:8765", "https://localhost:8765",
                             "https://viewer.example.evil", "https://viewer.example:443", "http://viewer.example"}) {
    EXPECT_EQ(statusOf(access, request("localhost:8765", origin)), 403U) << origin;
  }
}

TEST(Access, WeighsTheTokenWhereverItIsCarried) {
  Access access(withTokens());
  const auto rightOf = [&](auto&& change) {
    Request asked = request("localhost:8765");
    change(asked);
    return access.rightOf(asked);
  };
  EXPECT_EQ(rightOf([](Request&) {}), Right::None);
  EXPECT_EQ(rightOf([](Request& r) { r.cookie = std::string("a=b; korvo-8765=") + kWrite; }), Right::Write);
  EXPECT_EQ(rightOf([](Request& r) { r.cookie = std::string("korvo-8765=") + kView + "; c=d"; }), Right::View);
  EXPECT_EQ(rightOf([](Request& r) { r.cookie = std::string("korvo-8766=") + kWrite; }), Right::None);
  EXPECT_EQ(rightOf([](Request& r) { r.authorization = std::string("Bearer ") + kView; }), Right::View);
  EXPECT_EQ(rightOf([](Request& r) { r.query = std::string("x=1&token=") + kWrite; }), Right::Write);
  EXPECT_EQ(rightOf([](Request& r) { r.query = std::string("token=") + kWrite + "x"; }), Right::None);
  EXPECT_EQ(rightOf([](Request& r) { r.query = "token="; }), Right::None);
}

TEST(Access, LetsNobodyWriteUnlessThatIsAllowed) {
  AccessOptions options = withTokens();
  options.allowWrite = false;
  Access access(options);
  Request asked = request("localhost:8765");
  asked.authorization = std::string("Bearer ") + kWrite;
  EXPECT_EQ(access.rightOf(asked), Right::View);
  EXPECT_EQ(Access(atPort(8765)).rightOf(request("localhost:8765")), Right::View) << "without tokens all may look";
}

TEST(Access, TradesATokenForACookieThatScriptsDoNotSee) {
  Access access(withTokens());
  Request asked = request("localhost:8765", "http://localhost:8765");
  asked.method = "POST";
  asked.body = kWrite;
  const Response given = access.trade(asked);
  EXPECT_EQ(given.status, 204U);
  ASSERT_EQ(given.headers.size(), 1U);
  EXPECT_EQ(given.headers[0].second, std::string("korvo-8765=") + kWrite + "; HttpOnly; SameSite=Strict; Path=/");
  asked.method = "GET";
  EXPECT_EQ(access.trade(asked).status, 405U);
}

TEST(Access, LooksAtFewGuessesOfOneAddress) {
  Access::Clock::time_point now{};
  Access access(withTokens(), [&] { return now; });
  Request guess = request("localhost:8765");
  guess.method = "POST";
  guess.body = "wrong";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(access.trade(guess).status, 401U) << i;
  guess.body = kWrite;
  EXPECT_EQ(access.trade(guess).status, 429U);
  guess.authorization = std::string("Bearer ") + kWrite;
  EXPECT_EQ(access.rightOf(guess), Right::None) << "the other way in is the same gate";
  guess.remote = "192.168.7.9";
  EXPECT_EQ(access.trade(guess).status, 204U) << "others are not kept out";
  guess.remote = "127.0.0.1";
  now += seconds(2);
  EXPECT_EQ(access.trade(guess).status, 204U);
}

TEST(WebOptions, RefuseWhatContradictsItself) {
  const auto optionsOf = [](const HX::HXValue& given) {
    HX::HXValue values = HX::HXValue::map();
    for (const HX::Setting& setting : HX::WebOptions::settings()) values.mapSet(setting.name(), setting.otherwise());
    for (const auto& [name, value] : given.asMap()) values.mapSet(name, value);
    return HX::WebOptions::from(values);
  };
  using HX::HXValue;
  const HX::WebOptions options =
      optionsOf(HXValue::map({{"port", 80}, {"metrics", HXValue::list({"Host/*", "Arm/*"})}}));
  EXPECT_EQ(options.port, 80);
  EXPECT_EQ(options.metrics, (std::vector<std::string>{"Host/*", "Arm/*"}));
  EXPECT_FALSE(options.needsToken());
  EXPECT_TRUE(options.problems().empty());
  EXPECT_TRUE(optionsOf(HXValue::map({{"bind", "0.0.0.0"}})).needsToken());
  EXPECT_TRUE(optionsOf(HXValue::map({{"allow-write", true}})).needsToken());
  const std::tuple<HXValue, std::vector<std::string>> wrong[] = {
      {HXValue::map({{"view-token", "short"}}), {"view-token"}},
      {HXValue::map({{"view-token", "with;a;semicolon;in;it"}}), {"view-token"}},
      {HXValue::map({{"view-token", kView}, {"write-token", kView}}), {"write-token"}},
      {HXValue::map({{"certificate", "robot.pem"}}), {"certificate"}},
      {HXValue::map({{"allow-origins", HXValue::list({"https://viewer.example/"})}}), {"allow-origins"}},
      {HXValue::map({{"write-token", "short"}, {"key", "k"}, {"allow-origins", HXValue::list({"*"})}}),
       {"key", "write-token", "allow-origins"}},
  };
  for (const auto& [given, named] : wrong) {
    std::vector<std::string> told;
    for (const auto& problem : optionsOf(given).problems()) told.push_back(problem.setting);
    EXPECT_EQ(told, named) << given.toString();
  }
}

}  // namespace
