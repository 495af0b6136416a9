// The real service while its database is frozen or killed under load: every request
// ends in bounded time, what does not need the database keeps answering, nothing
// acknowledged is lost, and the service recovers by itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "service/batch_posters.h"
#include "service/fault/fault_service.h"
#include "service/record_batches.h"

namespace faulttest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records first..first+n-1 of one service, with keys shared by every batch.
std::string batch(long long first, int n) { return servicetest::RecordBatch(first, n, 1, 7, 3); }

// With the database frozen past the 9 s limit and 300 list requests arriving at once,
// every request is answered within its limit (the failure reply, or 503 when it could
// not get a worker in time), the GUI's files and /api/version answer at once, and the
// lists work again soon after the database is thawed.
TEST(DatabaseFault, FrozenDatabaseBoundsEveryRequestAndOthersKeepAnswering) {
  FaultService f;
  const std::string token = f.Token();
  ASSERT_EQ(CallWithin(f.Base() + "/api/submit", "POST", batch(1, 50), 10s).Code(), 200);
  const std::string list = f.Base() + "/api/logs?t=" + token;
  ASSERT_EQ(CallWithin(list, "GET", "", 10s).Code(), 200);

  f.Signal(SIGSTOP);
  constexpr int kRequests = 300;
  std::vector<viewertest::Answer> answers(kRequests);
  std::vector<double> took(kRequests);
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      answers[i] = CallWithin(list, "GET", "", 30s);
      took[i] = SecondsSince(start);
    });
  }
  // Meanwhile the GUI and the version answer at once.
  std::this_thread::sleep_for(1s);
  for (const char* path : {"/", "/api/version"}) {
    SCOPED_TRACE(path);
    auto t0 = Clock::now();
    auto a = CallWithin(f.Base() + path, "GET", "", 5s);
    EXPECT_EQ(a.status, 200);
    EXPECT_LT(SecondsSince(t0), 1.0);
  }
  for (auto& t : clients) t.join();
  f.Signal(SIGCONT);

  int busy = 0, failed = 0, other = 0;
  double slowest = 0;
  for (int i = 0; i < kRequests; ++i) {
    slowest = std::max(slowest, took[i]);
    if (answers[i].status == 503) {
      ++busy;
      EXPECT_EQ(answers[i].body.find("503 Service Unavailable"), 0u);
    } else if (answers[i].status != 0 && answers[i].Code() != 200) {
      ++failed;
    } else {
      ++other;
    }
  }
  std::printf("frozen database, %d list requests: %d failure replies, %d busy, %d other; slowest %.1f s\n",
              kRequests, failed, busy, other, slowest);
  EXPECT_EQ(other, 0);
  // The 9 s limit, plus starting 300 client threads and answering them from a sanitizer
  // build; on a machine loaded by parallel builds that came to 12.1 s.
  EXPECT_LT(slowest, 13.0);

  // Thawed: the pool drops what it gave up on and serves again.
  const auto thawed = Clock::now();
  int code = 0;
  while (SecondsSince(thawed) < 20) {
    code = static_cast<int>(CallWithin(list, "GET", "", 10s).Code());
    if (code == 200) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(code, 200);
  EXPECT_EQ(CallWithin(f.Base() + "/api/submit", "POST", batch(100, 10), 10s).Code(), 200);
  EXPECT_TRUE(f.Service().Alive());
}

// Four clients post batches while the database is killed and restarted: every
// acknowledged batch is stored exactly once, every failed one wholly or not at all,
// and intake works again without restarting the service.
TEST(DatabaseFault, KilledDatabaseLosesNoAcknowledgedRecord) {
  FaultService f;
  constexpr int kClients = 4;
  servicetest::BatchPosters posters(f.Base() + "/api/submit", kClients, 50, 1, batch);
  ASSERT_TRUE(posters.AwaitAcked(40, 60s));
  f.KillDB();
  std::this_thread::sleep_for(2s);
  f.DB().Start();
  // Intake comes back by itself.
  const bool recovered = posters.AwaitAcked(40, 60s);
  posters.Stop();
  ASSERT_TRUE(recovered) << "intake did not recover";
  EXPECT_GT(posters.Refused(), 0u) << "the kill should have failed some batches";

  // Only a batch whose commit was under way at the kill can be stored although its
  // client heard of a failure.
  const int inDoubt = posters.Verify(f.DB().Exec("SELECT id FROM api_call_record"));
  EXPECT_LE(inDoubt, kClients);
  std::printf("killed database: %zu batches acknowledged, %zu refused (%d of them committed at the kill)\n",
              posters.Acked(), posters.Refused(), inDoubt);
  EXPECT_TRUE(f.Service().Alive());
}

// intake_from admits only the listed networks; a refused peer gets 403 and nothing is
// stored.
TEST(DatabaseFault, IntakeFromRefusesOtherPeers) {
  FaultService f("intake_from: [\"10.0.0.0/8\"]\n");
  auto a = CallWithin(f.Base() + "/api/submit", "POST", batch(1, 3), 10s);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Code(), 403);
  EXPECT_NE(a.Mesg().find("records are not accepted from 127.0.0.1"), std::string::npos) << a.body;
  EXPECT_EQ(f.DB().Exec("SELECT COUNT(*) FROM api_call_record"), "0\n");
}

}  // namespace
}  // namespace faulttest
