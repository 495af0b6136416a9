#include "vantrel/counts.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <tuple>

#include "rowmill/record.h"
#include "rowmill/trans.h"
#include "vow/format.h"
#include "vow/text.h"
#include "vow/vow.h"

namespace vantrel {

namespace {

// Rows per upsert statement: three placeholders each, far below the protocol's limit.
constexpr size_t kRowsPerStatement = 1000;

constexpr std::string_view kUpgradeStep = "api_call_count";

}  // namespace

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b < 0) --q;
  return q;
}

int64_t CeilDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b > 0) ++q;
  return q;
}

std::string FloorDivSQL(std::string_view expr, int64_t b) {
  return vow::Sprintf("(%s DIV %d - (%s %% %d < 0))", expr, b, expr, b);
}

int64_t StartMinute(int64_t startNano) { return FloorDiv(startNano, kNanosPerMinute); }

int64_t MinuteStart(int64_t minute) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerMinute;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / kNanosPerMinute;
  if (minute > kMax) return std::numeric_limits<int64_t>::max();
  if (minute < kMin) return std::numeric_limits<int64_t>::min();
  return minute * kNanosPerMinute;
}

void ApplyCounts(rowmill::Operator& tx, const platform::ContextPtr& ctx, std::vector<CountChange> changes) {
  // Summed per exact spelling; spellings that the column's collation takes as one row
  // simply add to it in turn.
  std::map<std::tuple<int64_t, std::string, std::string>, int64_t> sums;
  for (CountChange& c : changes) {
    if (c.n == 0) continue;
    std::string folded = vow::ToLowerASCII(c.svc);
    sums[{c.minute, std::move(folded), std::move(c.svc)}] += c.n;
  }
  auto it = sums.begin();
  while (it != sums.end()) {
    std::string sql = "INSERT INTO api_call_count (svcname, minute, cnt) VALUES ";
    rowmill::Args args;
    for (size_t rows = 0; it != sums.end() && rows < kRowsPerStatement; ++it, ++rows) {
      if (rows > 0) sql += ',';
      sql += "(?,?,?)";
      args.emplace_back(std::get<2>(it->first));
      args.emplace_back(std::get<0>(it->first));
      args.emplace_back(it->second);
    }
    sql += " ON DUPLICATE KEY UPDATE cnt=cnt+VALUES(cnt)";
    tx.ExecContext(ctx, sql, args);
  }
}

void UpgradeCountIndex(rowmill::DB& db) {
  const std::optional<rowmill::Record> row = db.QueryRow(
      "SELECT COUNT(*) AS n FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() "
      "AND TABLE_NAME='api_call_count' AND INDEX_NAME='idx_minute' AND COLUMN_NAME='cnt'");
  if (row && row->Int("n") > 0) return;
  // One statement, so the index is never missing; a second process doing the same
  // meanwhile only builds it again.
  db.Exec("ALTER TABLE api_call_count DROP INDEX idx_minute, ADD INDEX idx_minute (minute, cnt)");
  vow::Log("vantrel: api_call_count's minute index now holds the counts");
}

std::optional<int64_t> RunUpgradeStep(rowmill::DB& db, std::string_view step,
                                      const std::function<int64_t(rowmill::Tx&)>& work) {
  // On a Galera cluster the row locks of processes on different nodes do not see each
  // other: of two starting processes the one that commits second loses certification
  // and, run again, finds the step done.
  const rowmill::RetryPolicy retry;
  // The step's row exists before the transaction locks it: inserting it inside would
  // let two starting processes each hold a shared lock on it and then deadlock.
  rowmill::TransactRetrying(db, nullptr, rowmill::Isolation::kDefault, retry, nullptr, [&](rowmill::Tx& tx) {
    tx.Exec("INSERT IGNORE INTO schema_upgrade (step, done_nano) VALUES (?, 0)", {std::string(step)});
  });
  return rowmill::TransactRetrying(
      db, nullptr, rowmill::Isolation::kDefault, retry, nullptr, [&](rowmill::Tx& tx) -> std::optional<int64_t> {
        std::optional<rowmill::Record> row =
            tx.QueryRow("SELECT done_nano FROM schema_upgrade WHERE step=? FOR UPDATE", {std::string(step)});
        if (row && row->Int("done_nano") != 0) return std::nullopt;
        const int64_t did = work(tx);
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        tx.Exec("UPDATE schema_upgrade SET done_nano=? WHERE step=?", {static_cast<int64_t>(now), std::string(step)});
        return did;
      });
}

void UpgradeCounts(rowmill::DB& db) {
  const std::optional<int64_t> counted = RunUpgradeStep(db, kUpgradeStep, [](rowmill::Tx& tx) -> int64_t {
    // The minute as StartMinute computes it.
    tx.Exec(
        "INSERT INTO api_call_count (svcname, minute, cnt) "
        "SELECT svcname, " + FloorDivSQL("start_nano", kNanosPerMinute) + " AS m, COUNT(*) "
        "FROM api_call_record GROUP BY svcname, m "
        "ON DUPLICATE KEY UPDATE cnt=cnt+VALUES(cnt)");
    std::optional<rowmill::Record> total = tx.QueryRow("SELECT COALESCE(SUM(cnt), 0) AS n FROM api_call_count");
    return total ? total->Int("n") : 0;
  });
  if (counted) vow::Log("vantrel: counted %d stored records into api_call_count", *counted);
}

}  // namespace vantrel
