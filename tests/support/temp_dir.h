// A fresh temporary directory for a test, removed with everything in it when the
// object goes away. Header-only, so that tests of any module can use it without
// linking testsupport:
//
//   testsupport::TempDir dir("gui-test");
//   std::ofstream(dir.Path() / "VERSION") << "1.2.3\n";
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace testsupport {

class TempDir {
 public:
  // Makes "<prefix>-XXXXXX" (the Xs made unique) in the system's temporary directory
  // ($TMPDIR, else /tmp), readable by its owner only. Raises std::system_error when it
  // cannot.
  explicit TempDir(std::string_view prefix = "vantreld") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    }
    path_ = tmpl;
  }
  // Removes the directory and its content; what cannot be removed is left behind.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's absolute path.
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
