// Reading and normalising a submitted batch of call records.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "vantrel/record.h"
#include "vow/vow.h"

namespace vantrel {

// Character limits applied at intake; they match the widths of the database columns.
inline constexpr size_t kEnvironLimit = 32;
inline constexpr size_t kServiceNameLimit = 128;
inline constexpr size_t kServiceAddrLimit = 64;
inline constexpr size_t kAPIPathLimit = 255;
inline constexpr size_t kUserAgentLimit = 255;
inline constexpr size_t kKeyLimit = 64;
inline constexpr size_t kValueLimit = 256;

struct ParseResult {
  std::vector<Record> records;
  vow::Err err;  // a decoding error; records is then empty
};

// Decodes the first JSON value of `body`, which must be an array of records (JSON null
// gives an empty list; anything after the first value is not read), and normalises
// every record: normKV on both maps, then the character limits above on api_path,
// user_agent, environ, svcname and svcaddr. Object keys match a field exactly or, failing
// that, ignoring letter case; unknown keys are ignored. A value of the wrong type, a
// fractional or out-of-range number, or text that is not JSON is a decoding error.
// Invalid UTF-8 inside strings (and unpaired \u surrogate escapes) becomes U+FFFD.
ParseResult ParseRecords(std::string_view body);

// Normalises an index or property map in place and returns it: removes the empty key
// and every entry with an empty value, cuts values to 256 and keys to 64 characters.
// When two keys cut to the same text, one of their values remains.
KV& normKV(KV& kv);

// `text` cut to at most `n` characters (UTF-8 code points; an invalid byte counts as one
// character), and whether it was cut.
std::pair<std::string, bool> trunc(std::string_view text, size_t n);

// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string RepairUTF8(std::string_view text);

// The kind of a JSON value as decoding errors name it: "null", "bool", "number",
// "string", "array" or "object".
std::string_view JsonKind(const boost::json::value& v);

// Whether `text` is well-formed UTF-8.
bool ValidUTF8(std::string_view text);
// Number of characters of `text` (an invalid byte counts as one).
size_t CharCount(std::string_view text);

}  // namespace vantrel
