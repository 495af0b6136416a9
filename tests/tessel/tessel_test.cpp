/*
 * Checks how tessel::InitLogging prepares a log directory: what it creates and with which mode,
 * what it leaves alone, and the error text it returns. Each test works below a temporary directory
 * of its own. Two tests change process-wide state (umask, working directory) and restore it before
 * any fatal assertion, since ASSERT_* leaves the test at once.
 */
#include "tessel/tessel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory under the system temp dir, removed afterwards.
class LogDir : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"tessel"};
  // Must stay below dir_: members are initialised in declaration order, and this one copies dir_'s
  // path.
  const fs::path root_ = dir_.Path();
};

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(LogDir, CreatesMissingParentsWithModeBeforeUmask) {
  const mode_t old = ::umask(027);
  const fs::path dir = root_ / "a" / "b" / "log";
  vow::Err err = tessel::InitLogging({.Path = dir.string()});
  ::umask(old);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_TRUE(fs::is_directory(dir));
  // Umask 027 takes away group write and all access for others, so a requested 0777 becomes 0750.
  EXPECT_EQ(modeOf(dir), 0750u);
  EXPECT_EQ(modeOf(root_ / "a"), 0750u);
}

TEST_F(LogDir, ExistingDirectoryAndItsContentsStayUntouched) {
  const fs::path dir = root_ / "log";
  ASSERT_FALSE(tessel::InitLogging({.Path = dir.string()}));
  std::ofstream(dir / "keep.txt") << "kept";
  ::chmod(dir.c_str(), 0700);

  vow::Err err = tessel::InitLogging({.Path = dir.string() + "/", .Split = 5, .Keep = 1, .Trace = 9});
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(modeOf(dir), 0700u);
  std::ifstream in(dir / "keep.txt");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "kept");
}

TEST_F(LogDir, RelativePathIsResolvedAgainstWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  vow::Err err = tessel::InitLogging({.Path = "rel/../logs"});
  fs::current_path(before);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_TRUE(fs::is_directory(root_ / "logs"));
  // The ".." is resolved as text before anything is created: rel/../logs becomes logs, and rel
  // never appears on disk.
  EXPECT_FALSE(fs::exists(root_ / "rel"));
}

TEST_F(LogDir, PathThatIsOrCrossesAFileReturnsTheSystemError) {
  const fs::path file = root_ / "plain";
  std::ofstream(file) << "x";
  struct Case {
    fs::path path;
    std::string want;
  };
  const Case cases[] = {
      {file, "mkdir " + file.string() + ": Not a directory"},
      // The message names the file that is in the way.
      {file / "sub" / "log", "mkdir " + file.string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    vow::Err err = tessel::InitLogging({.Path = c.path.string()});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.want);
  }
  EXPECT_TRUE(fs::is_regular_file(file));
}

}  // namespace
