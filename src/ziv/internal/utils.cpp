#include "ziv/internal/utils.h"

namespace ziv::internal {

bool IsPrintableASCII(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) return false;
  }
  return true;
}

}  // namespace ziv::internal
