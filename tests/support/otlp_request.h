// OTLP JSON trace export requests for tests, built member by member.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace testsupport::otlp {

namespace json = boost::json;

// An attribute value holding a text.
inline json::object Text(std::string_view s) { return {{"stringValue", s}}; }

// One attribute (a KeyValue).
inline json::object Attr(std::string_view key, json::value value) {
  return {{"key", key}, {"value", std::move(value)}};
}

// Attributes of text values, in the order given.
inline json::array Texts(const std::vector<std::pair<std::string, std::string>>& pairs) {
  json::array out;
  for (const auto& [k, v] : pairs) out.push_back(Attr(k, Text(v)));
  return out;
}

inline json::object Resource(json::array attributes) { return {{"attributes", std::move(attributes)}}; }

// One resource with its spans in one scope.
inline json::object ResourceSpans(json::array spans, json::object resource) {
  json::object scope{{"scope", {{"name", "test"}}}, {"spans", std::move(spans)}};
  return {{"resource", std::move(resource)}, {"scopeSpans", json::array{std::move(scope)}}};
}

// The request body of the resources given.
inline std::string Request(json::array resourceSpans) {
  return json::serialize(json::object{{"resourceSpans", std::move(resourceSpans)}});
}

}  // namespace testsupport::otlp
