// The API self-description: what every visible handler of every registered endpoint
// accepts and answers, built on demand from the same declarations that drive requests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "ziv/reply.h"

namespace ziv {

class Printer;
using PrinterPtr = std::shared_ptr<const Printer>;

// Tag category -> tag values.
using Tags = std::map<std::string, std::vector<std::string>, std::less<>>;

// One declared parameter of a handler.
struct ParamSpec {
  std::optional<std::string> Default;  // the default's text form, when there is one
  std::string Name;                    // normalised
  std::string Type;                    // "string", "int", "bool", ...
  std::vector<std::vector<std::string>> Rules;  // paragraphs, one list per checker
  std::vector<std::string> Help;                // paragraphs
  bool Required = false;
};

// One example reply of a handler.
struct ReplyDesc {
  Reply Spec;
  std::string Mime;  // the raw example's MIME type, else "application/json"
  bool Raw = false;
};

// One visible handler of one endpoint.
struct ApiSpec {
  ziv::Tags Tags;
  std::string Endpoint;  // the path pattern as registered
  std::string Method;
  std::vector<std::string> Help;
  std::vector<ziv::ParamSpec> Params;
  std::vector<ReplyDesc> Output;
};

// Only the tags of all descriptions (the listing's tagsonly answer).
struct tagOnly {
  ziv::Tags Tags;
};

// JSON forms, members in declaration order; empty optional members are left out.
boost::json::value ToJSON(const ParamSpec& p);
boost::json::value ToJSON(const ReplyDesc& d);
boost::json::value ToJSON(const ApiSpec& s);
boost::json::value ToJSON(const tagOnly& t);
boost::json::value ToJSON(const std::vector<ApiSpec>& list);

namespace handler {
class Handler;
}
// The descriptions of a handler's declared parameters, sorted by lower-cased name.
std::vector<ParamSpec> ParamSpecs(const handler::Handler& h, const PrinterPtr& printer);

// The example reply as a ReplyDesc: raw flag and MIME type taken from it.
ReplyDesc DescribeReply(const Reply& example);

// The descriptions of the registered endpoints: only the endpoint registered exactly
// under `endpoint` when there is one, else every endpoint whose pattern begins with it
// (all when empty); only handlers of `method` when it is not empty (case-sensitive);
// sorted by endpoint, then method.
std::vector<ApiSpec> Specs(std::string_view endpoint, std::string_view method,
                           const PrinterPtr& printer);

}  // namespace ziv
