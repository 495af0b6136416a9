/*
 * Checks how addresses and CIDR ranges are parsed and how a request is judged as trusted or not.
 * ParseCIDR throws on bad text, while ParseIP returns an empty result that must be tested before
 * use. The networks go into a NetRange, which looks at the peer address of a request and, when
 * told to honour it, at X-Forwarded-For. An IPv4-mapped IPv6 address is judged as IPv4, so both
 * forms of one address get the same answer.
 */
#include "ziv/ipnet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The one CIDR parser and matcher of the service (the configuration's trusted
// networks use it too): what it accepts, the network it makes, and which addresses
// that network holds.
TEST(IPNet, ParseCIDRAndContains) {
  struct Row {
    const char* text;
    const char* net;  // nullptr: refused
    std::vector<const char*> inside;
    std::vector<const char*> outside;
  } rows[] = {
      {"10.0.0.0/8", "10.0.0.0/8", {"10.20.30.40", "::ffff:10.20.30.40"}, {"11.0.0.1", "::a14:1e28"}},
      {"10.1.2.3/8", "10.0.0.0/8", {"10.200.0.1"}, {"9.255.255.255"}},
      {"192.168.7.130/25", "192.168.7.128/25", {"192.168.7.128", "192.168.7.255"}, {"192.168.7.127"}},
      {"192.168.1.77/24", "192.168.1.0/24", {"192.168.1.1"}, {"192.168.2.1"}},
      {"10.0.0.1/32", "10.0.0.1/32", {"10.0.0.1"}, {"10.0.0.2"}},
      {"0.0.0.0/0", "0.0.0.0/0", {"203.0.113.9", "::ffff:1.2.3.4"}, {"::1", "2001:db8::1"}},
      {"::/0", "::/0", {"2001:db8::1", "::1"}, {"10.0.0.1", "::ffff:10.0.0.1"}},
      {"::1/128", "::1/128", {"::1"}, {"::2", "127.0.0.1"}},
      {"fd00:abcd::17/16", "fd00::/16", {"fd00:ffff::1"}, {"fd01::1"}},
      {"2001:db8::/32", "2001:db8::/32", {"2001:db8:ffff::1"}, {"2001:db9::1"}},
      {"fd00:1::5/32", "fd00:1::/32", {"fd00:1:ffff::1"}, {"fd00:2::1"}},
      // An IPv4-mapped range is an IPv4 network: it holds IPv4 peers in either form.
      {"::ffff:10.1.2.3/104", "10.0.0.0/8", {"10.1.2.3", "::ffff:10.9.9.9"}, {"11.0.0.1"}},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", {"10.255.0.1"}, {"11.0.0.1", "2001:db8::1"}},
      {"::ffff:0.0.0.0/96", "0.0.0.0/0", {"1.2.3.4"}, {"::1"}},
      {"10.0.0.1", nullptr, {}, {}},
      {"10.0.0.1/33", nullptr, {}, {}},
      {"10.0.0.0/", nullptr, {}, {}},
      {"10.0.0.0/x", nullptr, {}, {}},
      {"10.0.0.0/-8", nullptr, {}, {}},
      {"10.0.0.0/+8", nullptr, {}, {}},
      {"10.0.0.0/ 8", nullptr, {}, {}},
      // A prefix length with a leading zero is refused, as standard CIDR parsers do.
      {"10.0.0.0/08", nullptr, {}, {}},
      {"10.0.0.0/008", nullptr, {}, {}},
      {"::/00", nullptr, {}, {}},
      {"10.0.0/8", nullptr, {}, {}},
      {"010.0.0.0/8", nullptr, {}, {}},
      {"::1/129", nullptr, {}, {}},
      {"::1/1280", nullptr, {}, {}},
      {"host/8", nullptr, {}, {}},
      {"/8", nullptr, {}, {}},
      {"", nullptr, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    if (row.net == nullptr) {
      try {
        ziv::ParseCIDR(row.text);
        ADD_FAILURE() << "accepted";
      } catch (const std::exception& e) {
        // The message repeats the input unchanged, so for the empty text it ends right after the
        // colon and space.
        EXPECT_EQ(std::string(e.what()), std::string("invalid CIDR address: ") + row.text);
      }
      continue;
    }
    ziv::IPNet net = ziv::ParseCIDR(row.text);
    EXPECT_EQ(net.String(), row.net);
    for (const char* addr : row.inside) {
      SCOPED_TRACE(addr);
      auto ip = ziv::ParseIP(addr);
      // Stops the test before an empty result is dereferenced below.
      ASSERT_TRUE(ip);
      EXPECT_TRUE(net.Contains(*ip));
    }
    for (const char* addr : row.outside) {
      SCOPED_TRACE(addr);
      auto ip = ziv::ParseIP(addr);
      ASSERT_TRUE(ip);
      EXPECT_FALSE(net.Contains(*ip));
    }
  }
}

TEST(IPNet, ContainsJudgesMappedAddressesAsIPv4) {
  ziv::IPNet ten = ziv::ParseCIDR("10.0.0.0/8");
  // The widest IPv4 network still holds no native IPv6 address, but it does hold the mapped ones.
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
  // Brackets belong to the host:port form of a peer address, not to the address itself, so they
  // are refused here although "[::1]:5555" is accepted as a remote address below.
  for (const char* bad : {"", "10.0.0.256", "010.0.0.1", "1.2.3", "::1%lo", "[::1]", " 1.2.3.4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ziv::ParseIP(bad));
  }
}

TEST(NetRange, TrustedRequests) {
  // With no networks of its own, this range can trust loopback peers and nothing else, which
  // separates the built-in rule from the configured one.
  ziv::NetRange empty;
  auto anyV4 = ziv::NewNetRange({"0.0.0.0/0"});
  const auto kHonour = ziv::Forwarded::kHonour;
  const auto kIgnore = ziv::Forwarded::kIgnore;
  struct Row {
    const char* name;
    const ziv::NetRange* range;
    // Host and port together. An address without a port is not trusted, even when it is loopback.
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
  // Trusts adds loopback on top of what Contains answers, so the two are not interchangeable.
  EXPECT_TRUE(empty.Trusts(*ziv::ParseIP("127.0.0.1")));
}

TEST(NetRange, LoaderRunsOnceUnderConcurrentFirstUse) {
  std::atomic<int> loads{0};
  ziv::NetRange range({}, [&] {
    ++loads;
    // Keeps the loader busy long enough for the other threads to arrive while it runs. A range
    // that did not make them wait would load twice or answer from an empty list, and one of the
    // counts below would be off.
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
  // The threads use the range and the counters by reference, so they must end before the counts
  // are read and before those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(hits.load(), 8);
}

}  // namespace
