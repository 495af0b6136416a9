// A throwaway private MariaDB server for tests, started through scripts/mariadb-local
// in a fresh temporary data directory on its own loopback port, and stopped and
// removed again when the object goes away (also when the test fails; a watchdog
// cleans up after a test process that crashed).
//
// One server per test binary is plenty; take the shared one:
//
//   #include "support/mariadb.h"
//
//   TEST(Thing, StoresRows) {
//     auto& db = testsupport::SharedMariaDB();     // started on first use
//     rowmill::DSN dsn = db.FreshDSN();              // an empty database of its own
//     auto pool = dsn.MustConnect("mysql");
//     ...
//   }
//
// CTest runs every test case as a process of its own, so each integration test gets
// a clean server; FreshDSN() keeps tests apart when the binary runs all cases at once.
// Link `testsupport` and label the test "integration". A test that needs the server
// gone and back (a restart) should own a server: `testsupport::MariaDB db;`.
#pragma once

#include <string>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "rowmill/dsn.h"
#include "support/temp_dir.h"

namespace testsupport {

// Starts a detached process that, once this test process is gone (whichever way it
// ended), runs `script stop dir` and removes dir; the caller kills it after a normal end.
// Returns its pid, or -1 when it could not be started.
pid_t StartCleanupWatchdog(const std::string& script, const std::string& dir);

class MariaDB {
 public:
  // Starts a new server; raises vow::Failure with the script's message on failure.
  MariaDB();
  // Stops the server and removes its data directory.
  ~MariaDB();
  MariaDB(const MariaDB&) = delete;
  MariaDB& operator=(const MariaDB&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& DataDir() const { return dir_.Path().native(); }

  // Settings for root on this server and the database "vantrel".
  rowmill::DSN DSN() const;
  // Creates a new empty database (t1, t2, ...) and returns settings that use it.
  rowmill::DSN FreshDSN();

  // Stops the server and waits until it has exited.
  void Stop();
  // Starts the stopped server again on the same data directory, on the same port
  // unless another program took it meanwhile.
  void Start();

  // Runs SQL through the command-line client as root (for set-up and checks that
  // must not depend on the code under test); returns the tab-separated output
  // without column names. Raises when the client fails.
  std::string Exec(const std::string& sql, const std::string& database = "vantrel") const;

 private:
  void startWatchdog();

  std::string host_ = "127.0.0.1";
  int port_ = 0;
  TempDir dir_{"vantreld-db"};
  pid_t watchdog_ = -1;
  int databases_ = 0;
};

// The binary's shared server, started on first use and stopped at exit.
MariaDB& SharedMariaDB();

// A GoogleTest environment that starts the shared server before the first test and
// stops it after the last: ::testing::AddGlobalTestEnvironment(new MariaDBEnvironment);
class MariaDBEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// Path of scripts/mariadb-local in the source tree.
std::string MariaDBScript();

}  // namespace testsupport
