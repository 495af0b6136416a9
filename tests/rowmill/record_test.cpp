// Reading a fetched row without a server.
#include <gtest/gtest.h>

#include "rowmill/record.h"

namespace {

TEST(Record, TextIsTheValueOrEmptyForAbsentAndNull) {
  rowmill::Record rec;
  rec.insert({{"name", "svc-a"}, {"empty", ""}, {"null", std::nullopt}, {"n", "42"}});
  struct Row {
    const char* key;
    const char* want;
  };
  // Text gives "" for NULL, for a missing key and for a stored empty value alike. Keys are
  // case-sensitive, so "NAME" does not find "name".
  const Row rows[] = {{"name", "svc-a"}, {"empty", ""}, {"null", ""}, {"absent", ""}, {"n", "42"}, {"NAME", ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(rec.Text(r.key), r.want);
  }
  EXPECT_EQ(rec.Int("n"), 42);
}

}  // namespace
