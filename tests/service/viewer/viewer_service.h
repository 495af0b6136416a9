// What the tests of the viewer's query API over HTTP share: the viewer endpoints and
// /api/submit served by the real server on a loopback port, on a private MariaDB
// filled through /api/submit and a private token cache; records, calls and readings
// of the answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>
#include <gtest/gtest.h>

#include "platform/router.h"
#include "platform/server.h"
#include "rowmill/db.h"
#include "service/viewer/viewer.h"
#include "service/viewer_client.h"
#include "vantrel/record.h"

namespace viewertest {

inline constexpr int64_t kT0 = 1743501600LL * 1000000000LL;  // 2025-04-01 10:00:00 UTC
inline constexpr int64_t kSecond = 1000000000LL;

// The endpoints built on a private database and token cache and routed by a private
// router, once per test process. Only loopback callers are trusted, as the service
// trusts them whatever its configuration says. The server runs between Start and Stop.
class ViewerService {
 public:
  // The process's service, built on first use (a fresh database of the shared server).
  static ViewerService& Shared();

  // Serves on a new loopback port; Stop ends serving.
  void Start();
  void Stop();

  // "http://127.0.0.1:<port>" while serving.
  const std::string& Base() const { return base_; }
  platform::Router& Router() { return router_; }
  rowmill::DB& Pool() { return *pool_; }
  // Moves the token cache's clock that far ahead of real time (zero: real time).
  void SetClockOffset(std::chrono::seconds offset) { clockOffset_ = offset.count(); }

 private:
  ViewerService();

  std::shared_ptr<rowmill::DB> pool_;
  std::atomic<int64_t> clockOffset_{0};  // seconds added to the real time
  vantreld::tokenCache tokens_;
  platform::Router router_;
  std::unique_ptr<platform::Server> server_;
  std::string base_;
};

// The base of every viewer test suite: the service serves while the suite runs, and
// every test starts from empty tables.
class ViewerAPI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ViewerService::Shared().Start(); }
  static void TearDownTestSuite() { ViewerService::Shared().Stop(); }
  void SetUp() override;
};

// Puts the clock of the service's token cache under the test's control; real time
// again when it goes.
class ManualClock {
 public:
  ManualClock() = default;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  ~ManualClock() { ViewerService::Shared().SetClockOffset(std::chrono::seconds(0)); }
  void Advance(std::chrono::seconds s) {
    offset_ += s;
    ViewerService::Shared().SetClockOffset(offset_);
  }

 private:
  std::chrono::seconds offset_{0};
};

// Trace t, span s and the record id "00-<trace>-<span>-01" of both, in hexadecimal.
std::string TraceID(int t);
std::string SpanID(int s);
std::string RecID(int t, int s);

// A GET record of service svc on path started at start, with every field set.
vantrel::Record Rec(std::string id, std::string svc, std::string path, int64_t start);

// Submits the records as one batch through /api/submit; fails the test when refused.
void Store(const std::vector<vantrel::Record>& records);
// Five records of three services, newest last; two carry index and property keys.
void StoreList();

// Calls of the service with the form in the query string (GET, DELETE) or body (POST).
Answer Get(const std::string& path, const Form& form = {});
Answer Post(const std::string& path, const Form& form = {});
Answer Del(const std::string& path, const Form& form = {});

// A new token from /api/auth ("" after a failed test check).
std::string Token();

// v serialised compactly.
std::string Text(const boost::json::value& v);
// The ids of the rows, and of the headers, of a /api/logs answer.
std::vector<std::string> ListIDs(const Answer& a);
std::vector<std::string> HeadIDs(const Answer& a);

}  // namespace viewertest
