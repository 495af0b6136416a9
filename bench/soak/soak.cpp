// Soak: the real vantreld binary, as a process of its own, under a steady mixed load for
// a long time, watched for resources that keep growing.
//
//   bench_soak VANTRELD_BINARY [SECONDS] [--memory=report]     (default 600 seconds)
//
// Starts a private MariaDB (scripts/mariadb-local) and the HTTPS stand-in of the
// user-management service, then the service with a configuration that connects as a
// database user of its own ("soak", so that its connections can be told apart) and
// removes records older than two minutes every 20 seconds (so that the tables, and the
// list's work, stay bounded while intake goes on). The load, from threads of this
// process, each with one keep-alive connection:
//   - 2 intake clients posting batches of 20 records to /api/submit;
//   - 2 viewers going round /api/logs (with and without a service filter), the detail
//     /api/log/{id} of a listed record, /api/filter, the suggestions /api/f/key,
//     /api/f/svc, /api/f/uri, /api/f/val, and /api/cols;
//   - 1 client logging in through /api/login (the login form and the login against the
//     stand-in) and taking a token from /api/auth, once a second.
//
// Every few seconds (SECONDS / 100, between 1 and 5) it samples the service's resident
// memory (VmRSS) and thread count (Threads) from /proc/PID/status, its open files (the
// entries of /proc/PID/fd) and its database connections (the processlist rows of user
// "soak"), and prints them as a table row.
//
// The rule. The first fifth of the samples is warm-up (pools fill, caches fill, the
// first retention passes run) and is not judged. Of the rest, for each quantity:
//   - the mean of the last third may exceed the mean of the middle third by at most the
//     quantity's tolerance (relative + absolute: memory 5% + 4 MiB, threads 2,
//     open files 4, connections 2); and
//   - it must not climb steadily: split into four quarters, the quarter means may not
//     rise at every step with the last above the first by more than the absolute
//     tolerance.
// Also every kind of request must succeed at least 99% of the time, and the service must
// live to the end. Exit status 0 when all holds, 1 otherwise.
//
// --memory=report prints the memory but leaves it out of the rule: for a service built
// with AddressSanitizer (the short soak of `make test`), whose allocator quarantine and
// allocation stack store grow for minutes whatever the code does.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench_common.h"
#include "rowmill/rowmill.h"
#include "service/startup/conf.h"
#include "support/fake_ums.h"
#include "vow/vow.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kServices[] = {"user-service", "order-service", "payment-gateway", "catalog", "search-api"};
constexpr const char* kPaths[] = {"/api/v1/users/list", "/api/v1/orders/detail", "/api/v1/items/create",
                                  "/api/v1/carts/update", "/api/v1/files/remove"};

// Request kinds, counted apart so that a failing one is named.
enum kind { kSubmit, kList, kDetail, kFilter, kSuggest, kCols, kLogin, kAuth, kKinds };
constexpr const char* kKindNames[kKinds] = {"submit", "list", "detail", "filter", "suggest", "cols", "login", "auth"};

struct counters {
  std::array<std::atomic<int64_t>, kKinds> ok{}, failed{};
  void Count(kind k, bool good) { (good ? ok : failed)[k].fetch_add(1, std::memory_order_relaxed); }
};

int freePort() {
  return std::stoi(benchcommon::Run(
      "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'"));
}

int64_t nowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One batch of records started just now, each its own trace of one span.
std::string batch(std::mt19937_64& rng, int n) {
  boost::json::array out;
  const int64_t now = nowNano();
  for (int i = 0; i < n; ++i) {
    boost::json::object o;
    o["traceparent"] = benchcommon::Traceparent(rng() | 1, rng() | 1);
    o["svcname"] = kServices[rng() % std::size(kServices)];
    o["api_path"] = kPaths[rng() % std::size(kPaths)];
    o["http_route"] = o["api_path"];
    o["http_method"] = "GET";
    o["cli_addr"] = "172.16.0." + std::to_string(rng() % 250) + ":40000";
    o["indexes"] = boost::json::object{{"user_login", "138" + benchcommon::Hex(rng() % 1000, 8)}};
    o["props"] = boost::json::object{{"role", rng() % 2 ? "admin" : "member"}};
    o["args"] = R"({"page":)" + std::to_string(rng() % 20) + "}";
    o["reply"] = R"({"code":200,"msg":"ok"})";
    o["start_nano"] = now - static_cast<int64_t>(rng() % 1000000000);
    o["spent_nano"] = 1000000 + static_cast<int64_t>(rng() % 50000000);
    o["logged_nano"] = now;
    out.push_back(std::move(o));
  }
  return boost::json::serialize(out);
}

void intakeLoop(const std::string& base, uint64_t seed, const std::atomic<bool>& stop, counters& n) {
  benchcommon::Client http(base);
  std::mt19937_64 rng(seed);
  while (!stop) {
    n.Count(kSubmit, !http.Post("/api/submit", batch(rng, 20), benchcommon::Body::JSON).is_null());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void viewerLoop(const std::string& base, uint64_t seed, const std::atomic<bool>& stop, counters& n) {
  using benchcommon::Escape;
  benchcommon::Client http(base);
  std::mt19937_64 rng(seed);
  std::string t;
  std::vector<std::string> ids;
  for (int64_t round = 0; !stop; ++round) {
    if (t.empty() || round % 200 == 0) {
      t = benchcommon::TokenWithFilters(http, {});
      n.Count(kAuth, !t.empty());
      if (t.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
    }
    const std::string q = "?t=" + Escape(t);
    const std::string svc = kServices[rng() % std::size(kServices)];
    switch (round % 8) {
      case 0:
      case 4: {
        boost::json::value v = http.Get("/api/logs" + q + "&limit=20");
        n.Count(kList, !v.is_null());
        if (v.is_null()) break;
        ids.clear();
        for (const auto& row : v.at("data").at("list").as_array()) ids.emplace_back(row.at("id").as_string());
        break;
      }
      case 1:
        // Records go after two minutes, so one listed a moment ago is still there.
        if (!ids.empty()) n.Count(kDetail, !http.Get("/api/log/" + Escape(ids[rng() % ids.size()]) + q).is_null());
        break;
      case 2:
        n.Count(kFilter, !http.Post("/api/filter", "t=" + Escape(t) + "&key=svc&val=" + Escape(svc),
                                    benchcommon::Body::Form)
                              .is_null());
        n.Count(kList, !http.Get("/api/logs" + q + "&limit=50").is_null());
        n.Count(kFilter, !http.Post("/api/filter", "t=" + Escape(t) + "&key=svc&val=", benchcommon::Body::Form)
                              .is_null());
        break;
      case 3:
        n.Count(kSuggest, !http.Get("/api/f/key" + q).is_null());
        n.Count(kSuggest, !http.Get("/api/f/svc" + q).is_null());
        break;
      case 5:
        n.Count(kSuggest, !http.Get("/api/f/uri" + q + "&svc=" + Escape(svc) + "&uri=api").is_null());
        n.Count(kSuggest, !http.Get("/api/f/val" + q + "&key=user_login&val=138").is_null());
        break;
      case 6:
        n.Count(kCols, !http.Post("/api/cols", "t=" + Escape(t) + (rng() % 2 ? "&cols=args,reply" : "&cols=spent_nano"),
                                  benchcommon::Body::Form)
                            .is_null());
        break;
      case 7:
        n.Count(kFilter, !http.Get("/api/filter" + q).is_null());
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void loginLoop(const std::string& base, const std::atomic<bool>& stop, counters& n) {
  benchcommon::Client http(base);
  while (!stop) {
    n.Count(kLogin, !http.Get("/api/login").is_null());
    n.Count(kLogin, !http.Post("/api/login", "username=alice&password=secret", benchcommon::Body::Form).is_null());
    n.Count(kAuth, !http.Get("/api/auth").is_null());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// The service as a child process, its output in files under dir; killed at the end.
class serviceProcess {
 public:
  serviceProcess(const std::string& binary, const std::string& conf, const std::string& dir) {
    pid_ = ::fork();
    vow::Assert(pid_ >= 0, "fork failed");
    if (pid_ == 0) {
      int out = ::open((dir + "/service.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open((dir + "/service.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execl(binary.c_str(), binary.c_str(), "-conf", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~serviceProcess() {
    if (!Alive()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && Alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Alive()) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  serviceProcess(const serviceProcess&) = delete;
  serviceProcess& operator=(const serviceProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Alive() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

struct sample {
  double seconds = 0;
  double rssKiB = 0, threads = 0, files = 0, connections = 0;
};

// The value of "Name:" in /proc/pid/status, its leading number.
double statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  vow::Assert(false, "no %s in /proc/%d/status", name, pid);
  return 0;
}

double openFiles(pid_t pid) {
  double n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

double mean(std::vector<double>::const_iterator from, std::vector<double>::const_iterator to) {
  return std::accumulate(from, to, 0.0) / static_cast<double>(to - from);
}

struct tolerance {
  const char* name;
  double relative, absolute;
};

// The rule of the header comment for one quantity over the judged samples v; the empty
// text when it holds, else why not.
std::string growth(const std::vector<double>& v, const tolerance& tol) {
  const size_t third = v.size() / 3, quarter = v.size() / 4;
  const double middle = mean(v.begin() + third, v.begin() + 2 * third);
  const double last = mean(v.end() - third, v.end());
  if (last > middle * (1 + tol.relative) + tol.absolute) {
    return vow::Sprintf("%s: mean of the last third %.1f exceeds the middle third's %.1f beyond tolerance", tol.name,
                        last, middle);
  }
  std::vector<double> q;
  for (size_t i = 0; i < 4; ++i) q.push_back(mean(v.begin() + i * quarter, v.begin() + (i + 1) * quarter));
  if (q[0] < q[1] && q[1] < q[2] && q[2] < q[3] && q[3] - q[0] > tol.absolute) {
    return vow::Sprintf("%s: climbs in every quarter (%.1f, %.1f, %.1f, %.1f)", tol.name, q[0], q[1], q[2], q[3]);
  }
  return "";
}

enum class memoryRule { kJudge, kReport };

int soak(const std::string& binary, int seconds, memoryRule memory) {
  const char* src = std::getenv("VANTRELD_SOURCE_DIR");
  benchcommon::PrivateService db("vantreld_soak", src ? src : VANTRELD_SOURCE_DIR);
  rowmill::DB& root = vantreld::ServicePool();
  root.Exec("CREATE USER 'soak'@'127.0.0.1'");
  root.Exec("GRANT ALL ON vantrel.* TO 'soak'@'127.0.0.1'");

  testsupport::TrustTestAuthority();  // the service inherits SSL_CERT_FILE
  testsupport::FakeUMS ums;

  const rowmill::DSN& dsn = *vantreld::Config().DSN;
  const int port = freePort();
  const std::string conf = db.Dir() + "/soak.yaml";
  std::ofstream(conf) << "port: " << port << "\ndsn:\n  host: 127.0.0.1\n  port: " << dsn.Port
                      << "\n  user: soak\n  pass: \"\"\n  name: vantrel\nlogging:\n  path: " << db.Dir()
                      << "/service-log\nums: " << ums.BaseURL()
                      << "\nretention:\n  max_age: 2m\n  every: 20s\n";
  serviceProcess service(binary, conf, db.Dir());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  {
    benchcommon::Client probe(base);
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (probe.Get("/api/version").is_null()) {
      vow::Assert(service.Alive() && Clock::now() < deadline, "the service did not start; see %s/service.err",
                  db.Dir());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  counters n;
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (uint64_t i = 0; i < 2; ++i) {
    load.emplace_back([&, i] { intakeLoop(base, 17 + i, stop, n); });
    load.emplace_back([&, i] { viewerLoop(base, 71 + i, stop, n); });
  }
  load.emplace_back([&] { loginLoop(base, stop, n); });

  const auto interval = std::chrono::seconds(std::clamp(seconds / 100, 1, 5));
  std::printf("soak: %d s, a sample every %lld s, service pid %d\n", seconds,
              static_cast<long long>(interval.count()), service.Pid());
  std::printf("%7s %10s %8s %6s %6s %10s\n", "t(s)", "rss(KiB)", "threads", "fds", "dbconn", "requests");
  std::vector<sample> samples;
  const auto start = Clock::now();
  bool died = false;
  for (auto next = start + interval; next <= start + std::chrono::seconds(seconds); next += interval) {
    std::this_thread::sleep_until(next);
    if (!service.Alive()) {
      died = true;
      break;
    }
    sample s;
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    s.rssKiB = statusField(service.Pid(), "VmRSS");
    s.threads = statusField(service.Pid(), "Threads");
    s.files = openFiles(service.Pid());
    s.connections = static_cast<double>(
        root.QueryRow("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE USER='soak'")->Int("n"));
    int64_t requests = 0;
    for (const auto& c : n.ok) requests += c.load();
    std::printf("%7.0f %10.0f %8.0f %6.0f %6.0f %10lld\n", s.seconds, s.rssKiB, s.threads, s.files, s.connections,
                static_cast<long long>(requests));
    std::fflush(stdout);
    samples.push_back(s);
  }
  stop = true;
  for (auto& t : load) t.join();

  std::vector<std::string> faults;
  if (died) faults.push_back(vow::Sprintf("the service ended early; see %s/service.err", db.Dir()));
  std::printf("\nrequests:");
  for (int k = 0; k < kKinds; ++k) {
    const int64_t ok = n.ok[k].load(), failed = n.failed[k].load();
    std::printf(" %s %lld/%lld", kKindNames[k], static_cast<long long>(ok), static_cast<long long>(ok + failed));
    if (ok + failed == 0 || failed * 100 > ok + failed) {
      faults.push_back(vow::Sprintf("%s: %d of %d requests failed", kKindNames[k], failed, ok + failed));
    }
  }
  std::printf("\n");

  const size_t warm = samples.size() / 5;
  if (samples.size() - warm < 8) {
    faults.push_back(vow::Sprintf("only %d samples after the warm-up; run longer", samples.size() - warm));
  } else {
    auto series = [&](double sample::*field) {
      std::vector<double> v;
      for (size_t i = warm; i < samples.size(); ++i) v.push_back(samples[i].*field);
      return v;
    };
    const std::pair<double sample::*, tolerance> checks[] = {
        {&sample::rssKiB, {"resident memory (KiB)", 0.05, 4096}},
        {&sample::threads, {"threads", 0, 2}},
        {&sample::files, {"open files", 0, 4}},
        {&sample::connections, {"database connections", 0, 2}},
    };
    for (const auto& [field, tol] : checks) {
      if (field == &sample::rssKiB && memory == memoryRule::kReport) continue;
      if (std::string why = growth(series(field), tol); !why.empty()) faults.push_back(why);
    }
    const sample& a = samples.front();
    const sample& b = samples.back();
    std::printf("start: rss %.0f KiB, %.0f threads, %.0f files, %.0f connections\n", a.rssKiB, a.threads, a.files,
                a.connections);
    std::printf("end:   rss %.0f KiB, %.0f threads, %.0f files, %.0f connections\n", b.rssKiB, b.threads, b.files,
                b.connections);
  }
  for (const auto& f : faults) std::printf("FAIL %s\n", f.c_str());
  if (faults.empty()) std::printf("PASS nothing grows\n");
  return faults.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool reportMemory = !args.empty() && args.back() == "--memory=report";
  const size_t positional = args.size() - (reportMemory ? 1 : 0);
  if (positional < 1 || positional > 2) {
    std::fprintf(stderr, "usage: %s VANTRELD_BINARY [SECONDS] [--memory=report]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return soak(args[0], positional == 2 ? std::stoi(args[1]) : 600,
                reportMemory ? memoryRule::kReport : memoryRule::kJudge);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 2;
  }
}
