// The socket-free half of reading a request: the checks on a request's header once it
// is read, the answer to a failed read, and the Request built from a whole message.
// Connection runs these between its reads; the HTTP fuzz target runs them over bytes.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string_view>

#include "platform/http.h"

namespace platform::detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;

// A request that is not served: the status of the answer and its whole body text
// ("400 Bad Request: too many Host headers"). The answer closes the connection.
struct Refusal {
  int code = 0;
  std::string_view text;
};

// What a request's header asks for before its body is read.
struct HeaderVerdict {
  std::optional<Refusal> refusal;
  // The client waits for "100 Continue" before it sends the body.
  bool sendContinue = false;
};

// Checks the header that parser has just read: one Host (none allowed before
// HTTP/1.1), no Transfer-Encoding other than a single "chunked" (501), an Expect other
// than "100-continue" while a body is still to come (417).
HeaderVerdict CheckHeader(const RequestParser& parser);

// The answer to a failed header or body read: 413 past the body limit, 431 past the
// header limit, 400 for malformed HTTP. nullopt when the connection closes without an
// answer (the peer left, the socket failed, the read limit passed).
std::optional<Refusal> ReadRefusal(boost::beast::error_code ec);

// Fills method, target, path, rawQuery, header, host, body (moved out of msg) and
// protoMinor of req. A target that is neither "*", a path nor an absolute URL, or
// whose path holds a malformed escape, is refused with 400 and req is then partly set.
std::optional<Refusal> BuildRequest(RequestMessage& msg, Request& req);

}  // namespace platform::detail
