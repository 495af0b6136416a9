/*
 * Holds one base address, which SetUMS checks and replaces and UMS hands out by reference.
 */
#include "utils/consts.h"

#include "platform/http.h"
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
  return platform::EqualFold(url.substr(0, kScheme.size()), kScheme);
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
