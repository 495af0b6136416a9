// Retention: the removal of call records that started longer ago than the configured
// age, together with their index, property and failure rows (by the tables' cascades),
// the summary rows not seen since, their share of the record counts, and the route
// roll-up of the whole minutes and hours before the cutoff.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/context.h"
#include "rowmill/db.h"

namespace vantreld {

// What a pass removed.
struct PruneCounts {
  int64_t Records = 0;  // api_call_record rows (their index and property rows went with them)
  int64_t Paths = 0;    // api_path_summary rows
  int64_t Keys = 0;     // column_summary rows
  int64_t Minutes = 0;  // api_call_count rows whose count had come down to zero
  int64_t RouteMinutes = 0;  // api_route_minute rows of whole minutes before the cutoff
  int64_t RouteHours = 0;    // api_route_hour rows of whole hours before the cutoff
};

struct PruneOptions {
  // Rows taken per transaction, so that intake never waits long for a row lock.
  int64_t BatchRows = 1000;
  // Most records one pass removes; a larger backlog is worked off over several passes.
  int64_t PassRows = 1'000'000;
  // Longest time of one transaction or statement: a frozen database cannot hold a
  // pass (or the stop of the service) for longer.
  std::chrono::nanoseconds StatementTimeout = std::chrono::seconds(30);
  // After each transaction of records the pass rests this many times as long as the
  // transaction took, so that removing takes at most a share of the database's time
  // away from intake (1: at most half). Removal only has to keep up with intake over a
  // whole period between passes, not win the race.
  double Pause = 1.0;
};

// One pass over the database: removes the records with start_nano < cutoffNano and
// lowers api_call_count by them in the same transactions, then the path and key
// summaries with last_seen_nano < cutoffNano, the zero counts of the minutes before
// the cutoff's and the route roll-up rows of those minutes and of the hours before
// the cutoff's. It takes no more records than were older than the cutoff when it
// began (and at most opts.PassRows). Everything goes in bounded transactions at READ COMMITTED that take
// only rows nobody else holds (SKIP LOCKED), so several processes may prune one
// database at once, each row removed and uncounted by exactly one of them. On a Galera
// cluster, processes on different nodes do not see each other's locks: a transaction
// that took rows another node removed first is rolled back at certification and run
// again (rowmill::TransactRetrying), which then finds them gone. Rows held
// by others are left to a later pass. ctx (null: none) ends every statement when it
// is cancelled. Returns what it removed. Raises the first failure; what was committed
// before stays removed. *removed, when given, holds the counts so far at every moment,
// also after a failure.
PruneCounts PruneOnce(rowmill::DB& db, int64_t cutoffNano, const PruneOptions& opts = {},
                      const platform::ContextPtr& ctx = nullptr, PruneCounts* removed = nullptr);

// The background thread that runs a pass FirstDelay after it starts and then every
// Every, with the cutoff MaxAge before the time of the pass. A failed pass (the
// database away, ...) is logged and the thread carries on.
class Pruner {
 public:
  struct Settings {
    std::chrono::nanoseconds MaxAge{0};  // positive
    std::chrono::nanoseconds Every{0};   // positive
    std::chrono::nanoseconds FirstDelay = std::chrono::seconds(5);
    PruneOptions Prune;
  };
  struct Stats {
    int64_t Passes = 0;    // passes finished, failed ones included
    int64_t Failures = 0;  // passes ended by a failure
    int64_t Records = 0;   // records removed by all passes
  };

  // Starts the thread on the pool, which must outlive the pruner.
  Pruner(std::shared_ptr<rowmill::DB> db, Settings settings);
  // Stops as Stop() does.
  ~Pruner();
  Pruner(const Pruner&) = delete;
  Pruner& operator=(const Pruner&) = delete;

  // Wakes the thread, cuts a running statement short and waits until the thread has
  // ended. Idempotent.
  void Stop();
  Stats GetStats() const;

 private:
  void run();
  void pass();

  const std::shared_ptr<rowmill::DB> db_;
  const Settings settings_;
  const platform::ContextPtr ctx_;  // cancelled by Stop
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  Stats stats_;            // guarded by mu_
  std::thread thread_;
};

}  // namespace vantreld
