// One token changed and read by many requests at once: every answer sees its scope
// whole.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/viewer/viewer_service.h"

namespace vantreld {
namespace {

using namespace viewertest;

class ViewerConcurrency : public ViewerAPI {};

TEST_F(ViewerConcurrency, OneTokenChangedAndReadAtOnce) {
  StoreList();
  std::string t = Token();
  ASSERT_EQ(Post("/api/filter", {{"t", t}, {"key", "svc"}, {"val", "mavo"}}).Code(), 200);
  std::atomic<int> torn{0}, failed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        std::string key = "idx.k" + std::to_string(w);
        if (Post("/api/filter", {{"t", t}, {"key", "trace"}, {"val", RecID(7, 1)}}).Code() != 200) ++failed;
        if (Post("/api/filter", {{"t", t}, {"key", key}, {"val", std::to_string(i)}}).Code() != 200) ++failed;
        if (Del("/api/filter", {{"t", t}, {"key", "trace"}}).Code() != 200) ++failed;
        if (Del("/api/filter", {{"t", t}, {"key", key}}).Code() != 200) ++failed;
        if (Post("/api/cols", {{"t", t}, {"cols", i % 2 ? "args,reply" : "spent_nano"}}).Code() != 200) ++failed;
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        Answer f = Get("/api/filter", {{"t", t}});
        if (f.Code() != 200) {
          ++failed;
          continue;
        }
        // Every entry agrees on the mode: with a trace only the trace entry is in force.
        bool trace = false;
        for (const auto& e : f.Data().as_array()) trace = trace || e.at("key").as_string() == "trace";
        for (const auto& e : f.Data().as_array()) {
          bool inForce = e.at("stat").as_int64() == 1;
          if (inForce != (!trace || e.at("key").as_string() == "trace")) ++torn;
        }
        Answer l = Get("/api/logs", {{"t", t}});
        if (l.Code() != 200) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // Writers may leave a trace behind in any order; with it gone the scope is as before.
  ASSERT_EQ(Del("/api/filter", {{"t", t}, {"key", "trace"}}).Code(), 200);
  Answer last = Get("/api/filter", {{"t", t}});
  EXPECT_EQ(Text(last.Data()), R"([{"key":"svc","stat":1,"val":"mavo"}])");
}

}  // namespace
}  // namespace vantreld
