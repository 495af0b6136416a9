/*
 * Builds the description of registered endpoints and turns it into JSON. Specs picks endpoints
 * from the registry, collects their descriptions, filters them by method and sorts them;
 * ParamSpecs and DescribeReply make the parameter and reply parts from a handler's declarations
 * and examples. The ToJSON overloads nest, the list calling the endpoint form and that one the
 * parameter and reply forms. Boost.JSON objects keep insertion order, so the order of the
 * assignments is the order of the members in the output.
 */
#include "ziv/spec.h"

#include <algorithm>

#include <boost/json/value.hpp>

#include "ziv/handler/handler.h"
#include "ziv/register.h"
#include "ziv/text.h"

namespace ziv {

namespace {

boost::json::array strings(const std::vector<std::string>& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

boost::json::object tagsJSON(const Tags& tags) {
  boost::json::object o;
  for (const auto& [k, v] : tags) o[k] = strings(v);
  return o;
}

// The reply envelope as the example's JSON: the envelope of a reply that is not raw,
// the {code, mesg, mime, raw} form of a raw one.
boost::json::value envelope(const Reply& r) {
  if (!r.IsRaw()) return MapReply(r.Code(), r.Data(), r.Mesg());
  // The payload of a raw example is left out; it may be a stream, for which MapReply raises.
  boost::json::object o;
  o["code"] = r.Code();
  if (std::string m = r.Mesg(); !m.empty()) o["mesg"] = m;
  if (std::string mime = r.MimeType(); !mime.empty()) o["mime"] = mime;
  o["raw"] = true;
  return o;
}

}  // namespace

boost::json::value ToJSON(const ParamSpec& p) {
  boost::json::object o;
  // Tests whether a default exists, not whether it is empty, so a default of "" is still written.
  if (p.Default) o["default"] = *p.Default;
  o["name"] = p.Name;
  o["type"] = p.Type;
  if (!p.Rules.empty()) {
    boost::json::array rules;
    for (const auto& r : p.Rules) rules.push_back(strings(r));
    o["rules"] = std::move(rules);
  }
  if (!p.Help.empty()) o["help"] = strings(p.Help);
  o["required"] = p.Required;
  return o;
}

boost::json::value ToJSON(const ReplyDesc& d) {
  boost::json::object o;
  o["spec"] = envelope(d.Spec);
  // Written for a JSON example too, whose spec object has neither mime nor raw.
  o["mime"] = d.Mime;
  o["raw"] = d.Raw;
  return o;
}

boost::json::value ToJSON(const ApiSpec& s) {
  boost::json::object o;
  if (!s.Tags.empty()) o["tags"] = tagsJSON(s.Tags);
  o["endpoint"] = s.Endpoint;
  o["method"] = s.Method;
  if (!s.Help.empty()) o["help"] = strings(s.Help);
  if (!s.Params.empty()) {
    boost::json::array a;
    for (const auto& p : s.Params) a.push_back(ToJSON(p));
    o["params"] = std::move(a);
  }
  if (!s.Output.empty()) {
    boost::json::array a;
    for (const auto& d : s.Output) a.push_back(ToJSON(d));
    o["output"] = std::move(a);
  }
  return o;
}

boost::json::value ToJSON(const tagOnly& t) {
  boost::json::object o;
  o["tags"] = tagsJSON(t.Tags);
  return o;
}

boost::json::value ToJSON(const std::vector<ApiSpec>& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.push_back(ToJSON(s));
  return a;
}

std::vector<ParamSpec> ParamSpecs(const handler::Handler& h, const PrinterPtr& printer) {
  std::vector<ParamSpec> out;
  for (const auto& [name, p] : h.Params()) {
    // Positional initialisation: these values must follow the field order of ParamSpec.
    out.push_back(ParamSpec{p->Default(), p->Name(), p->Type(), p->Rules(printer), p->Help(printer),
                            p->Required()});
  }
  // Names that differ only in case compare equal and keep the order Params() gave them.
  std::stable_sort(out.begin(), out.end(), [](const ParamSpec& a, const ParamSpec& b) {
    return ToLower(a.Name) < ToLower(b.Name);
  });
  return out;
}

ReplyDesc DescribeReply(const Reply& example) {
  ReplyDesc d{example, "application/json", example.IsRaw()};
  if (example.IsRaw()) d.Mime = example.MimeType();
  return d;
}

std::vector<ApiSpec> Specs(std::string_view endpoint, std::string_view method,
                           const PrinterPtr& printer) {
  std::vector<ApiSpec> out;
  const Registry& reg = Registered();
  auto append = [&](const APIPtr& api) {
    for (auto& s : api->Spec(printer)) {
      if (method.empty() || s.Method == method) out.push_back(std::move(s));
    }
  };
  // An exact match hides longer patterns: with "/a" and "/a/b" registered, "/a" describes only
  // itself, while "/a/" finds no exact entry and describes "/a/b" by prefix.
  if (auto it = reg.find(endpoint); it != reg.end()) {
    append(it->second);
  } else {
    // An endpoint registered under two paths ("/x/?") is described once.
    std::vector<const API*> seen;
    for (const auto& [path, api] : reg) {
      // The prefix is tested against the API's own pattern, not the registry key, so both keys of
      // a doubly registered endpoint pass or fail together.
      if (!api->Endpoint().starts_with(endpoint)) continue;
      if (std::find(seen.begin(), seen.end(), api.get()) != seen.end()) continue;
      seen.push_back(api.get());
      append(api);
    }
  }
  // Entries equal in endpoint and method stay in the order they were appended.
  std::stable_sort(out.begin(), out.end(), [](const ApiSpec& a, const ApiSpec& b) {
    if (a.Endpoint != b.Endpoint) return a.Endpoint < b.Endpoint;
    return a.Method < b.Method;
  });
  return out;
}

}  // namespace ziv
