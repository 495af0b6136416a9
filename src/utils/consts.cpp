#include "utils/consts.h"

#include <algorithm>
#include <cctype>

#include "vow/vow.h"

namespace utils {

namespace {

// Written once during start-up, read-only while serving.
std::string& base() {
  static std::string value(kDefaultUMS);
  return value;
}

bool hasHttpsScheme(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  return std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char want, char got) {
    return want == std::tolower(static_cast<unsigned char>(got));
  });
}

}  // namespace

void SetUMS(std::string_view url) {
  if (url.empty()) url = kDefaultUMS;
  vow::Assert(hasHttpsScheme(url), "'ums' must be a HTTPS url");
  if (url.back() == '/') url.remove_suffix(1);
  base() = std::string(url);
}

const std::string& UMS() { return base(); }

}  // namespace utils
