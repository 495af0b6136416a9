#include "ziv/reply.h"

#include <gtest/gtest.h>

#include "ziv/support/recorder.h"

namespace ziv {
namespace {

TEST(ReplyEmit, CodeOnly) {
  testing::Recorder w;
  Reply(200).Emit(w);
  EXPECT_EQ(w.Body(), "{\n    \"code\": 200\n}\n");
}

}  // namespace
}  // namespace ziv
