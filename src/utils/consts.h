// Fixed values of the service and the address of the user-management service.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// Base address used when the configuration leaves `ums` empty.
inline constexpr std::string_view kDefaultUMS = "https://ums.internal";

// Checks and keeps the base address of the user-management service: empty means
// kDefaultUMS; the address must begin with "https://" (any letter case), else raises
// "'ums' must be a HTTPS url"; one trailing "/" is dropped; the letter case is kept.
// Called once at start-up, before any reader of UMS() runs.
void SetUMS(std::string_view url);

// The base address kept by SetUMS (kDefaultUMS before SetUMS ran).
const std::string& UMS();

}  // namespace utils
