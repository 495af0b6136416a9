/*
 * Keeps the filters, time window and columns chosen for one viewer, and turns them into SQL
 * statements and JSON. Changes from set and SetAll are first checked without touching the scope
 * and then applied under mu_, which the readers take as well. Query builds either a recursive walk
 * of one trace, which overrides the other filters, or a select over the records with joins for
 * index keys and failures. Values travel as bound arguments, which must be appended in the order
 * in which their question marks appear in the text.
 */
#include "service/viewer/scope.h"

#include <time.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <limits>
#include <utility>

#include "rowmill/oper.h"
#include "service/startup/conf.h"
#include "vow/text.h"
#include "vow/vow.h"
#include "ziv/reply.h"
#include "ziv/text.h"

namespace vantreld {

namespace {

constexpr std::string_view kIdxPrefix = "idx.";
constexpr int64_t kNanosPerSecond = 1000000000;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year; January and February
  // belong to the year before. For 1970-01-01 this gives y=1969, era=4, yoe=369, doy=306 and
  // doe=135080, and 4*146097+135080-719468 is 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: January of
  // year 0 becomes y=-1, era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11. The fraction yields the days before that month:
  // for April (1), (153+2)/5 is 31. Adding -3 wraps in unsigned arithmetic and still gives the
  // right month.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads exactly n digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  // The caller must make sure that pos+n lies within s, as nothing here checks it. On failure *out
  // keeps its old value.
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// "yyyy-mm-dd hh:nn:ss" read as UTC, in nanoseconds since the epoch; false when the
// text has another form, names an impossible date or time, or lies beyond the range
// that nanoseconds in 64 bits can count (years 1678 to 2261).
bool parseBound(std::string_view s, int64_t* nanos) {
  // The length is tested first, which keeps the fixed positions below and the digit reads inside
  // the text.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return false;
  }
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, &year) || !digits(s, 5, 2, &month) || !digits(s, 8, 2, &day) ||
      !digits(s, 11, 2, &hour) || !digits(s, 14, 2, &minute) || !digits(s, 17, 2, &second)) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  int maxDay = kDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
  if (day > maxDay || hour > 23 || minute > 59 || second > 59) return false;
  int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second;
  // The limit is 9223372036 seconds, rounded down, so the multiplication by kNanosPerSecond below
  // can't overflow in either direction.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
  if (secs > kMaxSecs || secs < -kMaxSecs) return false;
  *nanos = secs * kNanosPerSecond;
  return true;
}

// The filters that keep one value each, a new one replacing the old: the trace walk,
// the bounds of the duration and the failed calls.
bool singleValued(std::string_view key) {
  // check() and del() both rely on this list. The statement builder reads just the first value of
  // a duration bound or a trace.
  return key == "trace" || key == "min_spent" || key == "max_spent" || key == "failed";
}

// The duration filter's bound, checked when it was set.
int64_t durationBound(const std::string& text) {
  int64_t nanos = 0;
  // check() stores a duration only if spentBound could read it, so a failure here means that the
  // scope holds a value that skipped that check.
  vow::Assert(spentBound(text, &nanos), "viewer: duration filter '%s' unreadable", text);
  return nanos;
}

[[noreturn]] void unknownKey(const std::string& key) {
  throw ziv::Reply(400).WithHelp("unknown query key '%s'", key);
}

// The span id is the third field of a record id: for "00-ab-cd-01" the inner call keeps "00-ab-cd"
// and the outer one "cd".
constexpr std::string_view kSpanID = "SUBSTRING_INDEX(SUBSTRING_INDEX(id, '-', 3), '-', -1)";
constexpr std::string_view kChildSpanID = "SUBSTRING_INDEX(SUBSTRING_INDEX(child.id, '-', 3), '-', -1)";

}  // namespace

bool spentBound(std::string_view text, int64_t* nanos) {
  // Signs are refused before parsing, so both "-5s" and "+5s" fail here. On a false result *nanos
  // is left as it was.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  try {
    *nanos = parseDuration(text).count();
  } catch (const vow::Failure&) {
    return false;  // the filter's own message tells what is wanted
  }
  return true;
}

// limit must be positive when page is above 1, since it is used as a divisor. Pages count from 1,
// and lower numbers mean the first page: limit 50 and page 3 give 100.
int64_t rowOffset(int64_t limit, int64_t page) {
  if (page <= 1) return 0;
  // A product that would overflow becomes the largest offset instead of wrapping to a negative or
  // small one.
  if (page - 1 > std::numeric_limits<int64_t>::max() / limit) return std::numeric_limits<int64_t>::max();
  return limit * (page - 1);
}

// Fields count from 0: in "00-ab-cd", n=1 gives "ab". The result is empty when there are fewer
// than n dashes, and it points into text, which must outlive it.
std::string_view dashField(std::string_view text, size_t n) {
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t dash = text.find('-', start);
    if (dash == std::string_view::npos) return {};
    start = dash + 1;
  }
  size_t end = text.find('-', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The result is in the process's local time zone. localtime_r fills a struct of the caller, so
// concurrent calls don't share a buffer.
std::string formatLocalDateTime(int64_t nanos) {
  int64_t secs = nanos / kNanosPerSecond;
  if (nanos % kNanosPerSecond < 0) --secs;  // floor: instants before 1970 round down
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

scope::scope(uint64_t id) : id_(id) {}

// The members are copied in the body, after the lock is taken, so they all come from one moment of
// other. The copy has its own mutex, which needs no locking while the object is being built.
scope::scope(const scope& other) {
  std::scoped_lock lock(other.mu_);
  id_ = other.id_;
  since_ = other.since_;
  until_ = other.until_;
  query_ = other.query_;
  cols_ = other.cols_;
}

// One checked change of set(): what it does to the scope, with the value it stores.
struct scope::change {
  enum class kind { kNone, kAdd, kBound, kReplace } what = kind::kNone;
  std::string key;
  std::string value;  // lower-cased for kAdd, trimmed for kReplace
  int64_t nanos = 0;  // for kBound
};

// Throws a 400 reply for an unusable key or value. It reads and writes no state of the scope, so
// it runs without the lock.
scope::change scope::check(const std::string& key, std::string_view value) {
  change c;
  c.key = key;
  std::string_view v = vow::TrimSpace(value);
  // A blank value is a change that does nothing. This comes before the key is looked at, so an
  // unknown key with a blank value raises no error.
  if (v.empty()) return c;
  // The key must be longer than the prefix: a bare "idx." names no index key and ends in
  // unknownKey.
  if (key == "api" || key == "svc" || (key.size() > kIdxPrefix.size() && startsWith(key, kIdxPrefix))) {
    c.what = change::kind::kAdd;
    c.value = ziv::ToLower(v);
  } else if (key == "since" || key == "until") {
    if (!parseBound(v, &c.nanos)) {
      throw ziv::Reply(400).WithHelp(key == "since" ? "'since' must be yyyy-mm-dd hh:nn:ss"
                                                    : "'until' must be yyyy-mm-dd hh:nn:ss");
    }
    c.what = change::kind::kBound;
  } else if (key == "min_spent" || key == "max_spent") {
    int64_t nanos = 0;
    if (!spentBound(v, &nanos)) {
      throw ziv::Reply(400).WithHelp("'%s' must be a duration such as 250ms or 2s", key);
    }
    c.what = change::kind::kReplace;
    c.value = std::string(v);
  } else if (key == "failed") {
    if (v != "1") throw ziv::Reply(400).WithHelp("'failed' must be 1");
    c.what = change::kind::kReplace;
    // Of the single-valued keys only "trace" gets this far, as the branches above have taken the
    // others. Its case is kept, unlike that of the added values.
    c.value = std::string(v);
  } else if (singleValued(key)) {
    c.what = change::kind::kReplace;
    c.value = std::string(v);
  } else {
    unknownKey(key);
  }
  return c;
}

// The caller must hold mu_.
void scope::applyLocked(change c) {
  switch (c.what) {
    case change::kind::kNone:
      break;
    case change::kind::kAdd: {
      auto& list = query_[c.key];
      // A value already in the list isn't added again, so repeating a filter doesn't lengthen the
      // IN list.
      if (std::find(list.begin(), list.end(), c.value) == list.end()) list.push_back(std::move(c.value));
      break;
    }
    case change::kind::kBound:
      (c.key == "since" ? since_ : until_) = c.nanos;
      break;
    case change::kind::kReplace:
      // The whole list is replaced by one value, which is why readers of these keys may use
      // front().
      query_[c.key] = {std::move(c.value)};
      break;
  }
}

// Skips check(): the key isn't verified and the value is lower-cased but not trimmed, so callers
// must pass a key that the statement builder understands.
void scope::add(const std::string& key, std::string_view value) {
  std::scoped_lock lock(mu_);
  applyLocked(change{change::kind::kAdd, key, ziv::ToLower(value)});
}

void scope::set(const std::string& key, std::string_view value) {
  // Checked before locking, so a refused value leaves the scope as it was.
  change c = check(key, value);
  std::scoped_lock lock(mu_);
  applyLocked(std::move(c));
}

void scope::SetAll(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<change> changes;
  changes.reserve(pairs.size());
  // Every pair is checked before the first one is applied: one bad pair throws and none of them
  // takes effect. The single lock below also keeps readers from seeing half of the changes. Pairs
  // apply in order, so the later of two "since" values wins.
  for (const auto& [key, value] : pairs) changes.push_back(check(key, value));
  std::scoped_lock lock(mu_);
  for (auto& c : changes) applyLocked(std::move(c));
}

// Removing a filter that isn't set does nothing, while an unknown key raises a 400 reply. A time
// bound is removed by setting it to 0, which stands for an open end.
void scope::del(const std::string& key) {
  std::scoped_lock lock(mu_);
  if (key == "api" || key == "svc" || singleValued(key)) {
    query_.erase(key);
  } else if (key == "since") {
    since_ = 0;
  } else if (key == "until") {
    until_ = 0;
  } else if (startsWith(key, kIdxPrefix)) {
    query_.erase(key);
  } else {
    unknownKey(key);
  }
}

// The caller must hold mu_. Query and MarshalJSON already do, so they call this and not
// TraceMode(), which takes the lock itself.
bool scope::traceModeLocked() const {
  auto it = query_.find("trace");
  return it != query_.end() && !it->second.empty() && !it->second.front().empty();
}

bool scope::TraceMode() const {
  std::scoped_lock lock(mu_);
  return traceModeLocked();
}

bool scope::HasTrace() const {
  std::scoped_lock lock(mu_);
  // Looks only for the key, whereas TraceMode() also wants a first value that isn't empty.
  return query_.count("trace") > 0;
}

boost::json::value scope::MarshalJSON() const {
  std::scoped_lock lock(mu_);
  const bool trace = traceModeLocked();
  std::vector<std::pair<std::string, boost::json::object>> entries;
  auto entry = [](const std::string& key, int stat, std::string val) {
    boost::json::object o;
    o["key"] = key;
    o["stat"] = stat;
    o["val"] = std::move(val);
    return o;
  };
  for (const auto& [key, values] : query_) {
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined += ',';
      joined += values[i];
    }
    if (startsWith(key, kIdxPrefix)) {
      // The key "idx.user" with the values "a" and "b" is shown as "user:a,b".
      joined = key.substr(kIdxPrefix.size()) + ":" + joined;
    }
    // stat is 1 for an entry that Query applies. While a trace is set, Query ignores everything
    // else, so the other filters and the time bounds get 0.
    int stat = (key == "trace" || !trace) ? 1 : 0;
    entries.emplace_back(key, entry(key, stat, std::move(joined)));
  }
  const int boundStat = trace ? 0 : 1;
  if (since_ > 0)
    entries.emplace_back("since", entry("since", boundStat, "从" + formatLocalDateTime(since_)));
  if (until_ > 0)
    entries.emplace_back("until", entry("until", boundStat, "到" + formatLocalDateTime(until_)));
  // The time bounds were appended after the filters, so sorting puts them in their place among the
  // keys.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::array out;
  out.reserve(entries.size());
  for (auto& e : entries) out.emplace_back(std::move(e.second));
  return out;
}

boost::json::value scope::Raw() const {
  std::scoped_lock lock(mu_);
  boost::json::object o;
  o["id"] = id_;
  // Unlike in MarshalJSON, the bounds are written even when they are open, as plain nanosecond
  // numbers.
  o["since"] = since_;
  o["until"] = until_;
  boost::json::object q;
  for (const auto& [key, values] : query_) {
    boost::json::array a;
    for (const auto& v : values) a.emplace_back(v);
    q[key] = std::move(a);
  }
  o["query"] = std::move(q);
  boost::json::array c;
  for (const auto& col : cols_) c.emplace_back(col);
  o["cols"] = std::move(c);
  return o;
}

// A limit below 1 asks for the count, any other for one page of record ids. The lock is held
// throughout, so text and arguments describe the same state.
statement scope::Query(int64_t limit, int64_t page, listOrder order) const {
  std::scoped_lock lock(mu_);
  statement st;
  // In this mode the time window, the other filters and the requested order have no effect.
  if (traceModeLocked()) {
    const std::string& trace = query_.at("trace").front();
    // The trace id is the second field, so the value must hold a dash: "00-ab-cd-01" gives the
    // pattern "00-ab-%".
    vow::Assert(trace.find('-') != std::string::npos, "trace '%s' holds no trace id", trace);
    std::string pattern = "00-" + std::string(dashField(trace, 1)) + "-%";
    st.sql =
        "WITH RECURSIVE span_tree (id, prev, start_nano, depth, span_id) AS ("
        "SELECT id, prev, start_nano, 0, ";
    st.sql += kSpanID;
    st.sql +=
        " FROM api_call_record WHERE id LIKE ? AND prev=''"
        " UNION ALL "
        "SELECT child.id, child.prev, child.start_nano, parent.depth+1, ";
    st.sql += kChildSpanID;
    st.sql +=
        " FROM api_call_record AS child JOIN span_tree AS parent ON child.prev=parent.span_id"
        " WHERE child.id LIKE ?) ";
    // One pattern is for the roots and one for the children. LIMIT and OFFSET come last in the
    // text, so their arguments are appended after these.
    st.args = {pattern, pattern};
    // The walk reaches a record once through every record carrying its parent's span
    // id, so records sharing a span id would repeat their children: each id counts
    // once, and is placed at the shallowest depth it was found at.
    if (limit < 1) {
      st.sql += "SELECT COUNT(DISTINCT id) AS cnt FROM span_tree";
    } else {
      st.sql +=
          "SELECT id FROM span_tree GROUP BY id ORDER BY MIN(depth), MIN(start_nano)"
          " LIMIT ? OFFSET ?";
      st.args.emplace_back(limit);
      st.args.emplace_back(rowOffset(limit, page));
    }
    return st;
  }

  std::vector<std::string> conds;
  std::string joins;
  // The time window on a start time column (alias.start_nano).
  const auto window = [&](std::string_view alias) {
    // Each condition is added together with its argument, which keeps the two lists in step even
    // though this runs twice for failed calls.
    if (since_ > 0) {
      conds.push_back(std::string(alias) + ".start_nano>=?");
      st.args.emplace_back(since_);
    }
    if (until_ > 0) {
      conds.push_back(std::string(alias) + ".start_nano<=?");
      st.args.emplace_back(until_);
    }
  };
  window("r");
  int joined = 0;
  for (const auto& [key, values] : query_) {
    // An empty list would produce an IN without values, so such a filter is skipped.
    if (values.empty()) continue;
    std::string cond;
    if (key == "min_spent" || key == "max_spent") {
      conds.emplace_back(key == "min_spent" ? "r.spent_nano>=?" : "r.spent_nano<=?");
      st.args.emplace_back(durationBound(values.front()));
      continue;
    }
    if (key == "failed") {
      // One row per failed record at most: the join never repeats a record.
      joins += " JOIN api_call_failed AS f ON r.id=f.rec_id";
      continue;
    }
    if (key == "api" || key == "svc") {
      cond = key == "api" ? "r.api_path IN " : "r.svcname IN ";
      cond += rowmill::Placeholders(values.size());
    } else {
      // Each index key gets a join of its own, with the aliases x, x2, x3 and so on. The
      // conditions are combined with AND, so a record must match every key, though any one of a
      // key's values will do.
      std::string alias = joined == 0 ? "x" : "x" + std::to_string(joined + 1);
      ++joined;
      joins += " JOIN api_call_index AS " + alias + " ON r.id=" + alias + ".rec_id";
      cond = alias + ".idx_key=? AND " + alias + ".idx_val IN ";
      cond += rowmill::Placeholders(values.size());
      // Bound before the values, because the question mark of idx_key stands ahead of the IN list.
      st.args.emplace_back(startsWith(key, kIdxPrefix) ? key.substr(kIdxPrefix.size()) : key);
    }
    conds.push_back(std::move(cond));
    for (const auto& v : values) st.args.emplace_back(v);
  }
  // With both bounds, two services and "failed" set, the arguments run since, until, the two
  // services, since, until, the same order as the conditions.
  if (query_.count("failed") && !query_.at("failed").empty()) {
    // The failure rows carry their record's start time: the window narrows them too, so
    // the database may walk the few failures of the window instead of every record in it.
    window("f");
  }
  std::string source = "FROM api_call_record AS r" + joins;
  if (!conds.empty()) {
    source += " WHERE ";
    for (size_t i = 0; i < conds.size(); ++i) {
      if (i > 0) source += " AND ";
      source += conds[i];
    }
  }
  if (limit < 1) {
    // countMatches asserts that the count begins with exactly this text and cuts it off to build
    // its capped count, so a change here must be made to kCountHead too.
    st.sql = "SELECT COUNT(r.id) AS cnt " + source;
  } else {
    // Records of equal duration are ordered by start time, newest first.
    st.sql = "SELECT r.id " + source +
             (order == listOrder::kSpent ? " ORDER BY r.spent_nano DESC, r.start_nano DESC LIMIT ? OFFSET ?"
                                         : " ORDER BY r.start_nano DESC LIMIT ? OFFSET ?");
    st.args.emplace_back(limit);
    st.args.emplace_back(rowOffset(limit, page));
  }
  return st;
}

// Returns a copy, so the caller can use the list after the lock is released.
std::vector<std::string> scope::Cols() const {
  std::scoped_lock lock(mu_);
  return cols_;
}

void scope::SetCols(std::vector<std::string> cols) {
  std::scoped_lock lock(mu_);
  cols_ = std::move(cols);
}

uint64_t scope::ID() const {
  std::scoped_lock lock(mu_);
  return id_;
}

int64_t scope::Since() const {
  std::scoped_lock lock(mu_);
  return since_;
}

int64_t scope::Until() const {
  std::scoped_lock lock(mu_);
  return until_;
}

// The map is copied under the lock. Since(), Until() and this method each lock separately, so a
// caller that combines them may see values from different moments if the scope changes in between.
scope::queryMap scope::Filters() const {
  std::scoped_lock lock(mu_);
  return query_;
}

}  // namespace vantreld
