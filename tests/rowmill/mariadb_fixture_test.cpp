// The private server fixture that every database test stands on.
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/mariadb.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Runs the shell command, returning its standard output; fails the test on a non-zero
// exit status.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen " << cmd;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  return out;
}

int64_t number(const std::string& text) { return std::stoll(text); }

// Scoped setting of one environment variable.
struct EnvVar {
  EnvVar(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvVar() { ::unsetenv(name_); }
  const char* name_;
};

// The test servers run many at a time: whatever sizing the environment asks for, each
// gets the small pool and redo log, never a quarter of the machine.
TEST(MariaDBFixture, TestServersGetSmallInnoDBSizesWhateverTheEnvironment) {
  EnvVar sizing("MARIADB_LOCAL_SIZING", "host");
  EnvVar pool("VANTRELD_DB_BUFFER_POOL", "1G");
  EnvVar log("VANTRELD_DB_LOG_FILE", "256M");
  testsupport::MariaDB db;
  EXPECT_EQ(db.Exec("SELECT @@innodb_buffer_pool_size, @@innodb_log_file_size"), "134217728\t16777216\n");
}

// `sizes` prints what `start` applies: the host's share by the rule, the overrides as
// given (the redo log following an overridden pool), the small fixed sizes.
TEST(MariaDBLocal, SizesFollowTheHostTheOverridesAndTheSmallSizing) {
  const std::string script = testsupport::MariaDBScript();
  struct Case {
    std::string env;
    int64_t pool, log;  // bytes; 0: the host's share, checked against the rule below
  } cases[] = {
      {"MARIADB_LOCAL_SIZING=small VANTRELD_DB_BUFFER_POOL=8G", 128 * kMiB, 16 * kMiB},
      {"VANTRELD_DB_BUFFER_POOL=256M", 256 * kMiB, 64 * kMiB},
      {"VANTRELD_DB_BUFFER_POOL=128m", 128 * kMiB, 48 * kMiB},
      {"VANTRELD_DB_BUFFER_POOL=64G", 64 * 1024 * kMiB, 4096 * kMiB},
      {"VANTRELD_DB_BUFFER_POOL=2g VANTRELD_DB_LOG_FILE=100M", 2048 * kMiB, 100 * kMiB},
      {"VANTRELD_DB_BUFFER_POOL=262144K VANTRELD_DB_LOG_FILE=50331648", 256 * kMiB, 48 * kMiB},
      {"", 0, 0},
  };
  std::ifstream meminfo("/proc/meminfo");
  std::string word;
  int64_t memKiB = 0;
  while (meminfo >> word && memKiB == 0) {
    if (word == "MemTotal:") meminfo >> memKiB;
  }
  ASSERT_GT(memKiB, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    std::string out = shell("env -u MARIADB_LOCAL_SIZING -u VANTRELD_DB_BUFFER_POOL -u VANTRELD_DB_LOG_FILE " +
                            c.env + " " + script + " sizes");
    const auto at = [&](const std::string& key) {
      size_t p = out.find(key + "=");
      return p == std::string::npos ? int64_t{-1} : number(out.substr(p + key.size() + 1));
    };
    const int64_t pool = at("innodb_buffer_pool_size"), log = at("innodb_log_file_size");
    if (c.pool > 0) {
      EXPECT_EQ(pool, c.pool);
      EXPECT_EQ(log, c.log);
      continue;
    }
    // A quarter of the memory in whole 128 MiB steps, within 128 MiB..16 GiB; the redo
    // log a quarter of that within 48 MiB..4 GiB.
    EXPECT_EQ(pool % (128 * kMiB), 0);
    EXPECT_GE(pool, 128 * kMiB);
    EXPECT_LE(pool, 16 * 1024 * kMiB);
    if (pool > 128 * kMiB) {
      EXPECT_LE(pool, memKiB * 1024 / 4);
    }
    if (pool < 16 * 1024 * kMiB) {
      EXPECT_GT(pool + 128 * kMiB, memKiB * 1024 / 4);
    }
    EXPECT_EQ(log, std::min(std::max(pool / 4, 48 * kMiB), 4096 * kMiB));
  }
  for (const char* bad : {"VANTRELD_DB_BUFFER_POOL=2x", "VANTRELD_DB_LOG_FILE=1T", "MARIADB_LOCAL_SIZING=big"}) {
    EXPECT_NE(std::system((std::string("env -u MARIADB_LOCAL_SIZING ") + bad + " " + script + " sizes >/dev/null 2>&1").c_str()), 0)
        << bad;
  }
}

// The sizes apply at every start: a data directory whose redo log was made with
// another size starts all the same, its log resized and its data kept.
TEST(MariaDBLocal, RestartWithAnotherRedoLogSizeKeepsTheData) {
  testsupport::TempDir dir("vantreld-sizing");
  const std::string data = dir.Path().string() + "/db";
  const std::string script = testsupport::MariaDBScript();
  const std::string env = "env -u MARIADB_LOCAL_SIZING VANTRELD_DB_BUFFER_POOL=128M ";
  const auto query = [&](const std::string& port, const std::string& sql) {
    return shell("mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P" + port + " -uroot -N -B -e '" + sql +
                 "' vantrel");
  };
  struct Stopper {
    std::string cmd;
    ~Stopper() { std::system(cmd.c_str()); }
  } stop{script + " stop " + data + " >/dev/null 2>&1"};
  for (const char* log : {"48M", "80M", "50M"}) {
    SCOPED_TRACE(log);
    std::string port = shell(env + "VANTRELD_DB_LOG_FILE=" + log + " " + script + " start " + data);
    ASSERT_FALSE(port.empty());
    port.pop_back();
    EXPECT_EQ(number(query(port, "SELECT @@innodb_log_file_size")), number(log) * kMiB);
    query(port, "CREATE TABLE IF NOT EXISTS kept (v INT NOT NULL); INSERT INTO kept VALUES (1)");
    shell(script + " stop " + data);
  }
  std::string port = shell(env + script + " start " + data);
  port.pop_back();
  EXPECT_EQ(query(port, "SELECT COUNT(*) FROM kept"), "3\n");
}

TEST(MariaDBFixture, RestartKeepsDataAndPortAndCleanupRemovesDirectory) {
  std::string dir;
  {
    testsupport::MariaDB db;
    dir = db.DataDir();
    ASSERT_TRUE(std::filesystem::exists(dir + "/port"));
    db.Exec("CREATE TABLE kept (v INT NOT NULL); INSERT INTO kept VALUES (7)");
    const int port = db.Port();

    db.Stop();
    EXPECT_FALSE(std::filesystem::exists(dir + "/port"));
    EXPECT_THROW(db.Exec("SELECT 1"), std::exception);

    db.Start();
    EXPECT_EQ(db.Port(), port);
    EXPECT_EQ(db.Exec("SELECT v FROM kept"), "7\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(MariaDBFixture, FreshDatabasesAreSeparateAndUtf8mb4) {
  auto& db = testsupport::SharedMariaDB();
  rowmill::DSN a = db.FreshDSN();
  rowmill::DSN b = db.FreshDSN();
  EXPECT_NE(a.Name, b.Name);
  EXPECT_EQ(a.Port, db.Port());
  EXPECT_EQ(a.User, "root");
  db.Exec("CREATE TABLE only_here (v INT NOT NULL)", a.Name);
  EXPECT_EQ(db.Exec("SHOW TABLES", a.Name), "only_here\n");
  EXPECT_EQ(db.Exec("SHOW TABLES", b.Name), "");
  EXPECT_EQ(db.Exec("SELECT @@character_set_database", a.Name), "utf8mb4\n");
}

// A starting server deletes every "#sql" file in its temporary directory; with one
// directory shared by servers running in parallel, a start-up removed the temporary
// table under another server's running query.
TEST(MariaDBFixture, StartingAServerLeavesAnotherServersTemporaryFilesAlone) {
  testsupport::MariaDB first;
  std::string tmpdir = first.Exec("SELECT @@tmpdir");
  ASSERT_FALSE(tmpdir.empty());
  tmpdir.pop_back();  // the line end
  EXPECT_EQ(tmpdir.rfind(first.DataDir(), 0), 0u) << tmpdir;
  const std::string probe = tmpdir + "/#sql-temptable-probe.MAD";
  std::ofstream(probe) << "in use";
  ASSERT_TRUE(std::filesystem::exists(probe));

  testsupport::MariaDB second;
  EXPECT_TRUE(std::filesystem::exists(probe));
  EXPECT_EQ(second.Exec("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                        "SCHEMA_NAME LIKE '%tmp%'"),
            "0\n");
}

}  // namespace
