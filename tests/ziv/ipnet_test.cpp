#include "ziv/ipnet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(IPNet, ParseCIDR) {
  struct Row {
    const char* text;
    const char* net;  // nullptr: refused
  } rows[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.7.130/25", "192.168.7.128/25"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::1/128", "::1/128"},
      {"fd00:abcd::17/16", "fd00::/16"},
      {"::ffff:10.1.2.3/104", "10.0.0.0/8"},
      {"10.0.0.1", nullptr},
      {"10.0.0.1/33", nullptr},
      {"10.0.0.1/", nullptr},
      {"10.0.0.1/08", nullptr},
      {"10.0.0/8", nullptr},
      {"::1/129", nullptr},
      {"host/8", nullptr},
      {"", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    if (row.net == nullptr) {
      try {
        ziv::ParseCIDR(row.text);
        ADD_FAILURE() << "accepted";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), std::string("invalid CIDR address: ") + row.text);
      }
    } else {
      EXPECT_EQ(ziv::ParseCIDR(row.text).String(), row.net);
    }
  }
}

TEST(IPNet, ContainsJudgesMappedAddressesAsIPv4) {
  ziv::IPNet ten = ziv::ParseCIDR("10.0.0.0/8");
  ziv::IPNet any4 = ziv::ParseCIDR("0.0.0.0/0");
  struct Row {
    const char* ip;
    bool inTen;
    bool inAny4;
  } rows[] = {
      {"10.20.30.40", true, true},
      {"::ffff:10.20.30.40", true, true},
      {"11.0.0.1", false, true},
      {"2001:db8::1", false, false},
      {"::1", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ip);
    auto ip = ziv::ParseIP(row.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ten.Contains(*ip), row.inTen);
    EXPECT_EQ(any4.Contains(*ip), row.inAny4);
  }
  for (const char* bad : {"", "10.0.0.256", "010.0.0.1", "1.2.3", "::1%lo", "[::1]", " 1.2.3.4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ziv::ParseIP(bad));
  }
}

TEST(NetRange, TrustedRequests) {
  ziv::NetRange empty;
  auto anyV4 = ziv::NewNetRange({"0.0.0.0/0"});
  const auto kHonour = ziv::Forwarded::kHonour;
  const auto kIgnore = ziv::Forwarded::kIgnore;
  struct Row {
    const char* name;
    const ziv::NetRange* range;
    const char* remote;
    const char* xff;  // nullptr: no header
    ziv::Forwarded fwd;
    bool trusted;
  } rows[] = {
      {"loopback v4", &empty, "127.0.0.1:5555", nullptr, kHonour, true},
      {"loopback v4 other", &empty, "127.3.2.1:5555", nullptr, kIgnore, true},
      {"loopback v6", &empty, "[::1]:5555", nullptr, kHonour, true},
      {"mapped loopback", &empty, "[::ffff:127.0.0.1]:80", nullptr, kIgnore, true},
      {"remote, empty range", &empty, "10.1.2.3:5555", nullptr, kHonour, false},
      {"remote, any v4", anyV4.get(), "10.1.2.3:5555", nullptr, kHonour, true},
      {"global v6, any v4", anyV4.get(), "[2001:db8::1]:5555", nullptr, kHonour, false},
      {"remote peer claims loopback", &empty, "10.1.2.3:5555", "127.0.0.1", kHonour, false},
      {"local proxy, remote client", &empty, "127.0.0.1:5555", "127.0.0.1, 10.1.2.3", kHonour,
       false},
      {"local proxy, local client", &empty, "127.0.0.1:5555", "10.1.2.3, 127.0.0.2 ", kHonour,
       true},
      {"local proxy, junk entry", &empty, "127.0.0.1:5555", "10.1.2.3, unknown", kHonour, true},
      {"local proxy ignored", &empty, "127.0.0.1:5555", "10.1.2.3", kIgnore, true},
      {"no port", &empty, "127.0.0.1", nullptr, kHonour, false},
      {"not an address", &empty, "localhost:80", nullptr, kHonour, false},
      {"empty", &empty, "", nullptr, kHonour, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::Request r;
    r.remoteAddr = row.remote;
    if (row.xff) r.header.Add("X-Forwarded-For", row.xff);
    EXPECT_EQ(row.range->IsTrustedRequest(r, row.fwd), row.trusted);
  }
}

TEST(NetRange, ContainsDoesNotIncludeLoopback) {
  ziv::NetRange empty;
  EXPECT_FALSE(empty.Contains(*ziv::ParseIP("127.0.0.1")));
  EXPECT_TRUE(empty.Trusts(*ziv::ParseIP("127.0.0.1")));
}

TEST(NetRange, LoaderRunsOnceUnderConcurrentFirstUse) {
  std::atomic<int> loads{0};
  ziv::NetRange range({}, [&] {
    ++loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::vector<ziv::IPNet>{ziv::ParseCIDR("10.0.0.0/8")};
  });
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (range.Contains(*ziv::ParseIP("10.9.9.9"))) ++hits;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(hits.load(), 8);
}

}  // namespace
