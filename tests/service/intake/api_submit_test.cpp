// /api/submit over HTTP: the real server on a loopback port with the endpoint's real
// dispatch, writing into a private MariaDB.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/router.h"
#include "platform/server.h"
#include "rowmill/rowmill.h"
#include "service/intake/api_submit.h"
#include "service/viewer_client.h"
#include "support/mariadb.h"
#include "vantrel/init_db.h"
#include "ziv/api/api.h"

namespace vantreld {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using viewertest::Answer;

std::string tp(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00-%032x-%016x-01", n, n);
  return buf;
}

// A batch of `n` records with ids from `first`, each with two index and two property
// keys shared by every batch.
std::string batch(int first, int n, const std::string& extra = "") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    const int id = first + i;
    out += R"({"traceparent": ")" + tp(id) + R"(", "svcname": "svc", "api_path": "/p/)" +
           std::to_string(id % 5) + R"(", "logged_nano": )" + std::to_string(id) +
           R"(, "indexes": {"net": "B:1", "user": "u"}, "props": {"role": "r", "tenant": "t")" + extra + "}}";
  }
  return out + "]";
}

// The endpoint on its own router and server, on a database of its own.
class Submit {
 public:
  explicit Submit(testsupport::MariaDB& server) : server_(server) {
    rowmill::DSN dsn = server.FreshDSN();
    name_ = dsn.Name;
    pool_ = dsn.MustConnect("mysql");
    vantrel::InitDB(*pool_);
    auto api = SubmitAPI([pool = pool_]() -> rowmill::DB& { return *pool; });
    router_.Handle("/api/submit", [api](platform::ResponseWriter& w, platform::Request& r) {
      api->ServeHTTP(w, r);
    });
    http_ = std::make_unique<platform::Server>(
        platform::ServerSettings{.address = "127.0.0.1", .port = 0, .workers = 16}, router_.AsHandler());
    http_->Start();
    url_ = "http://127.0.0.1:" + std::to_string(http_->Port());
  }

  // POSTs body as JSON; a client that gives up after timeoutSeconds gets status 0.
  Answer Post(const std::string& body, long timeoutSeconds = 30) const {
    return viewertest::CallWithin(url_ + "/api/submit", "POST", body, std::chrono::seconds(timeoutSeconds));
  }
  std::string Count(const std::string& table) const {
    return server_.Exec("SELECT COUNT(*) FROM " + table, name_);
  }
  rowmill::DB& Pool() { return *pool_; }
  const std::string& Name() const { return name_; }

 private:
  testsupport::MariaDB& server_;
  std::string name_;
  std::shared_ptr<rowmill::DB> pool_;
  platform::Router router_;
  std::unique_ptr<platform::Server> http_;
  std::string url_;
};

const char* kTechnicalIssue = "Request failed due to a technical issue. Please retry later or contact support.";

TEST(SubmitHTTP, StoresABatchAndAnswersAfterCommit) {
  Submit s(testsupport::SharedMariaDB());
  const Answer a = s.Post(batch(1, 3));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\n    \"code\": 200\n}\n");
  // Visible to another connection at once: the reply came after the commit.
  EXPECT_EQ(s.Count("api_call_record"), "3\n");
  EXPECT_EQ(s.Count("api_call_index"), "6\n");
  EXPECT_EQ(s.Count("column_summary"), "4\n");
  EXPECT_EQ(s.Count("api_path_summary"), "3\n");
}

TEST(SubmitHTTP, BodiesThatHoldNoRecords) {
  Submit s(testsupport::SharedMariaDB());
  struct Case {
    std::string body;
    std::string mesg;  // "" for the JSON reader's own message
  };
  const Case cases[] = {
      {"[]", "no log record provided"},
      {"null", "no log record provided"},
      {"", ""},
      {"{\"traceparent\": \"x\"}", ""},
      {"[{\"start_nano\": \"12\"}]", ""},
      {"[{\"traceparent\": ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer a = s.Post(c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Code(), 400);
    if (c.mesg.empty()) {
      EXPECT_THAT(a.Mesg(), HasSubstr("json: "));
    } else {
      EXPECT_EQ(a.Mesg(), c.mesg);
    }
  }
  EXPECT_EQ(s.Count("api_call_record"), "0\n");
}

TEST(SubmitHTTP, ADuplicateFailsTheWholeBatch) {
  Submit s(testsupport::SharedMariaDB());
  ASSERT_EQ(s.Post(batch(1, 2)).Code(), 200);
  const Answer again = s.Post(batch(1, 2));
  EXPECT_EQ(again.Code(), 500);
  EXPECT_EQ(again.Mesg(), kTechnicalIssue);
  const Answer overlap = s.Post(batch(2, 3));  // 3 and 4 are new, 2 is stored
  EXPECT_EQ(overlap.Code(), 500);
  EXPECT_EQ(s.Count("api_call_record"), "2\n");
  EXPECT_EQ(s.Count("api_call_prop"), "4\n");
}

// Holds the column_summary row of `key` in a transaction of its own until released.
class RowHolder {
 public:
  RowHolder(rowmill::DB& db, const std::string& key) {
    thread_ = std::thread([this, &db, key] {
      err_ = vow::Catch([&] {
        rowmill::Transact(db, [&](rowmill::Tx& tx) {
          rowmill::FetchRows(tx.Query("SELECT * FROM column_summary WHERE keyname = ? FOR UPDATE", {key}));
          held_ = true;
          while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
      });
      held_ = true;
    });
    while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~RowHolder() { Release(); }
  void Release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> held_{false}, release_{false};
  vow::Err err_;
};

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

TEST(SubmitHTTP, AClientThatGoesAwayDoesNotCancelTheBatch) {
  testsupport::MariaDB& server = testsupport::SharedMariaDB();
  Submit s(server);
  ASSERT_EQ(s.Post(batch(1, 1)).Code(), 200);  // creates the summary rows
  {
    RowHolder hold(s.Pool(), "role");
    std::thread client([&] { s.Post(batch(100, 50), 1); });  // gives up after 1 s
    client.join();
    EXPECT_EQ(s.Count("api_call_record"), "1\n");
    hold.Release();
  }
  EXPECT_TRUE(waitFor([&] { return s.Count("api_call_record") == "51\n"; }, std::chrono::seconds(8)));
}

TEST(SubmitHTTP, TheDeadlineEndsABlockedBatch) {
  Submit s(testsupport::SharedMariaDB());
  ASSERT_EQ(s.Post(batch(1, 1)).Code(), 200);
  RowHolder hold(s.Pool(), "role");
  const auto t0 = std::chrono::steady_clock::now();
  const Answer a = s.Post(batch(100, 50));
  const auto took = std::chrono::steady_clock::now() - t0;
  hold.Release();
  EXPECT_EQ(a.Code(), 500);
  EXPECT_GE(took, std::chrono::seconds(8));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(s.Count("api_call_record"), "1\n");
}

// Eight submitters post overlapping keys for a while; some batches repeat an id that
// is already stored and must fail whole.
TEST(SubmitHTTP, ConcurrentSubmittersNeitherDeadlockNorLoseRecords) {
  Submit s(testsupport::SharedMariaDB());
  ASSERT_EQ(s.Post(batch(0, 1)).Code(), 200);  // id 0, repeated by the failing batches
  constexpr int kWriters = 8, kRecords = 100;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  std::atomic<int> acked{0}, refused{0}, other{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const char* keys[] = {"net", "NET", "user", "zone", "Zone", "tenant", "role", "shard"};
      for (int b = 0; std::chrono::steady_clock::now() < end && b < 200; ++b) {
        const int first = 1 + (w * 200 + b) * kRecords;
        std::string body = "[";
        for (int i = 0; i < kRecords; ++i) {
          if (i > 0) body += ",";
          body += R"({"traceparent": ")" + tp(first + i) + R"(", "svcname": "svc", "api_path": "/p/)" +
                  std::to_string(i % 7) + R"(", "logged_nano": )" + std::to_string(i) + R"(, "indexes": {")" +
                  keys[(w + i) % 8] + R"(": "x", ")" + keys[(w + i + 3) % 8] + R"(": "y"}, "props": {")" +
                  keys[(w + i + 5) % 8] + R"(": "z"}})";
        }
        const bool poisoned = b % 5 == 4;
        if (poisoned) body += R"(,{"traceparent": ")" + tp(0) + R"("})";
        body += "]";
        const Answer a = s.Post(body);
        if (a.Code() == 200 && !poisoned) acked += kRecords;
        else if (a.Code() == 500 && poisoned) ++refused;
        else ++other;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(s.Count("api_call_record"), std::to_string(acked.load() + 1) + "\n");
  // Two index rows per acknowledged record, and two of the first record.
  EXPECT_EQ(s.Count("api_call_index"), std::to_string(2 * acked.load() + 2) + "\n");
}

// The database stops while a batch waits for a held summary row: the batch answers an
// error and leaves nothing, and once the database is back the next one is stored by
// the same running service.
TEST(SubmitHTTP, ADatabaseOutageFailsTheBatchAndTheServiceRecovers) {
  testsupport::MariaDB server;
  Submit s(server);
  ASSERT_EQ(s.Post(batch(1, 1)).Code(), 200);
  Answer during;
  {
    RowHolder hold(s.Pool(), "role");
    std::thread client([&] { during = s.Post(batch(100, 2000)); });
    // Decoding 2000 records before the batch reaches the lock takes seconds in a
    // ThreadSanitizer build; the wait ends once its summary statement has waited a
    // second. (INNODB_TRX does not always list a transaction that waits for a row lock.)
    ASSERT_TRUE(waitFor(
        [&] {
          return server.Exec("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                            "WHERE info LIKE 'INSERT INTO column\\_summary%' AND time >= 1",
                             s.Name()) == "1\n";
        },
        std::chrono::seconds(30)));
    server.Stop();
    client.join();
  }
  EXPECT_EQ(during.Code(), 500);
  server.Start();
  EXPECT_EQ(s.Count("api_call_record"), "1\n");
  const Answer after = s.Post(batch(100, 2000));
  EXPECT_EQ(after.Code(), 200) << after.body;
  EXPECT_EQ(s.Count("api_call_record"), "2001\n");
}

}  // namespace
}  // namespace vantreld
