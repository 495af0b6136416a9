// Tokens over HTTP: issue to loopback callers, the access check of every viewer
// endpoint, the sliding hour and the cache's capacity.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "service/viewer/viewer_service.h"

namespace vantreld {
namespace {

using namespace viewertest;

// Checks viewer tokens end to end over HTTP: who is issued one, which requests are refused without
// one, how long one stays valid and which one goes when the cache is full. A token comes from
// /api/auth and is sent back as the form field t. Refusals are read through Code(), which can be
// 401 while the HTTP status is 200. The tests go through ViewerService::Shared(), so each asks for
// tokens of its own instead of counting on an empty cache.
class ViewerAuth : public ViewerAPI {};

TEST_F(ViewerAuth, LoopbackGetsTokenAndValidTokenIsEchoed) {
  Answer first = Get("/api/auth");
  ASSERT_EQ(first.Code(), 200) << first.body;
  std::string t(first.Data().at("token").as_string());
  // The 64 symbols allowed here need no percent-encoding, so a token can go into a query string as
  // it stands.
  EXPECT_EQ(t.size(), 22u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(Text(Get("/api/auth", {{"t", t}}).Data()), Text(boost::json::object{{"token", t}}));
  Answer other = Get("/api/auth", {{"t", "never-issued"}});
  ASSERT_EQ(other.Code(), 200);
  EXPECT_NE(other.Data().at("token").as_string(), "never-issued");
  EXPECT_NE(other.Data().at("token").as_string(), t);
}

// An address of this machine that is not loopback, or "" when it has none.
std::string nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family is read.
    // IPv6 entries are passed over too, because the buffer and the cast below fit only IPv4.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) continue;
    if (std::string(buf).rfind("127.", 0) != 0) found = buf;
  }
  freeifaddrs(list);
  return found;
}

TEST_F(ViewerAuth, UntrustedPeerIsRefusedUnlessItHasAValidToken) {
  std::string addr = nonLoopbackAddress();
  if (addr.empty()) GTEST_SKIP() << "no address outside the loopback networks";
  // A second server on the outside address runs the same router, so a token issued over loopback
  // is known here too. Port 0 lets the system choose, hence Port() is read only after Start().
  platform::Server outside(platform::ServerSettings{.address = addr, .port = 0},
                           ViewerService::Shared().Router().AsHandler());
  outside.Start();
  std::string base = "http://" + addr + ":" + std::to_string(outside.Port());
  Answer refused = Call(base, "GET", "/api/auth");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.Code(), 401) << refused.body;
  EXPECT_FALSE(refused.json.as_object().contains("data"));
  std::string t = Token();
  Answer echoed = Call(base, "GET", "/api/auth", {{"t", t}});
  EXPECT_EQ(echoed.Code(), 200);
  EXPECT_EQ(echoed.Data().at("token").as_string(), t);
}

TEST_F(ViewerAuth, EveryViewerEndpointNeedsAKnownToken) {
  struct Case {
    const char* method;
    const char* path;
    Form extra;
  } cases[] = {
      {"GET", "/api/scope", {}},
      {"GET", "/api/filter", {}},
      {"POST", "/api/filter", {{"key", "svc"}, {"val", "a"}}},
      {"DELETE", "/api/filter", {{"key", "svc"}}},
      {"GET", "/api/logs", {}},
      {"GET", "/api/log/abc", {}},
      {"GET", "/api/cols", {}},
      {"POST", "/api/cols", {{"cols", "args"}}},
      {"GET", "/api/f/key", {}},
      {"GET", "/api/f/svc", {}},
      {"GET", "/api/f/uri", {{"svc", "a"}}},
      {"GET", "/api/f/val", {{"key", "a"}}},
      {"GET", "/api/spans", {{"trace", "abc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The extra fields make the request complete except for its token, so the 401 for an unknown
    // token and the 400 for a missing one can come only from the access check.
    Form unknown = c.extra;
    unknown.emplace_back("t", "no-such-token");
    Answer a = Call(ViewerService::Shared().Base(), c.method, c.path, unknown);
    EXPECT_EQ(a.Code(), 401) << a.body;
    Answer missing = Call(ViewerService::Shared().Base(), c.method, c.path, c.extra);
    EXPECT_EQ(missing.Code(), 400) << missing.body;
  }
}

TEST_F(ViewerAuth, TokenLivesWhileUsedWithinTheHour) {
  ManualClock clock;
  std::string used = Token();
  std::string idle = Token();
  // Three rounds of 59 minutes put 177 minutes behind both tokens. The used one was never idle for
  // an hour, while the idle one was last touched when it was issued.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(std::chrono::minutes(59));
    ASSERT_EQ(Get("/api/filter", {{"t", used}}).Code(), 200) << "round " << i;
  }
  EXPECT_EQ(Get("/api/filter", {{"t", idle}}).Code(), 401);
  clock.Advance(std::chrono::minutes(61));
  EXPECT_EQ(Get("/api/filter", {{"t", used}}).Code(), 401);
  // An expired token is not echoed back: the caller gets a new one.
  Answer renewed = Get("/api/auth", {{"t", used}});
  ASSERT_EQ(renewed.Code(), 200);
  EXPECT_NE(renewed.Data().at("token").as_string(), used);
}

TEST_F(ViewerAuth, The129thTokenPushesOutTheLeastRecentlyUsed) {
  std::vector<std::string> tokens;
  for (size_t i = 0; i < tokenCache::kCapacity; ++i) tokens.push_back(Token());
  ASSERT_EQ(Get("/api/filter", {{"t", tokens[0]}}).Code(), 200);  // tokens[1] is now the oldest
  std::string newest = Token();
  EXPECT_EQ(Get("/api/filter", {{"t", tokens[1]}}).Code(), 401);
  EXPECT_EQ(Get("/api/filter", {{"t", tokens[0]}}).Code(), 200);
  EXPECT_EQ(Get("/api/filter", {{"t", tokens[2]}}).Code(), 200);
  EXPECT_EQ(Get("/api/filter", {{"t", newest}}).Code(), 200);
}

}  // namespace
}  // namespace vantreld
