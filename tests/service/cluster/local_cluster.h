// The scaled-out set-up of scripts/cluster-local for a test: a Galera cluster, service
// processes of the binary under test, one per node, and HAProxy in front, all in a
// temporary directory that is removed (every process stopped) when the object goes,
// or by a watchdog when the test process dies.
#pragma once

#include <map>
#include <string>

#include "support/temp_dir.h"

namespace clustertest {

class LocalCluster {
 public:
  // Starts `services` services over `nodes` nodes; raises with the script's output on
  // failure. extraConf is added to every service's configuration.
  LocalCluster(int services, int nodes, const std::string& extraConf = "");
  ~LocalCluster();
  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;

  // "http://127.0.0.1:<port>" of the proxy, of service i (1-based).
  std::string Proxy() const;
  std::string Service(int i) const;
  int NodePort(int i) const;
  int Nodes() const { return nodes_; }
  int Services() const { return services_; }
  const std::string& Dir() const { return dir_.Path().native(); }

  // Starts whatever is not running (a killed node rejoins, a killed service comes back).
  void Start();
  // Kills database node i or service i without warning and waits until it is gone.
  void KillNode(int i);
  void KillService(int i);
  // The answer of the mariadb client on node i, as mariadb-local's tests read it.
  std::string Exec(int node, const std::string& sql) const;
  // Everything service i wrote to its standard error and log so far.
  std::string ServiceLog(int i) const;

 private:
  void readEnv();
  void stop();

  testsupport::TempDir dir_{"vantreld-cluster"};
  int services_, nodes_;
  std::map<std::string, int> ports_;
  int watchdog_ = -1;
};

// Path of scripts/<name> in the source tree.
std::string Script(const std::string& name);

}  // namespace clustertest
