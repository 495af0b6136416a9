// The log directory and standard error on a full or read-only file system, and
// standard error read by a process that went away: the service starts, serves, says
// what is wrong where it can, and survives its own failing writes.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "service/fault/fault_service.h"
#include "support/temp_dir.h"

namespace faulttest {
namespace {

using namespace std::chrono_literals;

// A small file system of its own, mounted for the test (root only).
class SmallFs {
 public:
  SmallFs() {
    std::filesystem::create_directories(path());
    mounted_ = ::mount("tmpfs", path().c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~SmallFs() {
    if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  std::string path() const { return dir_.Path().native() + "/fs"; }
  // Writes until the file system is full.
  void Fill() {
    std::ofstream out(path() + "/filler", std::ios::binary);
    std::string block(4096, 'f');
    for (int i = 0; i < 1000 && out; ++i) out.write(block.data(), block.size()), out.flush();
  }
  bool ReadOnly() { return ::mount(nullptr, path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  testsupport::TempDir dir_{"vantreld-smallfs"};
  bool mounted_ = false;
};

// The service survives a failing batch (which it logs) and still answers.
void expectServesThroughAFailureThatLogs(FaultService& f) {
  EXPECT_EQ(CallWithin(f.Base() + "/api/version", "GET", "", 5s).status, 200);
  f.KillDB();
  auto a = CallWithin(f.Base() + "/api/submit", "POST", R"([{"traceparent": "t", "svcname": "s"}])", 15s);
  EXPECT_EQ(a.Code(), 500) << a.body;
  EXPECT_TRUE(f.Service().Alive());
  EXPECT_EQ(CallWithin(f.Base() + "/api/version", "GET", "", 5s).status, 200);
  EXPECT_EQ(CallWithin(f.Base() + "/", "GET", "", 5s).status, 200);
}

TEST(LogFault, FullDiskUnderLogDirectoryAndStandardError) {
  SmallFs fs;
  if (!fs.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::filesystem::create_directories(fs.path() + "/log");
  const std::string errPath = fs.path() + "/service.err";
  std::ofstream(errPath).flush();
  fs.Fill();
  FaultService f("logging:\n  path: " + fs.path() + "/log\n", errPath);
  expectServesThroughAFailureThatLogs(f);
}

TEST(LogFault, ReadOnlyLogDirectoryIsReported) {
  SmallFs fs;
  if (!fs.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::filesystem::create_directories(fs.path() + "/log");
  ASSERT_TRUE(fs.ReadOnly());
  FaultService f("logging:\n  path: " + fs.path() + "/log\n");
  EXPECT_NE(f.Service().Err().find("logging: the log directory " + fs.path() +
                                   "/log cannot be written: Read-only file system"),
            std::string::npos)
      << f.Service().Err();
  expectServesThroughAFailureThatLogs(f);
}

TEST(LogFault, StandardErrorReaderGone) {
  testsupport::TempDir dir("vantreld-fifo");
  const std::string fifo = dir.Path().native() + "/err";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading until the service runs, so that its open does not wait.
  int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  FaultService f("", fifo);
  ::close(reader);
  expectServesThroughAFailureThatLogs(f);
}

}  // namespace
}  // namespace faulttest
