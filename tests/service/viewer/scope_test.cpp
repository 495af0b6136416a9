// The query scope: filter operations, JSON forms and the search statements.
#include "service/viewer/scope.h"

#include <stdlib.h>
#include <time.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <limits>

#include "ziv/reply.h"

namespace vantreld {
namespace {

// Local times are checked in a UTC+8 zone without daylight saving.
class ShanghaiZone : public ::testing::Test {
 protected:
  // The zone is set before the first test of the suite, since the entries show their bounds in
  // local time.
  static void SetUpTestSuite() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};
class Scope : public ShanghaiZone {};

// The prefix keeps the type visible: the integer 20 becomes "i:20" and the text 20 becomes "s:20",
// so an argument bound with the wrong type fails the comparison.
std::string sqlArgText(const sqlArg& a) {
  if (auto* s = std::get_if<std::string>(&a)) return "s:" + *s;
  return "i:" + std::to_string(std::get<int64_t>(a));
}

// Keeps the order of the arguments, which must follow the order of the question marks in the SQL.
std::vector<std::string> argTexts(const statement& st) {
  std::vector<std::string> out;
  for (const auto& a : st.args) out.push_back(sqlArgText(a));
  return out;
}

// Gives the code of the ziv::Reply that f throws, or 0 if f returns normally, in which case mesg
// is left as it was. Other exceptions pass through and fail the test.
int replyCode(const std::function<void()>& f, std::string* mesg) {
  try {
    f();
  } catch (const ziv::Reply& r) {
    *mesg = r.Mesg();
    return r.Code();
  }
  return 0;
}

boost::json::value entriesOf(const scope& s) { return s.MarshalJSON(); }

// MarshalJSON lists the entries for display, while Raw gives the stored state. The id 7 shows up
// only in Raw, where 0 stands for a bound that is not set.
TEST_F(Scope, NewScopeIsEmpty) {
  scope s(7);
  EXPECT_EQ(boost::json::serialize(s.MarshalJSON()), "[]");
  EXPECT_EQ(boost::json::serialize(s.Raw()),
            R"({"id":7,"since":0,"until":0,"query":{},"cols":[]})");
}

// Values are trimmed and lowered before they are compared, so "  Mavo " and "mavo" are kept as
// one. Values of one key stay in the order they were added, while the entries are sorted by key.
// An index entry shows its key without "idx." in front of the joined values.
TEST_F(Scope, SetTrimsLowersAndDeduplicates) {
  scope s;
  s.set("svc", "  Mavo ");
  s.set("svc", "mavo");
  s.set("svc", "\t");
  s.set("nonsense", "   ");  // blank values change nothing whatever the key
  s.set("idx.user_login", "13800138000");
  s.set("idx.user_login", "13600136000");
  s.set("api", "/API/X");
  EXPECT_EQ(boost::json::serialize(entriesOf(s)),
            R"([{"key":"api","stat":1,"val":"/api/x"},)"
            R"({"key":"idx.user_login","stat":1,"val":"user_login:13800138000,13600136000"},)"
            R"({"key":"svc","stat":1,"val":"mavo"}])");
}

// Keys are matched with their case, so "API" is unknown. "idx." alone names no index and is
// refused by set, but del accepts it. Deleting a known key that is not set is no error.
TEST_F(Scope, UnknownKeysAreRefusedAndLeaveTheScopeAlone) {
  struct Case {
    const char* op;
    const char* key;
    int code;
  } cases[] = {
      {"set", "API", 400}, {"set", "idx.", 400}, {"set", "foo", 400}, {"del", "foo", 400},
      {"del", "idx.", 0},  {"del", "idx.none", 0}, {"del", "until", 0}, {"del", "trace", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.key);
    scope s;
    // An entry set beforehand shows that a refused call neither removes nor changes what is
    // already there.
    s.set("svc", "a");
    std::string mesg;
    int code = replyCode(
        [&] {
          if (std::string(c.op) == "set") {
            s.set(c.key, "x");
          } else {
            s.del(c.key);
          }
        },
        &mesg);
    EXPECT_EQ(code, c.code);
    if (c.code == 400) {
      EXPECT_EQ(mesg, "unknown query key '" + std::string(c.key) + "'");
    }
    EXPECT_EQ(boost::json::serialize(s.MarshalJSON()), R"([{"key":"svc","stat":1,"val":"a"}])");
  }
}

// The input is UTC and the display is UTC+8, so 10:00:00 is shown as 18:00:00. The second bound is
// 14 hours and 1 second later: 1743501600 + 50401 = 1743552001.
TEST_F(Scope, BoundsAreReadAsUTCAndShownInLocalTime) {
  scope s;
  s.set("since", "2025-04-01 10:00:00");
  EXPECT_EQ(s.Since(), 1743501600LL * 1000000000LL);
  EXPECT_EQ(boost::json::serialize(s.MarshalJSON()),
            R"([{"key":"since","stat":1,"val":"从2025-04-01 18:00:00"}])");
  s.set("until", "2025-04-02 00:00:01");
  EXPECT_EQ(s.Until(), 1743552001LL * 1000000000LL);
  // Deleting one bound leaves the other in place.
  s.del("since");
  EXPECT_EQ(boost::json::serialize(s.MarshalJSON()),
            R"([{"key":"until","stat":1,"val":"到2025-04-02 08:00:01"}])");
}

// The format is strict, with two-digit fields and nothing after the seconds, and the date must
// exist: 2025 has no February 29. The year 9999 is well formed but its nanoseconds do not fit in
// int64_t, which ends in 2262.
TEST_F(Scope, MalformedBoundsAreRefused) {
  const char* bad[] = {"2025-04-01",          "2025-04-01T10:00:00", "2025-4-01 10:00:00",
                       "2025-02-29 10:00:00", "2025-04-31 10:00:00", "2025-04-01 24:00:00",
                       "2025-04-01 10:60:00", "2025-04-01 10:00:60", "9999-01-01 00:00:00",
                       "2025-04-01 10:00:00.5", "abcd-ef-gh ij:kl:mn"};
  for (const char* v : bad) {
    for (const char* key : {"since", "until"}) {
      SCOPED_TRACE(std::string(key) + "=" + v);
      scope s;
      // This valid bound is set first so that the last check can tell that a refused value did not
      // overwrite it.
      s.set(key, "2024-02-29 23:59:59");  // a leap day is a real date
      std::string mesg;
      EXPECT_EQ(replyCode([&] { s.set(key, v); }, &mesg), 400);
      EXPECT_EQ(mesg, "'" + std::string(key) + "' must be yyyy-mm-dd hh:nn:ss");
      EXPECT_EQ(std::string(key) == "since" ? s.Since() : s.Until(), 1709251199LL * 1000000000LL);
    }
  }
}

// The bound is one second before the epoch, thus -1000000000 ns. Since still returns it, but like
// the unset value 0 it adds neither an entry nor a WHERE condition.
TEST_F(Scope, BoundBefore1970IsStoredButNotShown) {
  scope s;
  s.set("since", "1969-12-31 23:59:59");
  EXPECT_EQ(s.Since(), -1000000000LL);
  EXPECT_EQ(boost::json::serialize(s.MarshalJSON()), "[]");
  EXPECT_EQ(s.Query(0, 0).sql, "SELECT COUNT(r.id) AS cnt FROM api_call_record AS r");
}

TEST_F(Scope, TraceModeTurnsOtherEntriesOff) {
  scope s;
  s.set("svc", "mavo");
  s.set("since", "2025-04-01 10:00:00");
  s.set("until", "2025-04-01 11:00:00");
  // The trace id is trimmed but, unlike a service or path, keeps its case. While it is set the
  // other entries stay stored and are reported with stat 0.
  s.set("trace", "  00-ABC-def-01 ");
  EXPECT_EQ(boost::json::serialize(s.MarshalJSON()),
            R"([{"key":"since","stat":0,"val":"从2025-04-01 18:00:00"},)"
            R"({"key":"svc","stat":0,"val":"mavo"},)"
            R"({"key":"trace","stat":1,"val":"00-ABC-def-01"},)"
            R"({"key":"until","stat":0,"val":"到2025-04-01 19:00:00"}])");
  // A second trace replaces the first, where a second service or path would be added to the list.
  s.set("trace", "00-second-x-01");
  EXPECT_EQ(s.Filters().at("trace"), std::vector<std::string>{"00-second-x-01"});
  // Removing the trace turns the three remaining entries back on without their being set again.
  s.del("trace");
  boost::json::value after = s.MarshalJSON();
  ASSERT_EQ(after.as_array().size(), 3u);
  for (const auto& e : after.as_array()) {
    SCOPED_TRACE(boost::json::serialize(e));
    EXPECT_EQ(e.at("stat").as_int64(), 1);
  }
}

// One expected statement: setup fills a fresh scope, and Query is then called with limit, page and
// order. A limit of 0 asks for the count. Pages start at 1, so page 3 of 20 has the offset (3 - 1)
// * 20 = 40. Cases that leave out order get listOrder::kTime.
struct QueryCase {
  const char* name;
  std::function<void(scope&)> setup;
  int64_t limit, page;
  std::string sql;
  std::vector<std::string> args;
  listOrder order = listOrder::kTime;
};

// The walk starts at the trace's records with an empty prev and adds children level by level,
// raising depth by one. The nested SUBSTRING_INDEX cuts out the span id: "00-T-S-01" becomes
// "00-T-S" and then "S". Both question marks take the same trace pattern; the second keeps out
// records of other traces that name the same parent span. A span reached twice yields two rows,
// which is why the statements built on this use DISTINCT or GROUP BY id.
const std::string kTree =
    "WITH RECURSIVE span_tree (id, prev, start_nano, depth, span_id) AS ("
    "SELECT id, prev, start_nano, 0, SUBSTRING_INDEX(SUBSTRING_INDEX(id, '-', 3), '-', -1)"
    " FROM api_call_record WHERE id LIKE ? AND prev=''"
    " UNION ALL "
    "SELECT child.id, child.prev, child.start_nano, parent.depth+1,"
    " SUBSTRING_INDEX(SUBSTRING_INDEX(child.id, '-', 3), '-', -1)"
    " FROM api_call_record AS child JOIN span_tree AS parent ON child.prev=parent.span_id"
    " WHERE child.id LIKE ?) ";

TEST_F(Scope, QueryStatementsAndArguments) {
  const int64_t k10 = 1743501600LL * 1000000000LL;  // 2025-04-01 10:00:00 UTC
  QueryCase cases[] = {
      {"no filters, count", [](scope&) {}, 0, 0,
       "SELECT COUNT(r.id) AS cnt FROM api_call_record AS r", {}},
      {"no filters, page 1", [](scope&) {}, 20, 1,
       "SELECT r.id FROM api_call_record AS r ORDER BY r.start_nano DESC LIMIT ? OFFSET ?",
       {"i:20", "i:0"}},
      {"page 3 of 20", [](scope&) {}, 20, 3,
       "SELECT r.id FROM api_call_record AS r ORDER BY r.start_nano DESC LIMIT ? OFFSET ?",
       {"i:20", "i:40"}},
      {"only until", [](scope& s) { s.set("until", "2025-04-01 10:00:00"); }, 0, 0,
       "SELECT COUNT(r.id) AS cnt FROM api_call_record AS r WHERE r.start_nano<=?",
       {"i:" + std::to_string(k10)}},
      {"window, paths and services",
       [](scope& s) {
         // Both bounds are inclusive, so an equal since and until still select the records of that
         // very nanosecond.
         s.set("since", "2025-04-01 10:00:00");
         s.set("until", "2025-04-01 10:00:00");
         s.set("api", "/a");
         s.set("api", "/B");
         s.set("api", "/c");
         s.set("svc", "Mavo");
       },
       10, 2,
       "SELECT r.id FROM api_call_record AS r WHERE r.start_nano>=? AND r.start_nano<=? AND "
       "r.api_path IN (?,?,?) AND r.svcname IN (?) ORDER BY r.start_nano DESC LIMIT ? OFFSET ?",
       {"i:" + std::to_string(k10), "i:" + std::to_string(k10), "s:/a", "s:/b", "s:/c", "s:mavo",
        "i:10", "i:10"}},
      {"one index key", [](scope& s) { s.set("idx.user_login", "138"); }, 0, 0,
       "SELECT COUNT(r.id) AS cnt FROM api_call_record AS r JOIN api_call_index AS x ON "
       "r.id=x.rec_id WHERE x.idx_key=? AND x.idx_val IN (?)",
       {"s:user_login", "s:138"}},
      {"two index keys",
       [](scope& s) {
         // One index row holds a single key, so each key needs its own join, x and x2, for a
         // record to match both. Values of the same key are alternatives and share one IN list.
         s.set("idx.net", "b:1");
         s.set("idx.net", "b:2");
         s.set("idx.user", "u");
         s.set("svc", "s");
       },
       5, 1,
       "SELECT r.id FROM api_call_record AS r JOIN api_call_index AS x ON r.id=x.rec_id JOIN "
       "api_call_index AS x2 ON r.id=x2.rec_id WHERE x.idx_key=? AND x.idx_val IN (?,?) AND "
       "x2.idx_key=? AND x2.idx_val IN (?) AND r.svcname IN (?) ORDER BY r.start_nano DESC "
       "LIMIT ? OFFSET ?",
       {"s:net", "s:b:1", "s:b:2", "s:user", "s:u", "s:s", "i:5", "i:0"}},
      {"trace count ignores the other filters",
       [](scope& s) {
         // None of these three filters may leave a condition or an argument behind once the trace
         // is set.
         s.set("svc", "s");
         s.set("idx.user", "u");
         s.set("since", "2025-04-01 10:00:00");
         // Only the second field is used: the pattern is "00-", the trace id and "-%", so it finds
         // the spans of the whole trace and not just the one named here.
         s.set("trace", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
       },
       0, 0, kTree + "SELECT COUNT(DISTINCT id) AS cnt FROM span_tree",
       {"s:00-4bf92f3577b34da6a3ce929d0e0e4736-%", "s:00-4bf92f3577b34da6a3ce929d0e0e4736-%"}},
      {"trace page",
       [](scope& s) { s.set("trace", "01-T-S"); }, 100, 2,
       kTree +
           "SELECT id FROM span_tree GROUP BY id ORDER BY MIN(depth), MIN(start_nano) LIMIT ? OFFSET ?",
       {"s:00-T-%", "s:00-T-%", "i:100", "i:100"}},
      {"duration bounds and failed calls, count",
       [](scope& s) {
         // The conditions follow the sorted keys and not the order of these calls, so max_spent
         // with 90000000000 ns is bound before min_spent with 250000000 ns. The failed filter is a
         // join and binds no argument.
         s.set("min_spent", "250ms");
         s.set("max_spent", "1m30s");
         s.set("failed", "1");
         s.set("svc", "s");
       },
       0, 0,
       "SELECT COUNT(r.id) AS cnt FROM api_call_record AS r JOIN api_call_failed AS f ON r.id=f.rec_id "
       "WHERE r.spent_nano<=? AND r.spent_nano>=? AND r.svcname IN (?)",
       {"i:90000000000", "i:250000000", "s:s"}},
      {"failed calls with an index key, slowest first",
       [](scope& s) {
         // Sorting by time spent needs start_nano as a second key to order calls that took equally
         // long. The join for failures precedes those for index keys.
         s.set("failed", "1");
         s.set("idx.user", "u");
       },
       10, 2,
       "SELECT r.id FROM api_call_record AS r JOIN api_call_failed AS f ON r.id=f.rec_id JOIN api_call_index AS x "
       "ON r.id=x.rec_id WHERE x.idx_key=? AND x.idx_val IN (?) "
       "ORDER BY r.spent_nano DESC, r.start_nano DESC LIMIT ? OFFSET ?",
       {"s:user", "s:u", "i:10", "i:10"}, listOrder::kSpent},
      {"failed calls in a window: the window bounds the failure rows too",
       [](scope& s) {
         // With both joined tables bounded, the window is bound twice: since and until for r, then
         // since and until again for f.
         s.set("failed", "1");
         s.set("since", "2025-04-01 10:00:00");
         s.set("until", "2025-04-01 10:00:00");
       },
       0, 0,
       "SELECT COUNT(r.id) AS cnt FROM api_call_record AS r JOIN api_call_failed AS f ON r.id=f.rec_id "
       "WHERE r.start_nano>=? AND r.start_nano<=? AND f.start_nano>=? AND f.start_nano<=?",
       {"i:" + std::to_string(k10), "i:" + std::to_string(k10), "i:" + std::to_string(k10),
        "i:" + std::to_string(k10)}},
      {"a new bound replaces the old",
       [](scope& s) {
         // A duration bound holds a single value, so the second set replaces 2s. The new text is
         // trimmed, and 1.5us becomes 1500 ns.
         s.set("min_spent", "2s");
         s.set("min_spent", " 1.5us ");
       },
       0, 0, "SELECT COUNT(r.id) AS cnt FROM api_call_record AS r WHERE r.spent_nano>=?", {"i:1500"}},
      {"trace page keeps the walk's order and ignores the new filters",
       [](scope& s) {
         // The case asks for listOrder::kSpent, yet a trace page is still sorted by depth and
         // start. The leading 01 of the trace text does not reach the pattern, which begins with
         // 00.
         s.set("min_spent", "1s");
         s.set("failed", "1");
         s.set("trace", "01-T-S");
       },
       100, 1,
       kTree +
           "SELECT id FROM span_tree GROUP BY id ORDER BY MIN(depth), MIN(start_nano) LIMIT ? OFFSET ?",
       {"s:00-T-%", "s:00-T-%", "i:100", "i:0"}, listOrder::kSpent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own scope, because filters add up within one.
    scope s;
    c.setup(s);
    statement st = s.Query(c.limit, c.page, c.order);
    EXPECT_EQ(st.sql, c.sql);
    EXPECT_EQ(argTexts(st), c.args);
  }
}

// A text is a run of numbers, each with its unit, that are added up: 1h2m3.5s is 3723.5 s. Signs,
// spaces, capitals and a number without a unit are refused. The micro unit may be written with u,
// the micro sign or the Greek letter mu. INT64_MAX nanoseconds are about 2562047.8 hours, so
// 2562047h is accepted and 2562048h overflows.
TEST_F(Scope, DurationTexts) {
  constexpr int64_t kMs = 1000000, kS = 1000000000;
  struct Case {
    const char* text;
    bool ok;
    int64_t nanos;
  } cases[] = {
      {"250ms", true, 250 * kMs},
      {"2s", true, 2 * kS},
      {"1.5s", true, 1500 * kMs},
      {"1m30s", true, 90 * kS},
      {"1h2m3.5s", true, 3723 * kS + 500 * kMs},
      {"7ns", true, 7},
      {"12us", true, 12000},
      {"12\u00b5s", true, 12000},
      {"12\u03bcs", true, 12000},
      {"0.5us", true, 500},
      {".5s", true, 500 * kMs},
      {"0s", true, 0},
      {"1.0000000001s", true, kS},  // below a nanosecond is rounded away
      {"2562047h", true, int64_t{2562047} * 3600 * kS},
      {"2562048h", false, 0},
      {"9999999999999999999ns", false, 0},
      {"", false, 0},
      {"250", false, 0},
      {"-1s", false, 0},
      {"+1s", false, 0},
      {"1 s", false, 0},
      {"1s ", false, 0},
      {"1d", false, 0},
      {"s", false, 0},
      {".s", false, 0},
      {"1.5.s", false, 0},
      {"1S", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No accepted text is negative, so a remaining -1 would show that spentBound returned true
    // without writing a result. After a refusal the value is not checked.
    int64_t nanos = -1;
    EXPECT_EQ(spentBound(c.text, &nanos), c.ok);
    if (c.ok) {
      EXPECT_EQ(nanos, c.nanos);
    }
  }
}

// Each refused value meets a scope that already has a min_spent, which must survive. The entry
// shows the trimmed text "250ms" and not the nanoseconds it stands for.
TEST_F(Scope, DurationAndFailureFiltersRefuseBadValuesAndShowAsGiven) {
  struct Case {
    const char* key;
    const char* val;
    const char* mesg;
  } cases[] = {
      {"min_spent", "fast", "'min_spent' must be a duration such as 250ms or 2s"},
      {"min_spent", "-2s", "'min_spent' must be a duration such as 250ms or 2s"},
      {"max_spent", "2", "'max_spent' must be a duration such as 250ms or 2s"},
      {"failed", "0", "'failed' must be 1"},
      {"failed", "yes", "'failed' must be 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.val);
    scope s;
    s.set("min_spent", " 250ms ");
    std::string mesg;
    EXPECT_EQ(replyCode([&] { s.set(c.key, c.val); }, &mesg), 400);
    EXPECT_EQ(mesg, c.mesg);
    EXPECT_EQ(boost::json::serialize(s.MarshalJSON()), R"([{"key":"min_spent","stat":1,"val":"250ms"}])");
  }
  scope s;
  s.set("max_spent", "1m30s");
  // The value is trimmed before it is compared with 1, the only one accepted.
  s.set("failed", " 1 ");
  s.set("failed", "   ");  // blank: no change
  EXPECT_EQ(boost::json::serialize(s.MarshalJSON()),
            R"([{"key":"failed","stat":1,"val":"1"},{"key":"max_spent","stat":1,"val":"1m30s"}])");
  s.del("failed");
  s.del("min_spent");  // not set: no error
  EXPECT_EQ(boost::json::serialize(s.MarshalJSON()), R"([{"key":"max_spent","stat":1,"val":"1m30s"}])");
}

// set takes any trace text, and a text without a second field fails only when the statement is
// built. The exception is a vow::Failure, not the ziv::Reply with code 400 that set throws for bad
// values.
TEST_F(Scope, TraceWithoutTraceIDFails) {
  scope s;
  s.set("trace", "notatraceparent");
  EXPECT_THROW(s.Query(0, 0), vow::Failure);
}

// Fields count from 0, so a text without dashes is its own field 0. A field past the end and an
// empty one, as between the dashes of "a--b", both give an empty text.
TEST_F(Scope, DashFields) {
  struct Case {
    const char* text;
    size_t n;
    const char* want;
  } cases[] = {{"00-T-S-01", 1, "T"}, {"00-T-S-01", 2, "S"}, {"00-T", 2, ""},
               {"plain", 1, ""},      {"plain", 0, "plain"}, {"a--b", 1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dashField(c.text, c.n), c.want);
  }
}

// The changes follow the copy: set adds "b" to the original's list and SetCols empties its
// columns. If the two shared storage, the copy would show both.
TEST_F(Scope, CopyIsIndependent) {
  scope s;
  s.set("svc", "a");
  s.SetCols({"args"});
  scope copy(s);
  s.set("svc", "b");
  s.SetCols({});
  EXPECT_EQ(copy.Filters().at("svc"), std::vector<std::string>{"a"});
  EXPECT_EQ(copy.Cols(), std::vector<std::string>{"args"});
}

}  // namespace
}  // namespace vantreld
