// One result row as a map from column name to its text, or nullopt for NULL.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rowmill {

class Record : public std::map<std::string, std::optional<std::string>, std::less<>> {
 public:
  // The value under key as a signed decimal integer: 0 when the key is absent, NULL
  // or not a number; the nearest 64-bit limit when out of range. Never raises.
  int64_t Int(std::string_view key) const;
  // The value under key as text: "" when the key is absent or NULL. Never raises.
  std::string Text(std::string_view key) const;
};

}  // namespace rowmill
