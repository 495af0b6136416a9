// How the service reads JSON that others send: request bodies, call records and the
// replies stored with them are read by one reader, and records and the
// user-management service's answers fill their fields by one rule.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

namespace ziv {

// How much of its text ReadJSON reads.
enum class JsonExtent {
  kWhole,       // one value with nothing but white space after it
  kFirstValue,  // the first value; what follows it is not read
};

// What ReadJSON does with bytes inside strings that are not UTF-8.
enum class InvalidUTF8 {
  kRefuse,  // a reading error
  kKeep,    // kept as they are, for the caller to repair
};

struct JsonReading {
  JsonExtent extent = JsonExtent::kWhole;
  InvalidUTF8 invalidUTF8 = InvalidUTF8::kRefuse;
  boost::json::storage_ptr storage;  // where the value is kept; empty: the default
};

// Nesting that ReadJSON accepts, far beyond the JSON reader's default of 32.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Reads JSON text as lenient readers do: nesting up to kMaxJsonDepth levels, and an
// unpaired UTF-16 surrogate escape ("\ud800") read as U+FFFD instead of failing. On
// failure ec is the reader's error (that of the text as written) and the value null.
boost::json::value ReadJSON(std::string_view text, boost::system::error_code& ec, const JsonReading& how = {});

// Whether the object member key names the field `name` (ASCII): equal, or equal
// without regard to letter case as Unicode case folding sees it (so the long s U+017F
// stands for s and the Kelvin sign U+212A for k). Field names of one record differ
// beyond letter case, so a key names at most one of them.
bool KeyNames(std::string_view key, std::string_view name);

// The value of the member of o that names `name` (KeyNames); of several such members
// the last one, as when the object is read member by member into its fields. nullptr
// when there is none.
const boost::json::value* FindMember(const boost::json::object& o, std::string_view name);

}  // namespace ziv
