// IP addresses, networks and the trusted-network judgement of requests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace ziv {

// An IPv4 or IPv6 address. IPv4-mapped IPv6 addresses are held as IPv4, so that both
// forms are judged alike.
struct IP {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  bool v4 = false;

  bool operator==(const IP&) const = default;
  std::string String() const;
};

// A network: an address with its host bits cleared and a prefix length.
struct IPNet {
  IP ip;
  int bits = 0;

  bool Contains(const IP& addr) const;
  std::string String() const;
};

// Text to address; nullopt for anything that is not a plain IPv4 or IPv6 address.
std::optional<IP> ParseIP(std::string_view text);
// "address/prefix" to the network it names (10.1.2.3/8 gives 10.0.0.0/8). Raises
// "invalid CIDR address: <text>" for anything else, a bare address included.
IPNet ParseCIDR(std::string_view text);
// "host:port" or "[v6]:port" split into host and port; nullopt when malformed.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// The address in the last entry of the request's X-Forwarded-For header (the one the
// nearest proxy added); nullopt when there is no header or that entry is no address.
std::optional<IP> LastForwardedFor(const platform::Request& r);

// Whether forwarding headers may name the client.
enum class Forwarded { kIgnore, kHonour };

// A set of trusted networks. An optional loader, run once at the first membership
// test, replaces the list. Read-only while serving apart from that one-time load.
class NetRange {
 public:
  using Loader = std::function<std::vector<IPNet>()>;

  explicit NetRange(std::vector<IPNet> networks = {}, Loader loader = nullptr)
      : get_(std::move(loader)), rng_(std::move(networks)) {}

  // True when addr lies in one of the range's networks; the always-trusted loopback
  // networks are not part of this test.
  bool Contains(const IP& addr) const;
  // True when the request's client is trusted: loopback or inside the range. With
  // kHonour, a request whose peer is itself trusted is judged by the last entry of its
  // X-Forwarded-For header when that entry is an address.
  bool IsTrustedRequest(const platform::Request& r, Forwarded fwd) const;
  // Loopback (127.0.0.0/8, ::1/128) or Contains(addr).
  bool Trusts(const IP& addr) const;

 private:
  Loader get_;
  mutable std::vector<IPNet> rng_;  // replaced once by get_ under init_
  mutable std::once_flag init_;
};

using NetRangePtr = std::shared_ptr<const NetRange>;

// A range holding the given networks ("0.0.0.0/0" and the like).
NetRangePtr NewNetRange(const std::vector<std::string>& cidrs);

}  // namespace ziv
