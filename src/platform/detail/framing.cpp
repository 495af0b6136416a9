#include "platform/detail/framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include <string>

#include "platform/form.h"
#include "vow/vow.h"

namespace platform::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Splits a request target into its decoded path and its raw query. The query is kept
// as sent: its escapes are checked by whoever parses it. False for a target that is
// neither "*", a path, nor an absolute URL, or whose path has a malformed escape.
bool splitTarget(std::string_view target, std::string* path, std::string* rawQuery) {
  if (target == "*") {
    *path = "*";
    return true;
  }
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) *rawQuery = std::string(target.substr(q + 1));
  if (!rawPath.starts_with('/')) {
    auto u = boost::urls::parse_absolute_uri(rawPath);
    if (!u || !u->has_authority()) return false;
    rawPath = u->encoded_path();
    if (rawPath.empty()) {
      *path = "/";
      return true;
    }
    // After an authority the path is empty or absolute; the URL reader also takes what
    // follows a port that is not a number ("http://h:x") for a relative path.
    if (!rawPath.starts_with('/')) return false;
  }
  try {
    *path = PathUnescape(rawPath);
  } catch (const vow::Failure&) {
    return false;
  }
  return true;
}

}  // namespace

HeaderVerdict CheckHeader(const RequestParser& parser) {
  const auto& msg = parser.get();
  // HTTP/1.1 names exactly one host.
  auto hosts = msg.count(bhttp::field::host);
  if (msg.version() >= 11 && hosts == 0) return {Refusal{400, "400 Bad Request: missing required Host header"}};
  if (hosts > 1) return {Refusal{400, "400 Bad Request: too many Host headers"}};
  // Only plain "chunked" frames a request body; anything else leaves its length
  // unknown, and guessing would let the rest be read as another request.
  if (msg.count(bhttp::field::transfer_encoding) > 0) {
    auto te = msg[bhttp::field::transfer_encoding];
    if (msg.count(bhttp::field::transfer_encoding) != 1 || !beast::iequals(te, "chunked")) {
      return {Refusal{501, "501 Not Implemented: unsupported transfer encoding"}};
    }
  }
  auto expect = msg[bhttp::field::expect];
  if (!expect.empty() && !parser.is_done()) {
    if (!beast::iequals(expect, "100-continue")) return {Refusal{417, "417 Expectation Failed"}};
    return {std::nullopt, msg.version() >= 11};
  }
  return {};
}

std::optional<Refusal> ReadRefusal(beast::error_code ec) {
  if (ec == bhttp::error::body_limit) return Refusal{413, "413 Request Entity Too Large"};
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return Refusal{431, "431 Request Header Fields Too Large"};
  }
  if (ec.category() == beast::error_code(bhttp::error::end_of_stream).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return Refusal{400, "400 Bad Request"};
  }
  return std::nullopt;
}

std::optional<Refusal> BuildRequest(RequestMessage& msg, Request& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  if (!splitTarget(req.target, &req.path, &req.rawQuery)) {
    return Refusal{400, "400 Bad Request: malformed request target"};
  }
  for (const auto& f : msg) req.header.Add(f.name_string(), std::string(f.value()));
  req.host = std::string(msg[bhttp::field::host]);
  req.body = std::move(msg.body());
  req.protoMinor = static_cast<int>(msg.version() % 10);
  return std::nullopt;
}

}  // namespace platform::detail
