#include "tessel/tessel.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tessel {

namespace fs = std::filesystem;

namespace {

std::string osError(std::string_view op, const std::string& path, int err) {
  return vow::Sprintf("%s %s: %s", op, path, std::strerror(err));
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: parents first, an existing directory at any level is fine. A parent that
// exists but is not a directory surfaces as ENOTDIR from mkdir itself.
vow::Err mkdirAll(const fs::path& dir) {
  const std::string path = dir.string();
  if (isDir(path)) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return vow::Err::New(osError("mkdir", path, ENOTDIR));

  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (vow::Err err = mkdirAll(parent)) return err;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    // Lost a race with another creator, or the path is a dangling name that now exists.
    if (err == EEXIST && isDir(path)) return {};
    return vow::Err::New(osError("mkdir", path, err));
  }
  return {};
}

// Whether a file can be written in dir: the error text when not, "" when it can.
std::string probeWritable(const fs::path& dir) {
  std::string name = (dir / ".vantreld-probe-XXXXXX").string();
  int fd = ::mkstemp(name.data());
  if (fd < 0) return std::strerror(errno);
  std::string err;
  if (::write(fd, "x", 1) != 1 || ::fsync(fd) != 0) err = std::strerror(errno);
  ::close(fd);
  ::unlink(name.c_str());
  return err;
}

}  // namespace

vow::Err InitLogging(const LogConfig& config) {
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(config.Path.empty() ? "." : config.Path), ec);
  if (ec) return vow::Err::New(vow::Sprintf("abs %s: %s", config.Path, ec.message()));
  dir = dir.lexically_normal();
  // "a/b/" normalises to "a/b/" with an empty last element; drop it so that the
  // parent walk sees "a/b".
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) {
    dir = dir.parent_path();
  }
  if (vow::Err err = mkdirAll(dir)) return err;
  // Nothing is written there today, so a full or read-only directory does not stop the
  // service; it is reported so that it is mended before anything needs it.
  if (std::string why = probeWritable(dir); !why.empty()) {
    vow::Log("logging: the log directory %s cannot be written: %s", dir.string(), why);
  }
  return {};
}

}  // namespace tessel
