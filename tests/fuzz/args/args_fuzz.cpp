// Argument collection from a request (x- headers, multipart, URL-encoded and JSON
// bodies, the query string) and the declared parameters over what it collected.
//
// Input: a byte for the method and the JSON mode, a byte for the parameters' element
// type and checkers, then lines: Content-Type, the raw query, one "x-" header value,
// and the body (the rest).
#include <algorithm>
#include <cmath>

#include <boost/json.hpp>

#include "common/fuzz.h"
#include "platform/form.h"
#include "vow/vow.h"
#include "ziv/api/body.h"
#include "ziv/arg/args.h"
#include "ziv/param/param.h"

namespace {

using namespace ziv;

// Every value a parameter accepted is of its element type; a number written back as
// text converts again to the same value.
template <arg::Element T>
void checkParam(const arg::RawArgs& raw, const std::string& name, uint8_t mode) {
  auto p = param::New<T>(name);
  if (mode & 1) p.IsRequired();
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    if (mode & 2) p.WithCheckers(param::ValueBetween<T>(T(1), T(100)));
    if (mode & 4) p.WithDefault(T(7));
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (mode & 2) p.WithCheckers(param::TextIsOneOf({"a", "\xc3\x89t\xc3\xa9", "ǅ"}), param::TextHasPrefix("x", param::PrefixCase::kInsensitive));
  }
  const param::ParseResult res = p.Parse(raw);
  fuzz::Check(res.values.empty() || res.messages.empty(), "values or messages, not both", name);
  // A message's format fits its arguments (checked where no given text holds a "%" of
  // its own, which the message may quote).
  const auto given = raw.find(p.Name());
  const bool quotesPercent = given != raw.end() && std::any_of(given->second.begin(), given->second.end(),
                                                               [](const std::string& t) { return t.find('%') != std::string::npos; });
  for (const param::ParametricMessage& m : res.messages) {
    std::string text = vow::Format(m.Text, m.Args);
    fuzz::Check(quotesPercent || text.find("%!") == std::string::npos, "a message's format fits its arguments", text);
  }
  for (const arg::Value& v : res.values) {
    const T* t = std::get_if<T>(&v);
    fuzz::Check(t != nullptr, "value of the declared type", name);
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      const std::string text = vow::Sprintf("%d", *t);
      arg::RawArgs again{{p.Name(), {text}}};
      const param::ParseResult back = param::New<T>(name).Parse(again);
      fuzz::Check(back.values.size() == 1 && std::get<T>(back.values[0]) == *t, "integer read back", text);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(*t)) continue;
      const std::string text = vow::Sprintf("%v", *t);
      arg::RawArgs again{{p.Name(), {text}}};
      const param::ParseResult back = param::New<T>(name).Parse(again);
      fuzz::Check(back.values.size() == 1 && std::get<T>(back.values[0]) == *t, "float read back", text);
    }
  }
}

template <arg::Element T>
void checkCSV(const arg::Args& bag, const std::string& name) {
  auto [items, err] = arg::GetCSV<T>(bag, name);
  fuzz::Check(!err || items.empty(), "no items with a CSV error", name);
}

void checkAll(const arg::RawArgs& raw, uint8_t choice) {
  for (const auto& [name, texts] : raw) {
    fuzz::Check(arg::Key(name) == name, "collected names are normalised", name);
    const uint8_t mode = choice >> 4;
    switch (choice % 14) {
      case 0: checkParam<bool>(raw, name, mode); break;
      case 1: checkParam<std::string>(raw, name, mode); break;
      case 2: checkParam<arg::Int>(raw, name, mode); break;
      case 3: checkParam<arg::Int8>(raw, name, mode); break;
      case 4: checkParam<arg::Int16>(raw, name, mode); break;
      case 5: checkParam<arg::Int32>(raw, name, mode); break;
      case 6: checkParam<arg::Int64>(raw, name, mode); break;
      case 7: checkParam<arg::Uint>(raw, name, mode); break;
      case 8: checkParam<arg::Uint8>(raw, name, mode); break;
      case 9: checkParam<arg::Uint16>(raw, name, mode); break;
      case 10: checkParam<arg::Uint32>(raw, name, mode); break;
      case 11: checkParam<arg::Uint64>(raw, name, mode); break;
      case 12: checkParam<arg::Float32>(raw, name, mode); break;
      case 13: checkParam<arg::Float64>(raw, name, mode); break;
    }
    arg::ArgsPtr bag = arg::Acquire();
    std::vector<arg::Value> values(texts.begin(), texts.end());
    bag->Set(name, std::move(values));
    checkCSV<arg::Int>(*bag, name);
    checkCSV<arg::Uint8>(*bag, name);
    checkCSV<bool>(*bag, name);
    checkCSV<arg::Float32>(*bag, name);
  }
  arg::ArgsPtr bag = arg::Acquire();
  bag->SetExtras(raw);
  (void)bag->String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static const char* const kMethods[] = {"POST", "PUT", "PATCH", "GET"};
  const uint8_t how = in.Byte();
  const uint8_t choice = in.Byte();
  platform::Request r;
  r.method = kMethods[how % 4];
  const JsonBody json = how & 4 ? JsonBody::kLeaveRaw : JsonBody::kParse;
  r.header.Add("Content-Type", in.Until('\n'));
  r.rawQuery = in.Until('\n');
  r.header.Add("X-Fuzz", in.Until('\n'));
  r.body = in.Rest();

  // The readers on their own, each over an exact copy.
  const fuzz::Exact body(r.body), query(r.rawQuery);
  try {
    arg::RawArgs raw;
    jsonArgs(body.View(), raw);
  } catch (const vow::Failure&) {
  }
  try {
    for (const auto& [k, vs] : platform::ParseQuery(query.View())) {
      for (const auto& v : vs) {
        fuzz::Check(platform::QueryUnescape(platform::QueryEscape(v)) == v, "query escape round trip", v);
      }
    }
  } catch (const vow::Failure&) {
  }
  try {
    const std::string path = platform::PathUnescape(query.View());
    fuzz::Check(platform::PathUnescape(platform::PathEscape(path)) == path, "path escape round trip", path);
  } catch (const vow::Failure&) {
  }
  try {
    platform::MediaType m = platform::ParseMediaType(fuzz::Exact(r.header.Get("Content-Type")).View());
    fuzz::Check(!m.type.empty(), "a media type names its type");
  } catch (const vow::Failure&) {
  }

  arg::RawArgs raw;
  try {
    raw = collectArgs(r, {}, json);
  } catch (const vow::Failure&) {
    return 0;
  }
  checkAll(raw, choice);
  return 0;
}
