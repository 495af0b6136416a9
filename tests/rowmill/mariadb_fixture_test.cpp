// The private server fixture that every database test stands on.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/mariadb.h"

namespace {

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
