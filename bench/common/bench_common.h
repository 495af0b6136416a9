// What the benchmarks of the log list share: a private MariaDB with the service's
// process-wide configuration loaded on it, a keep-alive HTTP client that reports
// failures instead of raising them, the list's statements run directly on the pool, and
// the median and 95th percentile of timings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include <boost/json/value.hpp>

#include "rowmill/oper.h"
#include "service/viewer/scope.h"
#include "vantrel/record.h"

namespace platform {
class Router;
}

namespace benchcommon {

// Runs the shell command and returns its standard output; raises on a non-zero status.
std::string Run(const std::string& cmd);

// v in lower-case hex, zero-padded to width digits.
std::string Hex(uint64_t v, int width);
// The traceparent "00-<trace>-<span>-01" of the trace and span numbers.
std::string Traceparent(uint64_t trace, uint64_t span);
// s percent-encoded for a query string or form.
std::string Escape(const std::string& s);

// The records as a batch for /api/submit.
std::string SubmitBody(const std::vector<vantrel::Record>& batch);

// A private MariaDB (scripts/mariadb-local under root, in a new directory
// /tmp/<prefix>_XXXXXX) and the service's configuration loaded on it, so that
// vantreld::ServicePool() and the viewer's token cache are ready. The destructor stops
// the server and removes the directory.
class PrivateService {
 public:
  PrivateService(const std::string& prefix, const std::string& root);
  ~PrivateService();
  PrivateService(const PrivateService&) = delete;
  PrivateService& operator=(const PrivateService&) = delete;

  // The temporary directory; the server's data directory is Dir() + "/db".
  const std::string& Dir() const { return dir_; }

 private:
  std::string script_, dir_;
};

// Registers /api/auth, /api/filter and /api/logs of the process-wide service on router.
void RegisterListAPIs(platform::Router& router);

// The encoding of a posted body.
enum class Body { Form, JSON };

// One keep-alive connection to base ("http://host:port"). A request fails when it gets
// no answer, an HTTP status other than 200, or an envelope whose code is not 200; the
// calls then return null.
class Client {
 public:
  explicit Client(std::string base);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  boost::json::value Get(const std::string& pathAndQuery);
  boost::json::value Post(const std::string& path, const std::string& text, Body kind);
  // Posts a JSON body and returns the HTTP status (0 without an answer) and the body as
  // they came, for endpoints that answer without the envelope.
  std::pair<long, std::string> PostRaw(const std::string& path, const std::string& json);

 private:
  boost::json::value perform(const std::string& pathAndQuery);
  // Performs the request set up on c_; the status (0 without an answer) and the body.
  std::pair<long, std::string> send(const std::string& pathAndQuery);

  std::string base_;
  CURL* c_;
  curl_slist* headers_ = nullptr;
};

// Logs in from the trusted loopback, sets the filters through /api/filter and returns
// the token; the empty text when a request failed.
std::string TokenWithFilters(Client& http, const std::vector<std::pair<std::string, std::string>>& filters);

struct Stats {
  double median = 0, p95 = 0;
};
// The median and 95th percentile of ms (not empty).
Stats Summarize(std::vector<double> ms);
// Times a and b `rounds` times each in alternation, so that both see the same state of
// a shared, noisy machine; each is run once first to warm caches and statement
// handles. Returns the statistics of a and of b, in milliseconds.
std::pair<Stats, Stats> MeasurePair(int rounds, const std::function<void()>& a, const std::function<void()>& b);

// The statements the list runs for page `page` of `limit` rows, straight on db: the
// count, the page of ids, the catalogue, and the rows of those ids.
void DirectList(rowmill::Operator& db, const vantreld::scope& s, int64_t limit, int64_t page);

}  // namespace benchcommon
