// Outbound HTTP calls to other services (the user-management service): one request per
// call on a fresh libcurl handle, bounded by the caller's deadline, continuing the
// caller's trace, and reading the other service's reply envelope.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>
#include <boost/system/system_error.hpp>

#include "platform/context.h"
#include "vow/vow.h"

namespace utils {

// Request arguments: each name with its values, in form-encoding order (sorted by name).
using Values = std::map<std::string, std::vector<std::string>>;

// Reads the body of a 200 answer; a non-empty error fails the call.
using BodyReader = std::function<vow::Err(std::string_view body)>;

// The deadline of an outbound call when the caller's context has none.
inline constexpr std::chrono::seconds kCallTimeout{9};
// Redirects followed before a call fails.
inline constexpr long kMaxRedirects = 10;

// Form encoding: names and values percent-encoded with blanks as "+", each name joined
// to each of its values by "=", pairs joined by "&", sorted by name.
std::string FormEncode(const Values& args);

// One outbound call. POST sends args as a form body; GET and DELETE merge args into the
// query of url (an argument replaces query values of the same name); any other method
// raises the 400 reply "qmx.HttpReq: method '%v' not supported". Every call carries
// Content-Type "application/x-www-form-urlencoded" and, when ctx carries a trace
// context, a Traceparent header that continues it. The call ends at ctx's deadline, or
// kCallTimeout after the request's arrival when ctx has none, and when ctx is cancelled. TLS is verified
// against the system trust store (SSL_CERT_FILE / SSL_CERT_DIR replace it as they do
// for OpenSSL). A status other than 200 fails with the status line ("503 Service
// Unavailable"). handler, when given, reads the body of a 200 answer.
// Every failure is returned (never raised) and reported with its trace on standard
// error. Thread-safe.
vow::Err HttpReq(const platform::ContextPtr& ctx, std::string_view method, std::string_view url,
                 const Values& args, const BodyReader& handler = {});

// Receives the envelope's data when its code is 200; raises when the data does not fit.
using DataTarget = std::function<void(const boost::json::value& data)>;

// A body reader that decodes the other service's reply envelope. Code 200: the data is
// handed to target (when given). Any other code: five diagnostic lines (method and url,
// the argument names, code, message, data; never argument values) go to standard error
// and the envelope itself (a ziv::Reply) is the returned error. An undecodable body is
// returned as the decoding error. method, url and args serve the diagnostics only.
BodyReader ZivReq(std::string method, std::string url, Values args, DataTarget target);

// As above, with the data converted into *target by boost::json::value_to<T> (keys
// that T lacks are dropped; a value of the wrong type is an error). T's conversion
// finds its members with ziv::FindMember, so the answer is read as call records are:
// keys match exactly or without regard to letter case.
template <class T>
BodyReader ZivReq(std::string method, std::string url, Values args, T* target) {
  DataTarget into;
  if (target != nullptr) {
    into = [target](const boost::json::value& data) {
      try {
        *target = boost::json::value_to<T>(data);
      } catch (const boost::system::system_error& e) {
        // Boost's own text carries its source location; the reason alone is what helps.
        throw vow::Failure("decode data: " + e.code().message());
      }
    };
  }
  return ZivReq(std::move(method), std::move(url), std::move(args), std::move(into));
}

}  // namespace utils
