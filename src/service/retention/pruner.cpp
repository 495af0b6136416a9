#include "service/retention/pruner.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/metrics.h"
#include "rowmill/trans.h"
#include "service/viewer/api_log.h"
#include "vantrel/counts.h"
#include "vantrel/rollup.h"
#include "vow/vow.h"

namespace vantreld {

namespace {

// Waits are cut to this length, beyond the life of any process, so that the time the
// wait ends stays within the clock's range.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

int64_t nowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A context of one transaction: ends with ctx and after the timeout.
platform::ContextPtr bounded(const platform::ContextPtr& ctx, const PruneOptions& opts) {
  const platform::ContextPtr& parent = ctx ? ctx : platform::Context::Background();
  return parent->WithTimeout(std::chrono::duration_cast<platform::Context::Clock::duration>(opts.StatementTimeout));
}

// Runs batches of take(tx, ctx, limit) in transactions of their own at READ COMMITTED,
// where locking reads take no gap locks that would hold up intake, each retried after
// a conflict, until one removes
// fewer rows than its limit or `most` rows are removed. take locks up to limit rows
// with SKIP LOCKED, deletes them and returns how many it removed; *total grows with
// every commit.
template <class F>
void inBatches(rowmill::DB& db, const PruneOptions& opts, const platform::ContextPtr& ctx, int64_t most,
               double pause, int64_t* total, F&& take) {
  for (int64_t removed = 0; removed < most;) {
    const int64_t limit = std::min(opts.BatchRows, most - removed);
    const platform::ContextPtr c = bounded(ctx, opts);
    const auto began = std::chrono::steady_clock::now();
    // A conflict means another process (on a Galera cluster: on another node, where
    // SKIP LOCKED does not see its locks) took some of the same rows first; the next
    // try finds them gone.
    const int64_t n = rowmill::TransactRetrying(db, c, rowmill::Isolation::kReadCommitted, rowmill::RetryPolicy{},
                                                nullptr, [&](rowmill::Tx& tx) { return take(tx, c, limit); });
    *total += n;
    removed += n;
    if (n < limit) return;
    const auto rest = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        (std::chrono::steady_clock::now() - began) * pause);
    for (const auto until = std::chrono::steady_clock::now() + rest; std::chrono::steady_clock::now() < until;) {
      if (ctx && ctx->Done()) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
    }
  }
}

// Deletes the rows of table by their key columns, one unique lookup each: a statement
// over many keys may be run as a scan that waits for rows other transactions hold. The
// condition (placeholders bound to args; empty: none) is checked again on delete.
// Returns the rows deleted.
int64_t deleteByKey(rowmill::Tx& tx, const platform::ContextPtr& c, std::string_view table,
                    const std::vector<std::string_view>& key, std::string_view condition, const rowmill::Args& args,
                    const std::vector<rowmill::Record>& rows) {
  std::string sql = vow::Sprintf("DELETE FROM %s WHERE ", table);
  for (size_t i = 0; i < key.size(); ++i) sql += (i == 0 ? "" : " AND ") + std::string(key[i]) + "=?";
  if (!condition.empty()) sql += " AND " + std::string(condition);
  rowmill::Stmt stmt = tx.PrepareContext(c, sql);
  int64_t deleted = 0;
  for (const rowmill::Record& r : rows) {
    rowmill::Args bound;
    for (std::string_view k : key) bound.emplace_back(r.Text(k));
    bound.insert(bound.end(), args.begin(), args.end());
    deleted += stmt.ExecContext(c, bound).RowsAffected;
  }
  return deleted;
}

// Locks up to `limit` rows of table that meet condition (its placeholders bound to
// args) and are not held by anybody else, and deletes them; returns the rows deleted.
int64_t deleteFree(rowmill::Tx& tx, const platform::ContextPtr& c, std::string_view table,
                   const std::vector<std::string_view>& key, std::string_view condition, const rowmill::Args& args,
                   int64_t limit) {
  std::string cols;
  for (std::string_view k : key) cols += (cols.empty() ? "" : ",") + std::string(k);
  rowmill::Args selectArgs = args;
  selectArgs.emplace_back(limit);
  const std::vector<rowmill::Record> rows = rowmill::FetchRows(tx.QueryContext(
      c, vow::Sprintf("SELECT %s FROM %s WHERE %s LIMIT ? FOR UPDATE SKIP LOCKED", cols, table, condition),
      selectArgs));
  return deleteByKey(tx, c, table, key, condition, args, rows);
}

}  // namespace

PruneCounts PruneOnce(rowmill::DB& db, int64_t cutoffNano, const PruneOptions& opts,
                      const platform::ContextPtr& ctx, PruneCounts* removed) {
  PruneCounts local;
  PruneCounts& done = removed ? *removed : local;
  done = {};

  // Records, oldest first, and their share of the counts in the same transaction. The
  // pass takes no more than were there when it began: old records that keep coming in
  // as fast as they go cannot hold it, they are the next pass's.
  const std::optional<rowmill::Record> backlog = db.QueryRowContext(
      bounded(ctx, opts),
      "SELECT COUNT(*) AS n FROM (SELECT 1 FROM api_call_record WHERE start_nano < ? LIMIT ?) AS old",
      {cutoffNano, opts.PassRows});
  const int64_t most = backlog ? backlog->Int("n") : 0;
  const auto takeRecords = [&](rowmill::Tx& tx, const platform::ContextPtr& c, int64_t limit) -> int64_t {
    const std::vector<rowmill::Record> rows = rowmill::FetchRows(tx.QueryContext(
        c,
        "SELECT id, svcname, start_nano FROM api_call_record WHERE start_nano < ? "
        "ORDER BY start_nano LIMIT ? FOR UPDATE SKIP LOCKED",
        {cutoffNano, limit}));
    if (rows.empty()) return 0;
    std::vector<vantrel::CountChange> changes;
    for (const rowmill::Record& r : rows) {
      changes.push_back({r.Text("svcname"), vantrel::StartMinute(r.Int("start_nano")), -1});
    }
    // The records are locked by this transaction already, so one statement over their
    // ids (point lookups on the primary key) cannot wait for anybody else's rows, and
    // saves a round trip per record.
    rowmill::Args ids;
    ids.reserve(rows.size());
    for (const rowmill::Record& r : rows) ids.emplace_back(r.Text("id"));
    const int64_t deleted =
        tx.ExecContext(c, "DELETE FROM api_call_record WHERE id IN " + rowmill::Placeholders(ids.size()), ids)
            .RowsAffected;
    // The rows are locked by this transaction: anything else would leave the counts wrong.
    vow::Assert(deleted == static_cast<int64_t>(rows.size()), "retention: %d of %d locked records deleted", deleted,
                rows.size());
    vantrel::ApplyCounts(tx, c, std::move(changes));
    return static_cast<int64_t>(rows.size());
  };
  inBatches(db, opts, ctx, most, opts.Pause, &done.Records, takeRecords);

  // Summaries and zero counts, with SKIP LOCKED as well: the pruner then never waits
  // for a row that an intake transaction holds, so the two cannot wait for each other.
  const auto freeRows = [](std::string_view table, const std::vector<std::string_view>& key,
                           std::string_view condition, const rowmill::Args& args) {
    return [=](rowmill::Tx& tx, const platform::ContextPtr& c, int64_t limit) {
      return deleteFree(tx, c, table, key, condition, args, limit);
    };
  };
  constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
  inBatches(db, opts, ctx, kAll, 0, &done.Paths,
            freeRows("api_path_summary", {"svcname", "api_path"}, "last_seen_nano < ?", {cutoffNano}));
  inBatches(db, opts, ctx, kAll, 0, &done.Keys,
            freeRows("column_summary", {"keyname"}, "last_seen_nano < ?", {cutoffNano}));
  // Minutes before the cutoff's hold no more records; the cutoff's own may.
  inBatches(db, opts, ctx, kAll, 0, &done.Minutes,
            freeRows("api_call_count", {"svcname", "minute"}, "minute < ? AND cnt = 0",
                     {vantrel::StartMinute(cutoffNano)}));
  // The roll-up describes whole minutes: a minute before the cutoff's has lost all its
  // records; the cutoff's own minute keeps its row until a later pass.
  inBatches(db, opts, ctx, kAll, 0, &done.RouteMinutes,
            freeRows("api_route_minute", {"svcname", "api_route", "minute"}, "minute < ?",
                     {vantrel::StartMinute(cutoffNano)}));
  // So do its hours: the hours before the cutoff's go, the cutoff's own stays.
  inBatches(db, opts, ctx, kAll, 0, &done.RouteHours,
            freeRows("api_route_hour", {"svcname", "api_route", "hour"}, "hour < ?",
                     {vantrel::HourOfMinute(vantrel::StartMinute(cutoffNano))}));
  return done;
}

Pruner::Pruner(std::shared_ptr<rowmill::DB> db, Settings settings)
    : db_(std::move(db)),
      settings_(std::move(settings)),
      ctx_(std::make_shared<platform::Context>(nullptr, std::nullopt, std::string(), nullptr,
                                               platform::Context::Cancellation::kInherited)),
      thread_([this] { run(); }) {}

Pruner::~Pruner() { Stop(); }

void Pruner::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  ctx_->Cancel();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Pruner::Stats Pruner::GetStats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

void Pruner::run() {
  std::unique_lock<std::mutex> lock(mu_);
  std::chrono::nanoseconds wait = settings_.FirstDelay;
  for (;;) {
    if (wake_.wait_for(lock, std::min(wait, kLongestWait), [this] { return stopping_; })) return;
    lock.unlock();
    pass();
    lock.lock();
    wait = settings_.Every;
  }
}

void Pruner::pass() {
  const int64_t cutoff = nowNano() - settings_.MaxAge.count();
  PruneCounts removed;
  std::string failure;
  try {
    PruneOnce(*db_, cutoff, settings_.Prune, ctx_, &removed);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (removed.Records != 0 || removed.Paths != 0 || removed.Keys != 0) {
    vow::Log("retention: removed %d records started before %s, %d path summaries, %d key summaries",
             removed.Records, formatTime(cutoff), removed.Paths, removed.Keys);
  }
  auto& m = platform::DefaultMetrics();
  auto removedOf = [&m](const char* kind) -> platform::Counter& {
    return m.CounterOf("vantreld_retention_removed_total", "Rows removed by retention, by kind.", {{"kind", kind}});
  };
  removedOf("records").Add(static_cast<double>(removed.Records));
  removedOf("paths").Add(static_cast<double>(removed.Paths));
  removedOf("keys").Add(static_cast<double>(removed.Keys));
  removedOf("route_minutes").Add(static_cast<double>(removed.RouteMinutes));
  removedOf("route_hours").Add(static_cast<double>(removed.RouteHours));
  m.CounterOf("vantreld_retention_passes_total", "Retention passes run, by outcome.",
              {{"outcome", failure.empty() || ctx_->Done() ? "done" : "failed"}})
      .Add();
  std::lock_guard<std::mutex> lock(mu_);
  ++stats_.Passes;
  // A failure from being stopped is no news.
  if (!failure.empty() && !ctx_->Done()) {
    vow::Log("retention: pass failed, tried again at the next run: %s", failure);
    ++stats_.Failures;
  }
  stats_.Records += removed.Records;
}

}  // namespace vantreld
