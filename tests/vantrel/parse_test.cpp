/*
 * Checks how a JSON list of submitted records is read, limited and repaired. The tests go from the
 * inside out: trunc cuts a text by characters, normKV cleans a map with limits of the same sort,
 * and ParseRecords is then checked with whole bodies. A body either yields its records or an error
 * with no records, so one wrong type discards the batch. Overlong texts, empty map entries and
 * broken Unicode are adjusted instead of refused. The tests share no state.
 */
#include "vantrel/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using vantrel::KV;
using vantrel::ParseRecords;
using vantrel::Record;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Trunc, CountsCharactersNotBytes) {
  const std::string han = "\xE4\xB8\xAD";  // one character, three bytes
  struct Case {
    std::string text;
    size_t n;
    std::string want;
    bool cut;
  };
  // The flag tells whether something was removed, so a text exactly at the limit reports false.
  // "a", a three-byte character and "b" cut to 2 keep 4 bytes, and no character is split. The
  // literal "\xFF\xFE" is closed before "ab" because a hex escape would take those letters as
  // further digits.
  const Case cases[] = {
      {"", 3, "", false},
      {"abc", 3, "abc", false},
      {"abcd", 3, "abc", true},
      {repeat(han, 3), 3, repeat(han, 3), false},  // 9 bytes, 3 characters
      {repeat(han, 4), 3, repeat(han, 3), true},
      {"a" + han + "b", 2, "a" + han, true},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80", true},  // four-byte character
      {"\xFF\xFE" "ab", 2, "\xFF\xFE", true},          // invalid bytes count one each
      {"abc", 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.n));
    auto [got, cut] = vantrel::trunc(c.text, c.n);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(cut, c.cut);
  }
}

TEST(NormKV, RemovesEmptyEntriesAndCutsKeysAndValues) {
  // 300 two-byte characters are 600 bytes. Cut to 256 characters they keep 512 bytes, which a byte
  // limit of 256 would not allow.
  const std::string key70 = repeat("k", 70), val300 = repeat("\xC3\xA9", 300);
  KV kv{{"", "x"}, {"a", ""}, {"b", "x"}, {key70, "v"}, {"long", val300}};
  vantrel::normKV(kv);
  const KV want{{"b", "x"}, {repeat("k", 64), "v"}, {"long", repeat("\xC3\xA9", 256)}};
  EXPECT_EQ(kv, want);
}

TEST(NormKV, LongKeyWithLongValueIsCutOnBothSides) {
  // 65 three-byte characters go down to 64, and 257 letters to 256: both sides are one over their
  // limit, so neither cut may depend on the other.
  KV kv{{repeat("\xE4\xB8\xAD", 65), repeat("v", 257)}};
  vantrel::normKV(kv);
  EXPECT_EQ(kv, (KV{{repeat("\xE4\xB8\xAD", 64), repeat("v", 256)}}));
}

TEST(NormKV, KeysKeepTheirBlanksAndCase) {
  // Keys are neither trimmed nor folded, so these two stay separate entries.
  KV kv{{" Role ", " admin "}, {"ROLE", "x"}};
  vantrel::normKV(kv);
  EXPECT_EQ(kv, (KV{{" Role ", " admin "}, {"ROLE", "x"}}));
}

TEST(ParseRecords, FillsEveryFieldFromItsKey) {
  // args and reply are texts that hold JSON; one level of escaping is removed and the content is
  // left alone. The negative logged_nano is kept, and the unknown key is passed over together with
  // its nested value.
  const auto res = ParseRecords(R"([{
      "traceparent": "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
      "prev_span": "a1b2c3d4e5f60718", "environ": "beta", "svcname": "user-service",
      "svcaddr": "10.0.0.7", "http_method": "POST", "http_route": "/users/:id",
      "api_path": "/users/42", "cli_addr": "10.0.0.9:5512", "user_agent": "curl/8",
      "indexes": {"user": "u42"}, "props": {"role": "admin"},
      "args": "{\"a\":1}", "reply": "{\"ok\":true}",
      "start_nano": 1700000000000000000, "spent_nano": 1234, "logged_nano": -5,
      "unknown": [1, {"x": 2}]}])");
  ASSERT_FALSE(res.err) << res.err.Error();
  ASSERT_EQ(res.records.size(), 1u);
  Record want;
  want.Traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  want.PrevSpan = "a1b2c3d4e5f60718";
  want.Environ = "beta";
  want.ServiceName = "user-service";
  want.ServiceAddr = "10.0.0.7";
  want.HttpMethod = "POST";
  want.HttpRoute = "/users/:id";
  want.APIPath = "/users/42";
  want.CliAddr = "10.0.0.9:5512";
  want.UserAgent = "curl/8";
  want.Indexes = {{"user", "u42"}};
  want.Props = {{"role", "admin"}};
  want.Args = R"({"a":1})";
  want.Reply = R"({"ok":true})";
  want.StartNano = 1700000000000000000;
  want.SpentNano = 1234;
  want.LoggedNano = -5;
  EXPECT_EQ(res.records[0], want);
}

TEST(ParseRecords, MatchesKeysExactlyOrIgnoringCase) {
  const auto res = ParseRecords(
      R"([{"TraceParent": "t1", "SVCNAME": "s", "Logged_Nano": 7, "Props": {"K": "v"},
           "pre\u017fpan": "no", "prev_\u017fpan": "p"}])");
  ASSERT_FALSE(res.err) << res.err.Error();
  ASSERT_EQ(res.records.size(), 1u);
  EXPECT_EQ(res.records[0].Traceparent, "t1");
  EXPECT_EQ(res.records[0].ServiceName, "s");
  EXPECT_EQ(res.records[0].LoggedNano, 7);
  EXPECT_EQ(res.records[0].Props, (KV{{"K", "v"}}));
  EXPECT_EQ(res.records[0].PrevSpan, "p");
}

TEST(ParseRecords, LaterKeyOfTheSameFieldWins) {
  // Document order decides, and an exact spelling has no precedence over one that differs in case.
  const auto res = ParseRecords(R"([{"svcname": "a", "SvcName": "b"}, {"SvcName": "b", "svcname": "a"}])");
  ASSERT_FALSE(res.err) << res.err.Error();
  ASSERT_EQ(res.records.size(), 2u);
  EXPECT_EQ(res.records[0].ServiceName, "b");
  EXPECT_EQ(res.records[1].ServiceName, "a");
}

TEST(ParseRecords, EmptyInputsAndNull) {
  struct Case {
    std::string body;
    bool err;
    size_t n;
  };
  // Reading stops after the first JSON value, so text behind it is ignored; ParseOtlpTraces, by
  // contrast, fails on "{} x". A null body is an empty batch, but an empty body is an error.
  const Case cases[] = {
      {"", true, 0},          {"   \n", true, 0},  {"[]", false, 0},
      {"null", false, 0},     {" [] trailing garbage", false, 0},
      {"[{}] [{}]", false, 1}, {"[null]", false, 1},  // a null element is an empty record
      {"[", true, 0},          {"[{}", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto res = ParseRecords(c.body);
    EXPECT_EQ(static_cast<bool>(res.err), c.err) << res.err.Error();
    EXPECT_EQ(res.records.size(), c.n);
  }
}

TEST(ParseRecords, TypeErrorsFailTheWholeBatch) {
  // The fourth body has a good record before the bad element, and that record is lost too.
  // Integers have to be written plainly: 1e3 is refused although its value is whole. The two long
  // numbers lie one beyond either end of the signed 64-bit range.
  const char* bodies[] = {
      R"({"traceparent": "x"})",
      R"("text")",
      R"(42)",
      R"([{"traceparent": "ok"}, 5])",
      R"([{"traceparent": 12}])",
      R"([{"start_nano": "12"}])",
      R"([{"start_nano": 1.5}])",
      R"([{"start_nano": 1e3}])",
      R"([{"start_nano": 9223372036854775808}])",
      R"([{"start_nano": -9223372036854775809}])",
      R"([{"spent_nano": true}])",
      R"([{"indexes": ["a"]}])",
      R"([{"props": {"a": 1}}])",
      R"([{"props": {"a": {"b": "c"}}}])",
      R"([{"args": {"a": 1}}])",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const auto res = ParseRecords(body);
    EXPECT_TRUE(res.err);
    EXPECT_THAT(res.err.Error(), HasSubstr("json: "));
    EXPECT_TRUE(res.records.empty());
  }
}

TEST(ParseRecords, NumberLimitsAndNulls) {
  // A null leaves a field at its default, 0 or empty. Inside a map it reads as an empty text, and
  // the entry is then dropped like other empty ones.
  const auto res = ParseRecords(
      R"([{"start_nano": 9223372036854775807, "spent_nano": -9223372036854775808,
           "logged_nano": null, "svcname": null, "props": null, "indexes": {"a": null, "b": "x"}}])");
  ASSERT_FALSE(res.err) << res.err.Error();
  ASSERT_EQ(res.records.size(), 1u);
  const Record& r = res.records[0];
  EXPECT_EQ(r.StartNano, INT64_MAX);
  EXPECT_EQ(r.SpentNano, INT64_MIN);
  EXPECT_EQ(r.LoggedNano, 0);
  EXPECT_EQ(r.ServiceName, "");
  EXPECT_TRUE(r.Props.empty());
  EXPECT_EQ(r.Indexes, (KV{{"b", "x"}}));
}

TEST(ParseRecords, AppliesCharacterLimits) {
  const std::string han = "\xE4\xB8\xAD";
  // Most values are just over their limit. 256 three-byte characters lose one, while the second
  // record's 255 characters, 765 bytes, have to stay whole.
  std::string body = R"([{"api_path": ")" + repeat(han, 256) + R"(", "user_agent": ")" +
                     repeat("u", 300) + R"(", "environ": ")" + repeat(han, 33) +
                     R"(", "svcname": ")" + repeat("s", 129) + R"(", "svcaddr": ")" +
                     repeat("a", 65) + R"(", "http_route": ")" + repeat("r", 300) +
                     R"(", "indexes": {"": "x", "a": "", "b": "x"}}, {"api_path": ")" +
                     repeat(han, 255) + R"("}])";
  const auto res = ParseRecords(body);
  ASSERT_FALSE(res.err) << res.err.Error();
  ASSERT_EQ(res.records.size(), 2u);
  const Record& r = res.records[0];
  EXPECT_EQ(r.APIPath, repeat(han, 255));
  EXPECT_EQ(r.UserAgent, repeat("u", 255));
  EXPECT_EQ(r.Environ, repeat(han, 32));
  EXPECT_EQ(r.ServiceName, repeat("s", 128));
  EXPECT_EQ(r.ServiceAddr, repeat("a", 64));
  EXPECT_EQ(r.HttpRoute, repeat("r", 300));  // no limit at intake
  EXPECT_EQ(r.Indexes, (KV{{"b", "x"}}));
  EXPECT_EQ(res.records[1].APIPath, repeat(han, 255));  // 765 bytes stay whole
}

TEST(ParseRecords, RepairsInvalidUnicode) {
  // The literal is split after \xFF so that "b" is not read as part of the escape. A stray byte
  // and a lone surrogate each become one U+FFFD. The escapes d83d and de00 form a valid pair and
  // give a single four-byte character. The cut-off \xC3 must not swallow the quote that ends the
  // key.
  const auto res = ParseRecords("[{\"svcname\": \"a\xFF" "b\", \"props\": {\"k\xC3\": \"v\"},"
                                " \"args\": \"x\\ud800y\\udc00z\\ud83d\\ude00\"}]");
  ASSERT_FALSE(res.err) << res.err.Error();
  ASSERT_EQ(res.records.size(), 1u);
  const std::string rep = "\xEF\xBF\xBD";
  EXPECT_EQ(res.records[0].ServiceName, "a" + rep + "b");
  EXPECT_EQ(res.records[0].Props, (KV{{"k" + rep, "v"}}));
  EXPECT_EQ(res.records[0].Args, "x" + rep + "y" + rep + "z\xF0\x9F\x98\x80");
}

}  // namespace
