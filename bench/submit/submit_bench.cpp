// Intake throughput: batches of realistic call records posted to /api/submit over HTTP
// by concurrent clients, against two baselines measured in the same run on the same
// private MariaDB: the same rows written straight in with multi-row statements from one
// connection (what the database itself manages), and Persist record by record.
//
//   bench_submit [--batches N] [--records N] [--clients N] [--persist-batches N]
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench_common.h"
#include "platform/http.h"
#include "platform/router.h"
#include "platform/server.h"
#include "rowmill/rowmill.h"
#include "service/intake/api_submit.h"
#include "vantrel/init_db.h"
#include "vantrel/record.h"
#include "vow/vow.h"
#include "ziv/api/api.h"

namespace {

using Clock = std::chrono::steady_clock;

// The defaults give 40 x 1000 = 40000 records each for the direct and the HTTP path, but only 4 x
// 1000 = 4000 for Persist. Results are compared as records per second, so the amounts may differ.
struct Options {
  int batches = 40;
  int records = 1000;
  int clients = 4;
  int persistBatches = 4;
};

// Collects the command's standard output and raises when it ends with a non-zero status. Standard
// error is not captured unless cmd redirects it.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  vow::Assert(p != nullptr, "cannot run %s", cmd);
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // The output is read to its end before pclose, which waits for the command; a command still
  // writing into a full pipe could not finish.
  const int status = pclose(p);
  vow::Assert(status == 0, "%s failed: %s", cmd, out);
  return out;
}

// A private MariaDB in a temporary directory, removed at the end.
class Server {
 public:
  explicit Server(const std::string& script) : script_(script) {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // string literal.
    char dir[] = "/tmp/vantreld_bench_XXXXXX";
    vow::Assert(mkdtemp(dir) != nullptr, "mkdtemp failed");
    dir_ = dir;
    // The start command must print the port first on its standard output: stoi takes the leading
    // number and ignores what follows, such as a newline.
    port_ = std::stoi(run(script_ + " start " + dir_ + "/db"));
  }
  ~Server() {
    // The database is stopped before its directory is removed, so that it does not lose its files
    // while running.
    std::system((script_ + " stop " + dir_ + "/db >/dev/null 2>&1").c_str());
    std::error_code ec;
    // With ec, file system errors are reported there instead of thrown; an exception leaving a
    // destructor would end the program.
    std::filesystem::remove_all(dir_, ec);
  }
  rowmill::DSN DSN(const std::string& name) const {
    rowmill::DSN d;
    d.Host = "127.0.0.1";
    d.Port = port_;
    d.User = "root";
    d.Name = name;
    return d;
  }

 private:
  std::string script_, dir_;
  int port_ = 0;
};

std::shared_ptr<rowmill::DB> freshDB(const Server& server, const std::string& name) {
  // A database cannot be named in a connection before it exists, so it is created over a
  // connection to "vantrel", which must exist once the script has started the server. The name
  // goes into the statement unquoted and has to be a plain identifier.
  auto root = server.DSN("vantrel").MustConnect("mysql");
  root->Exec("CREATE DATABASE " + name + " CHARACTER SET utf8mb4");
  auto db = server.DSN(name).MustConnect("mysql");
  vantrel::InitDB(*db);
  return db;
}

// Records as a service would report them: a few services and routes, two index keys,
// two property keys, arguments and reply of a few hundred bytes.
std::vector<std::vector<vantrel::Record>> makeBatches(int batches, int records, int seed) {
  std::vector<std::vector<vantrel::Record>> out(batches);
  // Each seed gets a number range of its own, 2^40 apart, so records of different seeds never
  // share an id at these sizes. Seed 1 starts after 1099511627776, making its first n
  // 1099511627777. Nothing is random, so equal options give equal records.
  uint64_t n = static_cast<uint64_t>(seed) << 40;
  const std::string filler(180, 'x');
  for (auto& batch : out) {
    batch.resize(records);
    for (auto& r : batch) {
      ++n;
      char id[64];
      // The product wraps modulo 2^64, and as the multiplier is odd, different n still give
      // different span ids. The text is 55 characters long and fits the buffer.
      std::snprintf(id, sizeof id, "00-%032llx-%016llx-01", static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(n * 2654435761u));
      r.Traceparent = id;
      r.PrevSpan = "a1b2c3d4e5f60718";
      r.Environ = "stable";
      r.ServiceName = "service-" + std::to_string(n % 8);
      r.ServiceAddr = "10.0.0." + std::to_string(n % 250);
      r.HttpMethod = n % 3 ? "GET" : "POST";
      r.HttpRoute = "/api/v1/items/:id/part" + std::to_string(n % 20);
      // Both 20 and 8 divide 5000, so n % 5000 settles the route and the service as well: 4321
      // gives part1 and service-1. There are thus at most 5000 pairs of service and path, and a
      // batch of 1000 consecutive records holds 1000 different ones.
      r.APIPath = "/api/v1/items/" + std::to_string(n % 5000) + "/part" + std::to_string(n % 20);
      r.CliAddr = "10.1.2." + std::to_string(n % 200) + ":" + std::to_string(30000 + n % 30000);
      r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) bench/1.0";
      r.Indexes = {{"net", "B:" + std::to_string(n % 100000)}, {"user", "u" + std::to_string(n % 3000)}};
      r.Props = {{"role", n % 7 ? "member" : "admin"}, {"tenant", "t" + std::to_string(n % 40)}};
      r.Args = R"({"id":)" + std::to_string(n) + R"(,"page":1,"size":50,"filter":")" + filler + R"("})";
      r.Reply = R"({"code":200,"data":{"id":)" + std::to_string(n) + R"(,"name":")" + filler + R"("}})";
      // Starts lie one microsecond apart, and durations run from 1.5 ms to 2.499 ms. LoggedNano
      // therefore does not rise throughout: it drops back whenever n % 1000 returns to 0.
      r.StartNano = 1760000000000000000LL + static_cast<int64_t>(n) * 1000;
      r.SpentNano = 1500000 + static_cast<int64_t>(n % 1000) * 1000;
      r.LoggedNano = r.StartNano + r.SpentNano;
    }
  }
  return out;
}

// The database's own speed: each batch in one transaction with plain multi-row
// statements, summaries once per key of the batch.
void writeDirect(rowmill::DB& db, const std::vector<vantrel::Record>& batch) {
  rowmill::Transact(db, [&](rowmill::Tx& tx) {
    // Repeats the placeholder group once per row, so two rows of "(?,?,?)" become
    // "(?,?,?),(?,?,?)". args must hold the values row by row in column order, and rows must be at
    // least 1, or nothing would follow VALUES.
    const auto multi = [&](const std::string& head, const std::string& row, size_t rows,
                           const rowmill::Args& args, const std::string& tail = "") {
      std::string sql = head;
      for (size_t i = 0; i < rows; ++i) sql += (i ? "," : "") + row;
      tx.Exec(sql + tail, args);
    };
    rowmill::Args rec, prop, idx;
    size_t nprop = 0, nidx = 0;
    // Maps keep one entry per key, so a summary statement names no key twice. The first number is
    // the idxtype, 0 for a property and 1 for an index; a later record of the batch replaces the
    // time of an earlier one.
    std::map<std::string, std::pair<int, int64_t>> keys;
    std::map<std::pair<std::string, std::string>, int64_t> paths;
    for (const auto& r : batch) {
      // These twelve texts and the three numbers after them must keep the order of the column list
      // in the INSERT below, which has 15 placeholders per row.
      for (const auto& v : {r.Traceparent, r.PrevSpan, r.Environ, r.ServiceName, r.ServiceAddr,
                            r.HttpRoute, r.APIPath, r.HttpMethod, r.CliAddr, r.UserAgent, r.Args, r.Reply}) {
        rec.emplace_back(v);
      }
      rec.emplace_back(r.StartNano);
      rec.emplace_back(r.SpentNano);
      rec.emplace_back(r.LoggedNano);
      for (const auto& [k, v] : r.Props) {
        prop.insert(prop.end(), {r.Traceparent, k, v});
        ++nprop;
        keys[k] = {0, r.LoggedNano};
      }
      for (const auto& [k, v] : r.Indexes) {
        idx.insert(idx.end(), {r.Traceparent, k, v});
        ++nidx;
        keys[k] = {1, r.LoggedNano};
      }
      paths[{r.ServiceName, r.APIPath}] = r.LoggedNano;
    }
    multi("INSERT INTO api_call_record (id, prev, environ, svcname, svcaddr, api_route, api_path, "
          "http_method, cli_addr, user_agent, args, reply, start_nano, spent_nano, logged_nano) VALUES ",
          "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", batch.size(), rec);
    multi("INSERT INTO api_call_prop (rec_id, prop_key, prop_val) VALUES ", "(?,?,?)", nprop, prop);
    multi("INSERT INTO api_call_index (rec_id, idx_key, idx_val) VALUES ", "(?,?,?)", nidx, idx);
    rowmill::Args ks, ps;
    for (const auto& [k, v] : keys) ks.insert(ks.end(), {k, v.first, v.second});
    for (const auto& [p, n] : paths) ps.insert(ps.end(), {p.first, p.second, n});
    // Every batch brings the same four key names (net, user, role, tenant), so after the first
    // batch these rows exist already and are updated rather than inserted.
    multi("INSERT INTO column_summary (keyname, idxtype, last_seen_nano) VALUES ", "(?,?,?)", keys.size(), ks,
          " ON DUPLICATE KEY UPDATE idxtype=VALUES(idxtype), last_seen_nano=VALUES(last_seen_nano)");
    multi("INSERT INTO api_path_summary (svcname, api_path, last_seen_nano) VALUES ", "(?,?,?)", paths.size(), ps,
          " ON DUPLICATE KEY UPDATE last_seen_nano=VALUES(last_seen_nano)");
  });
}

// libcurl may deliver one answer in several pieces, hence the append. Returning anything but the
// number of bytes received would make it abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Posts body to url; raises unless the answer is the envelope with code 200.
void post(CURL* c, const std::string& url, const std::string& body) {
  std::string answer;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // libcurl does not copy the body, which has to stay alive until the transfer ends. The explicit
  // size spares it from searching for a terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(c);
  vow::Assert(rc == CURLE_OK, "POST failed: %s", curl_easy_strerror(rc));
  const auto v = boost::json::parse(answer);
  // CURLE_OK only says that the transfer worked; an HTTP error status passes it too, so the code
  // in the answer decides.
  vow::Assert(v.at("code").to_number<int64_t>() == 200, "submit answered %s", answer);
}

double rate(size_t records, Clock::duration d) {
  return static_cast<double>(records) / std::chrono::duration<double>(d).count();
}

int benchMain(const Options& opt, const std::string& script) {
  // Declared first and so destroyed last, after the HTTP server and the database handles that
  // depend on it.
  Server server(script);
  auto directDB = freshDB(server, "bench_direct");
  auto persistDB = freshDB(server, "bench_persist");
  auto httpDB = freshDB(server, "bench_http");
  // Holds the baseline to the single connection that the report names.
  directDB->SetMaxOpenConns(1);

  // Different records for each path, so that each database holds its own history.
  const auto direct = makeBatches(opt.batches, opt.records, 1);
  const auto perRecord = makeBatches(opt.persistBatches, opt.records, 2);
  const auto viaHTTP = makeBatches(opt.batches, opt.records, 3);
  std::vector<std::string> bodies;
  // The bodies are serialized before the clock starts, so that the HTTP rate does not include the
  // clients' cost of building JSON.
  for (const auto& b : viaHTTP) bodies.push_back(benchcommon::SubmitBody(b));

  auto t0 = Clock::now();
  for (const auto& b : direct) writeDirect(*directDB, b);
  const double directRate = rate(direct.size() * opt.records, Clock::now() - t0);

  t0 = Clock::now();
  for (const auto& b : perRecord) {
    // One transaction per batch, as in writeDirect, so the two baselines differ in their
    // statements and not in the number of transactions.
    rowmill::Transact(*persistDB, [&](rowmill::Tx& tx) {
      for (const auto& r : b) vow::Assert(r.Persist(tx, nullptr));
    });
  }
  const double persistRate = rate(perRecord.size() * opt.records, Clock::now() - t0);

  // The real endpoint and dispatch, on a router of its own.
  platform::Router router;
  auto api = vantreld::SubmitAPI([&]() -> rowmill::DB& { return *httpDB; });
  router.Handle("/api/submit", [api](platform::ResponseWriter& w, platform::Request& r) { api->ServeHTTP(w, r); });
  // Port 0 lets the system choose a free port; the real one is asked for after Start.
  platform::Server http(platform::ServerSettings{.address = "127.0.0.1", .port = 0}, router.AsHandler());
  http.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(http.Port()) + "/api/submit";
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < opt.clients; ++i) {
    clients.emplace_back([&] {
      // An easy handle must not be used by two threads at once, so each client has its own.
      // Reusing it for all its posts lets libcurl keep the connection open.
      CURL* c = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
      // An exception leaving a thread function would terminate the process. Caught here, it ends
      // only this client, and the cleanup below still runs.
      const vow::Err err = vow::Catch([&] {
        // The shared counter hands each batch to exactly one client, and faster clients take more.
        // With 40 batches and 4 clients that all succeed, the values 40 to 43 end the four loops.
        for (size_t k = next++; k < bodies.size(); k = next++) post(c, url, bodies[k]);
      });
      if (err) ++failed;
      // libcurl keeps only a pointer to the header list, so it is freed after the last transfer.
      curl_slist_free_all(headers);
      curl_easy_cleanup(c);
    });
  }
  for (auto& t : clients) t.join();
  const double httpRate = rate(bodies.size() * opt.records, Clock::now() - t0);
  // A failed client may leave a batch unstored, and the rate, which counts all bodies, would then
  // be too high; no figures are printed.
  if (failed > 0) {
    std::fprintf(stderr, "bench_submit: %d clients failed\n", failed.load());
    return 1;
  }

  // The key counts are written out and must follow makeBatches. The size is that of the first
  // record's Args, 231 bytes with a 13-digit n; its Reply has 230.
  std::printf("intake of %d-record batches (%d index and %d property keys, args and reply of about %zu bytes)\n",
              opt.records, 2, 2, direct[0][0].Args.size());
  std::printf("  direct multi-row, 1 connection:   %9.0f records/s  (%d batches)\n", directRate, opt.batches);
  std::printf("  Persist record by record:         %9.0f records/s  (%d batches)\n", persistRate, opt.persistBatches);
  std::printf("  HTTP /api/submit, %d clients:      %9.0f records/s  (%d batches)\n", opt.clients, httpRate,
              opt.batches);
  // The goals are for the reader: missing them does not change the exit status.
  std::printf("  HTTP / direct multi-row = %.2f   (goal >= 0.80)\n", httpRate / directRate);
  std::printf("  HTTP / Persist          = %.2f   (goal >= 5)\n", httpRate / persistRate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // Options come as pairs of name and value; when a name is repeated, the last value counts.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--batches") opt.batches = v;
    else if (a == "--records") opt.records = v;
    else if (a == "--clients") opt.clients = v;
    else if (a == "--persist-batches") opt.persistBatches = v;
    else {
      std::fprintf(stderr, "usage: bench_submit [--batches N] [--records N] [--clients N] [--persist-batches N]\n");
      return 2;
    }
  }
  // Done while there is only one thread, before benchMain starts the clients, because global
  // initialization is not thread-safe in every libcurl build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const char* src = std::getenv("VANTRELD_SOURCE_DIR");
  // The environment variable takes precedence over the source directory compiled in.
  const std::string script = std::string(src ? src : VANTRELD_SOURCE_DIR) + "/scripts/mariadb-local";
  int rc = 1;
  const vow::Err err = vow::Catch([&] { rc = benchMain(opt, script); });
  return err ? 1 : rc;
}
