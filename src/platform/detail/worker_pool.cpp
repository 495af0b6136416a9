/*
 * Runs queued jobs on a fixed set of threads. post appends under the lock and wakes one thread,
 * run takes the oldest job, and ShedLate removes overdue ones from the front. Jobs are called with
 * the lock released, so a job may itself use the pool.
 */
#include "platform/detail/worker_pool.h"

namespace platform::detail {

WorkerPool::WorkerPool(unsigned n, QueueLimits limits) : limits_(limits) {
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

void WorkerPool::post(Job job) {
  {
    std::scoped_lock lock(mu_);
    if (limits_.maxWaiting == 0 || jobs_.size() < limits_.maxWaiting) {
      jobs_.push_back({std::move(job), Clock::now()});
      // A moved-from std::function has an unspecified value; clearing it makes the test below mean
      // "not queued".
      job = nullptr;
    }
  }
  if (job) return job(Turn::kTooLate);
  cv_.notify_one();
}

void WorkerPool::ShedLate() {
  if (limits_.maxWait.count() == 0) return;
  std::vector<Job> late;
  {
    std::scoped_lock lock(mu_);
    auto cutoff = Clock::now() - limits_.maxWait;
    // The oldest job is in front, so the first one that is not late ends the search.
    while (!jobs_.empty() && jobs_.front().since <= cutoff) {
      late.push_back(std::move(jobs_.front().job));
      jobs_.pop_front();
    }
  }
  for (auto& job : late) job(Turn::kTooLate);
}

size_t WorkerPool::Waiting() {
  std::scoped_lock lock(mu_);
  return jobs_.size();
}

void WorkerPool::stop() {
  std::deque<Queued> dropped;
  std::vector<std::thread> threads;
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
    // Dropped jobs are never called, only destroyed, after the joins and outside the lock.
    dropped.swap(jobs_);
    threads.swap(threads_);  // a second, concurrent stop finds none left to join
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::run() {
  for (;;) {
    Job job;
    Turn turn = Turn::kRun;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Checked before the queue, so a stopping pool starts nothing more.
      if (stopping_) return;
      Queued& front = jobs_.front();
      // The sweep sheds late jobs every few hundred milliseconds; one that turned late
      // since is not started either.
      if (limits_.maxWait.count() != 0 && Clock::now() - front.since > limits_.maxWait) turn = Turn::kTooLate;
      job = std::move(front.job);
      jobs_.pop_front();
    }
    job(turn);
  }
}

}  // namespace platform::detail
