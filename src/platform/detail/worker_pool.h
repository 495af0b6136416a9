// The server's handler threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::detail {

// A fixed set of threads running queued jobs; handlers block here, never on the
// socket threads.
class WorkerPool {
 public:
  // Starts n threads.
  explicit WorkerPool(unsigned n);
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job for the next free thread. Thread-safe.
  void post(std::function<void()> job);

  // Drops queued jobs, lets running ones finish, joins.
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace platform::detail
