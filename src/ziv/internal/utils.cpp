/*
 * Checks text for printable ASCII and splits query strings into decoded name and value lists.
 */
#include "ziv/internal/utils.h"

namespace ziv::internal {

bool IsPrintableASCII(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) return false;
  }
  return true;
}

platform::Values ReadQuery(std::string_view query) {
  platform::Values values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Advances before any check, so each continue below drops just one pair.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string key, value;
    try {
      key = platform::QueryUnescape(k);
      value = platform::QueryUnescape(v);
    } catch (const std::exception&) {
      continue;
    }
    // Repeated names append, and a name without "=" gets an empty value: "a=1&b&a=2" gives a the
    // values 1 and 2.
    values[key].push_back(std::move(value));
  }
  return values;
}

}  // namespace ziv::internal
