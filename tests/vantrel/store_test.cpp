// Writing call records: Persist record by record and PersistBatch must leave the same
// rows in all five tables and fail alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "rowmill/db.h"
#include "rowmill/trans.h"
#include "support/mariadb.h"
#include "vantrel/batch.h"
#include "vantrel/init_db.h"
#include "vantrel/parse.h"
#include "vantrel/persist.h"
#include "vantrel/record.h"

namespace {

using ::testing::HasSubstr;
using vantrel::KV;
using vantrel::Record;

// n counts copies of s, not characters: a three-byte character repeated 256 times gives 768 bytes.
// Zero copies give an empty string.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Builds a well-formed traceparent whose trace and parent ids are both n in hex, so tp(10) ends in
// 0a-01. Distinct n give distinct record ids, and the zero padding makes text order follow n for
// non-negative n. The result is 55 characters long, which fits the buffer.
std::string tp(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00-%032x-%016x-01", n, n);
  return buf;
}

// A parse error is raised here, so a mistyped JSON literal ends the test rather than passing on as
// an empty batch.
std::vector<Record> parse(const std::string& json) {
  auto res = vantrel::ParseRecords(json);
  vow::Assert(res.err);
  return std::move(res.records);
}

// A database of its own with the five tables.
struct Store {
  // Both members point at the same database: the writers under test go through pool, while the
  // checks read by name through the server's client.
  std::string name;
  std::shared_ptr<rowmill::DB> pool;

  explicit Store(testsupport::MariaDB& server) {
    rowmill::DSN dsn = server.FreshDSN();
    name = dsn.Name;
    pool = dsn.MustConnect("mysql");
    vantrel::InitDB(*pool);
  }
};

// Every row of the five tables as text, in a fixed order, read with the command-line
// client (not with the code under test).
std::string dump(testsupport::MariaDB& server, const std::string& db) {
  // BINARY sorts by bytes, so the order does not depend on how the collation ranks spellings that
  // differ only in case or accent. Two dumps can then be compared as plain text.
  static const char* kQueries[] = {
      "SELECT id, prev, environ, svcname, svcaddr, api_route, api_path, http_method, cli_addr, "
      "user_agent, args, reply, start_nano, spent_nano, logged_nano FROM api_call_record ORDER BY BINARY id",
      "SELECT rec_id, prop_key, prop_val FROM api_call_prop ORDER BY BINARY rec_id, BINARY prop_key",
      "SELECT rec_id, idx_key, idx_val FROM api_call_index ORDER BY BINARY rec_id, BINARY idx_key",
      "SELECT svcname, api_path, last_seen_nano FROM api_path_summary ORDER BY BINARY svcname, BINARY api_path",
      "SELECT keyname, idxtype, last_seen_nano FROM column_summary ORDER BY BINARY keyname",
      "SELECT rec_id, start_nano FROM api_call_failed ORDER BY BINARY rec_id",
      "SELECT * FROM api_route_minute ORDER BY svcname, api_route, minute",
      "SELECT * FROM api_route_hour ORDER BY svcname, api_route, hour",
  };
  std::string out;
  for (const char* q : kQueries) {
    // The query heads its own rows, so a mismatch in the compared text shows which table differs.
    out += "== ";
    out += q;
    out += "\n";
    out += server.Exec(q, db);
  }
  return out;
}

// The per-service, per-minute counts as kept, and as the stored records give them.
std::pair<std::string, std::string> counts(testsupport::MariaDB& server, const std::string& db) {
  // The second query needs a floor, but DIV truncates towards zero, so one is taken off when the
  // remainder is negative: -1 gives 0 - 1 = -1, and -60000000001 gives -1 - 1 = -2. Names are
  // folded with LOWER on both sides because "Users" and "users" count as one service. Zero counts
  // are left out since grouping the records cannot yield them.
  return {server.Exec("SELECT LOWER(svcname), minute, cnt FROM api_call_count WHERE cnt <> 0 "
                      "ORDER BY LOWER(svcname), minute",
                      db),
          server.Exec("SELECT LOWER(svcname) AS s, start_nano DIV 60000000000 - (start_nano % 60000000000 < 0) AS m, "
                      "COUNT(*) FROM api_call_record GROUP BY s, m ORDER BY s, m",
                      db)};
}

// Runs all records in one transaction, so a failure at the last record also undoes the ones before
// it. That gives this path the same all-or-nothing outcome as batched, and makes the two
// comparable.
vow::Err perRecord(rowmill::DB& pool, const std::vector<Record>& records,
                   const platform::ContextPtr& ctx = nullptr) {
  return vow::Catch([&] {
    rowmill::Transact(pool, [&](rowmill::Tx& tx) {
      // Persist returns its error; Assert raises it so that Transact sees the failure and does not
      // commit the earlier records. Catch then turns it back into a value.
      for (const Record& r : records) vow::Assert(r.Persist(tx, ctx));
    });
  });
}

// Has the same transaction and error handling as perRecord, so a difference in rows or error text
// comes from PersistBatch itself.
vow::Err batched(rowmill::DB& pool, const std::vector<Record>& records,
                 const platform::ContextPtr& ctx = nullptr) {
  return vow::Catch([&] {
    rowmill::Transact(pool, [&](rowmill::Tx& tx) {
      vow::Assert(vantrel::PersistBatch(records, tx, ctx));
    });
  });
}

class StoreTest : public ::testing::Test {
 protected:
  // The server is shared between tests; isolation comes from each Store having its own database.
  testsupport::MariaDB& server_ = testsupport::SharedMariaDB();
};

struct Check {
  std::string query;
  std::string want;  // tab-separated rows, each ending in a line end
};

struct Case {
  std::string name;
  std::vector<Record> history;  // stored first, record by record, in both databases
  std::vector<Record> batch;
  // When set, both writers must fail, and with the same error text.
  bool fails = false;
  // Checking one database is enough, because the dumps of both are compared first for the tables
  // they cover.
  std::vector<Check> checks;  // on the per-record database
};

std::vector<Case> cases() {
  std::vector<Case> out;

  // Minutes are start_nano divided by 60000000000, rounded down. The stored 60000000001 and the
  // batch's 119999999999 both fall in minute 1, so that count grows to 2 across spellings and
  // across transactions, while 120000000000 opens minute 2. The negative starts -1 and
  // -60000000001 land in minutes -1 and -2, not 0 and -1.
  out.push_back({"counts per service and start minute",
                 parse(R"([{"traceparent": ")" + tp(1) + R"(", "svcname": "Users", "start_nano": 60000000001}])"),
                 parse(R"([{"traceparent": ")" + tp(2) + R"(", "svcname": "users", "start_nano": 119999999999},
                           {"traceparent": ")" + tp(3) + R"(", "svcname": "USERS", "start_nano": 120000000000},
                           {"traceparent": ")" + tp(4) + R"(", "svcname": "orders", "start_nano": -1},
                           {"traceparent": ")" + tp(5) + R"(", "svcname": "orders", "start_nano": -60000000001}])"),
                 false,
                 {{"SELECT LOWER(svcname), minute, cnt FROM api_call_count ORDER BY LOWER(svcname), minute",
                   "orders\t-2\t1\norders\t-1\t1\nusers\t1\t2\nusers\t2\t1\n"}}});
  // Keys and values are trimmed, and entries left with an empty key or an empty index value
  // vanish: of the five indexes just "b" and "net" remain. The three spellings of "role" are equal
  // under the collation, so one row is kept, that of "Role", the lowest in byte order.
  out.push_back({"normalised keys and values",
                 {},
                 parse(R"([{"traceparent": ")" + tp(1) + R"(", "svcname": "svc", "api_path": "/a",
                   "logged_nano": 10,
                   "indexes": {"": "x", "a": "", "b": "x", " net ": " B:1 ", "blank": "   "},
                   "props": {"role": "admin", "Role": "other", "r\u00f4le": "third", " ": "x"}}])"),
                 false,
                 {{"SELECT idx_key, idx_val FROM api_call_index ORDER BY idx_key", "b\tx\nnet\tB:1\n"},
                  {"SELECT prop_key, prop_val FROM api_call_prop", "Role\tother\n"},
                  {"SELECT keyname, idxtype, last_seen_nano FROM column_summary ORDER BY keyname",
                   "b\t1\t10\nnet\t1\t10\nRole\t0\t10\n"}}});

  // The second record wins because it comes later in the batch, although its 50 is below 100. A
  // writer that merged rows by the greatest logged_nano would leave 100 here. The idxtype turns
  // from 1 (index) to 0 (property) in the same way.
  out.push_back({"index then property, last write wins with a smaller logged_nano",
                 {},
                 parse(R"([{"traceparent": ")" + tp(2) + R"(", "svcname": "s", "api_path": "/p",
                     "logged_nano": 100, "indexes": {"user": "u1"}},
                   {"traceparent": ")" + tp(3) + R"(", "svcname": "s", "api_path": "/p",
                     "logged_nano": 50, "props": {"user": "u2"}}])"),
                 false,
                 {{"SELECT keyname, idxtype, last_seen_nano FROM column_summary", "user\t0\t50\n"},
                  {"SELECT svcname, api_path, last_seen_nano FROM api_path_summary", "s\t/p\t50\n"}}});

  // The summary holds one row per key, so the index must be noted after the property, or take
  // precedence over it, to end at idxtype 1. Both value rows are still stored in their own tables.
  out.push_back({"a key both property and index in one record is an index",
                 {},
                 parse(R"([{"traceparent": ")" + tp(4) + R"(", "logged_nano": 7,
                     "props": {"k": "p"}, "indexes": {"k": "i"}}])"),
                 false,
                 {{"SELECT keyname, idxtype FROM column_summary", "k\t1\n"},
                  {"SELECT COUNT(*) FROM api_call_prop", "1\n"},
                  {"SELECT COUNT(*) FROM api_call_index", "1\n"}}});

  // An upsert changes idxtype and last_seen_nano but not the stored keyname. "tenant" comes from
  // the history and is then touched with 30, 20 and 10, ending as a property at 10. "Zone" first
  // appears inside the batch as an index, and the later "ZONE" makes it a property without
  // changing its spelling.
  out.push_back({"key spellings equal under the collation keep the first spelling",
                 parse(R"([{"traceparent": ")" + tp(5) + R"(", "logged_nano": 1, "props": {"tenant": "h"}}])"),
                 parse(R"([{"traceparent": ")" + tp(6) + R"(", "logged_nano": 30, "props": {"Tenant": "a"}},
                   {"traceparent": ")" + tp(7) + R"(", "logged_nano": 20, "indexes": {"TENANT": "b", "Zone": "z"}},
                   {"traceparent": ")" + tp(8) + R"(", "logged_nano": 10, "props": {"ZONE": "c", "te\u00f1ant": "d"}}])"),
                 false,
                 {{"SELECT keyname, idxtype, last_seen_nano FROM column_summary ORDER BY keyname",
                   "tenant\t0\t10\nZone\t0\t10\n"}}});

  // "/A" and "/a " are equal because the collation ignores case and trailing spaces, as are "Svc"
  // and "svc". The first spelling stays and the second record's 4 replaces 5.
  out.push_back({"paths equal under the collation share one summary row",
                 {},
                 parse(R"([{"traceparent": ")" + tp(9) + R"(", "svcname": "Svc", "api_path": "/A", "logged_nano": 5},
                   {"traceparent": ")" + tp(10) + R"(", "svcname": "svc", "api_path": "/a ", "logged_nano": 4},
                   {"traceparent": ")" + tp(11) + R"(", "svcname": "svc", "api_path": "/b", "logged_nano": 3}])"),
                 false,
                 {{"SELECT svcname, api_path, last_seen_nano FROM api_path_summary ORDER BY api_path",
                   "Svc\t/A\t4\nsvc\t/b\t3\n"}}});

  // No expected rows are given: U+1F600 and U+1F601 may or may not be equal under the collation,
  // and what matters is that both writers come to the same result.
  out.push_back({"four-byte characters in keys",
                 {},
                 parse(R"([{"traceparent": ")" + tp(12) + R"(", "logged_nano": 1, "props": {"\ud83d\ude00": "x"}},
                   {"traceparent": ")" + tp(13) + R"(", "logged_nano": 2, "props": {"\ud83d\ude01": "y"}}])"),
                 false,
                 {}});

  // The absent fields are stored as an empty string and 0 rather than NULL. A path is summarised
  // even with logged_nano 0, whereas a record without props or indexes adds nothing to
  // column_summary.
  out.push_back({"missing environ and logged_nano, no maps",
                 {},
                 parse(R"([{"traceparent": ")" + tp(14) + R"(", "svcname": "s", "api_path": "/x"}])"),
                 false,
                 {{"SELECT environ, logged_nano FROM api_call_record", "\t0\n"},
                  {"SELECT svcname, api_path, last_seen_nano FROM api_path_summary", "s\t/x\t0\n"},
                  {"SELECT COUNT(*) FROM column_summary", "0\n"}}});

  {
    const std::string han = "\xE4\xB8\xAD";
    // The limits count characters, not bytes, and cuts must not split one. 256 three-byte
    // characters are cut to 255, which is 765 bytes, while exactly 255 pass unchanged. The
    // 70-letter key is cut to 64 and the 300-character value to 256.
    out.push_back({"character limits with multi-byte text",
                   {},
                   parse(R"([{"traceparent": ")" + tp(15) + R"(", "api_path": ")" + repeat(han, 256) +
                         R"(", "props": {")" + repeat("k", 70) + R"(": ")" + repeat("\u00e9", 300) +
                         R"("}}, {"traceparent": ")" + tp(16) + R"(", "api_path": ")" + repeat(han, 255) + R"("}])"),
                   false,
                   {{"SELECT CHAR_LENGTH(api_path), LENGTH(api_path) FROM api_call_record ORDER BY id",
                     "255\t765\n255\t765\n"},
                    {"SELECT CHAR_LENGTH(prop_key), CHAR_LENGTH(prop_val) FROM api_call_prop", "64\t256\n"}}});
  }

  {
    // More bytes than one statement carries, many records sharing a few keys and paths.
    const std::string big = repeat("x", 4000);
    // The args alone come to about 4.4 MB (1100 records of 4000 bytes and more), so the rows have
    // to be split over several inserts.
    std::string json = "[";
    for (int i = 0; i < 1100; ++i) {
      if (i > 0) json += ",";
      // The rotating spellings reach one summary row from different records. The logged_nano below
      // also jumps about (0, 2919, 838 for the first three records), so the final value depends on
      // keeping batch order across statements.
      const char* net[] = {"net", "NET", "Net"};
      json += R"({"traceparent": ")" + tp(1000 + i) + R"(", "svcname": "svc)" + std::to_string(i % 3) +
              R"(", "api_path": "/p/)" + std::to_string(i % 13) + R"(", "logged_nano": )" +
              std::to_string((i * 7919) % 5000) + R"(, "args": "{\"i\": )" + std::to_string(i) + R"(, \"s\": \")" + big +
              R"(\"}", "indexes": {")" + net[i % 3] + R"(": "B:)" + std::to_string(i) +
              R"(", "user": "u)" + std::to_string(i % 17) + R"("}, "props": {"role": "r", "k)" +
              std::to_string(i % 29) + R"(": "v"}})";
    }
    json += "]";
    // Each record carries two indexes, "net" in some spelling and "user", hence 2200 rows for 1100
    // records.
    out.push_back({"a large batch over several statements", {}, parse(json), false,
                   {{"SELECT COUNT(*) FROM api_call_record", "1100\n"},
                    {"SELECT COUNT(*) FROM api_call_index", "2200\n"}}});
  }

  // A reply counts as failed with the number 500 as its code or when it is not JSON ("oops"); the
  // string "500" and an empty reply do not. For "pay", minute 1 joins the stored call with two
  // from the batch: 3 calls, 2 failed, longest 2 s. The last column subtracts the listed buckets
  // from calls, so 0 shows that no call fell into another bucket. "Pay" keeps its own rows here,
  // unlike in the per-minute service counts.
  out.push_back({"failed calls and the route roll-up per minute",
                 parse(R"([{"traceparent": ")" + tp(30) + R"(", "svcname": "pay", "http_route": "/o/:id",
                     "start_nano": 60000000000, "spent_nano": 150000, "reply": "{\"code\":500}"}])"),
                 parse(R"([{"traceparent": ")" + tp(31) + R"(", "svcname": "pay", "http_route": "/o/:id",
                     "start_nano": 119999999999, "spent_nano": 90000, "reply": "{\"code\":200}"},
                   {"traceparent": ")" + tp(32) + R"(", "svcname": "pay", "http_route": "/o/:id",
                     "start_nano": 60000000001, "spent_nano": 2000000000, "reply": "oops"},
                   {"traceparent": ")" + tp(33) + R"(", "svcname": "Pay", "http_route": "/o/:id",
                     "start_nano": 60000000002, "spent_nano": 400000000000, "reply": "{\"code\":\"500\"}"},
                   {"traceparent": ")" + tp(34) + R"(", "svcname": "pay", "http_route": "/o/:id",
                     "start_nano": 120000000000, "spent_nano": 1, "reply": ""}])"),
                 false,
                 {{"SELECT rec_id, start_nano FROM api_call_failed ORDER BY rec_id",
                   tp(30) + "\t60000000000\n" + tp(32) + "\t60000000001\n"},
                  // 90µs in the lowest bucket, 150µs in b02, 2s in b44, 400s in the highest.
                  {"SELECT svcname, minute, calls, failed, max_spent, b00, b02, b44, b61, "
                   "calls - (b00 + b02 + b44 + b61) FROM api_route_minute ORDER BY svcname, minute",
                   "Pay\t1\t1\t0\t400000000000\t0\t0\t0\t1\t0\n"
                   "pay\t1\t3\t2\t2000000000\t1\t1\t1\t0\t0\n"
                   "pay\t2\t1\t0\t1\t1\t0\t0\t0\t0\n"},
                  // Both minutes lie in hour 0.
                  {"SELECT svcname, hour, calls, failed, max_spent, b00, b02, b44, b61, "
                   "calls - (b00 + b02 + b44 + b61) FROM api_route_hour ORDER BY svcname, hour",
                   "Pay\t0\t1\t0\t400000000000\t0\t0\t0\t1\t0\n"
                   "pay\t0\t4\t2\t2000000000\t2\t1\t1\t0\t0\n"}}});

  // The summary count matters too: key "a" came from a valid record, yet its row must go with the
  // rest.
  out.push_back({"a duplicate traceparent within the batch stores nothing",
                 {},
                 parse(R"([{"traceparent": ")" + tp(20) + R"(", "props": {"a": "1"}},
                   {"traceparent": ")" + tp(20) + R"(", "props": {"b": "2"}}])"),
                 true,
                 {{"SELECT COUNT(*) FROM api_call_record", "0\n"},
                  {"SELECT COUNT(*) FROM column_summary", "0\n"}}});

  // The clash comes from the second record, so the rows of the valid first one must be undone. The
  // route sums stay at 1, the call from the history, which shows that roll-up increments are
  // rolled back as well.
  out.push_back({"a traceparent stored before fails the whole batch",
                 parse(R"([{"traceparent": ")" + tp(21) + R"(", "logged_nano": 1}])"),
                 parse(R"([{"traceparent": ")" + tp(22) + R"(", "props": {"a": "1"}},
                   {"traceparent": ")" + tp(21) + R"("}])"),
                 true,
                 {{"SELECT COUNT(*) FROM api_call_record", "1\n"},
                  {"SELECT COUNT(*) FROM api_call_prop", "0\n"},
                  {"SELECT SUM(calls) FROM api_route_minute", "1\n"},
                  {"SELECT SUM(calls) FROM api_route_hour", "1\n"}}});

  // Unlike api_path, http_route is not cut to fit, so 300 characters reach the column and are
  // refused. This error concerns the record row itself, not a property or index row, and therefore
  // fails everything.
  out.push_back({"a value too long for its column fails the batch",
                 {},
                 parse(R"([{"traceparent": ")" + tp(23) + R"("}, {"traceparent": ")" + tp(24) +
                       R"(", "http_route": ")" + repeat("r", 300) + R"("}])"),
                 true,
                 {{"SELECT COUNT(*) FROM api_call_record", "0\n"}}});

  {
    // Records made in code rather than decoded: rows that the columns refuse are left
    // out one by one.
    Record r;
    // Setting the fields directly bypasses ParseRecords, which would have shortened the long key
    // and value.
    r.Traceparent = tp(25);
    r.ServiceName = "s";
    r.LoggedNano = 9;
    r.Props = KV{{repeat("x", 70), "too long a key"}, {"bad", "\xFF\xFE"}, {"ok", "1"}};
    r.Indexes = KV{{"i", repeat("v", 300)}};
    // Of the props, the 70-letter key and the value that is not valid UTF-8 are refused, and so is
    // the 300-letter index value. The summary is written separately from the value rows: "bad" and
    // "i" are listed there although their values were not stored, while the overlong key is
    // missing from both.
    out.push_back({"rows the columns refuse are left out", {}, {r}, false,
                   {{"SELECT prop_key FROM api_call_prop", "ok\n"},
                    {"SELECT COUNT(*) FROM api_call_index", "0\n"},
                    {"SELECT keyname FROM column_summary ORDER BY keyname", "bad\ni\nok\n"}}});
  }
  return out;
}

// Feeds each case to two fresh databases, one per writer, then compares error, rows and counts
// between them before checking the expected rows.
TEST_F(StoreTest, BatchWriterLeavesTheSameRowsAsPersist) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Store one(server_), many(server_);
    // The history goes in through the same writer on both sides, so the databases are equal before
    // the batch and any later difference stems from the batch.
    ASSERT_FALSE(perRecord(*one.pool, c.history));
    ASSERT_FALSE(perRecord(*many.pool, c.history));

    const vow::Err e1 = perRecord(*one.pool, c.batch);
    const vow::Err e2 = batched(*many.pool, c.batch);
    EXPECT_EQ(static_cast<bool>(e1), c.fails) << e1.Error();
    EXPECT_EQ(static_cast<bool>(e2), c.fails) << e2.Error();
    // Holds for success as well, where both texts come from an empty error.
    EXPECT_EQ(e1.Error(), e2.Error());

    EXPECT_EQ(dump(server_, many.name), dump(server_, one.name));
    // api_call_count is not part of the dump; here it is checked in each database against counts
    // worked out from the stored records.
    for (const Store* st : {&one, &many}) {
      auto [kept, truth] = counts(server_, st->name);
      EXPECT_EQ(kept, truth);
    }
    for (const Check& check : c.checks) {
      SCOPED_TRACE(check.query);
      EXPECT_EQ(server_.Exec(check.query, one.name), check.want);
    }
  }
}

// Given the pool instead of a transaction, Persist must commit by itself: the property row is
// visible to the separate client straight away.
TEST_F(StoreTest, PersistOnThePoolCommitsEachRecord) {
  Store s(server_);
  Record r;
  r.Traceparent = tp(1);
  r.Props = {{"a", "1"}};
  ASSERT_FALSE(r.Persist(*s.pool, nullptr));
  EXPECT_EQ(server_.Exec("SELECT COUNT(*) FROM api_call_prop", s.name), "1\n");

  // The same traceparent again clashes with the committed record. The error has to reach the
  // caller and the first record has to stay.
  const vow::Err again = r.Persist(*s.pool, nullptr);
  ASSERT_TRUE(again);
  EXPECT_THAT(again.Error(), HasSubstr("Duplicate entry"));
  EXPECT_EQ(server_.Exec("SELECT COUNT(*) FROM api_call_record", s.name), "1\n");
}

TEST_F(StoreTest, PersistStopsAtThePassedDeadline) {
  Store s(server_);
  Record r;
  r.Traceparent = tp(1);
  // A time-out of zero puts the deadline in the past before Persist begins, so the test needs no
  // waiting and does not depend on server speed.
  const auto ctx = platform::Context::Background()->WithTimeout(std::chrono::nanoseconds(0));
  const vow::Err err = r.Persist(*s.pool, ctx);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), HasSubstr("deadline"));
  EXPECT_EQ(server_.Exec("SELECT COUNT(*) FROM api_call_record", s.name), "0\n");
}

// An operator that is neither the pool nor a transaction.
class OtherOperator : public rowmill::Operator {
 protected:
  // Left empty because Persist is expected to turn this operator away by its type, without running
  // a statement on it.
  void run(const platform::ContextPtr&, const std::function<void(rowmill::detail::Conn&)>&) override {}
};

TEST(Persist, RefusesOtherOperators) {
  OtherOperator op;
  const vow::Err err = Record{}.Persist(op, nullptr);
  ASSERT_TRUE(err);
  // The message is matched in pieces, since the text around the class name, which sits in an
  // unnamed namespace, varies with the compiler.
  EXPECT_THAT(err.Error(), HasSubstr("operator type '"));
  EXPECT_THAT(err.Error(), HasSubstr("OtherOperator"));
  EXPECT_THAT(err.Error(), HasSubstr("' not supported"));
}

// Which statement errors leave one property or index row out, and which end the
// transaction (or the connection) and so must fail the record.
TEST(Persist, TellsRefusedRowsFromEndedTransactions) {
  struct Case {
    unsigned number;
    bool refused;
  } cases[] = {
      {1062, true},   // duplicate key: a second key equal to the first under the collation
      {1406, true},   // value too long for the column (strict mode)
      {1366, true},   // incorrect string value
      {1452, true},   // foreign key
      {1205, false},  // lock-wait time-out
      {1206, false},  // lock table full: InnoDB rolled the whole transaction back
      {1213, false},  // deadlock
      {1317, false},  // query interrupted
      {1053, false},  // server shutdown
      {1927, false},  // connection killed
      {1969, false},  // statement time-out
      {2006, false},  // server gone away
      {2013, false},  // lost connection
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // Every error carries the same SQLSTATE, HY000, so just the number can decide the outcome.
    EXPECT_EQ(vantrel::detail::RowRefused(std::make_exception_ptr(rowmill::Error(c.number, "HY000", "x"))),
              c.refused);
  }
  // A passed deadline and an unknown failure are no verdict on a single row. Treating either as a
  // refused row would let the record commit with data silently left out.
  EXPECT_FALSE(
      vantrel::detail::RowRefused(std::make_exception_ptr(rowmill::ContextError("context deadline exceeded"))));
  EXPECT_FALSE(vantrel::detail::RowRefused(std::make_exception_ptr(vow::Failure("other"))));
}

// Concurrent batches upserting the same summary rows in different orders of use must
// not deadlock, and every batch is stored whole or not at all.
TEST_F(StoreTest, ConcurrentBatchesWithOverlappingKeys) {
  Store s(server_);
  constexpr int kWriters = 8, kBatches = 12, kRecords = 200;
  std::atomic<int> failures{0};
  // Each writer assigns to its own element, so no lock is needed; the strings are read after the
  // threads have been joined.
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Seven spellings but five keys under the collation, as "NET" and "User" equal "net" and
      // "user". Writers therefore meet on the same rows even when their spellings differ.
      const char* keys[] = {"net", "user", "role", "zone", "tenant", "NET", "User"};
      for (int b = 0; b < kBatches; ++b) {
        std::vector<Record> batch(kRecords);
        for (int i = 0; i < kRecords; ++i) {
          Record& r = batch[i];
          // Numbers the records without gaps over all writers and batches, from 0 to 19199, so no
          // failure can come from a duplicate id. Writer 1 starts at (1 * 12 + 0) * 200 = 2400.
          r.Traceparent = tp(((w * kBatches + b) * kRecords) + i);
          r.ServiceName = "svc" + std::to_string((w + i) % 4);
          r.APIPath = "/p/" + std::to_string((w * 7 + i) % 9);
          r.LoggedNano = i;
          // Each writer uses the keys in another rotation.
          r.Indexes = {{keys[(w + i) % 7], "x"}, {keys[(w + i + 3) % 7], "y"}};
          r.Props = {{keys[(w + i + 5) % 7], "z"}};
        }
        // Records name the shared rows in a different order for each writer. If a batch locked
        // them in that order, two transactions could each hold a row the other needs, and InnoDB
        // would end one with error 1213, which would show up here.
        const vow::Err err = batched(*s.pool, batch);
        if (err) {
          ++failures;
          errors[w] = err.Error();
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  // 8 * 12 * 200 = 19200 records; a lower count would mean a batch was reported as stored but lost
  // rows.
  EXPECT_EQ(server_.Exec("SELECT COUNT(*) FROM api_call_record", s.name),
            std::to_string(kWriters * kBatches * kRecords) + "\n");
}

// The server stops while a batch waits for a summary row that another transaction
// holds: the batch fails, nothing of it stays, and once the server is back the same
// pool stores the next batch.
TEST(StoreOutage, BatchFailsWholeWhenTheServerStopsMidWay) {
  testsupport::MariaDB server;  // a server of our own, stopped during the test
  Store s(server);
  // Commits a "blocker" summary row in advance, so that the holder has an existing row to lock.
  // This record has no indexes, which matters for the counts after the restart.
  ASSERT_FALSE(perRecord(*s.pool, parse(R"([{"traceparent": ")" + tp(1) + R"(", "props": {"blocker": "x"}}])")));

  std::vector<Record> batch(3000);
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].Traceparent = tp(100 + static_cast<int>(i));
    batch[i].ServiceName = "svc";
    batch[i].APIPath = "/p";
    batch[i].Args = repeat("a", 300);
    batch[i].Indexes = {{"net", "B:" + std::to_string(i)}, {"user", "u"}};
    // "blocker" ties the batch to the locked row: its upsert cannot finish while the holder's
    // transaction is open.
    batch[i].Props = {{"blocker", "y"}, {"role", "r"}};
  }

  // held and batchErr are plain variables, each written by one thread and read after that thread
  // is joined; the two flags are atomic because threads poll them while others run.
  vow::Err held;
  std::thread holder;
  std::atomic<bool> release{false}, holding{false};
  vow::Err batchErr;
  {
    // Holds the "blocker" summary row until the server goes away.
    holder = std::thread([&] {
      held = vow::Catch([&] {
        rowmill::Transact(*s.pool, [&](rowmill::Tx& tx) {
          // FOR UPDATE keeps the row locked until this transaction ends. The flag is set after the
          // rows are fetched, so the writer cannot start before the lock is in place.
          rowmill::FetchRows(tx.Query("SELECT * FROM column_summary WHERE keyname = ? FOR UPDATE", {"blocker"}));
          holding = true;
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          // Runs after the server has stopped, so that the holder meets its lost connection and
          // the error ends up in held.
          tx.Query("SELECT 1");
        });
      });
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread writer([&] { batchErr = batched(*s.pool, batch); });
    // Wait until the batch is stuck on the held row, its other rows written: its summary
    // statement has run for a second. (INNODB_TRX does not always list a transaction
    // that waits for a row lock, so its LOCK WAIT state is no sign to wait for.)
    bool waiting = false;
    // Gives up after 600 tries with 50 ms pauses, about 30 seconds plus the time of the queries,
    // instead of hanging.
    for (int i = 0; i < 600 && !waiting; ++i) {
      // The pattern is anchored at INSERT, so this query, which begins with SELECT, does not match
      // itself in the process list. The backslashes make the underscore literal rather than a
      // wildcard.
      waiting = server.Exec("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                            "WHERE info LIKE 'INSERT INTO column\\_summary%' AND time >= 1",
                            s.name) == "1\n";
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(waiting);
    server.Stop();
    // The writer is joined before release is set, so the batch ends because of the outage and not
    // because the holder let the row go.
    writer.join();
    release = true;
    holder.join();
  }
  ASSERT_TRUE(batchErr);
  EXPECT_TRUE(held);  // the holder lost its connection too

  server.Start();
  // The one record is that of the setup. Rows the batch had written before it got stuck were never
  // committed, so they are gone after the restart.
  EXPECT_EQ(server.Exec("SELECT COUNT(*) FROM api_call_record", s.name), "1\n");
  EXPECT_EQ(server.Exec("SELECT COUNT(*) FROM api_call_index", s.name), "0\n");

  // The same pool recovers without a restart of anything.
  const vow::Err again = batched(*s.pool, batch);
  // The batch reuses its traceparents, so a record left over from the first attempt would make it
  // fail as a duplicate. Success also shows that the pool replaced its dead connections.
  EXPECT_FALSE(again) << again.Error();
  EXPECT_EQ(server.Exec("SELECT COUNT(*) FROM api_call_record", s.name), "3001\n");
}

}  // namespace
