// Reading arguments out of a request: "x-" headers, form and JSON bodies, the query
// string and path values, each name normalised, later sources replacing earlier ones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "ziv/arg/args.h"

namespace ziv {

// Whether a JSON body is read for arguments or left to the endpoint's own action.
enum class JsonBody { kParse, kLeaveRaw };

// The raw arguments of r, in source order: headers named "x-..." (without the prefix),
// the body for POST, PUT and PATCH (multipart and URL-encoded forms, JSON objects),
// the query string, then every name of pathArgs with its path value. Raises a
// vow::Failure with the reader's message for a body that cannot be read.
arg::RawArgs collectArgs(const platform::Request& r, const std::vector<std::string>& pathArgs,
                         JsonBody json);

// The members of a JSON object text as arguments: a string gives itself, an array of
// strings its elements (null as ""), null gives "", anything else its JSON text exactly
// as written. Empty or white-space-only text gives nothing. The text is read by
// ReadJSON (deep nesting, unpaired surrogate escapes as U+FFFD). Raises for malformed
// JSON and for a top-level value that is not an object.
void jsonArgs(std::string_view body, arg::RawArgs& out);

}  // namespace ziv
