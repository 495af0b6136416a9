// Removal of old records against a real private MariaDB: what a pass removes and
// keeps, the exactness of the counts with intake and a second pruner at work at the
// same time, and the pruner thread through a database outage and at stop.
#include "service/retention/pruner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rowmill/db.h"
#include "support/mariadb.h"
#include "vantrel/batch.h"
#include "vantrel/counts.h"
#include "vantrel/init_db.h"
#include "vantrel/record.h"
#include "vantrel/rollup.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantreld::PruneCounts;
using vantreld::PruneOnce;
using vantreld::PruneOptions;
using vantreld::Pruner;
using vantrel::Record;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSecond = 1'000'000'000;

int64_t nowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A database of its own with the tables, on server.
struct Store {
  testsupport::MariaDB& server;
  rowmill::DSN dsn;
  std::shared_ptr<rowmill::DB> pool;

  explicit Store(testsupport::MariaDB& s) : server(s), dsn(s.FreshDSN()), pool(dsn.MustConnect("mysql")) {
    vantrel::InitDB(*pool);
  }
  std::string exec(const std::string& sql) const { return server.Exec(sql, dsn.Name); }
  int64_t count(const std::string& sqlCount) const { return std::stoll(exec(sqlCount)); }

  // The counts as kept, and as the stored records give them (the minute rounded down
  // for times before 1970 as well).
  void expectExactCounts() const {
    EXPECT_EQ(exec("SELECT LOWER(svcname), minute, cnt FROM api_call_count WHERE cnt <> 0 "
                   "ORDER BY LOWER(svcname), minute"),
              exec("SELECT LOWER(svcname) AS s, start_nano DIV 60000000000 - (start_nano % 60000000000 < 0) AS m, "
                   "COUNT(*) FROM api_call_record GROUP BY s, m ORDER BY s, m"));
  }
};

// Unique traceparents across a test.
std::string traceparent() {
  static std::atomic<int> next{1};
  char buf[64];
  std::snprintf(buf, sizeof buf, "00-%032x-%016x-01", next.load(), next.fetch_add(1));
  return buf;
}

// A record with one index and one property row; the service name in two spellings
// that share a count row.
Record record(int64_t startNano, int i, std::string path = "/live", std::string key = "live",
              int64_t loggedNano = 0) {
  Record r;
  r.Traceparent = traceparent();
  r.ServiceName = i % 2 == 0 ? "svc" + std::to_string(i % 3) : "SVC" + std::to_string(i % 3);
  r.APIPath = std::move(path);
  r.StartNano = startNano;
  r.LoggedNano = loggedNano == 0 ? startNano : loggedNano;
  r.Indexes = {{key, "v" + std::to_string(i)}};
  r.Props = {{"p-" + key, "w"}};
  return r;
}

void store(rowmill::DB& pool, const std::vector<Record>& batch) {
  const vow::Err err = vantrel::PersistBatch(batch, pool, nullptr);
  ASSERT_FALSE(err) << err.Error();
}

// Polls until done() or the time is up; returns done().
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) std::this_thread::sleep_for(50ms);
  return done();
}

class PruneTest : public ::testing::Test {
 protected:
  testsupport::MariaDB& server_ = testsupport::SharedMariaDB();
};

// A pass takes exactly the records that started before the cutoff, with their index
// and property rows and their counts, while intake goes on writing old and new
// records; summaries last seen before the cutoff go, the others stay.
TEST_F(PruneTest, PassRemovesOldRecordsWhileIntakeWrites) {
  Store s(server_);
  // Half a minute into a minute: that minute keeps records on both sides.
  const int64_t cutoff = 1'700'000'000 * kSecond + 30 * kSecond;
  int64_t old = 0, kept = 0;
  // The seed's path and keys were last seen just before the cutoff.
  const auto seeded = [&](int64_t start, int i) { return record(start, i, "/seed", "seed", cutoff - 1); };
  std::vector<Record> seed;
  for (int i = 0; i < 1200; ++i) {
    // From 10 minutes before to 10 minutes after the cutoff, a second apart.
    const int64_t start = cutoff + (i - 600) * kSecond;
    (start < cutoff ? old : kept) += 1;
    seed.push_back(seeded(start, i));
  }
  for (int i = 0; i < 60; ++i) {
    seed.push_back(seeded(-90 * kSecond + i * kSecond, i));  // before 1970, in negative minutes
    ++old;
  }
  // Summaries last seen just at the cutoff stay.
  seed.push_back(record(cutoff + kSecond, 2, "/edge", "edge", cutoff));
  ++kept;
  store(*s.pool, seed);

  // Intake: writers storing batches of old and new records, one new path and key
  // each, until told to stop.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> intakeOld{0}, intakeKept{0};
  std::vector<std::string> errors(3);
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int b = 0; !stop || b < 4; ++b) {
        std::vector<Record> batch;
        for (int i = 0; i < 50; ++i) {
          const int64_t start = cutoff + ((i % 2 == 0 ? -1 : 1) * (b * 50 + i + 1)) * kSecond / 10;
          batch.push_back(record(start, w + i, "/live", "live", cutoff + kSecond));
        }
        if (const vow::Err err = vantrel::PersistBatch(batch, *s.pool, nullptr); err) {
          errors[w] = err.Error();
          return;
        }
        intakeOld += 25;
        intakeKept += 25;
      }
    });
  }
  PruneOptions opts;
  opts.BatchRows = 97;  // many short transactions among the writers'
  PruneCounts total;
  const auto pass = [&] {
    const PruneCounts got = PruneOnce(*s.pool, cutoff, opts);
    total.Records += got.Records;
    total.Paths += got.Paths;
    total.Keys += got.Keys;
  };
  for (int i = 0; i < 3; ++i) pass();
  stop = true;
  for (auto& t : writers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  pass();  // takes the old records that intake wrote last

  EXPECT_EQ(total.Records, old + intakeOld);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_call_record WHERE start_nano < " + std::to_string(cutoff)), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_call_record"), kept + intakeKept);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_call_index"), kept + intakeKept);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_call_prop"), kept + intakeKept);
  s.expectExactCounts();
  // Every minute before the cutoff's is gone from the counts, zero rows included.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_call_count WHERE minute < " +
                    std::to_string(vantrel::StartMinute(cutoff))),
            0);
  // "/seed" of the three services and its two keys went, although records of them
  // stay: what counts is when they were seen last.
  EXPECT_EQ(s.exec("SELECT LOWER(svcname), api_path FROM api_path_summary ORDER BY LOWER(svcname), api_path"),
            "svc0\t/live\nsvc1\t/live\nsvc2\t/edge\nsvc2\t/live\n");
  EXPECT_EQ(s.exec("SELECT keyname FROM column_summary ORDER BY keyname"), "edge\nlive\np-edge\np-live\n");
  EXPECT_EQ(total.Paths, 3);
  EXPECT_EQ(total.Keys, 2);
}

// The failures go with their records; the route roll-up loses the whole minutes
// before the cutoff's and keeps the others (the cutoff's own minute included) as they were.
TEST_F(PruneTest, PassRemovesFailuresAndTheRollUpOfWholeMinutes) {
  Store s(server_);
  const int64_t cutoff = 1'700'000'000 * kSecond + 30 * kSecond;
  const int64_t cutMinute = vantrel::StartMinute(cutoff);
  std::vector<Record> batch;
  int64_t keptFailed = 0;
  for (int i = 0; i < 600; ++i) {
    // Five minutes on either side of the cutoff, a second apart.
    Record r = record(cutoff + (i - 300) * kSecond, i);
    r.HttpRoute = i % 2 == 0 ? "/a/:id" : "/b";
    r.SpentNano = (i % 37 + 1) * 1'000'000;
    r.Reply = i % 5 == 0 ? "boom" : R"({"code":200})";
    if (i % 5 == 0 && r.StartNano >= cutoff) ++keptFailed;
    batch.push_back(std::move(r));
  }
  store(*s.pool, batch);
  const std::string later = "SELECT * FROM api_route_minute WHERE minute >= " + std::to_string(cutMinute) +
                            " ORDER BY svcname, api_route, minute";
  const std::string keptRows = s.exec(later);
  ASSERT_GT(s.count("SELECT COUNT(*) FROM api_route_minute WHERE minute < " + std::to_string(cutMinute)), 0);

  const PruneCounts got = PruneOnce(*s.pool, cutoff);
  EXPECT_EQ(got.Records, 300);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_route_minute WHERE minute < " + std::to_string(cutMinute)), 0);
  EXPECT_EQ(got.RouteMinutes, 5 * 3 * 2);  // five minutes, three services, two routes
  EXPECT_EQ(s.exec(later), keptRows);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_call_failed WHERE start_nano < " + std::to_string(cutoff)), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_call_failed"), keptFailed);
}

// The hourly roll-up loses the whole hours before the cutoff's; the cutoff's own hour
// keeps its row as it was, records before the cutoff included, as its minute does.
TEST_F(PruneTest, PassRemovesTheRollUpOfWholeHours) {
  Store s(server_);
  const int64_t hour = 3600 * kSecond;
  const int64_t cutoff = 472'222 * hour + 30 * 60 * kSecond;  // half past an hour
  const int64_t cutHour = vantrel::HourOfMinute(vantrel::StartMinute(cutoff));
  std::vector<Record> batch;
  for (int i = 0; i < 40; ++i) {
    // Every 10 minutes from 4 hours before the cutoff to 2h30 after it.
    Record r = record(cutoff - 4 * hour + i * 10 * 60 * kSecond, i);
    r.HttpRoute = "/a/:id";
    r.SpentNano = (i + 1) * 1'000'000;
    batch.push_back(std::move(r));
  }
  store(*s.pool, batch);
  const std::string kept =
      "SELECT * FROM api_route_hour WHERE hour >= " + std::to_string(cutHour) + " ORDER BY svcname, api_route, hour";
  const std::string keptRows = s.exec(kept);
  const std::string before = "SELECT COUNT(*) FROM api_route_hour WHERE hour < " + std::to_string(cutHour);
  const int64_t old = s.count(before);
  // Three calls in the first hour, six in each of the three after it, each call under
  // its own spelling of a service.
  ASSERT_EQ(old, 3 + 3 * 6);
  // The cutoff's hour counts its calls before the cutoff too.
  ASSERT_EQ(s.count("SELECT SUM(calls) FROM api_route_hour WHERE hour = " + std::to_string(cutHour)), 6);

  const PruneCounts got = PruneOnce(*s.pool, cutoff);
  EXPECT_EQ(got.Records, 24);
  EXPECT_EQ(got.RouteHours, old);
  EXPECT_EQ(s.count(before), 0);
  EXPECT_EQ(s.exec(kept), keptRows);
}

// Two processes pruning one database at once: neither fails, each old record is
// removed and uncounted once.
TEST_F(PruneTest, TwoPrunersShareTheWork) {
  Store s(server_);
  const int64_t cutoff = 1'700'000'000 * kSecond;
  std::vector<Record> seed;
  for (int i = 0; i < 6000; ++i) seed.push_back(record(cutoff - (i + 1) * 7 * kSecond, i));
  for (int i = 0; i < 500; ++i) seed.push_back(record(cutoff + i * kSecond, i));
  store(*s.pool, seed);

  auto second = s.dsn.MustConnect("mysql");
  PruneOptions opts;
  opts.BatchRows = 50;
  std::atomic<int> ready{0};
  PruneCounts got[2];
  std::string errors[2];
  std::vector<std::thread> pruners;
  for (int p = 0; p < 2; ++p) {
    pruners.emplace_back([&, p] {
      rowmill::DB& db = p == 0 ? *s.pool : *second;
      ++ready;
      while (ready < 2) std::this_thread::yield();
      try {
        got[p] = PruneOnce(db, cutoff, opts);
      } catch (const std::exception& e) {
        errors[p] = e.what();
      }
    });
  }
  for (auto& t : pruners) t.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_GT(got[0].Records, 0);
  EXPECT_GT(got[1].Records, 0);
  EXPECT_EQ(got[0].Records + got[1].Records, 6000);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_call_record"), 500);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_call_index"), 500);
  s.expectExactCounts();
}

// The database goes away under the running thread: each pass logs its failure once,
// the thread carries on, and the first pass after the server is back removes the
// records.
TEST(PrunerOutage, LogsFailedPassesAndRemovesOnceTheServerIsBack) {
  testsupport::MariaDB server;  // a server of our own, stopped during the test
  Store s(server);
  const int64_t now = nowNano();
  std::vector<Record> seed;
  for (int i = 0; i < 300; ++i) seed.push_back(record(now - 2 * 3600 * kSecond - i * kSecond, i));
  for (int i = 0; i < 100; ++i) seed.push_back(record(now + i * kSecond, i));
  store(*s.pool, seed);
  server.Stop();

  Pruner::Settings settings;
  settings.MaxAge = 1h;
  settings.Every = 200ms;
  settings.FirstDelay = 10ms;
  settings.Prune.StatementTimeout = 5s;
  testing::internal::CaptureStderr();
  Pruner::Stats stats;
  {
    Pruner pruner(s.pool, settings);
    EXPECT_TRUE(eventually([&] { return pruner.GetStats().Failures >= 2; }));
    EXPECT_EQ(pruner.GetStats().Records, 0);
    server.Start();
    EXPECT_TRUE(eventually([&] { return pruner.GetStats().Records == 300; }));
    pruner.Stop();
    stats = pruner.GetStats();
  }
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(stats.Records, 300);
  int failedLines = 0;
  for (size_t at = err.find("retention: pass failed"); at != std::string::npos;
       at = err.find("retention: pass failed", at + 1)) {
    ++failedLines;
  }
  EXPECT_EQ(failedLines, stats.Failures) << err;
  EXPECT_THAT(err, HasSubstr("retention: removed 300 records started before ")) << err;
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_call_record"), 100);
  s.expectExactCounts();
}

// The thread runs its first pass shortly after it starts, and a stop while it waits
// (for the first pass or the next) returns at once.
TEST_F(PruneTest, ThreadRunsSoonAfterStartAndStopsPromptlyWhileWaiting) {
  Store s(server_);
  const int64_t now = nowNano();
  store(*s.pool, {record(now - 3 * 3600 * kSecond, 1), record(now, 2)});

  struct Row {
    std::string name;
    std::chrono::nanoseconds firstDelay;
    int64_t passes;  // passes before the stop
  };
  const Row rows[] = {
      {"stopped in the first wait", 1h, 0},
      {"stopped in the wait after the first pass", 20ms, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Pruner::Settings settings;
    settings.MaxAge = 1h;
    settings.Every = 1h;
    settings.FirstDelay = r.firstDelay;
    Pruner pruner(s.pool, settings);
    EXPECT_TRUE(eventually([&] { return pruner.GetStats().Passes == r.passes; }));
    std::this_thread::sleep_for(100ms);  // well into the wait
    const auto before = Clock::now();
    pruner.Stop();
    EXPECT_LT(Clock::now() - before, 500ms);
    EXPECT_EQ(pruner.GetStats().Passes, r.passes);
    EXPECT_EQ(pruner.GetStats().Failures, 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM api_call_record"), 2 - r.passes);
  }
  s.expectExactCounts();
}

}  // namespace
