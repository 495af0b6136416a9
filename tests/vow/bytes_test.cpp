#include "vow/bytes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(Base64, StandardAndURLSafeForms) {
  struct Row {
    std::string bytes;
    std::string std;
    std::string url;
  };
  const Row rows[] = {
      // The test vectors of RFC 4648, section 10.
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two letters the alphabets differ in, and bytes above 0x7F.
      {"\xFB\xFF", "+/8=", "-_8"},
      {"\xFF\xFF\xFF", "////", "____"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
      {"\xE7\xBC\xBA\xE5\xB0\x91", "57y65bCR", "57y65bCR"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.std);
    EXPECT_EQ(vow::Base64Std(r.bytes), r.std);
    EXPECT_EQ(vow::Base64URL(r.bytes), r.url);
  }
}

TEST(RandomBytes, GivesTheLengthAskedAndEveryByteValue) {
  for (size_t n : {0, 1, 16, 300}) EXPECT_EQ(vow::RandomBytes(n).size(), n);
  EXPECT_NE(vow::RandomBytes(16), vow::RandomBytes(16));
  // 64 KiB of uniform bytes miss one of the 256 values with a chance near e^-250.
  const std::string many = vow::RandomBytes(65536);
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 256u);
}

}  // namespace
