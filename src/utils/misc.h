// Small helpers of the viewer: random identifiers and the sort key of column names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// n bytes from the kernel's cryptographically secure source (getrandom(2)), written in
// the URL-safe Base64 alphabet without padding: Ident(16) gives 22 characters.
// Raises when the random source fails. Thread-safe.
std::string Ident(size_t n);

// The key by which column names are ordered for Chinese readers: each Han character
// becomes the upper-case first letter of its pinyin reading (nothing when it has
// none), every other letter its lower-case form, anything else stays as it is.
// Thread-safe (each thread works on its own transliterator).
std::string SortByPinyinInitial(std::string_view text);

}  // namespace utils
