// How the service reads JSON that others send: which object member fills which field.
// Call records and the user-management service's answers are read by the same rule.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace ziv {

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
