// The database layer against a real private MariaDB.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <mysql.h>

#include "rowmill/detail/conn.h"
#include "rowmill/rowmill.h"
#include "support/mariadb.h"

namespace {

using namespace std::chrono_literals;
using platform::Context;
using Clock = std::chrono::steady_clock;

// Each call gets a database of its own on the shared server, so tests can reuse table names such
// as t. Leaving conn out is not the same as passing an empty ConnCtrl: without it the pool keeps
// two idle connections, with MaxIdel unset it keeps none.
std::shared_ptr<rowmill::DB> freshPool(std::optional<rowmill::ConnCtrl> conn = std::nullopt) {
  rowmill::DSN dsn = testsupport::SharedMariaDB().FreshDSN();
  dsn.Conn = conn;
  return dsn.MustConnect("mysql");
}

// Captures what the code under test writes to standard error.
class StderrCapture {
 public:
  // GoogleTest allows one capture of standard error at a time, and Take ends it. Take is therefore
  // called once per object, and before another capture begins.
  StderrCapture() { testing::internal::CaptureStderr(); }
  std::string Take() { return testing::internal::GetCapturedStderr(); }
};

TEST(Connect, RefusedClientOptionsRaiseWithTheirName) {
  // Comes before mysql_init, which would otherwise initialise the client library itself, a step
  // that is not thread-safe.
  rowmill::detail::LibraryInit();
  // The deleter closes the handle on every way out, including the early return of a failing
  // ASSERT.
  std::unique_ptr<MYSQL, void (*)(MYSQL*)> m(mysql_init(nullptr), mysql_close);
  ASSERT_NE(m, nullptr);
  unsigned timeout = 5;
  EXPECT_NO_THROW(
      rowmill::detail::SetOption(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, "MYSQL_OPT_CONNECT_TIMEOUT", &timeout));
  // The client refuses an option number it does not know.
  try {
    // SetOption gets the option's name as text next to its number, since the number alone could
    // not give a readable message.
    rowmill::detail::SetOption(m.get(), 54321, "MYSQL_OPT_54321", nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const vow::Failure& e) {
    EXPECT_STREQ(e.what(), "rowmill: mysql_options MYSQL_OPT_54321: refused by the client");
  }
}

TEST(Pool, NeverOpensMoreThanMaxOpen) {
  rowmill::ConnCtrl ctrl;
  ctrl.MaxOpen = 3;
  // As many idle connections as open ones are kept. With fewer, a connection could be closed
  // between two statements and replaced by one with a new id, and the set below could then hold
  // more than three ids.
  ctrl.MaxIdel = 3;
  auto db = freshPool(ctrl);

  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < 9; ++i) {
    threads.emplace_back([&] {
      auto row = db->QueryRow("SELECT CONNECTION_ID() AS id, SLEEP(0.2) AS s");
      // Locked only after the statement has returned. Held around the query, the mutex would run
      // the nine statements one after another and the pool would never be under load.
      std::scoped_lock lock(mu);
      ids.insert(row.value().at("id").value());
    });
  }
  // After the joins no thread touches ids any more, so it can be read below without the lock.
  for (auto& t : threads) t.join();
  auto took = Clock::now() - start;

  EXPECT_EQ(ids.size(), 3u) << "every statement ran on one of the three connections";
  EXPECT_GE(took, 600ms) << "nine 0.2 s statements on three connections take three rounds";
  auto stats = db->GetStats();
  EXPECT_EQ(stats.Open, 3);
  EXPECT_EQ(stats.Idle, 3);
  EXPECT_GT(stats.WaitCount, 0);
}

// The deadline covers the wait for a free connection, not only the run of the statement. The
// transaction holds the single connection throughout, so this query never reaches the server.
TEST(Pool, WaitForAConnectionEndsAtTheDeadline) {
  rowmill::ConnCtrl ctrl;
  ctrl.MaxOpen = 1;
  auto db = freshPool(ctrl);
  rowmill::Tx holder = rowmill::Begin(*db);  // takes the only connection

  auto ctx = Context::Background()->WithTimeout(200ms);
  auto start = Clock::now();
  try {
    db->QueryContext(ctx, "SELECT 1");
    ADD_FAILURE() << "no error";
  } catch (const rowmill::ContextError& e) {
    EXPECT_STREQ(e.what(), "context deadline exceeded");
  }
  auto took = Clock::now() - start;
  // The lower bound, 10 ms under the deadline, shows that the call really waited and did not fail
  // at once.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1500ms);

  // Ends the hold on the single place in the pool. The next query has no deadline and would
  // otherwise wait without end.
  holder.Commit();
  EXPECT_EQ(db->QueryRow("SELECT 2 AS v").value().Int("v"), 2);
}

TEST(Pool, BeginWaitsForAConnectionOnlyUntilItsDeadline) {
  rowmill::ConnCtrl ctrl;
  ctrl.MaxOpen = 1;
  ctrl.MaxIdel = 1;
  auto db = freshPool(ctrl);
  rowmill::Tx holder = rowmill::Begin(*db);
  auto start = Clock::now();
  // The body is empty, so the exception can only come from obtaining the connection or starting
  // the transaction.
  EXPECT_THROW(rowmill::Transact(*db, Context::Background()->WithTimeout(150ms), [](rowmill::Tx&) {}),
               rowmill::ContextError);
  EXPECT_LT(Clock::now() - start, 1500ms);
  holder.Rollback();
  // After the rollback the same call gets through, and Transact hands back what the body returned.
  EXPECT_EQ(rowmill::Transact(*db, Context::Background()->WithTimeout(5s),
                              [](rowmill::Tx& tx) { return tx.QueryRow("SELECT 3 AS v")->Int("v"); }),
            3);
}

TEST(Pool, ConnectionsAreReplacedAfterTheirLifetime) {
  rowmill::ConnCtrl ctrl;
  // Idle connections must be kept for this test: with none, every statement would open a new
  // connection and the ids would differ whatever the lifetime.
  ctrl.MaxIdel = 2;
  ctrl.Lifetime = 300ms;
  auto db = freshPool(ctrl);
  auto id = [&] { return db->QueryRow("SELECT CONNECTION_ID() AS id")->Int("id"); };
  int64_t first = id();
  EXPECT_EQ(id(), first) << "reused while young";
  // 400 ms is past the lifetime of 300 ms, so the next statement may not reuse the idle
  // connection.
  std::this_thread::sleep_for(400ms);
  EXPECT_NE(id(), first) << "replaced once too old";
  // The old connection was closed when it was replaced; left open beside the new one, it would
  // make this 2.
  EXPECT_EQ(db->GetStats().Open, 1);
}

TEST(Pool, IdleTimeCountsOnlyIdleTime) {
  rowmill::ConnCtrl ctrl;
  ctrl.MaxIdel = 2;
  ctrl.IdleTime = 300ms;
  auto db = freshPool(ctrl);
  auto id = [&](const char* sleep) {
    return db->QueryRow(std::string("SELECT CONNECTION_ID() AS id, SLEEP(") + sleep + ") AS s")->Int("id");
  };
  int64_t first = id("0");
  // The statement takes 0.4 s, longer than the idle limit of 0.3 s, but the connection is in use
  // all that time. The query right after it gets the same id, so the idle clock starts when the
  // connection is handed back.
  EXPECT_EQ(id("0.4"), first) << "a long statement is not idle time";
  EXPECT_EQ(id("0"), first);
  std::this_thread::sleep_for(400ms);
  EXPECT_NE(id("0"), first) << "replaced after idling too long";
}

TEST(Pool, DefaultsKeepTwoIdleConnections) {
  auto db = freshPool();
  {
    // Four transactions alive at once need four connections, and the default settings allow that
    // many. When they are dropped, two connections go back to the pool and the other two are
    // closed.
    rowmill::Tx a = rowmill::Begin(*db), b = rowmill::Begin(*db), c = rowmill::Begin(*db), d = rowmill::Begin(*db);
    EXPECT_EQ(db->GetStats().Open, 4);
  }  // rolled back and handed back
  EXPECT_EQ(db->GetStats().Open, 2);
  EXPECT_EQ(db->GetStats().Idle, 2);
}

// Once a ConnCtrl is given, its unset MaxIdel counts as zero and the default of two no longer
// applies. Each connection is closed as soon as its statement is done.
TEST(Pool, ConnSectionWithoutMaxIdleKeepsNoIdleConnection) {
  rowmill::ConnCtrl ctrl;
  ctrl.MaxOpen = 5;
  auto db = freshPool(ctrl);
  db->Exec("SELECT 1");
  EXPECT_EQ(db->GetStats().Open, 0);
  EXPECT_EQ(db->GetStats().Idle, 0);
}

TEST(Pool, BrokenConnectionsAreReplacedAfterARestart) {
  // A server of its own, because stopping the shared one would break the other tests.
  testsupport::MariaDB server;
  rowmill::DSN dsn = server.DSN();
  auto db = dsn.MustConnect("mysql");
  db->Exec("CREATE TABLE t (v INT NOT NULL)");
  db->Exec("INSERT INTO t (v) VALUES (?)", {rowmill::Value(0)});  // a cached prepared statement too
  ASSERT_EQ(db->GetStats().Idle, 1);

  server.Stop();
  server.Start();
  ASSERT_EQ(server.Port(), dsn.Port) << "restart moved the server; the pool cannot follow";

  // The idle connection died with the old server; the statement still succeeds.
  db->Exec("INSERT INTO t (v) VALUES (?)", {rowmill::Value(1)});
  auto row = db->QueryRow("SELECT COUNT(*) AS n FROM t");
  // One row from before the restart and one from after it. A count of 3 would mean that the insert
  // ran twice while the dead connection was being replaced.
  EXPECT_EQ(row.value().Int("n"), 2);
  EXPECT_EQ(db->GetStats().Open, 1) << "the dead connection is gone";
}

TEST(Statement, DeadlineCutsALongStatement) {
  auto db = freshPool();
  auto ctx = Context::Background()->WithTimeout(200ms);
  auto start = Clock::now();
  try {
    db->QueryContext(ctx, "SELECT SLEEP(5)");
    ADD_FAILURE() << "no error";
  } catch (const rowmill::ContextError& e) {
    EXPECT_STREQ(e.what(), "context deadline exceeded");
  }
  auto took = Clock::now() - start;
  EXPECT_LT(took, 2500ms);  // the statement would take 5 s
  EXPECT_GE(took, 190ms);
  // The abandoned connection was closed, not pooled; the pool works on.
  EXPECT_EQ(db->GetStats().Open, 0);
  // The pool opens a new connection for this, since the cut one is gone.
  EXPECT_EQ(db->QueryRow("SELECT 1 + 1 AS v").value().Int("v"), 2);
}

// Cutting the client's connection does not stop a statement on the server: the
// abandoned one is killed there, so it holds no server thread, lock or CPU.
TEST(Statement, AbandonedStatementsStopOnTheServer) {
  auto db = freshPool();
  db->Exec("CREATE TABLE t (v INT PRIMARY KEY)");
  db->Exec("INSERT INTO t VALUES (1)");
  // Waits until no other connection runs a statement holding marker; false when one
  // still does after two seconds (the statements below would run for five).
  auto stopped = [&](const char* marker) {
    // Two seconds of polling end well before the five-second sleep would, so a statement that
    // merely ran to its end is not taken for one that was stopped.
    for (auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto n = db->QueryRow(
                     "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST "
                     "WHERE ID <> CONNECTION_ID() AND INFO LIKE ?",
                     {rowmill::Value(std::string("%") + marker + "%")})
                   .value()
                   .Int("n");
      if (n == 0) return true;
    }
    return false;
  };
  struct Case {
    const char* name;
    std::string sql;
    rowmill::Args args;
    // Also part of sql, as the column alias, so that the statement can be found by its text in the
    // server's process list.
    const char* marker;
  } cases[] = {
      {"text protocol", "SELECT SLEEP(5) AS abandoned_text", {}, "abandoned_text"},
      {"prepared", "SELECT SLEEP(?) AS abandoned_prepared", {rowmill::Value(5)}, "abandoned_prepared"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ctx = Context::Background()->WithTimeout(200ms);
    EXPECT_THROW(db->QueryContext(ctx, tc.sql, tc.args), rowmill::ContextError);
    EXPECT_TRUE(stopped(tc.marker));
  }
  // A statement waiting on a row lock is stopped too, and the lock is free for others.
  rowmill::Tx tx = rowmill::Begin(*db);
  // Holds the lock on the row with v = 1, so the update below has to wait for it.
  tx.Exec("UPDATE t SET v = 2 WHERE v = 1");
  auto ctx = Context::Background()->WithTimeout(300ms);
  // The marker stands in an SQL comment here, since an UPDATE has no column alias to carry it.
  EXPECT_THROW(db->ExecContext(ctx, "UPDATE t SET v = 3 WHERE v = 1 /* abandoned_wait */"),
               rowmill::ContextError);
  EXPECT_TRUE(stopped("abandoned_wait"));
  // Comes after the check, so the waiting update cannot have ended by getting the lock.
  tx.Rollback();
}

// Against a server that answers nothing (stopped with SIGSTOP), stopping the abandoned
// statement gives up after its one second and says so; the caller is not held longer.
TEST(Statement, KillOfAnAbandonedStatementIsBoundedWhenTheServerHangs) {
  // A private server, because SIGSTOP freezes the whole process and would hold up every test on a
  // shared one.
  testsupport::MariaDB server;
  auto db = server.DSN().MustConnect("mysql");
  db->Exec("SELECT 1");  // one idle connection, opened while the server still answers
  std::ifstream pidFile(server.DataDir() + "/mariadbd.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pidFile >> pid) << "no pid file in " << server.DataDir();
  // SIGSTOP leaves the sockets open, so the client sees no broken connection, only silence. That
  // is the case where an unbounded attempt to kill the statement would hang.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  StderrCapture err;
  auto start = Clock::now();
  EXPECT_THROW(db->QueryContext(Context::Background()->WithTimeout(200ms), "SELECT 1"), rowmill::ContextError);
  auto took = Clock::now() - start;
  std::string log = err.Take();
  ::kill(pid, SIGCONT);
  EXPECT_GE(took, 190ms);
  // The deadline of 200 ms plus one second for the attempt to stop the statement gives about 1.2
  // s, which leaves ample room below the limit.
  EXPECT_LT(took, 3s);
  EXPECT_NE(log.find("rowmill: could not stop the abandoned statement of connection"), std::string::npos) << log;
  // The server was only paused, so it answers again after SIGCONT, and the pool must still be
  // usable.
  EXPECT_EQ(db->QueryRow("SELECT 2 AS v").value().Int("v"), 2);
}

TEST(Statement, CancellationCutsARunningStatement) {
  auto db = freshPool();
  // The deadline is far away, so only Cancel can end the statement early. The message tells the
  // two apart: "context canceled" here, "context deadline exceeded" when time runs out.
  auto ctx = Context::Background()->WithTimeout(30s);
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  auto start = Clock::now();
  try {
    // DO evaluates the expression without returning rows, which makes it fit for ExecContext.
    db->ExecContext(ctx, "DO SLEEP(5)");
    ADD_FAILURE() << "no error";
  } catch (const rowmill::ContextError& e) {
    EXPECT_STREQ(e.what(), "context canceled");
  }
  // A std::thread that is still joinable when destroyed ends the program, so the join has to come
  // before the end of the test.
  canceller.join();
  EXPECT_LT(Clock::now() - start, 2500ms);
  EXPECT_EQ(db->GetStats().Open, 0);
}

TEST(Statement, DeadlineAlsoCutsPreparedStatements) {
  auto db = freshPool();
  auto ctx = Context::Background()->WithTimeout(200ms);
  auto start = Clock::now();
  // The bound argument sends this through a prepared statement, the other path to the server, and
  // the deadline must cut it as well.
  EXPECT_THROW(rowmill::QueryContext(ctx, *db, "SELECT SLEEP(?)", 5), rowmill::ContextError);
  EXPECT_LT(Clock::now() - start, 2500ms);
  // A null context sets no deadline; the statement simply runs.
  EXPECT_EQ(rowmill::QueryContext(nullptr, *db, "SELECT ? AS v", 7)->Next(), true);
}

TEST(Statement, ExpiredContextRunsNothing) {
  auto db = freshPool();
  db->Exec("CREATE TABLE t (v INT NOT NULL)");
  // A timeout of zero has already passed when the call starts. The row count below shows that the
  // insert had no effect.
  auto ctx = Context::Background()->WithTimeout(0ms);
  EXPECT_THROW(rowmill::ExecContext(ctx, *db, "INSERT INTO t VALUES (1)"), rowmill::ContextError);
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) AS n FROM t").value().Int("n"), 0);
}

TEST(Statement, ServerErrorsCarryTheirNumber) {
  auto db = freshPool();
  db->Exec("CREATE TABLE t (id INT NOT NULL PRIMARY KEY)");
  rowmill::ExecContext(nullptr, *db, "INSERT INTO t VALUES (?)", 1);
  try {
    rowmill::ExecContext(nullptr, *db, "INSERT INTO t VALUES (?)", 1);
    ADD_FAILURE() << "no error";
  } catch (const rowmill::Error& e) {
    // 1062 is the server's number for a duplicate key. Callers can test the number instead of
    // comparing the message.
    EXPECT_EQ(e.Number(), 1062u);
    EXPECT_EQ(std::string(e.what()), "Duplicate entry '1' for key 'PRIMARY'");
  }
  try {
    db->Exec("SELEC 1");
    ADD_FAILURE() << "no error";
  } catch (const rowmill::Error& e) {
    // 1064 is the server's number for a syntax error.
    EXPECT_EQ(e.Number(), 1064u);
  }
  // Neither error cost the connection.
  EXPECT_EQ(db->GetStats().Open, 1);
}

TEST(Statement, ExecReportsAffectedRowsAndInsertId) {
  auto db = freshPool();
  db->Exec("CREATE TABLE t (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, v INT NOT NULL)");
  auto r1 = rowmill::ExecContext(nullptr, *db, "INSERT INTO t (v) VALUES (?), (?)", 10, 20);
  EXPECT_EQ(r1.RowsAffected, 2);
  // For an insert of several rows the server reports the first id it generated, not the last. The
  // two rows got 1 and 2, so the next insert below gets 3.
  EXPECT_EQ(r1.LastInsertId, 1);
  auto r2 = db->Exec("INSERT INTO t (v) VALUES (30)");
  EXPECT_EQ(r2.LastInsertId, 3);
  auto r3 = rowmill::ExecContext(nullptr, *db, "UPDATE t SET v = v + 1 WHERE v > ?", 15);
  // The values are 10, 20 and 30, and two of them are above 15.
  EXPECT_EQ(r3.RowsAffected, 2);
}

TEST(Statement, ArgumentCountMustMatch) {
  auto db = freshPool();
  // Two marks with one argument raise vow::Failure. The matching call below also shows that the
  // column names are known before the first row is read.
  EXPECT_THROW(rowmill::QueryContext(nullptr, *db, "SELECT ?, ?", 1), vow::Failure);
  EXPECT_EQ(rowmill::QueryContext(nullptr, *db, "SELECT ? AS a, ? AS b", 1, 2)->Columns().size(), 2u);
}

TEST(Statement, BoundParametersStayData) {
  auto db = freshPool();
  // The binary collation makes WHERE s = ? compare code points, so case or accent variants do not
  // match each other. The character set must be utf8mb4 for the four-byte characters below.
  db->Exec("CREATE TABLE x (s TEXT NOT NULL) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
  // The text with the NUL is built with an explicit length, 3 + 1 + 6 = 10 bytes; without it the
  // string would end after "nul".
  const std::string hostile[] = {
      "it's",
      "back\\slash \\' \\\" \\0",
      "'; DROP TABLE x; --",
      "\" OR 1=1 -- ",
      "Grüße, 你好, Здравствуйте",
      "emoji 😀 and 𝄞 (4-byte)",
      std::string("nul\0inside", 10),
      "",
  };
  for (const auto& s : hostile) {
    SCOPED_TRACE(s);
    rowmill::ExecContext(nullptr, *db, "INSERT INTO x (s) VALUES (?)", s);
    auto row = rowmill::QueryContext(nullptr, *db, "SELECT s, CHAR_LENGTH(s) AS n FROM x WHERE s = ?", s);
    auto recs = rowmill::FetchRows(std::move(row));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].at("s").value(), s);
  }
  // Every text was stored as one row and the table still exists, so none of them was run as SQL.
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) AS n FROM x").value().Int("n"), static_cast<int64_t>(std::size(hostile)));
  EXPECT_EQ(rowmill::QueryContext(nullptr, *db, "SELECT CHAR_LENGTH(?) AS n", "😀")->Next(), true);
  auto n = rowmill::FetchRows(rowmill::QueryContext(nullptr, *db, "SELECT CHAR_LENGTH(?) AS n", "a😀é"));
  // The text has three characters in 1 + 4 + 2 = 7 bytes. A length of 3 shows that the server
  // reads the argument as utf8mb4.
  EXPECT_EQ(n.at(0).Int("n"), 3);
}

TEST(Statement, ArgumentKinds) {
  auto db = freshPool();
  // The integers are the two extremes. The smallest int64_t is written as a subtraction because
  // its positive digits do not fit a long long, and the largest uint64_t would come back as -1 if
  // it were bound as signed.
  auto recs = rowmill::FetchRows(rowmill::QueryContext(
      nullptr, *db, "SELECT ? AS n, ? AS i, ? AS u, ? AS d, ? AS s, HEX(?) AS b", nullptr, int64_t{-9223372036854775807LL - 1},
      uint64_t{18446744073709551615ULL}, 0.5, "text", rowmill::Bytes{std::string("\x00\xff", 2)}));
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_FALSE(r.at("n").has_value());
  EXPECT_EQ(r.at("i").value(), "-9223372036854775808");
  EXPECT_EQ(r.at("u").value(), "18446744073709551615");
  EXPECT_EQ(r.at("d").value(), "0.5");
  EXPECT_EQ(r.at("s").value(), "text");
  // HEX shows both bytes, so the leading NUL did not cut the value short.
  EXPECT_EQ(r.at("b").value(), "00FF");
}

TEST(Statement, LongValuesArriveWhole) {
  auto db = freshPool();
  // MEDIUMTEXT, because a TEXT column holds at most 65535 bytes and the value has 100003.
  db->Exec("CREATE TABLE l (s MEDIUMTEXT NOT NULL)");
  std::string big(100000, 'x');
  big += "end";
  rowmill::ExecContext(nullptr, *db, "INSERT INTO l VALUES (?)", big);
  // Both protocols: text (no arguments) and binary (with one).
  EXPECT_EQ(db->QueryRow("SELECT s FROM l").value().at("s").value(), big);
  EXPECT_EQ(rowmill::FetchRows(rowmill::QueryContext(nullptr, *db, "SELECT s FROM l WHERE ? = 1", 1)).at(0).at("s"),
            big);
}

TEST(Statement, PreparedStatementRunsManyTimes) {
  auto db = freshPool();
  db->Exec("CREATE TABLE p (k INT NOT NULL, v VARCHAR(8) NOT NULL)");
  {
    rowmill::Stmt ins = rowmill::PrepareContext(nullptr, *db, "INSERT INTO p (k, v) VALUES (?, ?)");
    // One prepared statement is run five times with new arguments and stores the square of each
    // key, so key 4 holds "16" when it is looked up below.
    for (int i = 0; i < 5; ++i) ins.ExecContext(nullptr, {i, std::to_string(i * i)});
    ins.Close();
    // Close is final: running the statement afterwards raises and does not prepare it again.
    EXPECT_THROW(ins.ExecContext(nullptr, {9, "9"}), vow::Failure);
  }
  rowmill::Stmt sel = db->Prepare("SELECT v FROM p WHERE k = ?");
  EXPECT_EQ(rowmill::FetchRows(sel.QueryContext(nullptr, {4})).at(0).at("v"), "16");
  // Preparing already involves the server, so a missing table is reported here and not at the
  // first run.
  EXPECT_THROW(db->Prepare("SELECT * FROM missing_table"), rowmill::Error);
}

TEST(Statement, SessionVariablesAndCharsetFromArgs) {
  rowmill::DSN dsn = testsupport::SharedMariaDB().FreshDSN();
  // Args that name session variables are set on each connection. The sql_mode value carries its
  // own SQL quotes, which are gone when the server reports it, while collation selects the
  // character set and collation of the connection.
  dsn.Args = std::map<std::string, std::string>{
      {"sql_mode", "'STRICT_ALL_TABLES'"}, {"wait_timeout", "123"}, {"collation", "utf8mb4_bin"}};
  auto db = dsn.MustConnect("mysql");
  auto r = db->QueryRow(
                 "SELECT @@SESSION.sql_mode AS m, @@SESSION.wait_timeout AS w, @@character_set_client AS c, "
                 "@@collation_connection AS k")
               .value();
  EXPECT_EQ(r.at("m"), "STRICT_ALL_TABLES");
  EXPECT_EQ(r.Int("w"), 123);
  EXPECT_EQ(r.at("c"), "utf8mb4");
  EXPECT_EQ(r.at("k"), "utf8mb4_bin");

  rowmill::DSN bad = testsupport::SharedMariaDB().FreshDSN();
  // This name would add statements of its own if it were put into the SET text as it stands.
  bad.Args = std::map<std::string, std::string>{{"x = 1; DROP DATABASE vantrel; SET y", "1"}};
  auto badDB = bad.MustConnect("mysql");
  // The refusal comes with the first statement, because MustConnect opens no connection.
  EXPECT_THROW(badDB->Exec("SELECT 1"), vow::Failure);
  // Asked through the fixture and not through the refused pool, which cannot run a statement.
  EXPECT_EQ(testsupport::SharedMariaDB().Exec("SHOW DATABASES LIKE 'vantrel'", ""), "vantrel\n");
}

TEST(Rows, FetchRowsEdgeCases) {
  auto db = freshPool();
  // A null result is accepted and counts as one without rows.
  EXPECT_TRUE(rowmill::FetchRows(nullptr).empty());
  EXPECT_TRUE(rowmill::FetchRows(db->Query("SELECT 1 FROM DUAL WHERE 1 = 0")).empty());

  db->Exec("CREATE TABLE r (a INT NULL, b VARCHAR(5) NOT NULL, c BIGINT NOT NULL, d DECIMAL(5,2) NULL)");
  db->Exec("INSERT INTO r VALUES (NULL, '', -42, 1.50), (7, 'x', 9223372036854775807, NULL)");
  // The text and binary protocols deliver values in different forms, but the records must come out
  // the same. The condition 1 = ? is there only to bring in an argument and with it the prepared
  // path.
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "binary protocol" : "text protocol");
    auto rows = prepared ? rowmill::QueryContext(nullptr, *db, "SELECT * FROM r WHERE 1 = ? ORDER BY c", 1)
                         : db->Query("SELECT * FROM r ORDER BY c");
    auto recs = rowmill::FetchRows(std::move(rows));
    ASSERT_EQ(recs.size(), 2u);
    ASSERT_TRUE(recs[0].contains("a"));
    EXPECT_FALSE(recs[0].at("a").has_value()) << "NULL is a present key without value";
    EXPECT_EQ(recs[0].at("b"), "") << "empty text stays empty text";
    EXPECT_EQ(recs[0].at("c"), "-42");
    EXPECT_EQ(recs[0].Int("c"), -42);
    // The scale of DECIMAL(5,2) is kept: 1.50 does not become 1.5.
    EXPECT_EQ(recs[0].at("d"), "1.50");
    EXPECT_EQ(recs[1].Int("a"), 7);
    EXPECT_EQ(recs[1].Int("c"), 9223372036854775807LL);
  }
  // A later column of the same name replaces the earlier one.
  auto dup = rowmill::FetchRows(db->Query("SELECT 1 AS v, 2 AS v"));
  EXPECT_EQ(dup.at(0).Int("v"), 2);
  // Records are keyed by column name, so two columns called v leave a single entry.
  EXPECT_EQ(dup.at(0).size(), 1u);
}

// The function's return value steers the loop: false ends it after the current row, true asks for
// the next. Of three rows the first call sees only the row with 1.
TEST(Rows, FetchRowStopsWhenTheFunctionSaysSo) {
  auto db = freshPool();
  int calls = 0;
  rowmill::FetchRow(db->Query("SELECT 1 AS v UNION ALL SELECT 2 UNION ALL SELECT 3"), [&](const rowmill::Record& r) {
    ++calls;
    EXPECT_EQ(r.Int("v"), 1);
    return false;
  });
  EXPECT_EQ(calls, 1);

  auto all = db->Query("SELECT 1 AS v UNION ALL SELECT 2 UNION ALL SELECT 3");
  std::vector<int64_t> seen;
  rowmill::FetchRow(std::move(all), [&](const rowmill::Record& r) {
    seen.push_back(r.Int("v"));
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));

  int none = 0;
  // The comma expression counts the call and then returns true. With a null result the function is
  // never called.
  rowmill::FetchRow(nullptr, [&](const rowmill::Record&) { return ++none, true; });
  EXPECT_EQ(none, 0);
}

TEST(Rows, CloseDiscardsUnreadRows) {
  // Rows can be built from column names and values directly, so this test needs no server.
  rowmill::Rows rows({"v"}, {{"1"}, {"2"}});
  ASSERT_TRUE(rows.Next());
  rows.Close();
  EXPECT_TRUE(rows.Closed());
  // The second row was never read, and after Close it can no longer be reached.
  EXPECT_FALSE(rows.Next());
}

TEST(Record, IntReadsDecimalTextOnly) {
  rowmill::Record r;
  r["n"] = "123";
  r["neg"] = "-5";
  r["null"] = std::nullopt;
  r["abc"] = "abc";
  r["trail"] = "12abc";
  r["blank"] = " 12";
  r["empty"] = "";
  r["big"] = "99999999999999999999";
  r["small"] = "-99999999999999999999";
  r["float"] = "1.5";
  // Text that is not a whole decimal number gives 0, without keeping a numeric beginning: "12abc"
  // is 0, not 12. Numbers out of range are clamped to the nearest limit instead. NULL and a
  // missing key also give 0, so Int alone cannot tell them from a stored zero.
  struct Case {
    const char* key;
    int64_t want;
  } cases[] = {{"n", 123},
               {"neg", -5},
               {"null", 0},
               {"missing", 0},
               {"abc", 0},
               {"trail", 0},
               {"blank", 0},
               {"empty", 0},
               {"big", INT64_MAX},
               {"small", INT64_MIN},
               {"float", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(r.Int(c.key), c.want);
  }
}

// An exception type that the database layer does not know, used to show that Transact lets a
// foreign failure pass without wrapping it.
class Failed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TEST(Transaction, FailureRollsBackAndTravelsOnUnchanged) {
  auto db = freshPool();
  db->Exec("CREATE TABLE t (v INT NOT NULL) ENGINE=InnoDB");

  try {
    rowmill::Transact(*db, [&](rowmill::Tx& tx) {
      rowmill::ExecContext(nullptr, tx, "INSERT INTO t VALUES (?)", 1);
      rowmill::ExecContext(nullptr, tx, "INSERT INTO t VALUES (?)", 2);
      throw Failed("stop here");
    });
    ADD_FAILURE() << "no failure";
  } catch (const Failed& f) {
    EXPECT_STREQ(f.what(), "stop here");
  }

  try {
    rowmill::Transact(*db, [&](rowmill::Tx& tx) {
      tx.Exec("INSERT INTO t VALUES (3)");
      // Raises vow::Failure with the formatted text, from inside the transaction.
      vow::Assert(false, "assertion with %s", "text");
    });
    ADD_FAILURE() << "no failure";
  } catch (const vow::Failure& f) {
    EXPECT_STREQ(f.what(), "assertion with text");
    // The handler would also accept a derived class; comparing the dynamic type shows that the
    // exception was neither replaced nor wrapped.
    EXPECT_EQ(typeid(f), typeid(vow::Failure));
  }

  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) AS n FROM t").value().Int("n"), 0);
  // Counted again over a connection outside the pool, so the result does not depend on the state
  // of the pooled one. The database name is asked from the server because freshPool returns only
  // the pool.
  EXPECT_EQ(testsupport::SharedMariaDB().Exec("SELECT COUNT(*) FROM t", db->QueryRow("SELECT DATABASE() AS d")->at("d").value()),
            "0\n");
}

TEST(Transaction, NormalExitCommitsAndReturnsTheResult) {
  auto db = freshPool();
  db->Exec("CREATE TABLE t (v INT NOT NULL) ENGINE=InnoDB");
  int64_t id = rowmill::Transact(*db, [&](rowmill::Tx& tx) {
    rowmill::ExecContext(nullptr, tx, "INSERT INTO t VALUES (?)", 5);
    // The transaction sees its own uncommitted row, so the count is 1, and Transact returns it as
    // the result.
    return tx.QueryRow("SELECT COUNT(*) AS n FROM t")->Int("n");
  });
  EXPECT_EQ(id, 1);
  EXPECT_EQ(db->QueryRow("SELECT SUM(v) AS s FROM t").value().Int("s"), 5);
}

TEST(Transaction, UncommittedTxRollsBackWhenDropped) {
  auto db = freshPool();
  db->Exec("CREATE TABLE t (v INT NOT NULL) ENGINE=InnoDB");
  {
    // Leaves the block without Commit, so the destructor has to roll the insert back.
    rowmill::Tx tx = rowmill::Begin(*db);
    tx.Exec("INSERT INTO t VALUES (1)");
  }
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) AS n FROM t").value().Int("n"), 0);
  rowmill::Tx tx = rowmill::Begin(*db);
  tx.Commit();
  // A committed Tx is finished. Neither a second Commit nor a further statement may go through,
  // since the transaction they belong to no longer exists.
  EXPECT_THROW(tx.Commit(), vow::Failure);
  EXPECT_THROW(tx.Exec("SELECT 1"), vow::Failure);
}

// The level set for one transaction is the one InnoDB runs it at, and the next
// transaction on the same connection is back at the session's level.
TEST(Transaction, IsolationLevelHoldsForOneTransactionOnly) {
  rowmill::ConnCtrl ctrl;
  ctrl.MaxOpen = 1;  // every transaction on the same connection
  ctrl.MaxIdel = 1;
  auto db = freshPool(ctrl);
  db->Exec("CREATE TABLE t (v INT NOT NULL) ENGINE=InnoDB");
  const auto levelOf = [&](rowmill::Isolation level) {
    return rowmill::Transact(*db, nullptr, level, [](rowmill::Tx& tx) {
      rowmill::FetchRows(tx.Query("SELECT * FROM t FOR UPDATE"));  // InnoDB starts its transaction here
      std::this_thread::sleep_for(200ms);  // INNODB_TRX is a copy renewed at most every 0.1 s
      return tx.QueryRow("SELECT trx_isolation_level AS l FROM information_schema.INNODB_TRX "
                         "WHERE trx_mysql_thread_id = CONNECTION_ID()")
          .value()
          .at("l")
          .value();
    });
  };
  // kDefault comes after READ COMMITTED and again after READ UNCOMMITTED. On the single
  // connection, a level that outlived its transaction would show up in those rows.
  const std::pair<rowmill::Isolation, std::string> rows[] = {
      {rowmill::Isolation::kReadCommitted, "READ COMMITTED"},
      {rowmill::Isolation::kDefault, "REPEATABLE READ"},
      {rowmill::Isolation::kSerializable, "SERIALIZABLE"},
      {rowmill::Isolation::kReadUncommitted, "READ UNCOMMITTED"},
      {rowmill::Isolation::kDefault, "REPEATABLE READ"},
  };
  for (const auto& [level, want] : rows) EXPECT_EQ(levelOf(level), want);
  // The session's own setting was never changed. The variable spells the level with a hyphen,
  // INNODB_TRX with a space.
  EXPECT_EQ(db->QueryRow("SELECT @@SESSION.tx_isolation AS l").value().at("l").value(), "REPEATABLE-READ");
}

// Two transactions that lock two rows in opposite orders deadlock; the one InnoDB
// rolls back is run again, whole, and both end committed. A failure that is no
// conflict is not retried, and a conflict that keeps coming back is raised after the
// last try.
TEST(Transaction, RetryingRunsAConflictedTransactionAgainAndNothingElse) {
  auto db = freshPool();
  db->Exec("CREATE TABLE t (k INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB");
  db->Exec("INSERT INTO t VALUES (1, 0), (2, 0)");
  db->Exec("CREATE TABLE done (who INT NOT NULL) ENGINE=InnoDB");

  // Both counters are shared by the two worker threads, and the notice below runs on whichever
  // worker is retrying, so they are atomic.
  std::atomic<int> retries{0}, locked{0};
  const rowmill::RetryNotice count = [&](const std::exception_ptr& e, int) {
    EXPECT_TRUE(rowmill::Conflicted(e));
    ++retries;
  };
  auto worker = [&](int first, int second) {
    int runs = 0;
    rowmill::TransactRetrying(*db, Context::Background()->WithTimeout(20s), rowmill::Isolation::kDefault, {}, count,
                              [&](rowmill::Tx& tx) {
                                ++runs;
                                // Part of the transaction, so a run that is rolled back leaves no
                                // row behind. Two rows at the end mean that each worker committed
                                // exactly once.
                                tx.Exec("INSERT INTO done VALUES (?)", {first});
                                tx.Exec("UPDATE t SET v = v + 1 WHERE k = ?", {first});
                                // Both hold their first row before either asks for its second.
                                if (runs == 1) {
                                  // Counted on a worker's first run only, so locked reaches 2
                                  // exactly when both workers hold their first row.
                                  ++locked;
                                  while (locked < 2) std::this_thread::sleep_for(1ms);
                                }
                                // One worker holds row 1 and wants row 2, the other the reverse.
                                // InnoDB detects the circle and rolls one of them back with a
                                // deadlock error.
                                tx.Exec("UPDATE t SET v = v + 1 WHERE k = ?", {second});
                              });
  };
  std::thread a(worker, 1, 2), b(worker, 2, 1);
  a.join();
  b.join();
  // At least one and not exactly one, since a rerun may run into a conflict again.
  EXPECT_GE(retries.load(), 1);
  // Each committed once: both rows moved twice, one "done" row each.
  EXPECT_EQ(db->QueryRow("SELECT SUM(v) AS s FROM t").value().Int("s"), 4);
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) AS n, COUNT(DISTINCT who) AS w FROM done").value().Int("n"), 2);

  // No conflict: raised at once, untouched.
  int runs = 0;
  retries = 0;
  try {
    rowmill::TransactRetrying(*db, nullptr, rowmill::Isolation::kDefault, {}, count, [&](rowmill::Tx& tx) {
      ++runs;
      // Key 1 already exists, so this fails with a duplicate key, which another run could not
      // cure.
      tx.Exec("INSERT INTO t VALUES (1, 0)");
    });
    ADD_FAILURE() << "no failure";
  } catch (const rowmill::Error& e) {
    EXPECT_EQ(e.Number(), 1062u);
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(retries.load(), 0);

  // A conflict on every try: Tries runs, then the conflict itself.
  runs = 0;
  // Tries counts all runs including the first, so three tries mean at most two repeats.
  const rowmill::RetryPolicy three{.Tries = 3, .FirstPause = 1ms, .MostPause = 2ms};
  try {
    rowmill::TransactRetrying(*db, nullptr, rowmill::Isolation::kDefault, three, count, [&](rowmill::Tx&) {
      ++runs;
      // Raised by hand with the number and state of a deadlock, so each run conflicts without a
      // second transaction.
      throw rowmill::Error(1213, "40001", "Deadlock found when trying to get lock; try restarting transaction");
    });
    ADD_FAILURE() << "no failure";
  } catch (const rowmill::Error& e) {
    EXPECT_EQ(e.Number(), 1213u);
  }
  EXPECT_EQ(runs, 3);
  // The notice is called before a repeat only. After the third run there is none, so three runs
  // give two notices.
  EXPECT_EQ(retries.load(), 2);

  // The deadline ends the tries: a rest that would outlast it is not taken.
  runs = 0;
  // A hundred tries with pauses of up to 200 ms could take some 20 s. The deadline of 300 ms has
  // to end them much earlier, and what is raised is still the conflict.
  const rowmill::RetryPolicy slow{.Tries = 100, .FirstPause = 200ms, .MostPause = 200ms};
  const auto began = Clock::now();
  EXPECT_THROW(rowmill::TransactRetrying(*db, Context::Background()->WithTimeout(300ms), rowmill::Isolation::kDefault,
                                         slow, nullptr,
                                         [&](rowmill::Tx&) {
                                           ++runs;
                                           throw rowmill::Error(1213, "40001", "deadlock");
                                         }),
               rowmill::Error);
  EXPECT_LT(Clock::now() - began, 1s);
  EXPECT_LT(runs, 10);
}

TEST(InitTables, StopsAtTheFirstFailingFile) {
  auto db = freshPool();
  // Listed out of order on purpose: the files run by name, so 1_first.sql comes before 2_bad.sql.
  // The trailing comma in the second is a syntax error, and the third must then not run.
  const std::pair<std::string_view, std::string_view> files[] = {
      {"set/2_bad.sql", "-- broken on purpose\nCREATE TABLE second (v INT NOT NULL,)"},
      {"set/1_first.sql", "-- the first table\nCREATE TABLE IF NOT EXISTS first (v INT NOT NULL)"},
      {"set/3_never.sql", "CREATE TABLE third (v INT NOT NULL)"},
  };
  StderrCapture capture;
  vow::Err err = rowmill::InitTables(*db, files);
  std::string log = capture.Take();

  ASSERT_TRUE(err);
  // Reaches the typed database error inside the general one. As gives a null pointer when the type
  // does not match, hence the check before Number is read.
  const auto* e = err.As<rowmill::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Number(), 1064u);
  // The log names the file without its directory, and the line is written before the file runs, so
  // the failing file appears too.
  EXPECT_NE(log.find("rowmill: init table '1_first.sql'\nrowmill: init table '2_bad.sql'\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("3_never.sql"), std::string::npos) << log;
  EXPECT_NE(log.find(err.Error()), std::string::npos) << "the failure is reported: " << log;
  auto tables = rowmill::FetchRows(db->Query("SHOW TABLES"));
  ASSERT_EQ(tables.size(), 1u);
  // The column name of SHOW TABLES contains the database name, which differs for each pool, so the
  // value is taken by position.
  EXPECT_EQ(tables[0].begin()->second, "first");
}

TEST(InitTables, WalksDirectoriesByName) {
  auto db = freshPool();
  // Names are compared level by level: directory "a" sorts before file "a.sql", so "a/x.sql" runs
  // first. Sorting whole paths would reverse them, because '.' comes before '/'. The table that
  // both inserts need is made by 0.sql, and b.sql finds it already there.
  const std::pair<std::string_view, std::string_view> files[] = {
      {"b.sql", "CREATE TABLE IF NOT EXISTS order_log (n INT NOT NULL AUTO_INCREMENT PRIMARY KEY, f VARCHAR(20) NOT NULL)"},
      {"a.sql", "INSERT INTO order_log (f) VALUES ('a.sql')"},
      {"a/x.sql", "INSERT INTO order_log (f) VALUES ('a/x.sql')"},
      {"0.sql", "CREATE TABLE IF NOT EXISTS order_log (n INT NOT NULL AUTO_INCREMENT PRIMARY KEY, f VARCHAR(20) NOT NULL)"},
  };
  StderrCapture capture;
  vow::Err err = rowmill::InitTables(*db, files);
  std::string log = capture.Take();
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(log,
            "rowmill: init table '0.sql'\nrowmill: init table 'x.sql'\nrowmill: init table 'a.sql'\n"
            "rowmill: init table 'b.sql'\n");
  // The AUTO_INCREMENT column records the order in which the inserts ran, an independent check
  // next to the log.
  auto recs = rowmill::FetchRows(db->Query("SELECT f FROM order_log ORDER BY n"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].at("f"), "a/x.sql");
  EXPECT_EQ(recs[1].at("f"), "a.sql");
}

}  // namespace
