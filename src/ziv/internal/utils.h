// Small helpers shared inside the framework.
#pragma once

#include <string_view>

#include "platform/form.h"

namespace ziv::internal {

// Whether every byte of s is printable ASCII (32..126).
bool IsPrintableASCII(std::string_view s);

// The pairs of a query string as browsers send it: names and values percent-decoded,
// "+" read as a blank, values of a name in the order they came. A pair that does not
// decode, or holds ";", is dropped alone rather than failing the whole query.
platform::Values ReadQuery(std::string_view query);

}  // namespace ziv::internal
