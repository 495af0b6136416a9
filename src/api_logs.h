// The log list: one page of the records that match a viewer's scope, shaped into rows
// of display texts under column headers.
#pragma once

#include <cstdint>
#include <string>

namespace vantreld {

// A duration in nanoseconds as display text: three significant digits below 100
// seconds, whole seconds from there on ("1.23ms", "999ns", "2m30s", "1h0m0s", "0s");
// a negative value is written unrounded with a leading "-".
std::string formatDuration(int64_t nanos);

}  // namespace vantreld
