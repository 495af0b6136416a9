/*
 * Checks how a declared parameter turns the raw texts of a request into typed values or into
 * messages. New names the parameter and fixes its element type; chained calls add a default, a
 * requirement, checkers and help. Parse finds the texts by name, converts them, runs the checkers
 * in order and returns values or, on failure, messages with the values left empty. A message stays
 * a format with its arguments so that it can be translated later, which is why the tests render it
 * before comparing.
 */
#include "ziv/param/param.h"

#include <gtest/gtest.h>

#include "ziv/internal/i18n.h"

namespace ziv::param {
namespace {

using arg::Int;
using arg::RawArgs;
using arg::Value;

// A message rendered plainly, as the dispatcher's printer would for English.
std::string render(const ParametricMessage& m) { return vow::Format(m.Text, m.Args); }

// Keeps the order of the messages, which matters because a failed checker gives its rule first and
// the detail second.
std::vector<std::string> rendered(const ParseResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.messages) out.push_back(render(m));
  return out;
}

TEST(ParseInt, LiteralsAndDefault) {
  // The name is stored in lower case, so the raw texts are looked up under "page" below.
  auto page = New<Int>("Page").WithDefault(1);
  struct Case {
    const char* name;
    // An absent name and a single empty text are different inputs, yet both give the default.
    std::optional<std::vector<std::string>> raw;
    std::vector<Int> want;
  };
  // Number bases follow the prefix, and a bare leading zero means octal, so "010" is 8. The
  // smallest Int is written as a subtraction because 9223372036854775808 does not fit a long long
  // before the minus sign applies.
  const Case cases[] = {
      {"absent", std::nullopt, {1}},
      {"empty value", std::vector<std::string>{""}, {1}},
      {"hex", std::vector<std::string>{"0x10"}, {16}},
      {"hex upper", std::vector<std::string>{"0X1f"}, {31}},
      {"octal", std::vector<std::string>{"010"}, {8}},
      {"octal prefix", std::vector<std::string>{"0o17"}, {15}},
      {"binary", std::vector<std::string>{"0b101"}, {5}},
      {"underscores", std::vector<std::string>{"1_000"}, {1000}},
      {"underscore after prefix", std::vector<std::string>{"0x_ff"}, {255}},
      {"signs", std::vector<std::string>{"-5", "+7"}, {-5, 7}},
      {"zero", std::vector<std::string>{"0"}, {0}},
      {"repeated", std::vector<std::string>{"2", "3"}, {2, 3}},
      {"max", std::vector<std::string>{"9223372036854775807"}, {9223372036854775807LL}},
      {"min", std::vector<std::string>{"-9223372036854775808"}, {static_cast<Int>(-9223372036854775807LL - 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawArgs raw;
    if (c.raw) raw["page"] = *c.raw;
    ParseResult r = page.Parse(raw);
    EXPECT_TRUE(r.messages.empty()) << (r.messages.empty() ? "" : render(r.messages[0]));
    // Wrapped in the same variant type as the result, so the comparison covers the stored type as
    // well as the number.
    std::vector<Value> want(c.want.begin(), c.want.end());
    EXPECT_EQ(r.values, want);
  }
}

TEST(ParseInt, BadLiteralsAnswerNotValid) {
  auto page = New<Int>("page");
  // An underscore must stand between digits or right after a base prefix, and "08" fails because
  // the leading zero makes it octal, where 8 is no digit.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "invalid syntax"},   {"1__0", "invalid syntax"}, {"_1", "invalid syntax"},
      {"1_", "invalid syntax"},    {"08", "invalid syntax"},   {"0x", "invalid syntax"},
      {"1.5", "invalid syntax"},   {" 1", "invalid syntax"},   {"--1", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0xffffffffffffffffff", "value out of range"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    // A good text comes before the bad one, so the empty values below show that one failure also
    // drops what was already converted.
    ParseResult r = page.Parse(RawArgs{{"page", {"1", text}}});
    EXPECT_TRUE(r.values.empty());
    ASSERT_EQ(r.messages.size(), 1u);
    // The unrendered format is compared because a dictionary is keyed by this exact text; a
    // changed word would lose the translation.
    EXPECT_EQ(r.messages[0].Text, "argument '%[1]s' is not valid (%[2]v)");
    std::string m = render(r.messages[0]);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(m.rfind("argument 'page' is not valid (", 0), 0u) << m;
    EXPECT_NE(m.find(vow::Sprintf("%q", text)), std::string::npos) << m;
    EXPECT_NE(m.find(reason), std::string::npos) << m;
  }
}

TEST(ParseWidths, LimitsOfEveryElementType) {
  struct Case {
    // A pointer to the common interface lets parameters of different element types share one
    // table.
    ParamPtr param;
    const char* text;
    // Part of the message that must appear. A number that fits 64 bits but not the element type
    // names that type, as in "int8 out of range" for 128; one too big even for 64 bits gives
    // "value out of range".
    const char* failure;  // nullptr: accepted
  };
  // Unsigned types refuse a sign as bad syntax, even "+1". Float32 refuses NaN and infinities as
  // out of range, while Float64 takes "infinity". A hexadecimal float needs its p exponent:
  // "0x1.8p1" is 1.5 times 2, but "0x1.8" alone is bad syntax. A Float64 too small to represent,
  // such as 1e-400, is accepted, while one too large is refused.
  const Case cases[] = {
      {std::make_shared<param<arg::Int8>>(New<arg::Int8>("n")), "127", nullptr},
      {std::make_shared<param<arg::Int8>>(New<arg::Int8>("n")), "-128", nullptr},
      {std::make_shared<param<arg::Int8>>(New<arg::Int8>("n")), "128", "int8 out of range"},
      {std::make_shared<param<arg::Int8>>(New<arg::Int8>("n")), "-129", "int8 out of range"},
      {std::make_shared<param<arg::Int16>>(New<arg::Int16>("n")), "32767", nullptr},
      {std::make_shared<param<arg::Int16>>(New<arg::Int16>("n")), "-32769", "int16 out of range"},
      {std::make_shared<param<arg::Int32>>(New<arg::Int32>("n")), "-2147483648", nullptr},
      {std::make_shared<param<arg::Int32>>(New<arg::Int32>("n")), "2147483648", "int32 out of range"},
      {std::make_shared<param<arg::Int64>>(New<arg::Int64>("n")), "-9223372036854775808", nullptr},
      {std::make_shared<param<arg::Uint8>>(New<arg::Uint8>("n")), "255", nullptr},
      {std::make_shared<param<arg::Uint8>>(New<arg::Uint8>("n")), "256", "uint8 out of range"},
      {std::make_shared<param<arg::Uint8>>(New<arg::Uint8>("n")), "-1", "invalid syntax"},
      {std::make_shared<param<arg::Uint16>>(New<arg::Uint16>("n")), "0x10000", "uint16 out of range"},
      {std::make_shared<param<arg::Uint32>>(New<arg::Uint32>("n")), "4294967295", nullptr},
      {std::make_shared<param<arg::Uint32>>(New<arg::Uint32>("n")), "4294967296", "uint32 out of range"},
      {std::make_shared<param<arg::Uint>>(New<arg::Uint>("n")), "18446744073709551615", nullptr},
      {std::make_shared<param<arg::Uint64>>(New<arg::Uint64>("n")), "18446744073709551616", "value out of range"},
      {std::make_shared<param<arg::Uint>>(New<arg::Uint>("n")), "+1", "invalid syntax"},
      {std::make_shared<param<arg::Float32>>(New<arg::Float32>("n")), "NaN", "float32 out of range"},
      {std::make_shared<param<arg::Float32>>(New<arg::Float32>("n")), "1e39", "float32 out of range"},
      {std::make_shared<param<arg::Float32>>(New<arg::Float32>("n")), "-Inf", "float32 out of range"},
      {std::make_shared<param<arg::Float32>>(New<arg::Float32>("n")), "3.4e38", nullptr},
      {std::make_shared<param<arg::Float64>>(New<arg::Float64>("n")), "1e309", "value out of range"},
      {std::make_shared<param<arg::Float64>>(New<arg::Float64>("n")), "1e-400", nullptr},
      {std::make_shared<param<arg::Float64>>(New<arg::Float64>("n")), "0x1.8p1", nullptr},
      {std::make_shared<param<arg::Float64>>(New<arg::Float64>("n")), "0x1.8", "invalid syntax"},
      {std::make_shared<param<arg::Float64>>(New<arg::Float64>("n")), "1_000.5", nullptr},
      {std::make_shared<param<arg::Float64>>(New<arg::Float64>("n")), ".5e-3", nullptr},
      {std::make_shared<param<arg::Float64>>(New<arg::Float64>("n")), "infinity", nullptr},
      {std::make_shared<param<arg::Float64>>(New<arg::Float64>("n")), "1e", "invalid syntax"},
      {std::make_shared<param<arg::Float64>>(New<arg::Float64>("n")), "nan(1)", "invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param->Type() + " " + c.text);
    ParseResult r = c.param->Parse(RawArgs{{"n", {c.text}}});
    if (c.failure == nullptr) {
      // GoogleTest evaluates the streamed text only when the check fails, so at(0) is not reached
      // on an empty list.
      EXPECT_TRUE(r.messages.empty()) << render(r.messages.at(0));
      EXPECT_EQ(r.values.size(), 1u);
      continue;
    }
    EXPECT_TRUE(r.values.empty());
    ASSERT_EQ(r.messages.size(), 1u);
    std::string m = render(r.messages[0]);
    EXPECT_NE(m.find(c.failure), std::string::npos) << m;
  }
}

TEST(ParseValues, StoredWithTheirElementType) {
  auto r8 = New<arg::Int8>("n").Parse(RawArgs{{"n", {"-128"}}});
  ASSERT_EQ(r8.values.size(), 1u);
  // std::get throws when the variant holds another type, so this also proves that the value is
  // stored as Int8 and not as a wider integer.
  EXPECT_EQ(std::get<arg::Int8>(r8.values[0]), -128);
  auto rf = New<arg::Float32>("n").Parse(RawArgs{{"n", {"0.5", ""}}});
  // Without a default, an empty text becomes the zero of the element type.
  EXPECT_EQ(rf.values, (std::vector<Value>{arg::Float32{0.5f}, arg::Float32{0}}));
  // Strings are kept as sent: neither the spaces nor the capitals are touched, unlike in parameter
  // names.
  auto rs = New<std::string>("s").Parse(RawArgs{{"s", {" Keep Me ", ""}}});
  EXPECT_EQ(rs.values, (std::vector<Value>{std::string(" Keep Me "), std::string()}));
}

TEST(ParseBool, Values) {
  auto flag = New<bool>("flag");
  // An empty text means true, so a flag given without a value counts as set. Mixed case such as
  // "tRUE" is refused; no value here marks a refused text.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"", true},  {"1", true},      {"t", true},       {"T", true},  {"TRUE", true},
      {"true", true}, {"True", true}, {"0", false},     {"f", false}, {"F", false},
      {"FALSE", false}, {"false", false}, {"False", false}, {"yes", std::nullopt}, {"tRUE", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    ParseResult r = flag.Parse(RawArgs{{"flag", {text}}});
    // Asks whether a value is expected at all, not whether it is true, so the rows that expect
    // false take this branch too.
    if (want) {
      EXPECT_EQ(r.values, std::vector<Value>{*want});
      EXPECT_TRUE(r.messages.empty());
    } else {
      ASSERT_EQ(r.messages.size(), 1u);
      EXPECT_EQ(render(r.messages[0]),
                vow::Sprintf("argument 'flag' is not valid (ParseBool: parsing %q: invalid syntax)", text));
    }
  }
}

TEST(Required, MissingMessages) {
  // Required concerns presence, not content: the parameter must be given at least one text, but
  // that text may be empty.
  auto t = New<std::string>("t").IsRequired();
  ParseResult absent = t.Parse({});
  EXPECT_EQ(rendered(absent), std::vector<std::string>{"missing required argument 't'"});
  EXPECT_EQ(absent.messages[0].Text, "missing required argument '%s'");

  // Present but empty is not missing.
  ParseResult empty = t.Parse(RawArgs{{"t", {""}}});
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_EQ(empty.values, std::vector<Value>{std::string()});
  // Given with no texts at all is missing.
  EXPECT_EQ(rendered(t.Parse(RawArgs{{"t", {}}})), std::vector<std::string>{"missing required argument 't'"});

  // A custom message is trimmed, and its %s receives the parameter's name.
  EXPECT_EQ(rendered(New<Int>("id").IsRequired("  need %s please ").Parse({})),
            std::vector<std::string>{"need id please"});
  // A message of nothing but spaces counts as none, so the standard one is used.
  EXPECT_EQ(rendered(New<Int>("id").IsRequired("   ").Parse({})),
            std::vector<std::string>{"missing required argument 'id'"});
  // Required wins over a default.
  EXPECT_EQ(rendered(New<Int>("id").WithDefault(3).IsRequired().Parse({})),
            std::vector<std::string>{"missing required argument 'id'"});
  try {
    // The mistake is raised while the parameter is being declared, before any request is parsed.
    New<Int>("id").IsRequired("a", "b");
    ADD_FAILURE() << "no failure raised";
  } catch (const vow::Failure& f) {
    EXPECT_STREQ(f.what(), "IsRequired(): too many arguments");
  }
}

TEST(Checkers, ValueBetweenWithReplacedRule) {
  // WithHelp on a checker replaces its rule, the first of the two messages. The detail that
  // follows still comes from the checker itself and keeps the real value and limit.
  auto limit = New<Int>("limit").WithDefault(20).WithCheckers(ValueBetween(1, 100).WithHelp("1~100之间的整数"));
  struct Case {
    const char* text;
    std::vector<std::string> messages;
  };
  // Both limits belong to the allowed range, so 1 and 100 pass while 0 and 101 fail.
  const Case cases[] = {
      {"0", {"1~100之间的整数", "value (0) less than min (1) (arg: limit)"}},
      {"1", {}},
      {"100", {}},
      {"101", {"1~100之间的整数", "value (101) greater than max (100) (arg: limit)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ParseResult r = limit.Parse(RawArgs{{"limit", {c.text}}});
    EXPECT_EQ(rendered(r), c.messages);
    // Values and messages exclude each other: a rejected input leaves no value behind.
    EXPECT_EQ(r.values.empty(), !c.messages.empty());
  }
  ParseResult low = limit.Parse(RawArgs{{"limit", {"0"}}});
  // The arguments are numbered name, value, limit, although the English text uses them in another
  // order. This is the same key that the Chinese dictionary translates.
  EXPECT_EQ(low.messages[1].Text, "value (%[2]v) less than min (%[3]v) (arg: %[1]s)");
  // Checkers do not run on the default.
  EXPECT_EQ(New<Int>("n").WithDefault(0).WithCheckers(ValueGreaterThan(0)).Parse({}).values, std::vector<Value>{Int{0}});
}

TEST(Checkers, BuiltInRulesAndMessages) {
  struct Case {
    const char* name;
    ParamPtr param;
    // Parsing stops at the first failure: for 2, -3, -4 only -3 is reported. Checkers stop in the
    // same way, so 1 against "between 5 and 9" and "greater than 100" reports only the first rule.
    std::vector<std::string> raw;
    // Rule first, then detail. An empty rule is left out, not sent as an empty message.
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"greater than fails", std::make_shared<param<Int>>(New<Int>("n").WithCheckers(ValueGreaterThan(0))), {"0"},
       {"value greater than 0", "value (0) not greater than min (0) (arg: n)"}},
      {"greater than passes", std::make_shared<param<Int>>(New<Int>("n").WithCheckers(ValueGreaterThan(0))), {"1"}, {}},
      {"second value fails", std::make_shared<param<Int>>(New<Int>("n").WithCheckers(ValueGreaterThan(0))),
       {"2", "-3", "-4"},
       {"value greater than 0", "value (-3) not greater than min (0) (arg: n)"}},
      {"one of passes in any case",
       std::make_shared<param<std::string>>(
           New<std::string>("method").WithCheckers(TextIsOneOf({"GET", "POST", "DELETE"}))),
       {"get"},
       {}},
      {"one of fails",
       std::make_shared<param<std::string>>(
           New<std::string>("method").WithCheckers(TextIsOneOf({"GET", "POST", "DELETE"}))),
       {"PUT"},
       {"one of: 'GET', 'POST', 'DELETE' (case-insensitive)",
        "case-insensitive text 'PUT' is not allowed (arg: method)"}},
      {"prefix fails with replaced rule",
       std::make_shared<param<std::string>>(
           New<std::string>("endpoint").WithCheckers(TextHasPrefix("/").WithHelp("Must start with `/`"))),
       {"api"},
       {"Must start with `/`", "'api' does not start with '/' (arg: endpoint)"}},
      {"prefix is case-sensitive",
       std::make_shared<param<std::string>>(New<std::string>("p").WithCheckers(TextHasPrefix("Ab"))),
       {"ab"},
       {"has prefix: Ab", "'ab' does not start with 'Ab' (arg: p)"}},
      {"prefix case-insensitive",
       std::make_shared<param<std::string>>(
           New<std::string>("p").WithCheckers(TextHasPrefix("Ab", PrefixCase::kInsensitive))),
       {"aBc"},
       {}},
      {"empty rule gives one message",
       std::make_shared<param<Int>>(New<Int>("n").WithCheckers(ValueBetween(1, 2).WithHelp(""))), {"3"},
       {"value (3) greater than max (2) (arg: n)"}},
      {"first failing checker stops",
       std::make_shared<param<Int>>(New<Int>("n").WithCheckers(ValueBetween(5, 9), ValueGreaterThan(100))), {"1"},
       {"value between 5~9", "value (1) less than min (5) (arg: n)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw texts are filed under the parameter's own name, since the rows use different names.
    EXPECT_EQ(rendered(c.param->Parse(RawArgs{{c.param->Name(), c.raw}})), c.messages);
  }
  // The value that passed the case-insensitive check is kept as given.
  auto m = New<std::string>("method").WithCheckers(TextIsOneOf({"GET"}));
  EXPECT_EQ(m.Parse(RawArgs{{"method", {"get"}}}).values, std::vector<Value>{std::string("get")});
}

TEST(Checkers, ReplacementValues) {
  // A checker may hand back a replacement, which takes the place of the value for later checkers
  // and in the result. Here "abcdef" becomes "ab".
  auto trim = NewChecker<std::string>(
      [](const std::string& v) {
        CheckResult r;
        r.replace = std::string(v.substr(0, 2));
        return r;
      },
      "");
  // The replacement may have another type than the input: "abc" becomes the Int 3, which a checker
  // written for strings cannot read.
  auto toInt = NewChecker<std::string>(
      [](const std::string& v) {
        CheckResult r;
        r.replace = Int{static_cast<Int>(v.size())};
        return r;
      },
      "");
  auto p = New<std::string>("s").WithCheckers(trim);
  EXPECT_EQ(p.Parse(RawArgs{{"s", {"abcdef", "xyz"}}}).values,
            (std::vector<Value>{std::string("ab"), std::string("xy")}));
  // A later checker that meets a replaced value of another type fails like a bad input.
  auto q = New<std::string>("s").WithCheckers(toInt, trim);
  ParseResult r = q.Parse(RawArgs{{"s", {"abc"}}});
  ASSERT_EQ(r.messages.size(), 1u);
  // The type names in the message are the short ones that Type() reports, so the 64-bit Int shows
  // up as 'int'.
  EXPECT_EQ(render(r.messages[0]), "argument 's' is not valid (checker: value of type 'int' is not 'string')");
}

TEST(Checkers, RaisingCheckerAnswersNotValid) {
  // The return type is spelled out because the body only throws; a deduced one would be void and
  // not fit a checker.
  auto boom = NewChecker<Int>([](const Int&) -> CheckResult { throw vow::Failure("checker exploded"); }, "rule");
  ParseResult r = New<Int>("n").WithCheckers(boom).Parse(RawArgs{{"n", {"1"}}});
  // A failure thrown by the checker does not leave Parse. It becomes the reason in the standard
  // message, and the checker's own rule is not added.
  EXPECT_EQ(rendered(r), std::vector<std::string>{"argument 'n' is not valid (checker exploded)"});
}

TEST(ParamReaders, DefaultTypeNameRulesHelp) {
  // Default gives the default as text, or nothing when none was set, so a default of false stays
  // distinct from having no default.
  EXPECT_EQ(New<bool>("b").WithDefault(false).Default(), "false");
  EXPECT_EQ(New<Int>("b").WithDefault(20).Default(), "20");
  EXPECT_EQ(New<std::string>("b").WithDefault("x y").Default(), "x y");
  EXPECT_EQ(New<Int>("b").Default(), std::nullopt);
  // Spaces around the name are removed and capitals lowered at declaration, so lookups must use
  // the cleaned form.
  EXPECT_EQ(New<Int>(" Limit ").Name(), "limit");
  EXPECT_EQ(New<Int>("x").Type(), "int");
  EXPECT_EQ(New<arg::Int64>("x").Type(), "int64");
  EXPECT_EQ(New<std::string>("x").Type(), "string");
  EXPECT_EQ(New<arg::Float32>("x").Type(), "float32");
  EXPECT_FALSE(New<Int>("x").Required());
  // IsRequired sets the property and Required reads it.
  EXPECT_TRUE(New<Int>("x").IsRequired().Required());

  // The arguments are kept apart from the help text until Help is called, so the same parameter
  // can show 12000 or 12,000 depending on the printer.
  auto p = New<Int>("limit").WithCheckers(ValueBetween(1, 12000)).WithHelp("rows per page, up to %d", 12000);
  // A null printer is allowed and means plain English without digit grouping.
  EXPECT_EQ(p.Help(nullptr), std::vector<std::string>{"rows per page, up to 12000"});
  EXPECT_EQ(p.Rules(nullptr), std::vector<std::vector<std::string>>{{"value between 1~12000"}});
  auto zh = Printer::For("zh-Hans");
  // This help text has no Chinese translation, yet the printer still groups the digits. The rule
  // below is both translated and grouped.
  EXPECT_EQ(p.Help(zh), std::vector<std::string>{"rows per page, up to 12,000"});
  EXPECT_EQ(p.Rules(zh), std::vector<std::vector<std::string>>{{"值必须在1~12,000之间"}});
  EXPECT_TRUE(New<Int>("x").Help(nullptr).empty());
}

TEST(Segment, Paragraphs) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  };
  // Blank lines, including those with only spaces or tabs, separate paragraphs, and several in a
  // row count as one break. The indentation of a paragraph's first line is removed from the lines
  // that share it: after a first line indented by four spaces, a line indented by two keeps its
  // two. Carriage returns and trailing white space are dropped.
  const Case cases[] = {
      {"indented block", "    first line\n    second line  \n\n  third", {"first line\nsecond line", "third"}},
      {"only first indentation removed", "    one\n  two", {"one\n  two"}},
      {"empty", "", {}},
      {"white space only", "  \n\t\n   ", {}},
      {"carriage returns", "a\r\nb\r\n\r\nc", {"a\nb", "c"}},
      {"tabs", "\tx\n\ty\n\n\n\tz\t", {"x\ny", "z"}},
      {"no indentation", "plain", {"plain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Segment(c.text), c.want);
  }
}

}  // namespace
}  // namespace ziv::param
