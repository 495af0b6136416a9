/*
 * Decodes a JSON batch into records and brings them within the character limits. ParseRecords
 * parses the body, decodeInto stores each member through the kFields table, and normKV and trunc
 * then shorten what was stored. A decoding failure travels as a DecodeError exception that
 * ParseRecords turns into its error value, dropping the whole batch. Repair, validation, counting
 * and cutting of text all step through decodeRune, so they agree on what one character is.
 */
#include "vantrel/parse.h"

#include <array>
#include <optional>
#include <variant>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include "vow/text.h"
#include "ziv/json.h"

namespace vantrel {

namespace json = boost::json;

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One code point at the start of `s` (not empty): (code point, byte width). An invalid
// or incomplete sequence yields (U+FFFD, 1) with `valid` false, so every byte of a
// malformed text counts as one character.
struct Rune {
  char32_t cp;
  size_t width;
  // Tells a U+FFFD that really stands in the text (valid, width 3) from one reported for a bad
  // byte (width 1).
  bool valid;
};

Rune decodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need = 0;
  // The range allowed for the second byte only; later bytes take 0x80 to 0xBF. Narrowing it for
  // some lead bytes rejects overlong forms, such as E0 80 80, without decoding them first.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  if (s.size() < need + 1) return {kReplacement, 1, false};
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char c = b(i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // Width 1 even when earlier continuation bytes matched: E2 82 41 gives two invalid bytes and
    // then 'A', so the good byte after a broken sequence is not swallowed.
    if (c < l || c > h) return {kReplacement, 1, false};
    // Each continuation byte adds six bits: for E2 82 AC, cp goes from 2 to 130 to 8364, which is
    // U+20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need + 1, true};
}

// `s` with every invalid byte replaced by U+FFFD.
std::string toValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  // Only a first guess: U+FFFD takes three bytes where the bad byte took one, so badly broken text
  // grows past it.
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    if (r.valid) out.append(s.substr(0, r.width));
    else vow::AppendUTF8(out, kReplacement);
    s.remove_prefix(r.width);
  }
  return out;
}

struct Field {
  std::string_view key;
  // The alternative held here also decides which JSON type decodeInto accepts for the field.
  std::variant<std::string Record::*, int64_t Record::*, KV Record::*> member;
};

// The array size must equal the number of entries. A larger size would add fields with an empty
// key and a null member pointer.
const std::array<Field, 17> kFields = {{
    {"traceparent", &Record::Traceparent},
    {"prev_span", &Record::PrevSpan},
    {"environ", &Record::Environ},
    {"svcname", &Record::ServiceName},
    {"svcaddr", &Record::ServiceAddr},
    {"http_method", &Record::HttpMethod},
    {"http_route", &Record::HttpRoute},
    {"api_path", &Record::APIPath},
    {"cli_addr", &Record::CliAddr},
    {"user_agent", &Record::UserAgent},
    {"indexes", &Record::Indexes},
    {"props", &Record::Props},
    {"args", &Record::Args},
    {"reply", &Record::Reply},
    {"start_nano", &Record::StartNano},
    {"spent_nano", &Record::SpentNano},
    {"logged_nano", &Record::LoggedNano},
}};

// The field a member key names (ziv::KeyNames); nullptr for none.
const Field* findField(std::string_view key) {
  for (const Field& f : kFields) {
    if (ziv::KeyNames(key, f.key)) return &f;
  }
  return nullptr;
}

// A decoding error; turned into the error value that ParseRecords returns.
struct DecodeError {
  std::string text;
};

[[noreturn]] void typeError(const json::value& v, size_t index, std::string_view field,
                            std::string_view type) {
  throw DecodeError{vow::Sprintf("json: cannot decode %s into field %q of type %s (record %d)",
                                  JsonKind(v), field, type, index)};
}

// Applies the members in the object's order, so when two keys name the same field the later
// non-null one wins. `index` is the record's zero-based position in the array and serves only the
// error text.
void decodeInto(Record& rec, const json::object& obj, size_t index) {
  for (const auto& [k, v] : obj) {
    const Field* f = findField(std::string_view(k.data(), k.size()));
    if (f == nullptr || v.is_null()) continue;  // null leaves the field as it is
    if (auto* text = std::get_if<std::string Record::*>(&f->member)) {
      if (!v.is_string()) typeError(v, index, f->key, "string");
      rec.*(*text) = toValidUTF8(v.get_string());
    } else if (auto* num = std::get_if<int64_t Record::*>(&f->member)) {
      // Only an integer literal in the signed 64-bit range is accepted: the parser gives
      // a double for fractions and exponents and uint64 above the int64 range.
      if (!v.is_int64()) typeError(v, index, f->key, "int64");
      rec.*(*num) = v.get_int64();
    } else {
      const auto* kv = std::get_if<KV Record::*>(&f->member);
      if (!v.is_object()) typeError(v, index, f->key, "map of strings");
      KV& out = rec.*(*kv);
      // A second member naming the same map replaces the first instead of merging with it.
      out.clear();
      for (const auto& [mk, mv] : v.get_object()) {
        // Different malformed keys can become equal once repaired; the later entry then overwrites
        // the earlier.
        std::string key = toValidUTF8(std::string_view(mk.data(), mk.size()));
        if (mv.is_null()) {
          // A null entry becomes an empty string, which normKV removes afterwards.
          out[std::move(key)].clear();
          continue;
        }
        if (!mv.is_string()) typeError(mv, index, f->key, "map of strings");
        out[std::move(key)] = toValidUTF8(mv.get_string());
      }
    }
  }
}

}  // namespace

// The three numeric kinds share one name, so an integer too large for int64 is reported as
// "number".
std::string_view JsonKind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

std::string RepairUTF8(std::string_view text) { return toValidUTF8(text); }

// Calls decodeRune directly; toValidUTF8 relies on this check to copy well-formed text unchanged.
bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s.front()) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const Rune r = decodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeRune(s).width);
    ++n;
  }
  return n;
}

std::pair<std::string, bool> trunc(std::string_view text, size_t n) {
  // A character takes at least one byte, so text of at most n bytes cannot exceed n characters and
  // needs no decoding.
  if (text.size() <= n) return {std::string(text), false};
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    // Tested before the next character is decoded, so a cut is reported only if something follows
    // the nth. With n = 2, "aéb" is cut at byte 3 to "aé", while "éé" comes back whole.
    if (count == n) return {std::string(text.substr(0, i)), true};
    i += decodeRune(text.substr(i)).width;
    ++count;
  }
  return {std::string(text), false};
}

// Collects the changes first and applies them after the walk, because erasing the current entry
// would break the iteration and a newly inserted key could be visited too. Changes run in map
// order, so among keys cut to the same text the last one with a non-empty value remains.
KV& normKV(KV& kv) {
  kv.erase(std::string());
  struct Change {
    std::string key;
    std::optional<std::string> value;  // nullopt: remove
  };
  std::vector<Change> changes;
  for (const auto& [k, v] : kv) {
    if (v.empty()) {
      changes.push_back({k, std::nullopt});
      continue;
    }
    auto [value, valueCut] = trunc(v, kValueLimit);
    auto [key, keyCut] = trunc(k, kKeyLimit);
    if (keyCut) {
      // The old name has more than kKeyLimit characters, so erasing it cannot remove a key that
      // was already cut.
      changes.push_back({k, std::nullopt});
      changes.push_back({std::move(key), std::move(value)});
    } else if (valueCut) {
      changes.push_back({k, std::move(value)});
    }
  }
  for (auto& c : changes) {
    if (c.value) kv[c.key] = std::move(*c.value);
    else kv.erase(c.key);
  }
  return kv;
}

ParseResult ParseRecords(std::string_view body) {
  ParseResult result;
  try {
    // Declared before the parsed value so that it is destroyed after it, since the value may hold
    // memory from this resource.
    json::monotonic_resource mr;
    boost::system::error_code ec;
    // Invalid UTF-8 is repaired per string afterwards.
    json::value v = ziv::ReadJSON(body, ec, {ziv::JsonExtent::kFirstValue, ziv::InvalidUTF8::kKeep, &mr});
    if (ec) throw DecodeError{"json: " + ec.message()};
    if (v.is_null()) return result;
    if (!v.is_array()) {
      throw DecodeError{vow::Sprintf("json: cannot decode %s into a list of records", JsonKind(v))};
    }
    const json::array& arr = v.get_array();
    // Sized up front so that element i belongs to array entry i; a null entry leaves a default
    // record in its place.
    std::vector<Record> records(arr.size());
    for (size_t i = 0; i < arr.size(); ++i) {
      const json::value& e = arr[i];
      if (e.is_null()) continue;
      if (!e.is_object()) {
        throw DecodeError{
            vow::Sprintf("json: cannot decode %s into a record (record %d)", JsonKind(e), i)};
      }
      decodeInto(records[i], e.get_object(), i);
    }
    // Runs once every entry has decoded. Fields not named here, such as Args and Reply, keep their
    // full length.
    for (Record& r : records) {
      normKV(r.Indexes);
      normKV(r.Props);
      r.APIPath = trunc(r.APIPath, kAPIPathLimit).first;
      r.UserAgent = trunc(r.UserAgent, kUserAgentLimit).first;
      r.Environ = trunc(r.Environ, kEnvironLimit).first;
      r.ServiceName = trunc(r.ServiceName, kServiceNameLimit).first;
      r.ServiceAddr = trunc(r.ServiceAddr, kServiceAddrLimit).first;
    }
    // Set only at the end, so a failure in any entry returns no records at all.
    result.records = std::move(records);
  } catch (const DecodeError& e) {
    result.err = vow::Err::New(e.text);
  }
  return result;
}

}  // namespace vantrel
