#include "vow/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Row {
  std::string in;
  std::string want;
};

TEST(ToLowerASCII, MapsOnlyASCIILetters) {
  const Row rows[] = {
      {"", ""},
      {"Content-TYPE", "content-type"},
      {"@[`{AZaz09", "@[`{azaz09"},          // the bytes next to 'A'..'Z' stay
      {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // "ÉTé": only the T changes
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(vow::ToLowerASCII(r.in), r.want);
  }
  for (int c = 0; c < 256; ++c) {
    const char in = static_cast<char>(c);
    const char want = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : in;
    EXPECT_EQ(vow::ToLowerASCII(in), want) << c;
  }
}

TEST(TrimASCII, RemovesTheSetAtBothEndsOnly) {
  struct SetRow {
    std::string in;
    std::string set;
    std::string want;
  };
  const SetRow rows[] = {
      {" \t\r\n\v\fa b\f\v\n\r\t ", std::string(vow::kASCIISpace), "a b"},
      {"   ", std::string(vow::kASCIISpace), ""},
      {"", std::string(vow::kASCIISpace), ""},
      {"\xC2\xA0x\xC2\xA0", std::string(vow::kASCIISpace), "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
      {"\v x \f", " \t\r\n", "\v x \f"},
      {" \tx\t ", " \t", "x"},
      {"\r\n x \r\n", " \t", "\r\n x \r\n"},
  };
  for (const SetRow& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(vow::TrimASCII(r.in, r.set), r.want);
  }
  EXPECT_EQ(vow::TrimASCII("\v\f x y \n"), "x y");
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  const Row rows[] = {
      {" \t\r\n a b \xE3\x80\x80\xC2\xA0", "a b"},  // U+3000, U+00A0
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},      // U+200B is not white space
      {"   ", ""},
      {"", ""},
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"},           // NEL, U+1680, U+2028, U+2029
      {"\xE2\x80\x80\xE2\x80\x8A x \xE2\x80\xAF\xE2\x81\x9F", "x"},     // U+2000, U+200A, U+202F, U+205F
      {"\xEF\xBB\xBFx\xE2\x80\x8B", "\xEF\xBB\xBFx\xE2\x80\x8B"},       // BOM and U+200B stay
      {"\xE2\x80\x8C\xE2\x80\x8D", "\xE2\x80\x8C\xE2\x80\x8D"},         // joiners stay
      {" \xFF x \xFF ", "\xFF x \xFF"},                                // bytes that are not UTF-8 stop it
      {"\xE2\x80 x \x80", "\xE2\x80 x \x80"},                          // truncated U+2000 and a lone tail byte
      {"\xF0\xE3\x80\x80", "\xF0"},                                     // a bad lead byte before U+3000
      {"\xC2\xA0\xC2", "\xC2"},                                         // a truncated sequence at the end stays
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(vow::TrimSpace(r.in), r.want);
  }
}

}  // namespace
