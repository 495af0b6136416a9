// Random identifiers and the pinyin sort key.
#include "utils/misc.h"

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(Ident, LengthAndAlphabet) {
  struct Case {
    // n counts random bytes, and the identifier is their unpadded URL-safe Base64 text: six bits
    // to a character, rounded up. 16 bytes are 128 bits, so 22 characters (21 would hold 126), and
    // 0 bytes give an empty string.
    size_t n;
    size_t len;
  } cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {16, 22}, {32, 43}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::string id = Ident(c.n);
    EXPECT_EQ(id.size(), c.len);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
}

TEST(Ident, DoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(Ident(16));
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(SortByPinyinInitial, Keys) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"返回结果", "FHJG"}, {"耗时", "HS"},         {"UA", "ua"},
      {"user_login", "user_login"}, {"有效参数", "YXCS"}, {"客户端地址", "KHDDZ"},
      {"API 2 路径", "api 2 LJ"},   {"Ünïcode", "ünïcode"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SortByPinyinInitial(c.text), c.want);
  }
  std::vector<std::string> names = {"user_login", "UA", "耗时", "返回结果"};
  // Keys compare byte by byte, so capitals sort before small letters. Chinese text yields capital
  // initials and Latin text is lowered, which puts "FHJG" and "HS" ahead of "ua" and "user_login".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return SortByPinyinInitial(a) < SortByPinyinInitial(b);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"返回结果", "耗时", "UA", "user_login"}));
}

TEST(SortByPinyinInitial, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    // The vector has its full size before the first thread starts, and each thread writes just its
    // own element, so the one thing shared between threads is what SortByPinyinInitial uses
    // inside.
    threads.emplace_back([&got, i] {
      for (int k = 0; k < 50; ++k) got[i] = SortByPinyinInitial("返回结果耗时");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "FHJGHS");
}

}  // namespace
}  // namespace utils
