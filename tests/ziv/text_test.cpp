#include "ziv/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ToLower, MapsEveryLetterOneToOneAndKeepsBadBytes) {
  struct Row {
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"", ""},
      {"Api_PATH", "api_path"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},          // ÄÖÜ -> äöü
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},          // ΣΑΣ -> σασ: no final-sigma rule
      {"\xC4\xB0", "i"},                                                 // İ -> i, not "i̇"
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                      // ẞ -> ß
      {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},  // Москва
      {"\xE4\xB8\xAD\xE6\x96\x87X", "\xE4\xB8\xAD\xE6\x96\x87x"},        // Han has no case
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},                                // bytes that are not UTF-8 stay
      {"\xE2\x80Q", "\xE2\x80q"},                                        // so does a truncated sequence
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(ziv::ToLower(r.in), r.want);
  }
}

}  // namespace
