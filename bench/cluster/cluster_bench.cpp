// The service scaled out against one process, in the same run: records per second
// posted through HAProxy to two service processes over a three-node Galera cluster
// (scripts/cluster-local) and straight to one process over one private MariaDB
// (scripts/mariadb-local), by the same clients with the same batches; the conflicts the
// batch writers retried; then the log list's latency through the proxy and from the
// single process, timed in alternation.
//
//   bench_cluster [RECORDS]   (default 400000 per set-up; ROUNDS in the environment:
//                              timed list requests per set-up, default 50)
//
// VANTRELD_BINARY names the service binary to run; VANTRELD_SOURCE_DIR the checkout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_common.h"
#include "traffic.h"
#include "vow/vow.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 4;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  vow::Assert(v != nullptr && *v != '\0', "%s must be set (bench/cluster/run sets it)", name);
  return v;
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Occurrences of needle in everything under dir.
int countIn(const std::filesystem::path& dir, const std::string& needle) {
  int n = 0;
  std::error_code ec;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!f.is_regular_file()) continue;
    const std::string text = readText(f.path());
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  }
  return n;
}

// A loopback port that was free a moment ago.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  vow::Assert(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0,
              "no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

// One service process over one private MariaDB, both stopped by the destructor.
class singleService {
 public:
  singleService(const std::string& root, const std::string& dir) : root_(root), dir_(dir) {
    const int dbPort = std::stoi(benchcommon::Run(root + "/scripts/mariadb-local start " + dir + "/db"));
    port_ = freePort();
    std::filesystem::create_directories(dir + "/ui");
    std::ofstream(dir + "/vantreld.yaml") << "port: " << port_ << "\ndsn:\n  host: 127.0.0.1\n  port: " << dbPort
                                          << "\n  user: root\n  name: vantrel\ngui_path: ui\nlogging:\n  path: log\n";
    pid_ = ::fork();
    vow::Assert(pid_ >= 0, "fork failed");
    if (pid_ == 0) {
      const std::string err = dir + "/stderr.log";
      (void)!std::freopen(err.c_str(), "a", stderr);
      (void)!std::freopen("/dev/null", "w", stdout);
      const std::string binary = env("VANTRELD_BINARY"), conf = dir + "/vantreld.yaml";
      ::execl(binary.c_str(), binary.c_str(), "-conf", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    benchcommon::Client probe(Base());
    for (int i = 0; i < 600 && probe.Get("/api/version").is_null(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~singleService() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::system((root_ + "/scripts/mariadb-local stop " + dir_ + "/db").c_str());
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string root_, dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Records per second of `batches` batches posted to base by kClients threads.
double intake(const std::string& base, int64_t batches, int64_t* failed) {
  const benchcommon::Traffic calls(-100);  // no 1000-span trace
  benchcommon::Feeder feeder(base, calls, kClients);
  const std::atomic<bool> never{false};
  const auto t0 = Clock::now();
  const int64_t stored = feeder.Run(batches, 0, never);
  const double rate = static_cast<double>(stored) / std::chrono::duration<double>(Clock::now() - t0).count();
  *failed = feeder.Failed();
  return rate;
}

int benchMain(int64_t records, int rounds) {
  const std::string root = env("VANTRELD_SOURCE_DIR");
  char tmpl[] = "/tmp/cluster_bench_XXXXXX";
  vow::Assert(::mkdtemp(tmpl) != nullptr, "mkdtemp failed");
  const std::string dir = tmpl;
  // The cluster's joining nodes receive the database as the user nobody (rsync).
  std::filesystem::permissions(dir, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  std::printf("records per set-up: %lld, %d clients, batches of %d\n", static_cast<long long>(records), kClients,
              benchcommon::kBatch);

  // Destroyed in reverse order: the cluster and the single server stop before the
  // directory goes.
  struct removeDir {
    std::string dir;
    ~removeDir() { std::filesystem::remove_all(dir); }
  } removal{dir};
  singleService single(root, dir + "/single");
  const std::string clusterDir = dir + "/cluster";
  ::setenv("VANTRELD_GUI", (dir + "/single/ui").c_str(), 1);
  std::ofstream(dir + "/extra.yaml") << "proxies: [\"127.0.0.1/32\"]\n";
  ::setenv("CLUSTER_CONF", (dir + "/extra.yaml").c_str(), 1);
  struct stopCluster {
    std::string cmd;
    ~stopCluster() { std::system(cmd.c_str()); }
  } stop{root + "/scripts/cluster-local stop " + clusterDir};
  const std::string proxyPort = benchcommon::Run(root + "/scripts/cluster-local start " + clusterDir + " 2 3");
  const std::string proxy = "http://127.0.0.1:" + std::to_string(std::stoi(proxyPort));

  const int64_t batches = records / benchcommon::kBatch;
  int64_t singleFailed = 0, clusterFailed = 0;
  const double singleRate = intake(single.Base(), batches, &singleFailed);
  const double clusterRate = intake(proxy, batches, &clusterFailed);
  const int retries = countIn(clusterDir, "retried after a conflict");
  std::printf("\nintake, records/s\n");
  std::printf("  one process, one MariaDB:              %8.0f  (%lld failed batches)\n", singleRate,
              static_cast<long long>(singleFailed));
  std::printf("  proxy, two processes, three-node Galera: %8.0f  (%lld failed batches, %d conflicts retried)\n",
              clusterRate, static_cast<long long>(clusterFailed), retries);
  std::printf("  ratio cluster / single:                 %8.2f\n", clusterRate / singleRate);

  benchcommon::Client viaSingle(single.Base()), viaProxy(proxy);
  const std::string ts = benchcommon::TokenWithFilters(viaSingle, {});
  const std::string tp = benchcommon::TokenWithFilters(viaProxy, {});
  vow::Assert(!ts.empty() && !tp.empty(), "no token");
  int listFailed = 0;
  const auto [s, p] = benchcommon::MeasurePair(
      rounds, [&] { listFailed += viaSingle.Get("/api/logs?limit=20&t=" + benchcommon::Escape(ts)).is_null(); },
      [&] { listFailed += viaProxy.Get("/api/logs?limit=20&t=" + benchcommon::Escape(tp)).is_null(); });
  std::printf("\nlist, first page of 20, ms (median / 95th percentile), %d rounds\n", rounds);
  std::printf("  one process, one MariaDB:  %7.1f / %7.1f\n", s.median, s.p95);
  std::printf("  proxy to the cluster:      %7.1f / %7.1f\n", p.median, p.p95);
  std::printf("  failed list requests: %d\n", listFailed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t records = argc > 1 ? std::atoll(argv[1]) : 400000;
  const char* r = std::getenv("ROUNDS");
  const int rounds = r && *r ? std::atoi(r) : 50;
  // Line by line: the service's process is forked from this one, and must not inherit
  // (and print again) what is still buffered.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  curl_global_init(CURL_GLOBAL_ALL);
  vow::Err err = vow::Catch([&] { benchMain(records, rounds); });
  return err ? 1 : 0;
}
