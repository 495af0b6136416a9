#include "ziv/json.h"

namespace ziv {

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool KeyNames(std::string_view key, std::string_view name) {
  if (key == name) return true;
  // The two letters outside ASCII whose case folding gives an ASCII letter.
  constexpr std::string_view kLongS = "\xC5\xBF";         // U+017F, folds to s
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds to k
  for (char f : name) {
    f = lowerASCII(f);
    if (f == 's' && key.starts_with(kLongS)) {
      key.remove_prefix(kLongS.size());
    } else if (f == 'k' && key.starts_with(kKelvin)) {
      key.remove_prefix(kKelvin.size());
    } else if (!key.empty() && lowerASCII(key.front()) == f) {
      key.remove_prefix(1);
    } else {
      return false;
    }
  }
  return key.empty();
}

const boost::json::value* FindMember(const boost::json::object& o, std::string_view name) {
  const boost::json::value* found = nullptr;
  for (const auto& [k, v] : o) {
    if (KeyNames(std::string_view(k.data(), k.size()), name)) found = &v;
  }
  return found;
}

}  // namespace ziv
