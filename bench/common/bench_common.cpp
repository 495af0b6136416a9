/*
 * Starts a scratch database through a shell script, points the service's configuration at it, and
 * gives benchmarks two routes to the log list: HTTP requests through Client, or the bare SQL
 * through DirectList. Get and Post pass through perform, which checks the answer that send
 * fetched; PostRaw calls send directly and leaves the judging to its caller. A Client reuses one
 * curl handle, so each request method sets again the options that the previous request may have
 * left behind. Setup failures raise, while failed requests come back as values that a benchmark
 * can count.
 */
#include "bench_common.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "platform/router.h"
#include "rowmill/rowmill.h"
#include "service/login/api_auth.h"
#include "service/startup/conf.h"
#include "service/viewer/actions.h"
#include "service/viewer/api_filter.h"
#include "service/viewer/api_logs.h"
#include "service/viewer/viewer.h"
#include "vow/vow.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace benchcommon {
namespace {

// Curl treats a return value other than the size it offered as a write error and aborts the
// transfer, so the full size is returned.
size_t collect(char* p, size_t size, size_t n, void* userdata) {
  static_cast<std::string*>(userdata)->append(p, size * n);
  return size * n;
}

// An argument that is not a string must hold an int64_t; std::get throws for anything else.
rowmill::Args toArgs(const std::vector<vantreld::sqlArg>& in) {
  rowmill::Args out;
  for (const auto& a : in) {
    if (auto* s = std::get_if<std::string>(&a)) out.emplace_back(*s);
    else out.emplace_back(std::get<int64_t>(a));
  }
  return out;
}

}  // namespace

// The output is read to its end before pclose, so a command that prints more than the pipe holds
// cannot block while it is being waited for. The status reported is the raw wait status: on Linux,
// exit code 1 shows as 256. Standard error is not captured unless cmd redirects it.
std::string Run(const std::string& cmd) {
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

// Width is a minimum: Hex(255, 4) gives "00ff", but Hex(255, 1) still gives "ff". The buffer has
// room for 39 digits, enough for the 32 of a trace id.
std::string Hex(uint64_t v, int width) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

std::string Traceparent(uint64_t trace, uint64_t span) { return "00-" + Hex(trace, 32) + "-" + Hex(span, 16) + "-01"; }

std::string Escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

std::string SubmitBody(const std::vector<vantrel::Record>& batch) {
  boost::json::array a;
  a.reserve(batch.size());
  for (const auto& r : batch) {
    boost::json::object o;
    o["traceparent"] = r.Traceparent;
    o["prev_span"] = r.PrevSpan;
    o["environ"] = r.Environ;
    o["svcname"] = r.ServiceName;
    o["svcaddr"] = r.ServiceAddr;
    o["http_method"] = r.HttpMethod;
    o["http_route"] = r.HttpRoute;
    o["api_path"] = r.APIPath;
    o["cli_addr"] = r.CliAddr;
    o["user_agent"] = r.UserAgent;
    boost::json::object idx, props;
    // Assignment by key means that a repeated key would keep its last value.
    for (const auto& [k, v] : r.Indexes) idx[k] = v;
    for (const auto& [k, v] : r.Props) props[k] = v;
    o["indexes"] = std::move(idx);
    o["props"] = std::move(props);
    o["args"] = r.Args;
    o["reply"] = r.Reply;
    o["start_nano"] = r.StartNano;
    o["spent_nano"] = r.SpentNano;
    o["logged_nano"] = r.LoggedNano;
    a.push_back(std::move(o));
  }
  return boost::json::serialize(a);
}

PrivateService::PrivateService(const std::string& prefix, const std::string& root)
    : script_(root + "/scripts/mariadb-local") {
  std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
  // mkdtemp replaces the XXXXXX inside tmpl itself, so the name is copied to dir_ only afterwards.
  vow::Assert(mkdtemp(tmpl.data()) != nullptr, "mkdtemp %s", tmpl);
  dir_ = tmpl;
  try {
    std::string port = Run(script_ + " start " + dir_ + "/db");
    // Drops the line end after the port: for "3307\n" the last kept character is at 3, so erasing
    // starts at 4. Blank output gives npos + 1 = 0 and leaves an empty text.
    port.erase(port.find_last_not_of(" \n") + 1);
    std::ofstream(dir_ + "/vantreld.yaml") << "port: 2564\ndsn:\n  host: 127.0.0.1\n  port: " << port
                                           << "\n  user: root\n  pass: \"\"\n  name: vantrel\n"
                                           << "logging:\n  path: " << dir_ << "/log\n";
    vantreld::loadConfig(dir_ + "/vantreld.yaml");
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so its cleanup is
    // repeated here before the error goes on.
    std::system((script_ + " stop " + dir_ + "/db >/dev/null 2>&1").c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

PrivateService::~PrivateService() {
  // The server is stopped first, since its data directory lies inside the tree removed next. The
  // error_code form keeps a failed removal from throwing out of the destructor.
  std::system((script_ + " stop " + dir_ + "/db >/dev/null 2>&1").c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void RegisterListAPIs(platform::Router& router) {
  // The viewers and their dependencies are fetched once, at registration; the trust check asks
  // Config() again on each request.
  for (const auto& api : {vantreld::authAPI(vantreld::Viewers(),
                                            [](const platform::Request& r) { return vantreld::Config().IsTrusted(r); }),
                          vantreld::filterAPI(vantreld::Viewers()), vantreld::logsAPI(vantreld::ServiceViewerDeps())}) {
    ziv::Register(api, {&router});
  }
}

Client::Client(std::string base) : base_(std::move(base)), c_(curl_easy_init()) {
  headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c_, CURLOPT_TIMEOUT, 60L);
  // Keeps curl from using signals for timeouts, which matters when several threads each run a
  // Client.
  curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
}

Client::~Client() {
  curl_slist_free_all(headers_);
  curl_easy_cleanup(c_);
}

boost::json::value Client::Get(const std::string& pathAndQuery) {
  // Switches the handle back from an earlier POST, and the next line drops the JSON header that
  // such a POST may have set.
  curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c_, CURLOPT_HTTPHEADER, nullptr);
  return perform(pathAndQuery);
}

boost::json::value Client::Post(const std::string& path, const std::string& text, Body kind) {
  curl_easy_setopt(c_, CURLOPT_POST, 1L);
  // Curl keeps only the pointer to the body, so text must live until perform returns. The explicit
  // size lets the body contain zero bytes.
  curl_easy_setopt(c_, CURLOPT_POSTFIELDS, text.data());
  curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  // Without a header of its own, curl labels a POST as application/x-www-form-urlencoded, which is
  // what Body::Form relies on.
  curl_easy_setopt(c_, CURLOPT_HTTPHEADER, kind == Body::JSON ? headers_ : nullptr);
  return perform(path);
}

std::pair<long, std::string> Client::PostRaw(const std::string& path, const std::string& json) {
  curl_easy_setopt(c_, CURLOPT_POST, 1L);
  curl_easy_setopt(c_, CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers_);
  return send(path);
}

std::pair<long, std::string> Client::send(const std::string& pathAndQuery) {
  std::string out;
  const std::string url = base_ + pathAndQuery;
  curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c_, CURLOPT_WRITEDATA, &out);
  // Any transport error, including the 60-second timeout, discards a partly received body.
  if (curl_easy_perform(c_) != CURLE_OK) return {0, ""};
  long status = 0;
  curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
  return {status, std::move(out)};
}

// A body that is not JSON, is not an object or has no numeric code counts as a failed request too.
boost::json::value Client::perform(const std::string& pathAndQuery) {
  auto [status, out] = send(pathAndQuery);
  if (status != 200) return nullptr;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  if (ec || !v.is_object() || !v.as_object().contains("code")) return nullptr;
  const auto& code = v.at("code");
  if (!code.is_number() || code.to_number<int64_t>() != 200) return nullptr;
  return v;
}

// The filters are posted one by one under the same token, and the first failure ends the loop. An
// answer that passes the envelope check but lacks data or token raises instead.
std::string TokenWithFilters(Client& http, const std::vector<std::pair<std::string, std::string>>& filters) {
  boost::json::value auth = http.Get("/api/auth");
  if (auth.is_null()) return "";
  std::string t(auth.at("data").at("token").as_string());
  for (const auto& [k, v] : filters) {
    if (http.Post("/api/filter", "t=" + Escape(t) + "&key=" + Escape(k) + "&val=" + Escape(v), Body::Form).is_null())
      return "";
  }
  return t;
}

Stats Summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  // With 50 timings the median is index 25, the upper of the two middle values, and the 95th
  // percentile is index 47, from 47.5 cut down.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, static_cast<size_t>(ms.size() * 0.95))]};
}

// rounds must be at least 1, because Summarize indexes into the timings. The two warm-up calls are
// not recorded.
std::pair<Stats, Stats> MeasurePair(int rounds, const std::function<void()>& a, const std::function<void()>& b) {
  a();
  b();
  std::vector<double> as, bs;
  auto time = [](const std::function<void()>& f, std::vector<double>& out) {
    const auto start = std::chrono::steady_clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  };
  for (int i = 0; i < rounds; ++i) {
    time(a, as);
    time(b, bs);
  }
  return {Summarize(std::move(as)), Summarize(std::move(bs))};
}

void DirectList(rowmill::Operator& db, const vantreld::scope& s, int64_t limit, int64_t page) {
  vantreld::statement count = s.Query(0, 0);
  // The count itself is discarded; the statement runs only for its cost.
  db.QueryRowContext(nullptr, count.sql, toArgs(count.args));
  vantreld::statement ids = s.Query(limit, page);
  std::vector<std::string> found;
  rowmill::FetchRow(db.QueryContext(nullptr, ids.sql, toArgs(ids.args)), [&](const rowmill::Record& r) {
    found.push_back(r.Text("id"));
    return true;
  });
  rowmill::FetchRows(
      db.QueryContext(nullptr, "SELECT keyname,idxtype FROM column_summary ORDER BY last_seen_nano DESC LIMIT 30"));
  // An empty page ends here, because an IN list without values is not valid SQL.
  if (found.empty()) return;
  std::string sql = "SELECT id,start_nano,svcname,api_path,http_method";
  if (s.TraceMode()) sql += ",prev";
  sql += " FROM api_call_record WHERE id IN " + rowmill::Placeholders(found.size());
  // The ids are bound in the order found, but the statement has no ORDER BY, so the rows may come
  // back in another order.
  rowmill::FetchRows(db.QueryContext(nullptr, sql, rowmill::Args(found.begin(), found.end())));
}

}  // namespace benchcommon
