#include "service/viewer/count.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "rowmill/errors.h"
#include "rowmill/record.h"
#include "rowmill/rows.h"
#include "vantrel/counts.h"
#include "vantrel/init_db.h"
#include "vow/vow.h"

namespace vantreld {

namespace {

// Server errors of a statement stopped by its own time limit: MariaDB's
// max_statement_time and MySQL's MAX_EXECUTION_TIME.
constexpr unsigned kStatementTimeout = 1969;
constexpr unsigned kQueryTimeout = 3024;

constexpr std::string_view kCountHead = "SELECT COUNT(r.id) AS cnt ";

using kind = vantrel::detail::ServerVersion::Kind;

// The kind of the database server, asked once per process: the two kinds spell a
// statement's time limit differently.
kind serverKind(const platform::ContextPtr& ctx, rowmill::Operator& db) {
  static std::atomic<int> cached{-1};
  int k = cached.load(std::memory_order_relaxed);
  if (k < 0) {
    std::optional<rowmill::Record> row = db.QueryRowContext(ctx, "SELECT VERSION() AS v");
    auto v = vantrel::detail::ParseServerVersion(row ? row->Text("v") : "");
    k = static_cast<int>(v ? v->kind : kind::kMySQL);
    cached.store(k, std::memory_order_relaxed);
  }
  return static_cast<kind>(k);
}

// select (a statement beginning with "SELECT ") stopped by the server once it has run
// for budget.
std::string timeLimited(kind k, const std::string& select, std::chrono::milliseconds budget) {
  const std::string ms = std::to_string(budget.count());
  if (k == kind::kMariaDB) {
    // Seconds with a fraction: the milliseconds with a point three digits from the right.
    std::string secs = std::string(ms.size() < 4 ? 4 - ms.size() : 0, '0') + ms;
    secs.insert(secs.size() - 3, ".");
    return "SET STATEMENT max_statement_time=" + secs + " FOR " + select;
  }
  vow::Assert(select.starts_with("SELECT "), "viewer: not a select: %s", select);
  return "SELECT /*+ MAX_EXECUTION_TIME(" + ms + ") */ " + select.substr(7);
}

// Runs a count statement under the budget; nullopt when the server stopped it there.
std::optional<int64_t> countWithin(const platform::ContextPtr& ctx, rowmill::Operator& db, const std::string& sql,
                                   const rowmill::Args& args, std::chrono::milliseconds budget) {
  try {
    std::optional<rowmill::Record> row = db.QueryRowContext(ctx, timeLimited(serverKind(ctx, db), sql, budget), args);
    return row ? row->Int("cnt") : 0;
  } catch (const rowmill::Error& e) {
    if (e.Number() == kStatementTimeout || e.Number() == kQueryTimeout) return std::nullopt;
    throw;
  }
}

// A scope that only the service names and the time window narrow: the shape that the
// per-minute counts answer.
struct minuteShape {
  std::vector<std::string> services;  // empty: every service
  int64_t since = 0, until = 0;       // the scope's bounds; 0 or less: open
  // The whole minutes inside the window; open ends are nullopt.
  std::optional<int64_t> first, last;
};

std::optional<minuteShape> minuteShapeOf(const scope& s) {
  if (s.TraceMode()) return std::nullopt;
  minuteShape m;
  for (const auto& [key, values] : s.Filters()) {
    if (values.empty()) continue;
    if (key != "svc") return std::nullopt;
    m.services = values;
  }
  m.since = s.Since();
  m.until = s.Until();
  if (m.since > 0) m.first = vantrel::StartMinute(m.since - 1) + 1;
  if (m.until > 0) {
    m.last = m.until == std::numeric_limits<int64_t>::max() ? vantrel::StartMinute(m.until)
                                                             : vantrel::StartMinute(m.until + 1) - 1;
  }
  return m;
}

void appendServices(const minuteShape& m, std::string_view column, std::string& sql, rowmill::Args& args) {
  if (m.services.empty()) return;
  sql += " AND ";
  sql += column;
  sql += " IN " + rowmill::Placeholders(m.services.size());
  for (const auto& v : m.services) args.emplace_back(v);
}

// Records of the shape's services that started within [from, to].
int64_t recordsBetween(const platform::ContextPtr& ctx, rowmill::Operator& db, const minuteShape& m, int64_t from,
                       int64_t to) {
  if (from > to) return 0;
  std::string sql = std::string(kCountHead) + "FROM api_call_record AS r WHERE r.start_nano>=? AND r.start_nano<=?";
  rowmill::Args args{from, to};
  appendServices(m, "r.svcname", sql, args);
  std::optional<rowmill::Record> row = db.QueryRowContext(ctx, sql, args);
  return row ? row->Int("cnt") : 0;
}

// The conditions on api_call_count for the shape's whole minutes.
std::string minuteConditions(const minuteShape& m, rowmill::Args& args) {
  std::string sql = " WHERE 1=1";
  if (m.first) {
    sql += " AND minute>=?";
    args.emplace_back(*m.first);
  }
  if (m.last) {
    sql += " AND minute<=?";
    args.emplace_back(*m.last);
  }
  appendServices(m, "svcname", sql, args);
  return sql;
}

// Records before and after the whole minutes: the partial first and last minute.
int64_t headEdge(const platform::ContextPtr& ctx, rowmill::Operator& db, const minuteShape& m) {
  return m.last ? recordsBetween(ctx, db, m, vantrel::MinuteStart(*m.last + 1), m.until) : 0;
}
int64_t tailEdge(const platform::ContextPtr& ctx, rowmill::Operator& db, const minuteShape& m) {
  return m.first ? recordsBetween(ctx, db, m, m.since, vantrel::MinuteStart(*m.first) - 1) : 0;
}

int64_t countByMinutes(const platform::ContextPtr& ctx, rowmill::Operator& db, const minuteShape& m) {
  if (m.first && m.last && *m.first > *m.last) return recordsBetween(ctx, db, m, m.since, m.until);
  rowmill::Args args;
  std::string sql = "SELECT COALESCE(SUM(cnt), 0) AS cnt FROM api_call_count" + minuteConditions(m, args);
  std::optional<rowmill::Record> row = db.QueryRowContext(ctx, sql, args);
  return (row ? row->Int("cnt") : 0) + headEdge(ctx, db, m) + tailEdge(ctx, db, m);
}

}  // namespace

rowmill::Args toArgs(const std::vector<sqlArg>& args) {
  rowmill::Args out;
  out.reserve(args.size());
  for (const auto& a : args) {
    if (auto* t = std::get_if<std::string>(&a)) out.emplace_back(*t);
    else out.emplace_back(std::get<int64_t>(a));
  }
  return out;
}

countResult countMatches(const platform::ContextPtr& ctx, rowmill::Operator& db, const scope& s,
                         const countLimits& limits) {
  if (std::optional<minuteShape> m = minuteShapeOf(s)) return {countByMinutes(ctx, db, *m), false};

  statement count = s.Query(0, 0);
  const rowmill::Args args = toArgs(count.args);
  if (s.TraceMode()) {
    std::optional<rowmill::Record> row = db.QueryRowContext(ctx, count.sql, args);
    return {row ? row->Int("cnt") : 0, false};
  }
  if (limits.budget.count() > 0) {
    if (std::optional<int64_t> exact = countWithin(ctx, db, count.sql, args, limits.budget)) return {*exact, false};
  }
  // Past the budget: how many match, up to the cap.
  vow::Assert(count.sql.starts_with(kCountHead), "viewer: unexpected count statement %s", count.sql);
  std::string capped = "SELECT COUNT(*) AS cnt FROM (SELECT r.id " + count.sql.substr(kCountHead.size()) +
                       " LIMIT ?) AS capped";
  rowmill::Args cappedArgs = args;
  cappedArgs.emplace_back(limits.cap);
  const std::chrono::milliseconds budget = std::max(limits.budget, std::chrono::milliseconds(1));
  std::optional<int64_t> bound = countWithin(ctx, db, capped, cappedArgs, budget);
  return {bound.value_or(-1), true};
}

std::optional<statement> deepPage(const platform::ContextPtr& ctx, rowmill::Operator& db, const scope& s,
                                  int64_t limit, int64_t page, const countLimits& limits) {
  const int64_t offset = rowOffset(limit, page);
  if (offset < limits.deepOffset) return std::nullopt;
  std::optional<minuteShape> m = minuteShapeOf(s);
  if (!m || (m->first && m->last && *m->first > *m->last)) return std::nullopt;

  // Step over whole minutes, newest first, until the one holding the page's first row,
  // limits.walkMinutes per statement: one statement over all minutes would have the
  // server sum every minute of the table, however near the top the page is.
  int64_t before = headEdge(ctx, db, *m);  // rows newer than the whole minutes
  if (offset < before) return std::nullopt;
  std::optional<int64_t> begins;  // the minute holding the page's first row
  std::optional<int64_t> oldest;  // the oldest minute seen
  for (bool more = true; more && !begins;) {
    rowmill::Args args;
    std::string sql = "SELECT minute, SUM(cnt) AS n FROM api_call_count" + minuteConditions(*m, args);
    if (oldest) {
      sql += " AND minute<?";
      args.emplace_back(*oldest);
    }
    sql += " GROUP BY minute ORDER BY minute DESC LIMIT ?";
    args.emplace_back(std::max<int64_t>(limits.walkMinutes, 1));
    int64_t minutes = 0;
    rowmill::FetchRow(db.QueryContext(ctx, sql, args), [&](const rowmill::Record& r) {
      const int64_t minute = r.Int("minute"), n = r.Int("n");
      ++minutes;
      oldest = minute;
      if (offset < before + n) {
        begins = minute;
        return false;
      }
      before += n;
      return true;
    });
    more = minutes == std::max<int64_t>(limits.walkMinutes, 1);
  }
  int64_t until;
  if (begins) {
    until = vantrel::MinuteStart(*begins + 1) - 1;
  } else if (m->first) {
    until = vantrel::MinuteStart(*m->first) - 1;  // in the partial first minute, or past the end
  } else if (oldest) {
    until = vantrel::MinuteStart(*oldest) - 1;  // past the end: no record is older
  } else {
    return std::nullopt;
  }

  statement st;
  st.sql = "SELECT r.id FROM api_call_record AS r WHERE r.start_nano<=?";
  st.args.emplace_back(until);
  if (m->since > 0) {
    st.sql += " AND r.start_nano>=?";
    st.args.emplace_back(m->since);
  }
  if (!m->services.empty()) {
    st.sql += " AND r.svcname IN " + rowmill::Placeholders(m->services.size());
    for (const auto& v : m->services) st.args.emplace_back(v);
  }
  st.sql += " ORDER BY r.start_nano DESC LIMIT ? OFFSET ?";
  st.args.emplace_back(limit);
  st.args.emplace_back(offset - before);
  return st;
}

}  // namespace vantreld
