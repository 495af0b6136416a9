// The detail of one call record: its fields, reply and index/property values as an
// ordered list of labelled entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantreld {

// nanos as an RFC 3339 date and time in the server's local zone with up to nine
// fraction digits, trailing zeros dropped ("2025-04-01T18:00:00.123+08:00"; "Z" for
// UTC); 0 gives "".
std::string formatTime(int64_t nanos);
// As formatTime of a column's text read as a base-10 integer (anything else, and a
// missing value, count as 0).
std::string formatTime(const std::optional<std::string>& column);

// formatDuration of the nanoseconds, but "" for 0.
std::string formatElapsed(int64_t nanos);
std::string formatElapsed(const std::optional<std::string>& column);

// A column's text read as a base-10 integer; 0 when missing or not a number.
int64_t columnInt(const std::optional<std::string>& column);

}  // namespace vantreld
