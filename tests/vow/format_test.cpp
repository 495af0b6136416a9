/*
 * Pins down the exact text that vow's printf-like formatter returns, for good and for faulty
 * calls. Tables pair the wanted text with the result of a Sprintf call, made while the table is
 * built, and a loop compares them. Faulty calls are expected to leave a marker such as
 * %!d(string=x) in the text rather than to fail. The last test calls Format directly to pass a
 * number style.
 */
#include "vow/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

using namespace vow;
namespace {

struct Row {
  std::string want;
  std::string got;
};

TEST(Format, VerbsFlagsAndIndexes) {
  const std::vector<std::string> list = {"a", "b"};
  const std::map<std::string, int> map = {{"z", 1}, {"a", 2}};
  const Row rows[] = {
      {"plain", Sprintf("plain")},
      {"100%", Sprintf("100%%")},
      {"x=abc n=42", Sprintf("x=%s n=%d", "abc", 42)},
      {"v: 7 true 1.5 [a b]", Sprintf("v: %v %v %v %v", 7LL, true, 1.5, list)},
      {"map[a:2 z:1]", Sprintf("%v", map)},
      {"0a ff 00", Sprintf("%02x %02x %02x", 10, 255, 0)},
      {"6869", Sprintf("%x", "hi")},
      {"int string bool int64 int32 int8 uint float64 float32",
       Sprintf("%T %T %T %T %T %T %T %T %T", 1LL, std::string("s"), false, int64_t{1}, 1,
               int8_t{1}, 1ULL, 1.0, 1.0f)},
      {"b a b", Sprintf("%[2]s %[1]s %[2]v", "a", "b")},
      {"|  ab|ab  |", Sprintf("|%4s|%-4s|", "ab", "ab")},
      {"-0042 +7", Sprintf("%05d %+d", -42, 7)},
      {"1e+06 1.234567e+06 100000 1e-05", Sprintf("%v %v %v %v", 1e6, 1234567.0, 100000.0, 0.00001)},
      {"3.14", Sprintf("%.2f", 3.14159)},
      {"\"a\\nb\"", Sprintf("%q", "a\nb")},
      {"<nil>", Sprintf("%v", nullptr)},
      {"%!d(string=x)", Sprintf("%d", "x")},
      {"%!s(int=5)", Sprintf("%s", 5LL)},
      {"a %!v(MISSING)", Sprintf("%v %v", "a")},
      {"a%!(EXTRA int=1, string=b)", Sprintf("a", 1LL, "b")},
      {"%!v(BADINDEX)", Sprintf("%[3]v", 1)},
      {"x%!(NOVERB)", Sprintf("x%")},
      {"%!d(<nil>)", Sprintf("%d", nullptr)},
      {"é", Sprintf("%c", 0xE9)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(r.got, r.want);
  }
}

// A width or precision taken from an argument is bounded as a written one is: beyond a
// million (either sign) it is refused instead of padding the text to that size.
TEST(Format, WidthAndPrecisionFromArgumentsAreBounded) {
  // A negative width pads on the right. (1LL << 32) + 3 would become a harmless 3 if cut to 32
  // bits, and UINT64_MAX would become -1 if read as signed, so the range must be checked at full
  // size. A refused width or precision leaves its marker, then the number in default form: 1.0
  // gets six decimals.
  const Row rows[] = {
      {"  7|7  |", Sprintf("%*d|%*d|", 3, 7, -3, 7)},
      {"1.50", Sprintf("%.*f", 2u, 1.5)},
      {"%!(BADWIDTH)7", Sprintf("%*d", 2000000, 7)},
      {"%!(BADWIDTH)7", Sprintf("%*d", INT32_MIN, 7)},
      {"%!(BADWIDTH)7", Sprintf("%*d", (1LL << 32) + 3, 7)},
      {"%!(BADWIDTH)7", Sprintf("%*d", UINT64_MAX, 7)},
      {"%!(BADPREC)1.000000", Sprintf("%.*f", 1000001, 1.0)},
      {"%!d(BADINDEX)", Sprintf("%[99999999999]d", 1)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(r.got, r.want);
  }
}

TEST(Format, NumberStyleRendersNumbersOnly) {
  struct Grouped : NumberStyle {
    std::string Int(long long v) const override { return "<" + std::to_string(v) + ">"; }
    std::string Uint(unsigned long long v) const override { return "<" + std::to_string(v) + ">"; }
    std::string Float(double, int) const override { return "<f>"; }
  } style;
  const Arg args[] = {Arg(1234LL), Arg(1.5), Arg("1234")};
  // The style is chosen by the argument's type, not its look: the string "1234" stays bare, while
  // 1.5 is styled even under %v.
  EXPECT_EQ(Format("%d %v %s", args, &style), "<1234> <f> 1234");
}

}  // namespace

