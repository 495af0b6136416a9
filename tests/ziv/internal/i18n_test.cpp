/*
 * Checks how a language is chosen for a request and how messages are rendered in it. An
 * Accept-Language header, or a query parameter that overrides it, is reduced to the tag of a
 * registered dictionary, with English as the fallback. Printer::For turns a tag into a printer
 * that translates a text through its dictionary and groups the digits of numbers. The set of
 * languages is shared by the tests: the last one adds German and does not take it out again.
 */
#include "ziv/internal/i18n.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/http.h"
#include "vow/vow.h"
#include "ziv/internal/lang_cn.h"

namespace ziv {
namespace {

TEST(MatchAcceptLanguage, Cases) {
  // The answer is the tag of a dictionary, not the tag asked for, so zh-CN and zh both give
  // zh-Hans. French has no dictionary here, so fr at 0.9 loses to zh-CN at 0.1, while q=0 rules a
  // language out.
  const std::pair<const char*, const char*> cases[] = {
      {"", "en"},
      {"zh-CN", "zh-Hans"},
      {"zh-CN,zh;q=0.9", "zh-Hans"},
      {"zh", "zh-Hans"},
      {"zh-Hans", "zh-Hans"},
      {"zh-TW", "en"},  // Traditional Chinese readers are not served Simplified
      {"en-GB", "en"},
      {"en-US,en;q=0.9", "en"},
      {"*", "en"},
      {"garbage!!", "en"},
      {";;;", "en"},
      {"fr;q=0.9,zh-CN;q=0.1", "zh-Hans"},
      {"zh-CN;q=0", "en"},
      {"zh-CN;q=abc", "en"},  // broken syntax drops the whole list
      {"en;q=1.0, zh-CN;q=0.5", "zh-Hans"},
      {"not_a_tag_at_all_really, zh", "zh-Hans"},
  };
  for (const auto& [header, want] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(MatchAcceptLanguage(header), want);
  }
}

TEST(MatchPreferredLanguage, QueryParameterOverridesHeader) {
  platform::Request r;
  r.header.Set("Accept-Language", "en-US");
  EXPECT_EQ(MatchPreferredLanguage(r), "en");
  r.rawQuery = "=zh-CN";
  EXPECT_EQ(MatchPreferredLanguage(r), "zh-Hans");
  r.rawQuery = "a=1&=";  // empty override: the header decides
  EXPECT_EQ(MatchPreferredLanguage(r), "en");
  // The query still holds the empty override, so this answer can come only from the header.
  r.header.Set("Accept-Language", "zh-CN,zh;q=0.9");
  EXPECT_EQ(MatchPreferredLanguage(r), "zh-Hans");
}

TEST(Printer, DigitGroupingInBothLanguages) {
  // Grouping applies to decimal numbers: %x and the exponent form of 1e21 stay plain, and so does
  // a string that merely looks like a number.
  const std::tuple<const char*, const char*, std::vector<vow::Arg>, const char*> cases[] = {
      {"en", "%d", {12345}, "12,345"},
      {"zh-Hans", "%d", {12345}, "12,345"},
      {"en", "%v", {-1234567LL}, "-1,234,567"},
      {"zh-Hans", "%v and %[1]d", {1000u}, "1,000 and 1,000"},
      {"en", "%v", {12345.5}, "12,345.5"},
      {"en", "%v", {1e21}, "1e+21"},
      {"en", "%x", {65535}, "ffff"},
      {"en", "%05d", {42}, "00042"},
      {"en", "%s", {"12345"}, "12345"},
  };
  for (const auto& [tag, format, args, want] : cases) {
    SCOPED_TRACE(std::string(tag) + " " + format);
    EXPECT_EQ(Printer::For(tag)->Sprintf(format, args), want);
  }
}

TEST(Printer, ChineseMessagesThroughTheDictionary) {
  auto zh = Printer::For("zh-Hans");
  EXPECT_EQ(zh->Tag(), "zh-Hans");
  // The indexes in the key let a translation reorder its arguments: English names the argument
  // last, Chinese first, and both read "limit", 0, 1 from the same places.
  EXPECT_EQ(zh->Printf("value (%[2]v) less than min (%[3]v) (arg: %[1]s)", "limit", 0, 1),
            "参数'limit'的值（0）太小，至少应为1");
  EXPECT_EQ(zh->Printf("value (%[2]v) greater than max (%[3]v) (arg: %[1]s)", "limit", 12000, 100),
            "参数'limit'的值（12,000）太大，不能超过100");
  EXPECT_EQ(zh->Printf("not in the dictionary %d", 5), "not in the dictionary 5");
  EXPECT_EQ(zh->Sprint("Mock data. Backend not implemented"), "这是模拟数据，后端接口未实现");
  // Sprint takes its text as it is, so a lone percent sign is not read as a broken verb.
  EXPECT_EQ(zh->Sprint("100%"), "100%");

  auto en = Printer::For("en");
  EXPECT_EQ(en->Printf("missing required argument '%s'", "t"), "missing required argument 't'");
  EXPECT_EQ(en->Sprint("Mock data. Backend not implemented"), "Mock data. Backend not implemented");
}

TEST(Printer, TagsThatDoNotParseGiveEnglish) {
  for (const char* tag : {"", "!!", "zh_CN x"}) {
    SCOPED_TRACE(tag);
    auto p = Printer::For(tag);
    EXPECT_EQ(p->Tag(), "en");
    EXPECT_EQ(p->Sprint("Mock data. Backend not implemented"), "Mock data. Backend not implemented");
  }
  // A regional Chinese tag still finds the Simplified Chinese dictionary.
  EXPECT_EQ(Printer::For("zh-CN")->Sprint("Mock data. Backend not implemented"), "这是模拟数据，后端接口未实现");
  EXPECT_EQ(Printer::For("zh-TW")->Sprint("Mock data. Backend not implemented"),
            "Mock data. Backend not implemented");
}

TEST(Dictionary, ChineseCoversEveryFrameworkMessage) {
  Dictionary d = internal::ChineseDictionary();
  // The count is exact, so adding or removing a message means changing it here too.
  EXPECT_EQ(d.size(), 42u);
  // Every rendering uses the arguments of its key and no others.
  for (const auto& [key, text] : d) {
    SCOPED_TRACE(key);
    std::vector<vow::Arg> args = {"a", 1, 2};
    std::string en = vow::Format(key, args);
    std::string zh = vow::Format(text, args);
    EXPECT_EQ(zh.find("MISSING"), std::string::npos) << zh;
    // A key that uses fewer than three arguments leaves an EXTRA note in English as well, so the
    // two renderings are compared with each other, not with a fixed answer.
    EXPECT_EQ(zh.find("%!(EXTRA") == std::string::npos, en.find("%!(EXTRA") == std::string::npos) << zh;
  }
}

TEST(Printer, SharedBetweenThreads) {
  auto zh = Printer::For("zh-Hans");
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // For t = 3 the pieces join to "1,00" + "0,00" + "3" = "1,000,003". This holds while t is
        // a single digit.
        if (zh->Printf("%d", 1000000 + t) != "1,00" + std::string("0,00") + std::to_string(t)) ++bad;
        if (MatchAcceptLanguage(t % 2 ? "zh-CN" : "en") != (t % 2 ? "zh-Hans" : "en")) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(RegisterLanguage, NewLanguageBecomesNegotiable) {
  EXPECT_EQ(MatchAcceptLanguage("de-AT"), "en");
  registerLanguage("de", Dictionary{{"Mock data. Backend not implemented", "Testdaten"}});
  EXPECT_EQ(MatchAcceptLanguage("de-AT"), "de");
  EXPECT_EQ(MatchAcceptLanguage("zh-CN"), "zh-Hans");
  EXPECT_EQ(Printer::For("de")->Sprint("Mock data. Backend not implemented"), "Testdaten");
  // A bad tag raises a failure here, whereas Printer::For falls back to English.
  EXPECT_THROW(registerLanguage("!!", {}), vow::Failure);
}

}  // namespace
}  // namespace ziv
