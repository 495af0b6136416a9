// Table creation at start-up against a real private MariaDB.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "rowmill/rowmill.h"
#include "support/mariadb.h"
#include "vantrel/counts.h"
#include "vantrel/init_db.h"
#include "vow/vow.h"

namespace {

// Members are initialised in the order they are declared, and each needs the one before it: the
// DSN comes from the server, the pool from the DSN. Reordering them would read a member that is
// not yet set. The tests below count columns and tables over the whole database, so each Server
// has to begin with a database that holds none.
struct Server {
  testsupport::MariaDB& db = testsupport::SharedMariaDB();
  rowmill::DSN dsn = db.FreshDSN();
  std::shared_ptr<rowmill::DB> pool = dsn.MustConnect("mysql");

  // Runs q in the test's database (DATABASE() names it in information_schema queries).
  std::string sql(const std::string& q) const { return db.Exec(q, dsn.Name); }
};

// Runs InitDB with its stderr output held back, and hands that output over if asked. The log is
// assigned, not appended to, so a string reused for a second start holds the lines of that start
// alone.
void initQuietly(rowmill::DB& db, std::string* log = nullptr) {
  testing::internal::CaptureStderr();
  vantrel::InitDB(db);
  std::string out = testing::internal::GetCapturedStderr();
  if (log) *log = out;
}

// The minute and hour of a time, in C++ at intake and in SQL when an upgrade derives
// them from stored rows, must agree on both sides of zero.
TEST(InitDB, FloorDivisionAgreesWithTheDatabase) {
  Server s;
  const int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  // C++ division truncates toward zero, so it differs from the floor for negative values that do
  // not divide evenly: -61 / 60 is -1, while the floor is -2 and the ceiling -1. That is why the
  // kMin row expects the quotient less one as its floor and the bare quotient as its ceiling, and
  // the kMax row the reverse: the bare quotient and the quotient plus one.
  struct Case {
    int64_t a, b, floor, ceil;
  } cases[] = {
      {-121, 60, -3, -2}, {-120, 60, -2, -2}, {-61, 60, -2, -1}, {-60, 60, -1, -1}, {-59, 60, -1, 0},
      {-1, 60, -1, 0},    {0, 60, 0, 0},      {1, 60, 0, 1},     {59, 60, 0, 1},    {60, 60, 1, 1},
      {61, 60, 1, 2},     {-1, vantrel::kNanosPerMinute, -1, 0},
      {kMax, vantrel::kNanosPerMinute, kMax / vantrel::kNanosPerMinute, kMax / vantrel::kNanosPerMinute + 1},
      {kMin, vantrel::kNanosPerMinute, kMin / vantrel::kNanosPerMinute - 1, kMin / vantrel::kNanosPerMinute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " / " + std::to_string(c.b));
    EXPECT_EQ(vantrel::FloorDiv(c.a, c.b), c.floor);
    EXPECT_EQ(vantrel::CeilDiv(c.a, c.b), c.ceil);
    // The cast gives the operand a signed 64-bit type, as a stored time has, so that the bare
    // literal's own type does not decide how the server divides. This matters most at kMin, whose
    // digits without the sign exceed the signed range.
    const std::string a = "CAST(" + std::to_string(c.a) + " AS SIGNED)";
    EXPECT_EQ(s.sql("SELECT " + vantrel::FloorDivSQL(a, c.b)), std::to_string(c.floor) + "\n");
  }
}

TEST(InitDB, CreatesTheTablesInOrderAndLogsEachFile) {
  Server s;
  std::string log;
  // The files run in the order of their names, and that order matters: 2_index.sql, for one, makes
  // a table with a foreign key to the record table, which therefore has to exist. The counting
  // step comes after the files and reports even when it finds 0 records, whereas the other upgrade
  // steps print nothing for a new database.
  initQuietly(*s.pool, &log);
  EXPECT_EQ(log,
            "rowmill: init table '1_record.sql'\n"
            "rowmill: init table '2_index.sql'\n"
            "rowmill: init table '3_prop.sql'\n"
            "rowmill: init table '4_path.sql'\n"
            "rowmill: init table '5_column.sql'\n"
            "rowmill: init table '6_count.sql'\n"
            "rowmill: init table '7_upgrade.sql'\n"
            "rowmill: init table '8_failed.sql'\n"
            "rowmill: init table '9_route_hour.sql'\n"
            "rowmill: init table '9_route_minute.sql'\n"
            "vantrel: counted 0 stored records into api_call_count\n");
  // The collations decide which names are one key. Under the case-insensitive ones "Users" and
  // "users" fall together, while the utf8mb4_bin of the two roll-up tables keeps "Pay" and "pay"
  // apart. The upgrade tests below depend on both, so changing a collation changes how rows are
  // grouped.
  EXPECT_EQ(s.sql("SELECT TABLE_NAME, ENGINE, TABLE_COLLATION FROM information_schema.TABLES "
                  "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME"),
            "api_call_count\tInnoDB\tutf8mb4_unicode_520_ci\n"
            "api_call_failed\tInnoDB\tutf8mb4_unicode_520_ci\n"
            "api_call_index\tInnoDB\tutf8mb4_unicode_520_ci\n"
            "api_call_prop\tInnoDB\tutf8mb4_unicode_520_ci\n"
            "api_call_record\tInnoDB\tutf8mb4_unicode_520_ci\n"
            "api_path_summary\tInnoDB\tutf8mb4_general_ci\n"
            "api_route_hour\tInnoDB\tutf8mb4_bin\n"
            "api_route_minute\tInnoDB\tutf8mb4_bin\n"
            "column_summary\tInnoDB\tutf8mb4_general_ci\n"
            "schema_upgrade\tInnoDB\tutf8mb4_general_ci\n");
}

TEST(InitDB, ColumnsMatchTheRecordLayout) {
  Server s;
  initQuietly(*s.pool);
  const std::string cols = " FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE()";
  // 32 of the record tables and counts, 2 of the failures, 6 + 62 buckets of each roll-up.
  EXPECT_EQ(s.sql("SELECT COUNT(*)" + cols), "170\n");
  // Every column NOT NULL and commented, every table commented.
  EXPECT_EQ(s.sql("SELECT COUNT(*)" + cols + " AND (IS_NULLABLE <> 'NO' OR COLUMN_COMMENT = '')"), "0\n");
  EXPECT_EQ(s.sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                  "AND TABLE_COMMENT = ''"),
            "0\n");
  // A column without a default has NULL there. CONCAT gives NULL if one argument is NULL, and
  // GROUP_CONCAT skips NULLs, so without the IFNULL such a column would silently drop out of the
  // list. The '-' stands for "no default" and differs from the quoted '' that prev shows for an
  // empty string.
  EXPECT_EQ(s.sql("SELECT GROUP_CONCAT(CONCAT(COLUMN_NAME, ' ', COLUMN_TYPE, ' ', IFNULL(COLUMN_DEFAULT, '-')) "
                  "ORDER BY ORDINAL_POSITION SEPARATOR ', ')" + cols + " AND TABLE_NAME = 'api_call_record'"),
            "id char(55) -, prev varchar(16) '', environ varchar(32) 'stable', svcname varchar(128) -, "
            "svcaddr varchar(64) -, api_route varchar(255) -, api_path varchar(255) -, http_method varchar(16) -, "
            "cli_addr varchar(64) -, user_agent varchar(255) -, args text -, reply text -, start_nano bigint(20) -, "
            "spent_nano bigint(20) -, logged_nano bigint(20) -\n");
  struct Case {
    const char* table;
    const char* columns;
  } cases[] = {
      {"api_call_index", "rec_id char(55), idx_key varchar(64), idx_val varchar(256)"},
      {"api_call_prop", "rec_id char(55), prop_key varchar(64), prop_val varchar(256)"},
      {"api_path_summary", "svcname varchar(128), api_path varchar(255), last_seen_nano bigint(20)"},
      {"column_summary", "keyname varchar(64), idxtype tinyint(4), last_seen_nano bigint(20)"},
      {"api_call_count", "svcname varchar(128), minute bigint(20), cnt bigint(20)"},
      {"schema_upgrade", "step varchar(64), done_nano bigint(20)"},
      {"api_call_failed", "rec_id char(55), start_nano bigint(20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(s.sql("SELECT GROUP_CONCAT(CONCAT(COLUMN_NAME, ' ', COLUMN_TYPE) ORDER BY ORDINAL_POSITION "
                    "SEPARATOR ', ')" + cols + " AND TABLE_NAME = '" + c.table + "'"),
              std::string(c.columns) + "\n");
  }
  for (const char* period : {"minute", "hour"}) {
    std::string rollUp = vow::Sprintf("svcname varchar(128), api_route varchar(255), %s bigint(20), calls bigint(20), "
                                      "failed bigint(20), max_spent bigint(20)",
                                      period);
    // These are the names b00 to b61, with two digits so that they match the column names exactly.
    // A change to the number of buckets has to be made here as well as in both roll-up tables and
    // in the total of 170 columns above.
    for (int b = 0; b < 62; ++b) rollUp += vow::Sprintf(", b%02d bigint(20)", b);
    // Each bucket adds 16 characters to the text, 992 for the 62 of them, and the six leading
    // columns bring it past 1024, where MySQL's default limit would cut the result off. The SET
    // travels with the SELECT because it holds for its own session only.
    EXPECT_EQ(s.sql("SET SESSION group_concat_max_len = 65536; SELECT GROUP_CONCAT(CONCAT(COLUMN_NAME, ' ', "
                    "COLUMN_TYPE) ORDER BY ORDINAL_POSITION SEPARATOR ', ')" +
                    cols + " AND TABLE_NAME = 'api_route_" + period + "'"),
              rollUp + "\n");
  }
}

// The ordering uses BINARY so that names compare by bytes, which places PRIMARY, in capitals,
// before the idx_ names of the same table. DESC is printed where the server reports the key part
// as stored in descending order.
TEST(InitDB, KeysAndForeignKeys) {
  Server s;
  initQuietly(*s.pool);
  // (The foreign keys add an index "rec_id" of their own where no key starts with it.)
  EXPECT_EQ(s.sql("SELECT TABLE_NAME, INDEX_NAME, GROUP_CONCAT(CONCAT(COLUMN_NAME, IF(COLLATION = 'D', ' DESC', '')) "
                  "ORDER BY SEQ_IN_INDEX SEPARATOR ',') FROM information_schema.STATISTICS "
                  "WHERE TABLE_SCHEMA = DATABASE() AND INDEX_NAME <> 'rec_id' "
                  "GROUP BY TABLE_NAME, INDEX_NAME ORDER BY BINARY TABLE_NAME, BINARY INDEX_NAME"),
            "api_call_count\tPRIMARY\tsvcname,minute\n"
            "api_call_count\tidx_minute\tminute,cnt\n"
            "api_call_failed\tPRIMARY\trec_id\n"
            "api_call_failed\tidx_start\tstart_nano DESC\n"
            "api_call_index\tPRIMARY\tidx_key,rec_id\n"
            "api_call_index\tidx_kv\tidx_key,idx_val,rec_id\n"
            "api_call_prop\tPRIMARY\trec_id,prop_key\n"
            "api_call_record\tPRIMARY\tid\n"
            "api_call_record\tidx_api\tsvcname,api_path,start_nano DESC\n"
            "api_call_record\tidx_start\tstart_nano DESC\n"
            "api_call_record\tidx_svc\tsvcname,start_nano DESC\n"
            "api_path_summary\tPRIMARY\tsvcname,api_path\n"
            "api_path_summary\tidx_last_seen\tlast_seen_nano DESC\n"
            "api_route_hour\tPRIMARY\thour,svcname,api_route\n"
            "api_route_hour\tidx_route\tsvcname,api_route,hour\n"
            "api_route_minute\tPRIMARY\tminute,svcname,api_route\n"
            "api_route_minute\tidx_route\tsvcname,api_route,minute\n"
            "column_summary\tPRIMARY\tkeyname\n"
            "column_summary\tidx_last_seen\tlast_seen_nano DESC\n"
            "schema_upgrade\tPRIMARY\tstep\n");
  EXPECT_EQ(s.sql("SELECT TABLE_NAME, REFERENCED_TABLE_NAME, DELETE_RULE FROM "
                  "information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() ORDER BY TABLE_NAME"),
            "api_call_failed\tapi_call_record\tCASCADE\n"
            "api_call_index\tapi_call_record\tCASCADE\n"
            "api_call_prop\tapi_call_record\tCASCADE\n");

  // Removing a record removes its index and property rows.
  s.sql("INSERT INTO api_call_record (id, svcname, svcaddr, api_route, api_path, http_method, cli_addr, user_agent, "
        "args, reply, start_nano, spent_nano, logged_nano) VALUES ('r1', 's', 'a', '/x', '/x', 'GET', 'c', 'u', '{}', "
        "'{}', 1, 2, 3)");
  // The record has to be there first, as the foreign keys refuse a row whose rec_id names no
  // record.
  s.sql("INSERT INTO api_call_index VALUES ('r1', 'user', 'u1'); INSERT INTO api_call_prop VALUES ('r1', 'role', 'a'); "
        "INSERT INTO api_call_failed VALUES ('r1', 1)");
  s.sql("DELETE FROM api_call_record WHERE id = 'r1'");
  // Counts cannot be negative, so a sum of 0 proves that each of the three tables is empty.
  EXPECT_EQ(s.sql("SELECT (SELECT COUNT(*) FROM api_call_index) + (SELECT COUNT(*) FROM api_call_prop) + "
                  "(SELECT COUNT(*) FROM api_call_failed)"),
            "0\n");
}

TEST(InitDB, RunningTwiceChangesNothing) {
  Server s;
  initQuietly(*s.pool);
  // This row shows that a second start keeps data as well as definitions: a table dropped and made
  // anew would have the same definition but would have lost it.
  s.sql("INSERT INTO column_summary VALUES ('user', 1, 42)");
  auto definitions = [&] {
    std::string all;
    for (const char* t : {"api_call_record", "api_call_index", "api_call_prop", "api_path_summary", "column_summary",
                          "api_call_count", "schema_upgrade", "api_call_failed", "api_route_minute",
                          "api_route_hour"}) {
      all += s.sql(std::string("SHOW CREATE TABLE ") + t);
    }
    return all;
  };
  std::string before = definitions();

  std::string log;
  initQuietly(*s.pool, &log);
  // The ten lines are those of the ten table files, which are run and logged at each start. The
  // first start had an eleventh, from the counting step.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 10);  // the counting step does not run again
  EXPECT_EQ(definitions(), before);
  EXPECT_EQ(s.sql("SELECT keyname, idxtype, last_seen_nano FROM column_summary"), "user\t1\t42\n");
}

// A database made by the release before the count table existed: five tables holding
// records. The first start counts them once; later starts, and a second process
// starting at the same time, do not count them again.
TEST(InitDB, OldDatabaseIsUpgradedInPlace) {
  Server s;
  initQuietly(*s.pool);
  // schema_upgrade goes too because it holds a row for each finished step. With its row left in
  // place the counting step would pass for done, and the new count table would stay empty.
  s.sql("DROP TABLE api_call_count; DROP TABLE schema_upgrade");
  const std::string head =
      "INSERT INTO api_call_record (id, svcname, svcaddr, api_route, api_path, http_method, cli_addr, user_agent, "
      "args, reply, start_nano, spent_nano, logged_nano) VALUES ";
  // Two spellings of one service in one minute, a second minute, a time before 1970
  // and one a nanosecond before a minute's end.
  s.sql(head + "('a', 'Users', 'a', '/x', '/x', 'GET', 'c', 'u', '{}', '{}', 60000000001, 1, 1),"
               "('b', 'users', 'a', '/x', '/x', 'GET', 'c', 'u', '{}', '{}', 119999999999, 1, 1),"
               "('c', 'users', 'a', '/x', '/x', 'GET', 'c', 'u', '{}', '{}', 120000000000, 1, 1),"
               "('d', 'orders', 'a', '/x', '/x', 'GET', 'c', 'u', '{}', '{}', -1, 1, 1)");
  s.sql("INSERT INTO api_call_index VALUES ('a', 'user', 'u1')");
  const std::string before = s.sql("SELECT id, svcname, start_nano FROM api_call_record ORDER BY id") +
                             s.sql("SELECT * FROM api_call_index");

  std::string log;
  initQuietly(*s.pool, &log);
  EXPECT_NE(log.find("vantrel: counted 4 stored records into api_call_count\n"), std::string::npos) << log;
  const std::string counts = "SELECT LOWER(svcname), minute, cnt FROM api_call_count ORDER BY minute, svcname";
  // The starts fall into minutes by floor division: 60000000001 and 119999999999 both into 1,
  // 120000000000 into 2, and -1 into -1 rather than 0. "Users" and "users" share one key, so
  // minute 1 has a single row with the count 2. Which spelling that row keeps is left open, hence
  // the LOWER in the query.
  EXPECT_EQ(s.sql(counts), "orders\t-1\t1\nusers\t1\t2\nusers\t2\t1\n");
  EXPECT_EQ(s.sql("SELECT id, svcname, start_nano FROM api_call_record ORDER BY id") +
                s.sql("SELECT * FROM api_call_index"),
            before);

  std::vector<std::thread> again;
  // The threads call InitDB directly because GoogleTest allows one stderr capture at a time. If
  // another start counted the records again, the changed counts, such as 4 for users in minute 1,
  // would show below.
  for (int i = 0; i < 3; ++i) again.emplace_back([&] { vantrel::InitDB(*s.pool); });
  for (auto& t : again) t.join();
  EXPECT_EQ(s.sql(counts), "orders\t-1\t1\nusers\t1\t2\nusers\t2\t1\n");
}

// A database made by the release before the failure and roll-up tables existed: the
// first start derives them from the stored records, as intake would have written them.
TEST(InitDB, OldDatabaseGetsItsFailuresAndRollUp) {
  Server s;
  initQuietly(*s.pool);
  // The tables and the rows of their steps have to go together, or the steps would be taken as
  // done. The row of the counting step stays, since its table was not dropped.
  s.sql("DROP TABLE api_call_failed; DROP TABLE api_route_minute; DROP TABLE api_route_hour; "
        "DELETE FROM schema_upgrade WHERE step IN ('api_route_minute', 'api_route_hour')");
  const std::string head =
      "INSERT INTO api_call_record (id, svcname, svcaddr, api_route, api_path, http_method, cli_addr, user_agent, "
      "args, reply, start_nano, spent_nano, logged_nano) VALUES ";
  s.sql(head + "('a', 'pay', 'a', '/o', '/o/1', 'GET', 'c', 'u', '{}', '{\"code\":500}', 60000000001, 2000000000, 1),"
               "('b', 'pay', 'a', '/o', '/o/2', 'GET', 'c', 'u', '{}', '', 119999999999, 90000, 1),"
               "('c', 'pay', 'a', '/o', '/o/3', 'GET', 'c', 'u', '{}', 'oops', 120000000000, 150000, 1),"
               "('d', 'Pay', 'a', '/o', '/o/4', 'GET', 'c', 'u', '{}', '{\"code\":200}', 60000000000, 1, 1),"
               "('e', 'pay', 'a', '/o', '/o/5', 'GET', 'c', 'u', '{}', '', 3600000000000, 1, 1)");

  std::string log;
  initQuietly(*s.pool, &log);
  EXPECT_NE(log.find("vantrel: derived failures and the route roll-up of 5 stored records\n"), std::string::npos)
      << log;
  // Record a failed by its code 500, and c because its reply is not JSON. The empty replies of b
  // and e do not count as failures, nor does the code 200 of d.
  EXPECT_EQ(s.sql("SELECT rec_id, start_nano FROM api_call_failed ORDER BY rec_id"),
            "a\t60000000001\nc\t120000000000\n");
  const std::string rollUp =
      "SELECT svcname, api_route, minute, calls, failed, max_spent, b00, b02, b44 FROM api_route_minute "
      "ORDER BY svcname, minute";
  const std::string hours =
      "SELECT svcname, api_route, hour, calls, failed, max_spent, b00, b02, b44 FROM api_route_hour "
      "ORDER BY svcname, hour";
  // In minute 1, "pay" has a and b: two calls, one failed, the longer time of 2000000000 in b44
  // and the 90000 in b00. Record c, with 150000, lands in b02 of minute 2. "Pay" has a row of its
  // own and sorts first, because names compare by bytes here.
  const std::string wantMinutes = "Pay\t/o\t1\t1\t0\t1\t1\t0\t0\n"
                                  "pay\t/o\t1\t2\t1\t2000000000\t1\t0\t1\n"
                                  "pay\t/o\t2\t1\t1\t150000\t0\t1\t0\n"
                                  "pay\t/o\t60\t1\t0\t1\t1\t0\t0\n";
  // Hour 0 covers minutes 0 to 59, so it joins a, b and c: three calls, two failed, one in each of
  // the three buckets shown, with the largest time kept rather than added. Record e starts exactly
  // at minute 60 and so opens hour 1.
  const std::string wantHours = "Pay\t/o\t0\t1\t0\t1\t1\t0\t0\n"
                                "pay\t/o\t0\t3\t2\t2000000000\t1\t1\t1\n"
                                "pay\t/o\t1\t1\t0\t1\t1\t0\t0\n";
  EXPECT_EQ(s.sql(rollUp), wantMinutes);
  EXPECT_EQ(s.sql(hours), wantHours);

  // Later starts, two at once included, derive nothing again.
  std::vector<std::thread> again;
  for (int i = 0; i < 2; ++i) again.emplace_back([&] { vantrel::InitDB(*s.pool); });
  for (auto& t : again) t.join();
  EXPECT_EQ(s.sql(rollUp), wantMinutes);
  EXPECT_EQ(s.sql(hours), wantHours);
}

// A database made by the release before the hourly roll-up existed: the first start
// sums its minute rows by hour (minutes before 1970 into the hours before it), once.
TEST(InitDB, OldRollUpGetsItsHours) {
  Server s;
  initQuietly(*s.pool);
  // Only the hourly step is made to look undone. The minute step keeps its row, so the next start
  // takes the minute rows inserted below as they are instead of deriving them from the records, of
  // which there are none.
  s.sql("DROP TABLE api_route_hour; DELETE FROM schema_upgrade WHERE step = 'api_route_hour'");
  s.sql("INSERT INTO api_route_minute (svcname, api_route, minute, calls, failed, max_spent, b00, b02, b44) VALUES "
        "('pay', '/o', -61, 1, 0, 5, 1, 0, 0), ('pay', '/o', -1, 2, 1, 7, 0, 2, 0), "
        "('pay', '/o', 0, 3, 0, 9, 1, 1, 1), ('pay', '/o', 59, 4, 4, 2000000000, 0, 0, 4), "
        "('pay', '/p', 59, 1, 0, 1, 1, 0, 0), ('Pay', '/o', 60, 5, 1, 3, 5, 0, 0)");
  std::string log;
  initQuietly(*s.pool, &log);
  // The 16 is the sum of the calls column, 1 + 2 + 3 + 4 + 1 + 5, not the number of rows, which is
  // six.
  EXPECT_NE(log.find("vantrel: summed the route roll-up of 16 calls by hour\n"), std::string::npos) << log;
  const std::string hours =
      "SELECT svcname, api_route, hour, calls, failed, max_spent, b00, b02, b44, b61 FROM api_route_hour "
      "ORDER BY svcname, api_route, hour";
  // Hours are floors as well: minute -61 goes to hour -2 and -1 to hour -1, where truncation would
  // have given -1 and 0. Minutes 0 and 59 of "pay" "/o" merge into hour 0: calls 3 + 4, failures 0
  // + 4, b44 1 + 4, but the larger max_spent. b61, the last bucket, was left out of the insert and
  // so stays at its default of 0.
  const std::string want = "Pay\t/o\t1\t5\t1\t3\t5\t0\t0\t0\n"
                           "pay\t/o\t-2\t1\t0\t5\t1\t0\t0\t0\n"
                           "pay\t/o\t-1\t2\t1\t7\t0\t2\t0\t0\n"
                           "pay\t/o\t0\t7\t4\t2000000000\t1\t1\t5\t0\n"
                           "pay\t/p\t0\t1\t0\t1\t1\t0\t0\t0\n";
  EXPECT_EQ(s.sql(hours), want);
  s.sql("INSERT INTO api_route_minute (svcname, api_route, minute, calls, failed, max_spent) VALUES "
        "('new', '/n', 1, 1, 0, 1)");  // written by nobody's intake: only a rerun would sum it
  initQuietly(*s.pool, &log);
  EXPECT_EQ(log.find("summed the route roll-up"), std::string::npos) << log;
  EXPECT_EQ(s.sql(hours), want);
}

// A count table made by the release before its minute index held the counts: the
// first start rebuilds the index, keeping every count, and later starts (two at once
// included) leave it as it is.
TEST(InitDB, CountIndexGainsTheCountColumn) {
  Server s;
  initQuietly(*s.pool);
  // Puts back the old shape of the index under the same name. A check for the name alone would
  // find nothing to do, so the upgrade has to look at the columns.
  s.sql("ALTER TABLE api_call_count DROP INDEX idx_minute, ADD INDEX idx_minute (minute)");
  s.sql("INSERT INTO api_call_count VALUES ('users', 1, 2), ('orders', 1, 5), ('users', 7, 1)");
  const std::string index = "SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) FROM information_schema.STATISTICS "
                            "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'api_call_count' "
                            "AND INDEX_NAME = 'idx_minute'";
  // An ASSERT, because if the old shape were not in place the rest of the test would pass without
  // any rebuild having happened.
  ASSERT_EQ(s.sql(index), "minute\n");

  std::string log;
  initQuietly(*s.pool, &log);
  EXPECT_NE(log.find("vantrel: api_call_count's minute index now holds the counts\n"), std::string::npos) << log;
  EXPECT_EQ(s.sql(index), "minute,cnt\n");
  const std::string counts = "SELECT svcname, minute, cnt FROM api_call_count ORDER BY minute, svcname";
  EXPECT_EQ(s.sql(counts), "orders\t1\t5\nusers\t1\t2\nusers\t7\t1\n");
  // "Using index" means that the query is answered from the index without reading the table's
  // rows. That works because idx_minute holds both columns the query needs, and with minute
  // leading, the groups can be read in order.
  EXPECT_NE(s.sql("EXPLAIN SELECT minute, SUM(cnt) FROM api_call_count GROUP BY minute ORDER BY minute DESC")
                .find("Using index"),
            std::string::npos);

  std::vector<std::thread> again;
  // Two starts at once must both find the index in its new shape and return normally: an exception
  // leaving a thread would end the whole test process.
  for (int i = 0; i < 2; ++i) again.emplace_back([&] { vantrel::InitDB(*s.pool); });
  for (auto& t : again) t.join();
  EXPECT_EQ(s.sql(index), "minute,cnt\n");
  EXPECT_EQ(s.sql(counts), "orders\t1\t5\nusers\t1\t2\nusers\t7\t1\n");
}

TEST(ServerVersion, ParsedAndJudged) {
  using vantrel::detail::ServerVersion;
  using Kind = ServerVersion::Kind;
  // The kind and the numbers are compared only where parses is true; in the other rows they are
  // fillers. The limit depends on the kind: 10.5 is too old for MariaDB, and 5.7 for MySQL. The
  // prefix "5.5.5-" is dropped when a MariaDB version follows it, yet a bare "5.5.5" is read as
  // MySQL 5.5.
  struct Case {
    const char* text;
    bool parses;
    Kind kind;
    int major, minor;
    bool recent;
  } cases[] = {
      {"10.11.6-MariaDB-0+deb12u1", true, Kind::kMariaDB, 10, 11, true},
      {"10.6.0-MariaDB", true, Kind::kMariaDB, 10, 6, true},
      {"11.4.2-MariaDB-log", true, Kind::kMariaDB, 11, 4, true},
      {"10.5.23-MariaDB", true, Kind::kMariaDB, 10, 5, false},
      {"5.5.5-10.5.23-MariaDB", true, Kind::kMariaDB, 10, 5, false},  // the protocol's prefix
      {"5.5.5-10.11.6-MariaDB", true, Kind::kMariaDB, 10, 11, true},
      {"8.0.36", true, Kind::kMySQL, 8, 0, true},
      {"8.4.0-log", true, Kind::kMySQL, 8, 4, true},
      {"9.1.0", true, Kind::kMySQL, 9, 1, true},
      {"5.7.44-log", true, Kind::kMySQL, 5, 7, false},
      {"5.5.5", true, Kind::kMySQL, 5, 5, false},
      {"", false, Kind::kMySQL, 0, 0, false},
      {"MariaDB", false, Kind::kMariaDB, 0, 0, false},
      {"8", false, Kind::kMySQL, 0, 0, false},
      {"8.x", false, Kind::kMySQL, 0, 0, false},
      {"v8.0.36", false, Kind::kMySQL, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ServerVersion> v = vantrel::detail::ParseServerVersion(c.text);
    // A failed ASSERT leaves the whole test, so the cases after it do not run.
    ASSERT_EQ(v.has_value(), c.parses);
    if (v) {
      EXPECT_EQ(v->kind, c.kind);
      EXPECT_EQ(v->major, c.major);
      EXPECT_EQ(v->minor, c.minor);
    }
    // Text that does not parse has recent set to false too: a version that cannot be read is
    // refused like an old one, with the same message.
    if (c.recent) {
      EXPECT_NO_THROW(vantrel::CheckServerVersion(c.text));
      continue;
    }
    // A try block is used so that the message can be compared, including the full version text it
    // quotes. ADD_FAILURE is reached only if nothing was thrown, and an exception of another type
    // escapes the catch and fails the test.
    try {
      vantrel::CheckServerVersion(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const vow::Failure& e) {
      EXPECT_EQ(std::string(e.what()), "vantrel: MySQL server version \"" + std::string(c.text) +
                                           "\" is too old: MariaDB 10.6 or MySQL 8.0 is needed");
    }
  }
}

TEST(ServerVersion, TheTestServerIsRecentEnough) {
  Server s;
  std::string version = s.sql("SELECT VERSION()");
  version.pop_back();  // the client's line end
  // The expected column texts above depend on the server's kind: MariaDB puts quotes round string
  // defaults, as in 'stable', where MySQL shows the bare word.
  EXPECT_NE(version.find("MariaDB"), std::string::npos) << version;
  EXPECT_NO_THROW(vantrel::CheckServerVersion(version));
  // InitDB reads the same text over the pool.
  EXPECT_NO_THROW(initQuietly(*s.pool));
}

TEST(InitDB, RaisesTheFirstError) {
  Server s;
  // A table that the record table cannot be created next to: the name is taken by a view.
  s.sql("CREATE VIEW api_call_record AS SELECT 1 AS id");
  // Captured here and not through initQuietly, which would never reach its reading of the log once
  // InitDB throws.
  testing::internal::CaptureStderr();
  EXPECT_THROW(vantrel::InitDB(*s.pool), rowmill::Error);
  std::string log = testing::internal::GetCapturedStderr();
  // The view does not stop the first file. The run gets as far as the second, whose table needs a
  // foreign key to api_call_record, which a view cannot serve. An error ends the run there, so the
  // third file is never begun.
  EXPECT_NE(log.find("rowmill: init table '2_index.sql'"), std::string::npos) << log;
  EXPECT_EQ(log.find("3_prop.sql"), std::string::npos) << log;
}

}  // namespace
