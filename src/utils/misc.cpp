#include "utils/misc.h"

#include <memory>
#include <mutex>

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "vow/bytes.h"
#include "vow/vow.h"

namespace utils {

namespace {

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

std::string Ident(size_t n) { return vow::Base64URL(vow::RandomBytes(n)); }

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
