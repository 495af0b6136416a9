#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>

namespace platform {
namespace {

// A pipe whose write end is handed to an Fd: the non-blocking read end sees the end of
// the stream exactly when the write end has been closed.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    std::array<int, 2> fds{};
    EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() { ::close(read); }
  bool writeEndClosed() const {
    char c;
    return ::read(read, &c, 1) == 0;
  }
};

TEST(Fd, ClosesWhatItOwnsOnceAndOnlyThat) {
  {
    Pipe p;
    {
      Fd fd(p.write);
      EXPECT_TRUE(fd);
      EXPECT_EQ(fd.Get(), p.write);
      EXPECT_FALSE(p.writeEndClosed());
    }
    EXPECT_TRUE(p.writeEndClosed());
  }
  {
    SCOPED_TRACE("moving hands the descriptor over");
    Pipe p;
    Fd to;
    EXPECT_FALSE(to);
    EXPECT_EQ(to.Get(), -1);
    {
      Fd from(p.write);
      Fd middle(std::move(from));
      EXPECT_FALSE(from);
      to = std::move(middle);
    }
    EXPECT_FALSE(p.writeEndClosed());
    EXPECT_EQ(to.Get(), p.write);
  }
  {
    SCOPED_TRACE("assigning closes the one held before");
    Pipe first, second;
    Fd fd(first.write);
    fd = Fd(second.write);
    EXPECT_TRUE(first.writeEndClosed());
    EXPECT_FALSE(second.writeEndClosed());
    fd = Fd();
    EXPECT_TRUE(second.writeEndClosed());
  }
}

}  // namespace
}  // namespace platform
