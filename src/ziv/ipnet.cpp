/*
 * Parses addresses and networks and decides from them whether a request comes from a trusted
 * place. Text becomes an IP or a masked IPNet, and NetRange compares addresses against its
 * networks byte by byte. IsTrustedRequest starts from the connection's peer address and turns to
 * the forwarding header only once that peer is trusted. The comparisons rely on ParseIP's single
 * form for IPv4 and on the cleared host bits ParseCIDR leaves.
 */
#include "ziv/ipnet.h"

#include <arpa/inet.h>

#include <cstring>

#include "vow/text.h"
#include "vow/vow.h"

namespace ziv {

namespace {

const std::vector<IPNet>& loopbacks() {
  // Built at first use; C++ makes this initialisation safe when several request threads arrive
  // together.
  static const std::vector<IPNet> nets{ParseCIDR("127.0.0.0/8"), ParseCIDR("::1/128")};
  return nets;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  // The limit leaves room in buf for the terminating zero that inet_pton needs and a string_view
  // may lack.
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.bytes.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::memset(ip.bytes.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IPNet::Contains(const IP& addr) const {
  if (addr.v4 != ip.v4) return false;
  int full = bits / 8;
  if (std::memcmp(addr.bytes.data(), ip.bytes.data(), full) != 0) return false;
  int rest = bits % 8;
  // Also keeps the index below in range: a /128 has full = 16, one past the last byte.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (addr.bytes[full] & mask) == ip.bytes[full];
}

std::string IPNet::String() const { return ip.String() + "/" + std::to_string(bits); }

IPNet ParseCIDR(std::string_view text) {
  // The code after each check relies on this raising: it goes on to use slash and *ip without
  // testing them again.
  auto fail = [&] { vow::Assert(false, "invalid CIDR address: %s", text); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) fail();
  std::string_view prefix = text.substr(slash + 1);
  // An address written the IPv4-mapped way still counts its prefix over 128 bits.
  std::string_view addrText = text.substr(0, slash);
  // Remembered from the text, because ParseIP returns a mapped address as IPv4 and the spelling is
  // lost.
  bool v6Text = addrText.find(':') != std::string_view::npos;
  std::optional<IP> ip = ParseIP(addrText);
  // Three digits at most keep bits under 1000, so the sum cannot overflow.
  if (!ip || prefix.empty() || prefix.size() > 3) fail();
  int bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') fail();
    bits = bits * 10 + (c - '0');
  }
  if (prefix.size() > 1 && prefix[0] == '0') fail();
  int max = v6Text ? 128 : 32;
  if (bits > max) fail();
  if (v6Text && ip->v4) {
    if (bits < 96) {
      // Wider than the mapped block: an IPv6 network, kept in IPv6 form.
      IP v6;
      std::memset(v6.bytes.data() + 10, 0xff, 2);
      std::memcpy(v6.bytes.data() + 12, ip->bytes.data(), 4);
      ip = v6;
    } else {
      bits -= 96;
    }
  }
  IPNet net{*ip, bits};
  int total = net.ip.v4 ? 4 : 16;
  for (int i = 0; i < total; ++i) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    net.ip.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return net;
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    // The bracket must close right before the last colon, so "[::1]" without a port is refused.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = hp.substr(1, close - 1);
  } else {
    host = hp.substr(0, colon);
    // Refuses a bare IPv6 address, whose last colon does not mark a port.
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  std::string_view port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

bool NetRange::Contains(const IP& addr) const {
  // Concurrent first callers wait here until the list is ready. If the loader throws, the flag
  // stays unset and the next call tries again.
  std::call_once(init_, [this] {
    if (get_) rng_ = get_();
  });
  for (const auto& n : rng_) {
    if (n.Contains(addr)) return true;
  }
  return false;
}

bool NetRange::Trusts(const IP& addr) const {
  for (const auto& n : loopbacks()) {
    if (n.Contains(addr)) return true;
  }
  return Contains(addr);
}

bool NetRange::IsTrustedRequest(const platform::Request& r, Forwarded fwd) const {
  auto hp = SplitHostPort(r.remoteAddr);
  if (!hp) return false;
  std::optional<IP> peer = ParseIP(hp->first);
  if (!peer) return false;
  if (fwd == Forwarded::kHonour && Trusts(*peer)) {
    if (std::optional<IP> client = LastForwardedFor(r)) return Trusts(*client);
    return true;  // no usable header: the peer, already found trusted, decides
  }
  return Trusts(*peer);
}

std::optional<IP> LastForwardedFor(const platform::Request& r) {
  if (!r.header.Has("X-Forwarded-For")) return std::nullopt;
  const std::string xff = r.header.Get("X-Forwarded-For");
  const size_t comma = xff.rfind(',');
  const std::string_view last =
      comma == std::string::npos ? std::string_view(xff) : std::string_view(xff).substr(comma + 1);
  return ParseIP(vow::TrimASCII(last));
}

NetRangePtr NewNetRange(const std::vector<std::string>& cidrs) {
  std::vector<IPNet> nets;
  nets.reserve(cidrs.size());
  // One malformed entry raises here, so no partly filled range is returned.
  for (const auto& c : cidrs) nets.push_back(ParseCIDR(c));
  return std::make_shared<NetRange>(std::move(nets));
}

}  // namespace ziv
