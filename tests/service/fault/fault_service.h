// The real service over a database of its own, for tests that freeze, kill or starve
// the parts around it.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "service/child_process.h"
#include "service/viewer_client.h"
#include "support/mariadb.h"
#include "support/temp_dir.h"

namespace faulttest {

class FaultService {
 public:
  // Starts a private MariaDB and the service on a free loopback port, with a GUI
  // directory holding index.html; extraConf is added to the configuration file (its
  // logging section included: none is written otherwise). The service's standard
  // error goes to errPath when given.
  explicit FaultService(const std::string& extraConf = "", const std::string& errPath = "");

  testsupport::MariaDB& DB() { return db_; }
  servicetest::ServiceProcess& Service() { return *service_; }
  const std::string& Base() const { return base_; }
  const std::string& Dir() const { return dir_.Path().native(); }

  // Sends SIGSTOP / SIGCONT to the database server.
  void Signal(int sig);
  // Kills the database server without warning and waits until it is gone.
  void KillDB();

  // A token from /api/auth (the loopback is trusted).
  std::string Token();

 private:
  int dbPid() const;

  testsupport::MariaDB db_;
  testsupport::TempDir dir_{"vantreld-fault"};
  std::string base_;
  std::unique_ptr<servicetest::ServiceProcess> service_;
};

using viewertest::CallWithin;

// Seconds since t.
double SecondsSince(std::chrono::steady_clock::time_point t);

}  // namespace faulttest
