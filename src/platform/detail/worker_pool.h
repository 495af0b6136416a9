// The server's handler threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::detail {

// What a queued job is told when its turn comes.
enum class Turn {
  kRun,      // a worker runs it now
  kTooLate,  // it waited longer than the pool allows, or the queue was full: answer busy
};

// How many jobs may wait for a thread, and for how long.
struct QueueLimits {
  size_t maxWaiting = 0;                  // 0: no bound
  std::chrono::milliseconds maxWait{0};   // 0: no bound
};

// A fixed set of threads running queued jobs; handlers block here, never on the
// socket threads. Jobs wait in arrival order; one that would wait past the limits is
// handed back with Turn::kTooLate at once (on the posting thread, or on the thread
// that calls ShedLate), so that its client hears "busy" instead of waiting without
// end behind handlers that are stuck.
class WorkerPool {
 public:
  using Job = std::function<void(Turn)>;

  // Starts n threads.
  explicit WorkerPool(unsigned n, QueueLimits limits = {});
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job for the next free thread, or calls it with kTooLate right here when
  // maxWaiting jobs already wait. Thread-safe.
  void post(Job job);

  // Calls every job that has waited longer than maxWait with kTooLate, outside the
  // pool's lock. Thread-safe; the server calls it on every sweep.
  void ShedLate();

  // Jobs waiting for a thread now.
  size_t Waiting();

  // Drops queued jobs, lets running ones finish, joins.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Queued {
    Job job;
    Clock::time_point since;
  };

  void run();

  const QueueLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> jobs_;  // guarded by mu_; oldest first
  bool stopping_ = false;    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace platform::detail
