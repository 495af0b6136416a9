#include "rowmill/record.h"

#include <cerrno>
#include <cstdlib>

namespace rowmill {

int64_t Record::Int(std::string_view key) const {
  auto it = find(key);
  if (it == end() || !it->second) return 0;
  const std::string& text = *it->second;
  // An optional sign and digits, nothing else: strtoll alone would also skip blanks.
  if (text.empty() || !(text[0] == '-' || text[0] == '+' || (text[0] >= '0' && text[0] <= '9'))) {
    return 0;
  }
  const char* begin = text.c_str();
  char* stop = nullptr;
  errno = 0;
  long long v = std::strtoll(begin, &stop, 10);
  if (stop == begin || *stop != '\0') return 0;
  return v;  // on overflow strtoll already gives LLONG_MIN / LLONG_MAX
}

std::string Record::Text(std::string_view key) const {
  auto it = find(key);
  return it != end() && it->second ? *it->second : std::string();
}

}  // namespace rowmill
