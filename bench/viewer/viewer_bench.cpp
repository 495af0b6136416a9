// The log list under load: one million records written through the batch writer, then
// /api/logs latency against the same statements run directly on the database.
//
//   viewer_bench [RECORDS]     (default 1000000)
//
// Starts its own private MariaDB (scripts/mariadb-local) in a temporary directory and
// the real server on a loopback port. Prints, per query shape, the median and the 95th
// percentile of the HTTP request and of the direct statements, and their ratio.
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "platform/router.h"
#include "platform/server.h"
#include "rowmill/rowmill.h"
#include "service/login/api_auth.h"
#include "service/startup/conf.h"
#include "service/viewer/actions.h"
#include "service/viewer/api_filter.h"
#include "service/viewer/api_logs.h"
#include "service/viewer/scope.h"
#include "service/viewer/viewer.h"
#include "vantrel/batch.h"
#include "vantrel/record.h"
#include "vow/vow.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kT0 = 1743501600LL * 1000000000LL;
constexpr int kRounds = 100;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  vow::Assert(p != nullptr, "popen %s", cmd);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  vow::Assert(status == 0, "%s failed with status %d: %s", cmd, status, out);
  return out;
}

size_t collect(char* p, size_t size, size_t n, void* userdata) {
  static_cast<std::string*>(userdata)->append(p, size * n);
  return size * n;
}

std::string escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// One keep-alive connection to the server.
class client {
 public:
  explicit client(std::string base) : base_(std::move(base)), c_(curl_easy_init()) {}
  ~client() { curl_easy_cleanup(c_); }
  boost::json::value call(const std::string& method, const std::string& pathAndQuery, const std::string& body = "") {
    std::string out;
    std::string url = base_ + pathAndQuery;
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c_, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
      curl_easy_setopt(c_, CURLOPT_POSTFIELDS, body.c_str());
    } else {
      curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(c_);
    vow::Assert(rc == CURLE_OK, "%s %s: %s", method, url, curl_easy_strerror(rc));
    boost::json::value v = boost::json::parse(out);
    vow::Assert(v.at("code").to_number<int64_t>() == 200, "%s %s: %s", method, url, out);
    return v;
  }

 private:
  std::string base_;
  CURL* c_;
};

struct stats {
  double median = 0, p95 = 0;
};

stats summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[static_cast<size_t>(ms.size() * 0.95)]};
}

// Times a and b in alternation, so that both see the same state of a shared, noisy
// machine; each is run once first to warm caches and statement handles.
std::pair<stats, stats> measurePair(const std::function<void()>& a, const std::function<void()>& b) {
  a();
  b();
  std::vector<double> as, bs;
  auto time = [](const std::function<void()>& f, std::vector<double>& out) {
    auto start = Clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  };
  for (int i = 0; i < kRounds; ++i) {
    time(a, as);
    time(b, bs);
  }
  return {summarize(std::move(as)), summarize(std::move(bs))};
}

std::string hex(uint64_t v, int width) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

// n records: 50 services with 20 paths each, one in 10 with a user index, spread over
// one day, plus one trace of 1000 spans (a root, 9 levels of fan-out).
void fill(rowmill::Operator& db, int n) {
  const int kBatch = 2000;
  std::vector<vantrel::Record> batch;
  batch.reserve(kBatch);
  auto flush = [&] {
    if (batch.empty()) return;
    vow::Err err = vantrel::PersistBatch(batch, db, nullptr);
    vow::Assert(err);
    batch.clear();
  };
  auto base = [](std::string id, int i) {
    vantrel::Record r;
    r.Traceparent = std::move(id);
    r.ServiceName = "svc" + std::to_string(i % 50);
    r.APIPath = "/api/" + std::to_string(i % 20) + "/item";
    r.HttpRoute = "/api/:n/item";
    r.HttpMethod = "GET";
    r.Environ = "stable";
    r.ServiceAddr = "10.0.0.1";
    r.CliAddr = "10.0.0.2:5000";
    r.UserAgent = "bench";
    r.Args = R"({"page":1})";
    r.Reply = R"({"ok":true})";
    r.StartNano = kT0 + static_cast<int64_t>(i) * (86400LL * 1000000000LL / 1000000);
    r.SpentNano = 1000000 + i % 1000;
    r.LoggedNano = r.StartNano;
    return r;
  };
  auto start = Clock::now();
  for (int i = 0; i < n - 1000; ++i) {
    vantrel::Record r = base("00-" + hex(static_cast<uint64_t>(i) + 1000000, 32) + "-" + hex(1, 16) + "-01", i);
    if (i % 10 == 0) r.Indexes = {{"user_login", "138" + std::to_string(i % 5000)}};
    if (i % 7 == 0) r.Props = {{"role", "admin"}};
    batch.push_back(std::move(r));
    if (batch.size() == kBatch) flush();
    if (i % 100000 == 0 && i > 0) {
      std::printf("  %d records written (%.0f s)\n", i,
                  std::chrono::duration<double>(Clock::now() - start).count());
      std::fflush(stdout);
    }
  }
  // The trace: span s (1-based) has parent (s - 1) / 3 + ... a complete ternary tree.
  for (int s = 1; s <= 1000; ++s) {
    vantrel::Record r = base("00-" + hex(7, 32) + "-" + hex(static_cast<uint64_t>(s), 16) + "-01", s);
    if (s > 1) r.PrevSpan = hex(static_cast<uint64_t>((s - 2) / 3 + 1), 16);
    batch.push_back(std::move(r));
    if (batch.size() == kBatch) flush();
  }
  flush();
  std::printf("  %d records written in %.0f s\n", n, std::chrono::duration<double>(Clock::now() - start).count());
}

rowmill::Args toArgs(const std::vector<vantreld::sqlArg>& in) {
  rowmill::Args out;
  for (const auto& a : in) {
    if (auto* s = std::get_if<std::string>(&a)) out.emplace_back(*s);
    else out.emplace_back(std::get<int64_t>(a));
  }
  return out;
}

// The statements the list runs for one page, straight on the pool: the count, the page
// of ids, the catalogue, and the rows of those ids.
void direct(rowmill::Operator& db, const vantreld::scope& s, int64_t limit) {
  vantreld::statement count = s.Query(0, 0);
  db.QueryRowContext(nullptr, count.sql, toArgs(count.args));
  vantreld::statement page = s.Query(limit, 1);
  std::vector<std::string> ids;
  rowmill::FetchRow(db.QueryContext(nullptr, page.sql, toArgs(page.args)), [&](const rowmill::Record& r) {
    ids.push_back(r.at("id").value_or(""));
    return true;
  });
  rowmill::FetchRows(db.QueryContext(nullptr, "SELECT keyname,idxtype FROM column_summary ORDER BY last_seen_nano DESC LIMIT 30"));
  if (ids.empty()) return;
  std::string sql = "SELECT id,start_nano,svcname,api_path,http_method";
  if (s.TraceMode()) sql += ",prev";
  sql += " FROM api_call_record WHERE id IN (";
  for (size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  rowmill::FetchRows(db.QueryContext(nullptr, sql, rowmill::Args(ids.begin(), ids.end())));
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const char* src = getenv("VANTRELD_SOURCE_DIR");
  std::string root = src ? src : VANTRELD_SOURCE_DIR;
  char tmpl[] = "/tmp/viewer_bench_XXXXXX";
  vow::Assert(mkdtemp(tmpl) != nullptr, "mkdtemp");
  std::string dir = tmpl;
  std::string script = root + "/scripts/mariadb-local";
  std::string port = run(script + " start " + dir + "/db");
  port.erase(port.find_last_not_of(" \n") + 1);
  struct stopper {
    std::string cmd;
    ~stopper() { std::system(cmd.c_str()); }
  } stop{script + " stop " + dir + "/db >/dev/null 2>&1; rm -rf " + dir};

  std::ofstream(dir + "/vantreld.yaml") << "port: 2564\ndsn:\n  host: 127.0.0.1\n  port: " << port
                                        << "\n  user: root\n  pass: \"\"\n  name: vantrel\n"
                                        << "logging:\n  path: " << dir << "/log\n";
  vantreld::loadConfig(dir + "/vantreld.yaml");
  rowmill::Operator& db = *vantreld::DB();
  std::printf("writing %d records through the batch writer\n", n);
  fill(db, n);
  rowmill::FetchRows(db.QueryContext(nullptr, "ANALYZE TABLE api_call_record, api_call_index, api_call_prop"));

  platform::Router router;
  for (const auto& api : {vantreld::authAPI(vantreld::Viewers(),
                                            [](const platform::Request& r) { return vantreld::Config().IsTrusted(r); }),
                          vantreld::filterAPI(vantreld::Viewers()), vantreld::logsAPI(vantreld::ServiceViewerDeps())}) {
    ziv::Register(api, {&router});
  }
  platform::Server server(platform::ServerSettings{.address = "127.0.0.1", .port = 0}, router.AsHandler());
  server.Start();
  client http("http://127.0.0.1:" + std::to_string(server.Port()));

  struct shape {
    const char* name;
    std::vector<std::pair<std::string, std::string>> filters;
    int64_t limit;
  } shapes[] = {
      {"no filter", {}, 20},
      {"service filter", {{"svc", "svc7"}}, 20},
      {"index filter", {{"idx.user_login", "1381234"}}, 20},
      {"time window", {{"since", "2025-04-01 12:00:00"}, {"until", "2025-04-01 13:00:00"}}, 20},
      {"1000-span trace walk", {{"trace", "00-" + hex(7, 32) + "-" + hex(5, 16) + "-01"}}, 100},
  };
  std::printf("\n%-22s %12s %12s %12s %12s %8s %8s\n", "shape", "http p50 ms", "http p95 ms", "sql p50 ms",
              "sql p95 ms", "p50 x", "p95 x");
  std::string overOverhead, overTime;
  auto note = [](std::string& list, const char* name) { list += list.empty() ? name : std::string(", ") + name; };
  for (const auto& sh : shapes) {
    std::string t(http.call("GET", "/api/auth").at("data").at("token").as_string());
    for (const auto& [k, v] : sh.filters) {
      http.call("POST", "/api/filter", "t=" + escape(t) + "&key=" + escape(k) + "&val=" + escape(v));
    }
    std::shared_ptr<vantreld::scope> sc = vantreld::Viewers().Get(t);
    std::string q = "/api/logs?t=" + escape(t) + "&limit=" + std::to_string(sh.limit);
    auto [viaHTTP, viaSQL] =
        measurePair([&] { http.call("GET", q); }, [&] { direct(db, vantreld::scope(*sc), sh.limit); });
    double r50 = viaHTTP.median / viaSQL.median, r95 = viaHTTP.p95 / viaSQL.p95;
    std::printf("%-22s %12.2f %12.2f %12.2f %12.2f %8.2f %8.2f\n", sh.name, viaHTTP.median, viaHTTP.p95,
                viaSQL.median, viaSQL.p95, r50, r95);
    if (r50 > 1.2 || r95 > 1.2) note(overOverhead, sh.name);
    if (viaHTTP.p95 >= 100) note(overTime, sh.name);
  }
  std::printf("\ngoal: service at most 1.20x the direct statements: %s\n",
              overOverhead.empty() ? "met on every shape" : ("over on " + overOverhead).c_str());
  std::printf("goal: every page under 100 ms (95th percentile): %s\n",
              overTime.empty() ? "met on every shape" : ("over on " + overTime).c_str());
  return 0;
}
