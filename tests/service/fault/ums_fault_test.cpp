// Logins while the user-management service refuses connections, stalls or answers
// garbage: every login ends within its limit with the failure reply, and the service
// keeps answering everything else.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "service/fault/fault_service.h"
#include "support/fake_ums.h"

namespace faulttest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::FakeUMS;
using testsupport::UmsAnswer;

constexpr int kLogins = 40;
// A login waits at most 9 s for the user-management service; the rest is room for 40
// clients of a sanitizer build on a loaded 2-core machine (11 s was overrun by 0.2 s at
// a load average of 10). A stalled answer comes after 60 s, far beyond it.
constexpr double kLoginEndsWithin = 12.5;

// kLogins concurrent logins; each must end with the failure reply within kLoginEndsWithin.
void expectLoginsFail(FaultService& f) {
  std::vector<viewertest::Answer> answers(kLogins);
  std::vector<double> took(kLogins);
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int i = 0; i < kLogins; ++i) {
    clients.emplace_back([&, i] {
      answers[i] = CallWithin(f.Base() + "/api/login", "POST", "username=alice&password=secret", 30s,
                              "application/x-www-form-urlencoded");
      took[i] = SecondsSince(start);
    });
  }
  std::this_thread::sleep_for(500ms);
  auto t0 = Clock::now();
  EXPECT_EQ(CallWithin(f.Base() + "/api/version", "GET", "", 5s).status, 200);
  EXPECT_LT(SecondsSince(t0), 1.0);
  for (auto& t : clients) t.join();
  for (int i = 0; i < kLogins; ++i) {
    EXPECT_EQ(answers[i].Code(), 500) << answers[i].body;
    EXPECT_LT(took[i], kLoginEndsWithin);
  }
}

TEST(UserManagementFault, StalledAndGarbledAnswersEndEveryLoginWithTheFailureReply) {
  testsupport::TrustTestAuthority();
  FakeUMS ums;
  FaultService f("ums: " + ums.BaseURL() + "\n");
  ums.Set("/api/um/login", UmsAnswer::Stall(60s, R"({"code":200,"data":{"id":1,"token":"late"}})"));
  {
    SCOPED_TRACE("stalled");
    expectLoginsFail(f);
  }
  ums.Set("/api/um/login", UmsAnswer::Ok("<html>not json</html>"));
  {
    SCOPED_TRACE("garbage");
    expectLoginsFail(f);
  }
  ums.Set("/api/um/login", UmsAnswer::Status(502, "bad gateway"));
  {
    SCOPED_TRACE("refusing with 502");
    expectLoginsFail(f);
  }
  EXPECT_TRUE(f.Service().Alive());
}

TEST(UserManagementFault, UnreachableServiceEndsEveryLoginWithTheFailureReply) {
  testsupport::TrustTestAuthority();
  int closedPort = 0;
  {
    FakeUMS gone;
    closedPort = gone.Port();
  }
  FaultService f("ums: https://127.0.0.1:" + std::to_string(closedPort) + "\n");
  expectLoginsFail(f);
  EXPECT_TRUE(f.Service().Alive());
}

}  // namespace
}  // namespace faulttest
