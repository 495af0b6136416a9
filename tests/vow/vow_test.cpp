/*
 * Checks the helpers that raise failures, turn them back into Err values and report them. The
 * function raised() runs a callable and gives the failure's text, so Assert, Assure and Vals::Scan
 * can be checked by comparing strings. The Catch tests go the other way: they let a callable throw
 * or return, then look at the resulting Err and at what reached stderr. Reports and log lines go
 * to stderr, so capture has to start before the call and be collected before the comparison.
 */
#include "vow/vow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using namespace vow;
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The text of the failure that fn raises, or "" when it raises nothing.
template <class F>
std::string raised(F fn) {
  // The "raised:" prefix tells a failure with an empty text from no failure at all. Anything not
  // derived from std::exception passes through and fails the calling test.
  try {
    fn();
  } catch (const std::exception& e) {
    return std::string("raised:") + e.what();
  }
  return "";
}

TEST(Assert, PassesOnNothingTrueAndEmptyError) {
  EXPECT_EQ(raised([] { Assert(nullptr); }), "");
  EXPECT_EQ(raised([] { Assert(true); }), "");
  EXPECT_EQ(raised([] { Assert(Err()); }), "");
  EXPECT_EQ(raised([] { Assert(std::error_code()); }), "");
}

TEST(Assert, RaisesWithTheRightText) {
  const Err boom = Err::New("boom");
  EXPECT_EQ(raised([] { Assert(false); }), "raised:assertion failed");
  // An explicit empty message replaces the default text here, whereas for an Err (below) an empty
  // message falls back to the error's own text.
  EXPECT_EQ(raised([] { Assert(false, ""); }), "raised:");
  // Without further arguments the message is taken literally, so a percent sign needs no escaping.
  EXPECT_EQ(raised([] { Assert(false, "100%d"); }), "raised:100%d");
  EXPECT_EQ(raised([] { Assert(false, "reading %s", "x"); }), "raised:reading x");
  EXPECT_EQ(raised([&] { Assert(boom); }), "raised:boom");
  EXPECT_EQ(raised([&] { Assert(boom, ""); }), "raised:boom");
  EXPECT_EQ(raised([&] { Assert(boom, "reading %s", "x"); }), "raised:reading x");
  EXPECT_EQ(raised([] { Assert(42LL); }), "raised:vow:assert(): expect <error> or <bool>, got <int>");
}

TEST(Assert, ErrorIsRaisedUnchanged) {
  struct Special : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // The type is local to this test, so catching it by that type proves that Assert rethrows the
  // stored exception itself and not a copy of its text in another type.
  Err e(std::make_exception_ptr(Special("special")));
  try {
    Assert(e);
    FAIL() << "not raised";
  } catch (const Special& s) {
    EXPECT_STREQ(s.what(), "special");
  }
}

TEST(Assure, ReturnsAllButLastOrRaises) {
  // The last value is the verdict: nullptr counts as success and is dropped, which leaves 1 and
  // "a".
  Vals v = Assure(1, std::string("a"), nullptr);
  ASSERT_EQ(v.size(), 2u);
  long n = 0;
  std::string s;
  v.Scan(&n, &s);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(s, "a");

  EXPECT_EQ(raised([] { Assure(1, false); }), "raised:assure not ok");
  EXPECT_EQ(raised([] { Assure(1, "text"); }), "raised:vow:assure(): last value must be of type bool or error");
  EXPECT_EQ(raised([] { Assure(); }), "raised:vow:assure(): missing values");
  EXPECT_EQ(raised([] { Assure(1, Err::New("bad")); }), "raised:bad");
}

TEST(Vals, ScanChecksCountPointersAndTypes) {
  Vals v = Assure(std::string("abc"), 2.0, true);
  std::vector<unsigned char> bytes;
  int i = 0;
  EXPECT_EQ(raised([&] { v.Scan(&bytes); }), "raised:vow:vals.scan(): number of arguments mismatch");
  EXPECT_EQ(raised([&] { v.Scan(&bytes, 5); }), "raised:vow:vals.scan(): argument must be pointer");
  EXPECT_EQ(raised([&] { v.Scan(&i, &i); }), "raised:vow:vals.scan(): argument type mismatch");
  // Scan converts between related types: the string fills a byte vector and the double 2.0 becomes
  // the int 2.
  v.Scan(&bytes, &i);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
  EXPECT_EQ(i, 2);
}

TEST(Catch, TurnsRaisedFailureIntoErrorAndReports) {
  testing::internal::CaptureStderr();
  Err err;
  Catch(&err, [] { throw std::string("boom"); });
  std::string report = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "boom");
  EXPECT_THAT(report, StartsWith("boom\n- ("));
  // Skips "boom" and its newline, five characters, so that only the frame lines remain.
  std::string rest = report.substr(5);
  size_t pos = 0;
  while (pos < rest.size()) {
    EXPECT_EQ(rest.compare(pos, 3, "- ("), 0) << rest;
    // Moves to the character after the newline. The last frame line must end with a newline too,
    // for pos to reach rest.size().
    pos = rest.find('\n', pos) + 1;
  }
}

TEST(Catch, ReportShowsWhereTheFailureWasRaised) {
  testing::internal::CaptureStderr();
  Err err = Catch([] { Assert(false, "deep"); });
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.Error(), "deep");
  EXPECT_THAT(report, HasSubstr("vow_test.cpp:"));
  // Frames inside the library are left out, so the report leads to the caller's own source line.
  EXPECT_THAT(report, ::testing::Not(HasSubstr(") vow::")));
}

TEST(Catch, NormalExitKeepsResultAndWritesNothing) {
  testing::internal::CaptureStderr();
  // A normal exit must not clear an error that the caller had already stored.
  Err err = Err::New("earlier");
  Catch(&err, [] {});
  Err none = Catch([] {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(err.Error(), "earlier");
  EXPECT_FALSE(none);
}

TEST(Catch, OtherValuesAndHandlers) {
  testing::internal::CaptureStderr();
  Err seven = Catch([] { throw 7; });
  // A handler that returns an empty Err swallows the failure, and then no report is written
  // either.
  Err swallowed = Catch([] { throw std::runtime_error("x"); }, [](Err) { return Err(); });
  std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seven.Error(), "7");
  EXPECT_FALSE(swallowed);
  EXPECT_THAT(quiet, StartsWith("7\n"));
  EXPECT_EQ(quiet.find("x\n"), std::string::npos);

  testing::internal::CaptureStderr();
  // The handler also runs after a normal exit, and an error it makes up there is reported like a
  // raised one.
  Err made = Catch([] {}, [](Err) { return Err::New("made up"); });
  EXPECT_EQ(made.Error(), "made up");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), StartsWith("made up\n"));
}

TEST(Log, AddsOneLineEndWhenMissing) {
  // The empty text still yields a line, while a text that already ends in a newline gets no second
  // one.
  const std::pair<std::string, std::string> rows[] = {{"x", "x\n"}, {"x\n", "x\n"}, {"", "\n"}};
  for (const auto& [in, want] : rows) {
    testing::internal::CaptureStderr();
    Log(in);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
  }
  testing::internal::CaptureStderr();
  Log("n=%d", 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "n=3\n");
}

TEST(Trace, ListsNoLibraryOrRuntimeFrames) {
  auto lines = Trace();
  for (const auto& l : lines) {
    EXPECT_THAT(l, StartsWith("("));
    EXPECT_EQ(l.find(") vow::"), std::string::npos) << l;
    EXPECT_EQ(l.find(") std::"), std::string::npos) << l;
  }
}

}  // namespace

