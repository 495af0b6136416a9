// Statement texts built without a server.
#include <gtest/gtest.h>

#include "rowmill/oper.h"

namespace {

TEST(Placeholders, OneMarkPerArgumentInParentheses) {
  struct Row {
    size_t n;
    const char* want;
  };
  const Row rows[] = {{1, "(?)"}, {2, "(?,?)"}, {5, "(?,?,?,?,?)"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    EXPECT_EQ(rowmill::Placeholders(r.n), r.want);
  }
  // n marks, n - 1 commas and two parentheses make 2n + 1 characters: 2001 for 1000. Zero
  // arguments raise instead of giving "()".
  EXPECT_EQ(rowmill::Placeholders(1000).size(), 2 * 1000 + 1);
  EXPECT_THROW(rowmill::Placeholders(0), std::exception);
}

}  // namespace
