// SIGTERM: the real service stops taking requests, finishes those it has read within
// its grace, and exits 0; a batch in flight is stored whole or not at all.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

#include "service/fault/fault_service.h"
#include "service/record_batches.h"

namespace faulttest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string batch(long long first, int n) { return servicetest::RecordBatch(first, n, 2, 5, 3); }

// Posts a batch while the database is frozen, so that it is surely in a handler when
// the signal comes; returns the pending answer.
std::future<viewertest::Answer> postWhileFrozen(FaultService& f, int records) {
  f.Signal(SIGSTOP);
  auto answer = std::async(std::launch::async, [&f, records] {
    return CallWithin(f.Base() + "/api/submit", "POST", batch(1, records), 30s);
  });
  std::this_thread::sleep_for(700ms);
  return answer;
}

TEST(GracefulStop, BatchInFlightIsStoredAndTheProcessExitsZero) {
  FaultService f("serving:\n  shutdown_grace: 20s\n");
  auto pending = postWhileFrozen(f, 300);
  ASSERT_EQ(::kill(f.Service().Pid(), SIGTERM), 0);
  std::this_thread::sleep_for(500ms);

  // The listener is closed: a new request finds nobody, at once.
  auto t0 = Clock::now();
  EXPECT_EQ(CallWithin(f.Base() + "/api/version", "GET", "", 5s).status, 0);
  EXPECT_LT(SecondsSince(t0), 2.0);
  EXPECT_TRUE(f.Service().Alive()) << "gone before the batch in flight was answered";

  f.Signal(SIGCONT);
  viewertest::Answer a = pending.get();
  EXPECT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(f.Service().Wait(15s), 0) << f.Service().Err();
  EXPECT_EQ(f.DB().Exec("SELECT COUNT(*) FROM api_call_record"), "300\n");
  const std::string err = f.Service().Err();
  EXPECT_NE(err.find("vantreld: SIGTERM received"), std::string::npos) << err;
  EXPECT_NE(err.find("vantreld: stopped"), std::string::npos) << err;
}

// A batch that outlasts the grace is cut off from its client; the process still exits
// 0 once the batch's own deadline ended it, and none of it was stored.
TEST(GracefulStop, GraceEndsBeforeTheBatchAndNothingOfItIsStored) {
  FaultService f("serving:\n  shutdown_grace: 1s\n");
  auto pending = postWhileFrozen(f, 300);
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(f.Service().Pid(), SIGTERM), 0);

  viewertest::Answer a = pending.get();
  EXPECT_NE(a.Code(), 200);
  EXPECT_LT(SecondsSince(signalled), 4.0) << "the client was not let go at the end of the grace";
  EXPECT_EQ(f.Service().Wait(15s), 0) << f.Service().Err();
  f.Signal(SIGCONT);
  EXPECT_EQ(f.DB().Exec("SELECT COUNT(*) FROM api_call_record"), "0\n");
}

// A second signal does not wait for the grace.
TEST(GracefulStop, SecondSignalStopsAtOnce) {
  FaultService f("serving:\n  shutdown_grace: 60s\n");
  auto pending = postWhileFrozen(f, 10);
  ASSERT_EQ(::kill(f.Service().Pid(), SIGTERM), 0);
  std::this_thread::sleep_for(300ms);
  const auto second = Clock::now();
  ASSERT_EQ(::kill(f.Service().Pid(), SIGINT), 0);
  EXPECT_NE(pending.get().Code(), 200);
  EXPECT_LT(SecondsSince(second), 3.0);
  EXPECT_EQ(f.Service().Wait(15s), 0) << f.Service().Err();
  f.Signal(SIGCONT);
  EXPECT_NE(f.Service().Err().find("vantreld: SIGINT received again: stopping now"), std::string::npos);
}

}  // namespace
}  // namespace faulttest
