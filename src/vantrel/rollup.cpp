/*
 * Derives failure rows and per-route duration statistics from call records and adds them to the
 * database. WriteCallFacts judges each reply, gathers the calls by minute, service and route, and
 * hands the sums to ApplyRollUp, which folds them into hours and upserts both tables. The upserts
 * add to what is stored, so the same records must not be applied twice; UpgradeCallFacts therefore
 * empties the tables before it rebuilds them through the same path. Durations are kept as bucket
 * counts, from which CallStats::Percentile estimates.
 */
#include "vantrel/rollup.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "rowmill/record.h"
#include "vantrel/counts.h"
#include "vow/text.h"
#include "vow/vow.h"

namespace vantrel {

namespace {

// Edges of the first decade (100µs to 1ms) in nanoseconds: 10^(k/10) × 100000, rounded.
constexpr std::array<int64_t, 10> kFirstDecade = {100000, 125893, 158489, 199526, 251189,
                                                  316228, 398107, 501187, 630957, 794328};
// Six decades of ten edges fill indexes 0 to 59 and the closing 100s edge goes to kDurationBuckets
// - 2, so the edges are complete only with 62 buckets. A larger count would leave zeros in between
// and break the ascending order DurationBucket searches by.
constexpr int kDecades = 6;

// kEdges[i] is the first duration of bucket i + 1.
constexpr std::array<int64_t, kDurationBuckets - 1> makeEdges() {
  std::array<int64_t, kDurationBuckets - 1> e{};
  int64_t scale = 1;
  for (int d = 0; d < kDecades; ++d, scale *= 10) {
    for (int k = 0; k < 10; ++k) e[static_cast<size_t>(d * 10 + k)] = kFirstDecade[static_cast<size_t>(k)] * scale;
  }
  e[kDurationBuckets - 2] = kFirstDecade[0] * scale;  // 100s
  return e;
}
constexpr std::array<int64_t, kDurationBuckets - 1> kEdges = makeEdges();

// Rows per statement: a roll-up table's upsert binds 6 + kDurationBuckets values a
// row, far below the protocol's 65535 placeholders at this many rows.
constexpr size_t kRollUpRowsPerStatement = 500;
// Two values are bound per row, so a full statement has 10000 placeholders.
constexpr size_t kFailedRowsPerStatement = 5000;
// Records read per statement while deriving the facts of stored records.
constexpr int64_t kUpgradeChunk = 5000;
constexpr int64_t kMinutesPerHour = 60;

constexpr std::string_view kUpgradeStep = "api_route_minute";
constexpr std::string_view kHourStep = "api_route_hour";

bool isNumber(const boost::json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// Requires isNumber(v): the last return takes the value for a double without testing it. A code
// written as 200.0 also counts as 200.
bool is200(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64() == 200;
  if (v.is_uint64()) return v.get_uint64() == 200;
  return v.get_double() == 200.0;
}

}  // namespace

// An empty reply is no failure, but non-empty text that is not JSON is one. Otherwise only an
// object with a numeric code other than 200 fails: {"code":500} does, while {"code":"500"}, a
// missing code or an array does not.
bool ReplyFailed(std::string_view reply) {
  if (reply.empty()) return false;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(reply, ec);
  if (ec) return true;
  const boost::json::object* o = v.if_object();
  if (o == nullptr) return false;
  const boost::json::value* code = o->if_contains("code");
  return code != nullptr && isNumber(*code) && !is200(*code);
}

// Counts the edges at or below the duration, so an edge belongs to the bucket it opens: 99999
// gives 0, 100000 gives 1 and 125893 gives 2. Negative durations fall into bucket 0, and 100s or
// more into the last.
int DurationBucket(int64_t spentNano) {
  return static_cast<int>(std::upper_bound(kEdges.begin(), kEdges.end(), spentNano) - kEdges.begin());
}

// Inclusive lower bound. Bucket 0 has no edge below it, hence the int64 minimum.
int64_t BucketLower(int b) {
  return b <= 0 ? std::numeric_limits<int64_t>::min() : kEdges[static_cast<size_t>(b - 1)];
}

// Exclusive upper bound, equal to the next bucket's lower bound: bucket 1 ends at 125893. The last
// bucket is open-ended.
int64_t BucketUpper(int b) {
  return b >= kDurationBuckets - 1 ? std::numeric_limits<int64_t>::max() : kEdges[static_cast<size_t>(b)];
}

void CallStats::Add(int64_t spentNano, bool fail) {
  // The first call sets the maximum outright, so a negative duration is not hidden by the starting
  // value.
  maxSpent = calls == 0 ? spentNano : std::max(maxSpent, spentNano);
  ++calls;
  if (fail) ++failed;
  ++buckets[static_cast<size_t>(DurationBucket(spentNano))];
}

void CallStats::Merge(const CallStats& other) {
  // Empty statistics have no meaningful maxSpent, so they must not reach the comparison below.
  if (other.calls == 0) return;
  maxSpent = calls == 0 ? other.maxSpent : std::max(maxSpent, other.maxSpent);
  calls += other.calls;
  failed += other.failed;
  for (size_t i = 0; i < buckets.size(); ++i) buckets[i] += other.buckets[i];
}

// Walks the buckets until they hold the wanted rank and answers with that bucket's upper bound, so
// the result is an estimate from above. For 3 calls at 500 per mille the rank is (1500 + 999) /
// 1000 = 2.
int64_t CallStats::Percentile(int perMille) const {
  if (calls <= 0) return 0;
  // Integer arithmetic: ceil(calls * perMille / 1000) without rounding surprises.
  const int64_t rank = std::max<int64_t>(1, (calls * perMille + 999) / 1000);
  int64_t seen = 0;
  for (int b = 0; b < kDurationBuckets; ++b) {
    seen += buckets[static_cast<size_t>(b)];
    // Capped by the longest call seen: a single call of 110000 ns lies in bucket 1 but gives
    // 110000, not 125893. The cap also keeps the open-ended last bucket from returning the int64
    // maximum.
    if (seen >= rank) return std::min(BucketUpper(b), maxSpent);
  }
  return maxSpent;  // buckets summing to fewer than calls: only a damaged row gives that
}

void AddToRollUp(RollUpRows& rows, const Record& r, bool failed) {
  rows[{StartMinute(r.StartNano), r.ServiceName, r.HttpRoute}].Add(r.SpentNano, failed);
}

const std::string& BucketColumn(int b) {
  static const std::array<std::string, kDurationBuckets> names = [] {
    std::array<std::string, kDurationBuckets> n;
    for (int i = 0; i < kDurationBuckets; ++i) n[static_cast<size_t>(i)] = vow::Sprintf("b%02d", i);
    return n;
  }();
  // at() throws for a number outside the buckets instead of reading past the array.
  return names.at(static_cast<size_t>(b));
}

const std::string& BucketColumns() {
  static const std::string cols = [] {
    std::string s;
    for (int b = 0; b < kDurationBuckets; ++b) s += (b == 0 ? "" : ",") + BucketColumn(b);
    return s;
  }();
  return cols;
}

namespace {

// The upsert of one roll-up table, whose rows are keyed by period (minute or hour),
// service and route.
struct rollUpStatement {
  // The column list in head, the placeholders in row and the order in which apply binds values
  // must stay in step.
  std::string head, row, tail;

  rollUpStatement(std::string_view table, std::string_view period) {
    head = vow::Sprintf("INSERT INTO %s (%s,svcname,api_route,calls,failed,max_spent,", table, period) +
           BucketColumns() + ") VALUES ";
    row = "(?,?,?,?,?,?";
    for (int b = 0; b < kDurationBuckets; ++b) row += ",?";
    row += ")";
    tail =
        " ON DUPLICATE KEY UPDATE calls=calls+VALUES(calls),failed=failed+VALUES(failed),"
        "max_spent=GREATEST(max_spent,VALUES(max_spent))";
    for (int b = 0; b < kDurationBuckets; ++b) {
      const std::string& c = BucketColumn(b);
      // Bucket counts add up like calls and failed; only max_spent takes the greater value.
      tail += "," + c + "=" + c + "+VALUES(" + c + ")";
    }
  }

  // Sends the rows in map order, split over several statements: 1200 rows with calls go out as
  // 500, 500 and 200.
  void apply(rowmill::Operator& tx, const platform::ContextPtr& ctx, const RollUpRows& rows) const {
    auto it = rows.begin();
    while (it != rows.end()) {
      std::string sql = head;
      rowmill::Args args;
      for (size_t n = 0; it != rows.end() && n < kRollUpRowsPerStatement; ++it, ++n) {
        if (it->second.calls == 0) continue;
        // Tests args rather than n, because a skipped row without calls still advances n and would
        // leave a leading comma.
        if (!args.empty()) sql += ',';
        sql += row;
        const auto& [period, svc, route] = it->first;
        const CallStats& s = it->second;
        args.emplace_back(period);
        args.emplace_back(svc);
        args.emplace_back(route);
        args.emplace_back(s.calls);
        args.emplace_back(s.failed);
        args.emplace_back(s.maxSpent);
        for (int64_t b : s.buckets) args.emplace_back(b);
      }
      // All rows of this slice were skipped. The iterator has already moved past them, so the loop
      // still advances.
      if (args.empty()) continue;
      sql += tail;
      tx.ExecContext(ctx, sql, args);
    }
  }
};

}  // namespace

int64_t HourOfMinute(int64_t minute) { return FloorDiv(minute, kMinutesPerHour); }

void ApplyRollUp(rowmill::Operator& tx, const platform::ContextPtr& ctx, const RollUpRows& rows) {
  static const rollUpStatement minutes("api_route_minute", "minute"), hours("api_route_hour", "hour");
  RollUpRows byHour;
  for (const auto& [key, stats] : rows) {
    const auto& [minute, svc, route] = key;
    // Minutes 60 and 119 both fall into hour 1 and are merged into one row.
    byHour[{HourOfMinute(minute), svc, route}].Merge(stats);
  }
  // Every writer locks its minute rows before its hour rows, each table's rows in the
  // maps' order (period, then the exact bytes of service and route, which the tables'
  // binary collation compares the same way): concurrent batches lock shared rows in
  // one order.
  minutes.apply(tx, ctx, rows);
  hours.apply(tx, ctx, byHour);
}

// Judges each reply once and uses the result for both the failure row and the failed count. The
// failure list holds pointers into `records`, which must stay unchanged during the call. An empty
// span executes no statement.
void WriteCallFacts(rowmill::Operator& tx, const platform::ContextPtr& ctx, std::span<const Record> records) {
  RollUpRows rows;
  std::vector<const Record*> failed;
  for (const Record& r : records) {
    const bool fail = ReplyFailed(r.Reply);
    if (fail) failed.push_back(&r);
    AddToRollUp(rows, r, fail);
  }
  for (size_t i = 0; i < failed.size();) {
    std::string sql = "INSERT INTO api_call_failed (rec_id,start_nano) VALUES ";
    rowmill::Args args;
    for (size_t n = 0; i < failed.size() && n < kFailedRowsPerStatement; ++i, ++n) {
      sql += n == 0 ? "(?,?)" : ",(?,?)";
      args.emplace_back(failed[i]->Traceparent);
      args.emplace_back(failed[i]->StartNano);
    }
    tx.ExecContext(ctx, sql, args);
  }
  ApplyRollUp(tx, ctx, rows);
}

// Runs two steps in order: the first derives failures and both roll-ups from the stored records,
// the second rebuilds the hourly table from the minute one.
void UpgradeCallFacts(rowmill::DB& db) {
  const std::optional<int64_t> derived = RunUpgradeStep(db, kUpgradeStep, [](rowmill::Tx& tx) -> int64_t {
    tx.Exec("DELETE FROM api_call_failed");
    tx.Exec("DELETE FROM api_route_minute");
    tx.Exec("DELETE FROM api_route_hour");
    // The records in id order, a chunk at a time, each chunk's facts written as intake
    // writes those of a batch.
    int64_t total = 0;
    // Id of the last record handled. Each query continues after it, so no growing offset has to be
    // skipped.
    std::optional<std::string> after;
    for (bool more = true; more;) {
      std::vector<Record> chunk;
      const std::string cols = "SELECT id, svcname, api_route, reply, start_nano, spent_nano FROM api_call_record ";
      rowmill::FetchRow(after ? tx.Query(cols + "WHERE id > ? ORDER BY id LIMIT ?", {*after, kUpgradeChunk})
                              : tx.Query(cols + "ORDER BY id LIMIT ?", {kUpgradeChunk}),
                        [&](const rowmill::Record& r) {
                          Record rec;
                          rec.Traceparent = r.Text("id");
                          rec.ServiceName = r.Text("svcname");
                          rec.HttpRoute = r.Text("api_route");
                          rec.Reply = r.Text("reply");
                          rec.StartNano = r.Int("start_nano");
                          rec.SpentNano = r.Int("spent_nano");
                          chunk.push_back(std::move(rec));
                          return true;
                        });
      // Only a full chunk suggests more: 12000 records take three queries, the last with 2000.
      // With exactly 10000 the third query finds nothing and the next line ends the loop before
      // back() is called on an empty chunk.
      more = static_cast<int64_t>(chunk.size()) == kUpgradeChunk;
      if (chunk.empty()) break;
      after = chunk.back().Traceparent;
      // The null context means no deadline, as a rebuild over all records may take long.
      WriteCallFacts(tx, nullptr, chunk);
      total += static_cast<int64_t>(chunk.size());
    }
    return total;
  });
  if (derived && *derived > 0) {
    vow::Log("vantrel: derived failures and the route roll-up of %d stored records", *derived);
  }

  // The hourly table came a release after the minute one: its rows are the minute
  // rows summed by hour.
  const std::optional<int64_t> hourly = RunUpgradeStep(db, kHourStep, [](rowmill::Tx& tx) -> int64_t {
    // The first step may already have filled this table, and the insert below has no duplicate-key
    // clause to absorb existing rows.
    tx.Exec("DELETE FROM api_route_hour");
    // The aggregates must follow the insert's column order: calls, failed, max_spent, then the
    // buckets.
    std::string sums = "SUM(calls),SUM(failed),MAX(max_spent)";
    for (int b = 0; b < kDurationBuckets; ++b) sums += ",SUM(" + BucketColumn(b) + ")";
    // The hour as HourOfMinute computes it.
    tx.Exec("INSERT INTO api_route_hour (hour,svcname,api_route,calls,failed,max_spent," + BucketColumns() +
            ") SELECT " + FloorDivSQL("minute", kMinutesPerHour) + " AS h,svcname,api_route," + sums +
            " FROM api_route_minute GROUP BY h,svcname,api_route");
    // SUM over an empty table is NULL, which COALESCE turns into 0 so that nothing is logged.
    std::optional<rowmill::Record> total = tx.QueryRow("SELECT COALESCE(SUM(calls), 0) AS n FROM api_route_hour");
    return total ? total->Int("n") : 0;
  });
  if (hourly && *hourly > 0) {
    vow::Log("vantrel: summed the route roll-up of %d calls by hour", *hourly);
  }
}

}  // namespace vantrel
