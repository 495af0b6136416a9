#include "ziv/api/body.h"

#include <boost/json/value.hpp>

#include "platform/form.h"
#include "vow/vow.h"
#include "ziv/internal/utils.h"
#include "ziv/json.h"

namespace ziv {

namespace {

constexpr std::string_view kJsonSpace = " \t\r\n";

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && kJsonSpace.find(s[i]) != std::string_view::npos) ++i;
  return i;
}

// End of the string literal that starts at s[i] == '"'.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the JSON value that starts at s[i]. The text has been validated already, so
// only strings and nesting need care.
size_t skipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' &&
         kJsonSpace.find(s[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

// A part of the validated body (a key, a member's value), read as the whole was.
boost::json::value readValidated(std::string_view part) {
  boost::system::error_code ec;
  boost::json::value v = ReadJSON(part, ec);
  vow::Assert(!ec, "%s", ec.message());
  return v;
}

std::vector<std::string> argumentTexts(std::string_view raw, const boost::json::value& v) {
  if (v.is_string()) return {std::string(v.get_string())};
  if (v.is_null()) return {std::string()};
  if (v.is_array()) {
    const auto& a = v.get_array();
    bool strings = true;
    for (const auto& e : a) strings = strings && (e.is_string() || e.is_null());
    if (strings) {
      std::vector<std::string> out;
      out.reserve(a.size());
      for (const auto& e : a) out.emplace_back(e.is_string() ? std::string(e.get_string()) : "");
      return out;
    }
  }
  return {std::string(raw)};
}

// Query pairs as a browser sends them (ReadQuery).
void queryArgs(std::string_view query, arg::RawArgs& out) {
  for (auto& [k, v] : internal::ReadQuery(query)) out[arg::Key(k)] = std::move(v);
}

void formArgs(const platform::Values& values, arg::RawArgs& out) {
  for (const auto& [k, v] : values) out[arg::Key(k)] = v;
}

}  // namespace

void jsonArgs(std::string_view body, arg::RawArgs& out) {
  if (skipSpace(body, 0) == body.size()) return;
  boost::system::error_code ec;
  boost::json::value doc = ReadJSON(body, ec);
  vow::Assert(!ec, "%s", ec.message());
  vow::Assert(doc.is_object(), "json: cannot unmarshal %s into map of arguments",
              doc.is_array() ? "array" : doc.is_string() ? "string" : doc.is_null() ? "null"
                                                                     : "number or bool");
  // Walk the validated text once more for each member's value as written.
  size_t i = skipSpace(body, 0) + 1;  // past "{"
  while (true) {
    i = skipSpace(body, i);
    if (body[i] == '}') break;
    size_t keyEnd = skipString(body, i);
    std::string key(readValidated(body.substr(i, keyEnd - i)).get_string());
    i = skipSpace(body, keyEnd) + 1;  // past ":"
    i = skipSpace(body, i);
    size_t valueEnd = skipValue(body, i);
    std::string_view raw = body.substr(i, valueEnd - i);
    out[arg::Key(key)] = argumentTexts(raw, readValidated(raw));
    i = skipSpace(body, valueEnd);
    if (body[i] == ',') ++i;
  }
}

arg::RawArgs collectArgs(const platform::Request& r, const std::vector<std::string>& pathArgs,
                         JsonBody json) {
  arg::RawArgs raw;
  // Headers: one list per normalised name, values in arrival order.
  arg::RawArgs headers;
  for (const auto& [name, value] : r.header.Fields()) {
    std::string k = arg::Key(name);
    if (k.size() >= 2 && k.compare(0, 2, "x-") == 0) headers[k.substr(2)].push_back(value);
  }
  for (auto& [k, v] : headers) raw[k] = std::move(v);

  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    std::string media;
    if (std::string ct = r.header.Get("Content-Type"); !ct.empty()) {
      try {
        media = platform::ParseMediaType(ct).type;
      } catch (const std::exception&) {
        media.clear();  // an unreadable Content-Type names no media type
      }
    }
    if (media == "multipart/form-data") {
      formArgs(platform::ParseMultipartForm(r, platform::kMultipartMemory).value, raw);
    } else if (media == "application/x-www-form-urlencoded") {
      formArgs(platform::ParseForm(r), raw);
    } else if (media == "application/json" && json == JsonBody::kParse) {
      jsonArgs(r.body, raw);
    }
  }

  queryArgs(r.rawQuery, raw);
  for (const auto& name : pathArgs) raw[arg::Key(name)] = {r.PathValue(name)};
  return raw;
}

}  // namespace ziv
