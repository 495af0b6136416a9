/*
 * Checks which service addresses utils::SetUMS accepts and what utils::UMS returns afterwards. The
 * address is process-wide state, so the table tests first set a known previous base for each row,
 * which shows whether a call replaced the value or left it alone.
 */
#include "utils/consts.h"

#include <gtest/gtest.h>

#include <string>

#include "vow/vow.h"

namespace {

TEST(SetUMS, KeepsAnHttpsBaseWithoutTrailingSlash) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Just one trailing slash is dropped, so "base//" keeps one; the scheme matches in any letter
  // case and is stored as written; an empty text selects the default.
  const Case cases[] = {
      {"https://um.example.net", "https://um.example.net"},
      {"https://um.example.net/", "https://um.example.net"},
      {"https://um.example.net/base//", "https://um.example.net/base/"},
      {"HTTPS://UM.Example.NET:8443/", "HTTPS://UM.Example.NET:8443"},
      {"hTtPs://x", "hTtPs://x"},
      {"", std::string(utils::kDefaultUMS)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    utils::SetUMS("https://previous.example");
    ASSERT_NO_THROW(utils::SetUMS(c.in));
    EXPECT_EQ(utils::UMS(), c.want);
  }
}

TEST(SetUMS, RefusesAnythingButHttps) {
  const std::string cases[] = {"http://um.example.net", "um.example.net", "https:/x", "https:", " https://x",
                               "ftp://x"};
  for (const auto& in : cases) {
    SCOPED_TRACE(in);
    utils::SetUMS("https://previous.example");
    try {
      utils::SetUMS(in);
      ADD_FAILURE() << "accepted";
    } catch (const vow::Failure& f) {
      EXPECT_STREQ(f.what(), "'ums' must be a HTTPS url");
    }
    EXPECT_EQ(utils::UMS(), "https://previous.example");
  }
}

TEST(SetUMS, DefaultIsItselfHttps) {
  EXPECT_EQ(std::string(utils::kDefaultUMS).rfind("https://", 0), 0u);
  EXPECT_NE(utils::kDefaultUMS.back(), '/');
}

}  // namespace
