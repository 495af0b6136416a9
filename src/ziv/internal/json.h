// The framework's JSON writer. Object members keep their insertion order (maps built
// from sorted containers come out sorted, records in their declared order); numbers,
// strings and layout are written the same way everywhere the framework emits JSON.
#pragma once

#include <string>

#include <boost/json/fwd.hpp>

namespace ziv::internal {

enum class JsonLayout {
  kCompact,  // no white space at all
  kIndent,   // every member and element on a line of its own, four blanks a level
};

// The JSON text of v. Raises vow::Failure "json: unsupported value: ..." for a number
// that JSON cannot hold (NaN, infinities).
std::string WriteJSON(const boost::json::value& v, JsonLayout layout);

}  // namespace ziv::internal
