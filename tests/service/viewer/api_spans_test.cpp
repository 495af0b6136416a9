// The spans of one trace for the GUI's timeline, read from a private MariaDB filled
// through the batch writer.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rowmill/rowmill.h"
#include "service/viewer/api_spans.h"
#include "support/mariadb.h"
#include "vantrel/batch.h"
#include "vantrel/init_db.h"
#include "vantrel/record.h"

namespace vantreld {
namespace {

// Epoch nanoseconds with every digit significant: a double would round them.
constexpr int64_t kT0 = 1743501600123456789LL;

// The three traces share one table, and each holds a span 0000000000000001. A walk that matched
// spans without also checking the trace id would mix their rows.
const std::string kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string kOther = "00000000000000000000000000000abc";
const std::string kShared = "000000000000000000000000000005ad";

// Puts the trace id second and the span id third among the dash-separated fields, where the trace
// and span are later cut out again. The last field is fixed at 01 here.
std::string recID(const std::string& trace, const std::string& span) { return "00-" + trace + "-" + span + "-01"; }

// The service and path take their ending from the span id: substr(14) of "00000000000000c1" is
// "c1", which gives "svc-c1" and "/api/c1". The span must have at least 14 characters, or substr
// throws. An empty prev marks a root.
vantrel::Record rec(const std::string& trace, const std::string& span, const std::string& prev, int64_t start,
                    int64_t spent) {
  vantrel::Record r;
  r.Traceparent = recID(trace, span);
  r.PrevSpan = prev;
  r.ServiceName = "svc-" + span.substr(14);
  r.APIPath = "/api/" + span.substr(14);
  r.HttpRoute = r.APIPath;
  r.HttpMethod = "POST";
  r.StartNano = start;
  r.SpentNano = spent;
  r.LoggedNano = start;
  return r;
}

class SpansTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share these rows and must only read them. The rows go in
  // out of tree order, c1 before its parent b1 and before the root, so insertion order cannot pass
  // for the walk's order.
  static void SetUpTestSuite() {
    pool_ = testsupport::SharedMariaDB().FreshDSN().MustConnect("mysql");
    vantrel::InitDB(*pool_);
    // root -> a (later) and b (earlier); b -> c. Another trace beside it.
    std::vector<vantrel::Record> records{
        rec(kTrace, "00000000000000c1", "00000000000000b1", kT0 + 300, 7),
        rec(kTrace, "00000000000000a1", "0000000000000001", kT0 + 500, 100),
        rec(kTrace, "0000000000000001", "", kT0, 1000),
        rec(kTrace, "00000000000000b1", "0000000000000001", kT0 + 200, 250),
        rec(kOther, "0000000000000001", "", kT0, 5),
        // Two records with one span id (their flags differ) and a child of that span.
        rec(kShared, "0000000000000001", "", kT0, 40),
        rec(kShared, "0000000000000001", "", kT0 + 1, 30),
        rec(kShared, "0000000000000002", "0000000000000001", kT0 + 5, 10),
    };
    // Index 8 - 2 = 6 is the second kShared record, the one starting at kT0 + 1. Only its last
    // field changes, so its id becomes distinct while its span id stays the same. A record added
    // to the end of the list would shift this index.
    records[records.size() - 2].Traceparent = "00-" + kShared + "-0000000000000001-00";
    vow::Err err = vantrel::PersistBatch(records, *pool_, nullptr);
    ASSERT_FALSE(err) << err.Error();
  }
  // Without the reset the static pointer would hold the pool until the program ends.
  static void TearDownTestSuite() { pool_.reset(); }

  static boost::json::value spans(const std::string& traceID) {
    return listSpans(platform::Context::Background(), *pool_, traceID);
  }

  static std::shared_ptr<rowmill::DB> pool_;
};
std::shared_ptr<rowmill::DB> SpansTest::pool_;

// With dashes the second field is taken, otherwise the whole text; a result holding something like
// %, _ or a space then becomes empty. "4bf92f35 77b3" has no dash, so it is taken whole and
// dropped for its space. Letter case is kept.
TEST(SpanTraceID, TakesTheTraceIDOfARecordIDOrTheTextItself) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {recID(kTrace, "00f067aa0ba902b7"), kTrace},
      {kTrace, kTrace},
      {"00-ABCdef-x", "ABCdef"},
      {"00-" + kTrace, kTrace},
      {"", ""},
      {"00--01", ""},
      {"00-%-01", ""},         // a LIKE wildcard never reaches the walk
      {"00-4bf_2f-01", ""},
      {"4bf92f35 77b3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(spanTraceID(c.in), c.want);
  }
}

// Depth sorts before start time: c1 starts at +300, earlier than a1 at +500, yet comes last
// because it is at depth 2. Among the root's children b1 at +200 precedes a1.
TEST_F(SpansTest, WalksParentsFirstThenByStartWithRawTimes) {
  boost::json::value got = spans(kTrace);
  const auto& list = got.at("spans").as_array();
  // Must stop the test on a mismatch, as the loop below runs to list.size() and indexes the four
  // entries of want with it.
  ASSERT_EQ(list.size(), 4u) << boost::json::serialize(got);
  EXPECT_FALSE(got.at("more").as_bool());

  struct Want {
    std::string span, prev;
    int64_t depth;
    int64_t start, spent;
  } want[] = {
      {"0000000000000001", "", 0, kT0, 1000},
      {"00000000000000b1", "0000000000000001", 1, kT0 + 200, 250},
      {"00000000000000a1", "0000000000000001", 1, kT0 + 500, 100},
      {"00000000000000c1", "00000000000000b1", 2, kT0 + 300, 7},
  };
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = list[i].as_object();
    EXPECT_EQ(s.at("id").as_string(), recID(kTrace, want[i].span));
    EXPECT_EQ(s.at("span").as_string(), want[i].span);
    EXPECT_EQ(s.at("prev").as_string(), want[i].prev);
    EXPECT_EQ(s.at("depth").as_int64(), want[i].depth);
    // The times travel as decimal text, not as JSON numbers; as_string throws if the value has
    // another type.
    EXPECT_EQ(s.at("start_nano").as_string(), std::to_string(want[i].start));
    EXPECT_EQ(s.at("spent_nano").as_string(), std::to_string(want[i].spent));
    EXPECT_EQ(s.at("http_method").as_string(), "POST");
    EXPECT_EQ(s.at("svcname").as_string(), "svc-" + want[i].span.substr(14));
    EXPECT_EQ(s.at("api_path").as_string(), "/api/" + want[i].span.substr(14));
  }
}

// A trace with no records is an ordinary empty answer, not an error.
TEST_F(SpansTest, UnknownTraceGivesAnEmptyList) {
  boost::json::value got = spans("ffffffffffffffffffffffffffffffff");
  EXPECT_TRUE(got.at("spans").as_array().empty());
  EXPECT_FALSE(got.at("more").as_bool());
}

// The only span here has the same id that a1 and b1 of kTrace name as their parent. A single row
// in the answer shows that children are matched within one trace.
TEST_F(SpansTest, OtherTracesStayOut) {
  boost::json::value got = spans(kOther);
  ASSERT_EQ(got.at("spans").as_array().size(), 1u);
  EXPECT_EQ(got.at("spans").as_array()[0].at("id").as_string(), recID(kOther, "0000000000000001"));
}

// The child's prev matches both records of span 0000000000000001, so joining children to parents
// reaches it twice, and it must still appear once. The two roots are ordered by start, kT0 before
// kT0 + 1, and the child follows at depth 1.
TEST_F(SpansTest, RecordsSharingASpanIDListTheirChildOnce) {
  boost::json::value got = spans(kShared);
  const auto& list = got.at("spans").as_array();
  std::vector<std::string> ids;
  for (const auto& s : list) ids.emplace_back(s.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"00-" + kShared + "-0000000000000001-01",
                                           "00-" + kShared + "-0000000000000001-00",
                                           recID(kShared, "0000000000000002")}))
      << boost::json::serialize(got);
  // The comparison above does not stop the test when it fails, so the size is asserted before
  // list[2] is read.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].at("depth").as_int64(), 1);
}

}  // namespace
}  // namespace vantreld
