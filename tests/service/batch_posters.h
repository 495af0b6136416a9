// Clients that post numbered batches of records to an intake address until stopped,
// keeping which batches were acknowledged and which failed, and the check of what a
// database holds afterwards against that: every acknowledged batch exactly once,
// every failed one wholly or not at all.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/record_batches.h"
#include "service/viewer_client.h"

namespace servicetest {

class BatchPosters {
 public:
  // The body of the batch of records first..first+n-1.
  using BatchBody = std::function<std::string(long long first, int n)>;

  // Starts `clients` threads posting batches of batchSize records, numbered from
  // firstRecord on, to url; a failed post is followed by a short pause.
  BatchPosters(std::string url, int clients, int batchSize, long long firstRecord, BatchBody body)
      : url_(std::move(url)), batchSize_(batchSize), firstRecord_(firstRecord), next_(firstRecord),
        body_(std::move(body)) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this] { post(); });
  }
  ~BatchPosters() { Stop(); }
  BatchPosters(const BatchPosters&) = delete;
  BatchPosters& operator=(const BatchPosters&) = delete;

  size_t Acked() const {
    std::scoped_lock lock(mu_);
    return acked_.size();
  }
  size_t Refused() const {
    std::scoped_lock lock(mu_);
    return refused_.size();
  }

  // Waits until `more` batches beyond those acknowledged so far are acknowledged;
  // false when limit passed first.
  bool AwaitAcked(size_t more, std::chrono::seconds limit) {
    const size_t want = Acked() + more;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Acked() < want) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Ends the posting and waits for the clients. Idempotent.
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Checks the stored ids (one per line, as a database client lists them) after Stop:
  // no id twice, each acknowledged batch whole, each failed one whole or absent. Ids of
  // records below firstRecord are not looked at. Returns the failed batches that were
  // stored all the same (their commit was under way when the failure came).
  int Verify(const std::string& ids) const {
    std::map<long long, int> stored;  // first record of a batch -> its rows
    std::set<std::string> seen;
    std::istringstream rows(ids);
    for (std::string id; std::getline(rows, id);) {
      EXPECT_TRUE(seen.insert(id).second) << "stored twice: " << id;
      const long long n = RecordNumber(id);
      if (n >= firstRecord_) ++stored[(n - firstRecord_) / batchSize_ * batchSize_ + firstRecord_];
    }
    std::scoped_lock lock(mu_);
    for (long long first : acked_) EXPECT_EQ(stored[first], batchSize_) << "acknowledged batch " << first;
    int inDoubt = 0;
    for (long long first : refused_) {
      EXPECT_TRUE(stored[first] == 0 || stored[first] == batchSize_) << "batch " << first << " stored in part";
      inDoubt += stored[first] == batchSize_;
    }
    return inDoubt;
  }

 private:
  void post() {
    while (!stop_) {
      const long long first = next_.fetch_add(batchSize_);
      viewertest::Answer a =
          viewertest::CallWithin(url_, "POST", body_(first, batchSize_), std::chrono::seconds(15));
      const bool ok = a.Code() == 200;
      {
        std::scoped_lock lock(mu_);
        (ok ? acked_ : refused_).push_back(first);
      }
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  const std::string url_;
  const int batchSize_;
  const long long firstRecord_;
  std::atomic<long long> next_;
  const BatchBody body_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<long long> acked_;    // guarded by mu_: first record of each batch
  std::vector<long long> refused_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace servicetest
