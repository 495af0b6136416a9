/*
 * Builds cross-origin handlers and holds the process-wide one. SameOrigin normalises its domains
 * once and shares the set with the returned closure, which reduces each Origin to a host and looks
 * it up; AllowAll skips the lookup. Both grant through admit, and a refused request leaves with
 * its response untouched.
 */
#include "ziv/cors/cors.h"

#include <boost/url/parse.hpp>

#include <unordered_set>

#include "vow/text.h"

namespace ziv {

namespace {

void admit(platform::ResponseWriter& w, const platform::Request& r, const std::string& origin,
           std::string_view allowHeaders) {
  platform::Headers& h = w.Header();
  // The origin is echoed back because browsers reject the wildcard "*" on responses that allow
  // credentials.
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS, POST, DELETE");
  h.Set("Access-Control-Allow-Headers", std::string(allowHeaders));
  h.Set("Vary", "Origin");
  if (r.method == "OPTIONS") w.WriteHeader(204);
}

// The host of an origin URL, without port or IPv6 brackets; nullopt when it is no URL.
std::optional<std::string> originHost(const std::string& origin) {
  auto u = boost::urls::parse_uri_reference(origin);
  if (!u) return std::nullopt;
  // An Origin such as "null" parses as a relative reference without authority; the empty host
  // matches nothing, since SameOrigin drops empty domains.
  if (!u->has_authority()) return std::string();
  if (u->host_type() == boost::urls::host_type::name) return std::string(u->host_name());
  return std::string(u->encoded_host_address());
}

CorsHandler& globalPolicy() {
  static CorsHandler proc;
  return proc;
}

}  // namespace

CorsHandler SameOrigin(const std::vector<std::string>& domains) {
  auto set = std::make_shared<std::unordered_set<std::string>>();
  for (const auto& d : domains) {
    std::string t = vow::ToLowerASCII(vow::TrimASCII(d));
    if (!t.empty()) set->insert(std::move(t));
  }
  return [set](platform::ResponseWriter& w, platform::Request& r) {
    std::string origin = r.header.Get("Origin");
    std::optional<std::string> host = originHost(origin);
    if (!host) return;
    std::string name = vow::ToLowerASCII(*host);
    // Try the host itself, then each suffix that starts after a dot.
    for (size_t from = 0;;) {
      if (set->count(name.substr(from))) {
        admit(w, r, origin, "Content-Type, Authorization");
        return;
      }
      size_t dot = name.find('.', from);
      if (dot == std::string::npos) return;
      from = dot + 1;
    }
  };
}

CorsHandler AllowAll() {
  return [](platform::ResponseWriter& w, platform::Request& r) {
    std::string origin = r.header.Get("Origin");
    if (origin.empty()) return;
    admit(w, r, origin, "Content-Type, Authorization, X-CSRF-Token");
  };
}

void SetGlobalPolicy(CorsHandler proc) { globalPolicy() = std::move(proc); }

const CorsHandler& GlobalPolicy() { return globalPolicy(); }

}  // namespace ziv
