// The service scaled out: two processes over a three-node Galera cluster behind HAProxy
// (scripts/cluster-local). Intake through the proxy loses nothing acknowledged and stores
// nothing twice while a database node and then a service process are killed and come
// back; a viewer session sticks to the process that holds its token.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "service/batch_posters.h"
#include "service/cluster/local_cluster.h"
#include "service/record_batches.h"
#include "service/viewer_client.h"

namespace clustertest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using viewertest::Answer;
using viewertest::CallWithin;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using servicetest::Traceparent;

// Records first..first+n-1, each a trace of its own. Every batch names the same three
// services, paths and index keys, so that batches on different nodes write the same
// summary rows: the certification conflicts the batch writer must retry.
std::string batch(long long first, int n) { return servicetest::RecordBatch(first, n, 3, 3, 5); }

class Cluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_ALL);
    try {
      cluster_ = std::make_unique<LocalCluster>(2, 3);
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }
  static void TearDownTestSuite() { cluster_.reset(); }
  // A set-up that failed fails each test (a failure in SetUpTestSuite would only skip
  // them).
  void SetUp() override { ASSERT_TRUE(cluster_) << failure_; }

  static std::unique_ptr<LocalCluster> cluster_;
  static std::string failure_;
};

std::unique_ptr<LocalCluster> Cluster::cluster_;
std::string Cluster::failure_;

std::string tokenThrough(const std::string& base) {
  Answer a = CallWithin(base + "/api/auth", "GET", "", 10s);
  EXPECT_EQ(a.Code(), 200) << a.body;
  return a.Code() == 200 ? std::string(a.Data().at("token").as_string()) : "";
}

// A session through the proxy: its token, filter, list, detail and trace walk all reach
// the process that issued the token, whichever way the token travels (query string,
// form body, or a body the proxy cannot read with the cookie beside it); the same token
// is unknown to the other process.
TEST_F(Cluster, ViewerSessionSticksToTheProcessThatIssuedItsToken) {
  LocalCluster& c = *cluster_;
  // A trace of three spans, posted straight to the second process: the proxy's viewer
  // must not depend on where the records came in.
  const std::string trace =
      R"([{"traceparent": ")" + Traceparent(0x77, 1) + R"(", "svcname": "front", "api_path": "/a"},)"
      R"({"traceparent": ")" + Traceparent(0x77, 2) + R"(", "prev_span": ")" + Traceparent(0x77, 1).substr(36, 16) +
      R"(", "svcname": "middle", "api_path": "/b"},)"
      R"({"traceparent": ")" + Traceparent(0x77, 3) + R"(", "prev_span": ")" + Traceparent(0x77, 2).substr(36, 16) +
      R"(", "svcname": "back", "api_path": "/c"}])";
  ASSERT_EQ(CallWithin(c.Service(2) + "/api/submit", "POST", trace, 10s).Code(), 200);

  const std::string proxy = c.Proxy();
  for (int session = 0; session < 4; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    const std::string t = tokenThrough(proxy);
    ASSERT_FALSE(t.empty());
    // In the form body.
    Answer f = CallWithin(proxy + "/api/filter", "POST",
                          viewertest::Encode({{"t", t}, {"key", "trace"}, {"val", Traceparent(0x77, 2)}}), 10s,
                          "application/x-www-form-urlencoded");
    ASSERT_EQ(f.Code(), 200) << f.body;
    // In the query string, again and again: one miss would be a 401.
    for (int i = 0; i < 10; ++i) {
      Answer list = CallWithin(proxy + "/api/logs?t=" + t, "GET", "", 10s);
      ASSERT_EQ(list.Code(), 200) << list.body;
      ASSERT_EQ(list.Data().at("total").as_int64(), 3) << "the filter was set on another process";
    }
    Answer list = CallWithin(proxy + "/api/logs?t=" + t, "GET", "", 10s);
    const auto& rows = list.Data().at("list").as_array();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at("svcname").as_string(), "front");  // parents first
    EXPECT_EQ(rows[2].at("svcname").as_string(), "back");
    const std::string id(rows[1].at("id").as_string());
    Answer detail = CallWithin(proxy + "/api/log/" + id + "?t=" + t, "GET", "", 10s);
    EXPECT_EQ(detail.Code(), 200) << detail.body;
    // In a multipart body, where the proxy does not look: the cookie that a browser
    // sends along leads the way.
    const std::string multipart = "--b0undary\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + t +
                                  "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nsvc"
                                  "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"val\"\r\n\r\nfront"
                                  "\r\n--b0undary--\r\n";
    for (int i = 0; i < 6; ++i) {
      Answer byCookie = CallWithin(proxy + "/api/filter", "POST", multipart, 10s,
                                   "multipart/form-data; boundary=b0undary", {"Cookie: vantrel_viewer=" + t});
      ASSERT_EQ(byCookie.Code(), 200) << byCookie.body;
    }
    // Exactly one process knows the token.
    int knowing = 0;
    for (int s = 1; s <= c.Services(); ++s) {
      knowing += CallWithin(c.Service(s) + "/api/logs?t=" + t, "GET", "", 10s).Code() == 200;
    }
    EXPECT_EQ(knowing, 1);
  }
}

// Four clients post through the proxy while database node 2 (under service 2) is
// killed and rejoins, and then service 1 is killed and started again. Afterwards every
// node holds every acknowledged batch exactly once, failed batches wholly or not at
// all, and all nodes the same rows.
TEST_F(Cluster, NothingAcknowledgedIsLostWhileANodeAndAProcessDie) {
  LocalCluster& c = *cluster_;
  constexpr int kClients = 4;
  servicetest::BatchPosters posters(c.Proxy() + "/api/submit", kClients, 50, 1'000'000, batch);
  auto awaitAcked = [&](const char* what) { ASSERT_TRUE(posters.AwaitAcked(40, 90s)) << "intake did not go on " << what; };

  awaitAcked("at first");
  c.KillNode(2);
  awaitAcked("with node 2 down");
  c.Start();  // node 2 rejoins
  awaitAcked("after node 2 rejoined");
  c.KillService(1);
  awaitAcked("with service 1 down");
  c.Start();  // service 1 comes back
  awaitAcked("after service 1 came back");
  posters.Stop();

  // The conflicts the batch writer met and retried, as the processes logged them.
  int retries = 0;
  for (int s = 1; s <= c.Services(); ++s) {
    const std::string log = c.ServiceLog(s);
    for (size_t at = log.find("retried after a conflict"); at != std::string::npos;
         at = log.find("retried after a conflict", at + 1)) {
      ++retries;
    }
  }

  std::string first;
  for (int node = 1; node <= c.Nodes(); ++node) {
    SCOPED_TRACE("node " + std::to_string(node));
    const std::string ids = c.Exec(node, "SELECT id FROM api_call_record ORDER BY id");
    if (node == 1) first = ids;
    EXPECT_TRUE(ids == first) << "node " << node << " holds other rows than node 1";
    // Only a batch whose commit was under way when its node or process died can be
    // stored although its client heard of a failure.
    EXPECT_LE(posters.Verify(ids), 2 * kClients);
  }
  std::printf("cluster: %zu batches acknowledged, %zu refused, %d conflicts retried\n", posters.Acked(),
              posters.Refused(), retries);
}

}  // namespace
}  // namespace clustertest
