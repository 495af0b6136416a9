#include "service/cluster/local_cluster.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "service/child_process.h"
#include "support/mariadb.h"

namespace clustertest {

namespace {

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int readPid(const std::filesystem::path& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  if (pid <= 0) throw std::runtime_error("no pid in " + path.string());
  return pid;
}

void killAndWait(int pid) {
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGKILL);
  // Not our child: wait until the pid is gone (or a zombie nobody reaps).
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, comm, state;
    if (!(stat >> pidText >> comm >> state) || state == "Z" || state == "X") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("process " + std::to_string(pid) + " outlived SIGKILL");
}

}  // namespace

std::string Script(const std::string& name) {
  const char* src = std::getenv("VANTRELD_SOURCE_DIR");
  return std::string(src && *src ? src : VANTRELD_SOURCE_DIR) + "/scripts/" + name;
}

LocalCluster::LocalCluster(int services, int nodes, const std::string& extraConf)
    : services_(services), nodes_(nodes) {
  // Many servers on one machine: the small fixed InnoDB sizes.
  ::setenv("MARIADB_LOCAL_SIZING", "small", 1);
  ::setenv("VANTRELD_BINARY", servicetest::VantreldBinary().c_str(), 1);
  const std::string dir = Dir();
  // A joining node receives the database through an rsync daemon that runs as the
  // user nobody: it must be able to pass through this directory.
  std::filesystem::permissions(dir, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  std::filesystem::create_directories(dir + "/ui");
  std::ofstream(dir + "/ui/index.html") << "<!DOCTYPE html><title>vantreld</title>\n";
  ::setenv("VANTRELD_GUI", (dir + "/ui").c_str(), 1);
  // The proxy on loopback names the client in X-Forwarded-For.
  std::ofstream(dir + "/extra.yaml") << "proxies: [\"127.0.0.1/32\"]\n" << extraConf;
  ::setenv("CLUSTER_CONF", (dir + "/extra.yaml").c_str(), 1);

  // Everything is stopped and removed once this test process is gone, however it ended.
  watchdog_ = testsupport::StartCleanupWatchdog(Script("cluster-local"), dir);
  try {
    Start();
  } catch (...) {
    // The destructor does not run for an object that was never made: stop what did
    // start before the directory goes.
    stop();
    throw;
  }
}

LocalCluster::~LocalCluster() { stop(); }

void LocalCluster::stop() {
  servicetest::ChildOptions options;
  options.limit = std::chrono::seconds(300);
  servicetest::RunChild(Script("cluster-local"), {"stop", Dir()}, options);
  if (watchdog_ > 0) {
    ::kill(watchdog_, SIGKILL);
    ::waitpid(watchdog_, nullptr, 0);
    watchdog_ = -1;
  }
}

void LocalCluster::Start() {
  servicetest::ChildOptions options;
  options.limit = std::chrono::seconds(600);
  const servicetest::ChildResult r = servicetest::RunChild(
      Script("cluster-local"), {"start", Dir(), std::to_string(services_), std::to_string(nodes_)}, options);
  if (r.status != 0) throw std::runtime_error("cluster-local start failed:\n" + r.out + r.err);
  readEnv();
}

void LocalCluster::readEnv() {
  std::istringstream in(readText(Dir() + "/cluster.env"));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) ports_[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
  }
  if (!ports_.count("proxy")) throw std::runtime_error("cluster.env names no proxy");
}

std::string LocalCluster::Proxy() const { return "http://127.0.0.1:" + std::to_string(ports_.at("proxy")); }

std::string LocalCluster::Service(int i) const {
  return "http://127.0.0.1:" + std::to_string(ports_.at("service" + std::to_string(i)));
}

int LocalCluster::NodePort(int i) const { return ports_.at("node" + std::to_string(i)); }

void LocalCluster::KillNode(int i) {
  killAndWait(readPid(Dir() + "/galera/node" + std::to_string(i) + ".pid"));
}

void LocalCluster::KillService(int i) { killAndWait(readPid(Dir() + "/service" + std::to_string(i) + "/pid")); }

std::string LocalCluster::Exec(int node, const std::string& sql) const {
  const servicetest::ChildResult r = servicetest::RunChild(
      "/usr/bin/mariadb", {"--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P", std::to_string(NodePort(node)),
                           "-uroot", "-N", "-B", "-e", sql, "vantrel"});
  if (r.status != 0) throw std::runtime_error("mariadb on node " + std::to_string(node) + " failed: " + r.err);
  return r.out;
}

std::string LocalCluster::ServiceLog(int i) const {
  const std::filesystem::path d = Dir() + "/service" + std::to_string(i);
  std::string all = readText(d / "stderr.log");
  std::error_code ec;
  for (const auto& f : std::filesystem::recursive_directory_iterator(d / "log", ec)) {
    if (f.is_regular_file()) all += readText(f.path());
  }
  return all;
}

}  // namespace clustertest
