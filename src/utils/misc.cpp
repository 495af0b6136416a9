#include "utils/misc.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "vow/vow.h"

namespace utils {

namespace {

constexpr char kURLAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void fillRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      vow::Assert(false, "getrandom: %s", std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
}

std::string base64URL(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
    out += kURLAlphabet[(v >> 6) & 63];
    out += kURLAlphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
    out += kURLAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Building a transliterator parses its rules and is slow, and an instance must not be
// used by two threads at once: one prototype is built on first use and every thread
// keeps a clone of it.
const icu::Transliterator& pinyinPrototype() {
  static std::unique_ptr<icu::Transliterator> proto = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(icu::Transliterator::createInstance(
        icu::UnicodeString::fromUTF8("Han-Latin; Latin-ASCII"), UTRANS_FORWARD, status));
    vow::Assert(U_SUCCESS(status) && t != nullptr,
                "icu: cannot create transliterator Han-Latin: %s", u_errorName(status));
    return t;
  }();
  return *proto;
}

icu::Transliterator& pinyin() {
  thread_local std::unique_ptr<icu::Transliterator> mine(pinyinPrototype().clone());
  vow::Assert(mine != nullptr, "icu: cannot clone transliterator");
  return *mine;
}

// The first letter of the pinyin of one Han character, upper case, or 0.
char hanInitial(UChar32 c) {
  icu::UnicodeString s(c);
  pinyin().transliterate(s);
  if (s.length() == 0) return 0;
  UChar32 first = s.char32At(0);
  if (first >= 'a' && first <= 'z') return static_cast<char>(first - 'a' + 'A');
  if (first >= 'A' && first <= 'Z') return static_cast<char>(first);
  return 0;  // no reading known: the character came back unchanged
}

}  // namespace

std::string Ident(size_t n) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[n == 0 ? 1 : n]);
  fillRandom(buf.get(), n);
  return base64URL(buf.get(), n);
}

std::string SortByPinyinInitial(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {  // a byte that is not UTF-8 stays as it is
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    UErrorCode status = U_ZERO_ERROR;
    if (uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status)) {
      if (char initial = hanInitial(c)) out += initial;
    } else if (u_isalpha(c)) {
      vow::AppendUTF8(out, static_cast<char32_t>(u_tolower(c)));
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace utils
