#include "service/gui/gui.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "platform/file_server.h"
#include "vow/text.h"
#include "vow/vow.h"
#include "ziv/handler/handler.h"
#include "ziv/register.h"

namespace vantreld {

namespace {

std::string& version() {
  static std::string v;
  return v;
}

// An OS error as an error text: "<op> <path>: <reason>", reason in lower case.
std::string osError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = vow::ToLowerASCII(reason[0]);
  return vow::Sprintf("%s %s: %s", op, path, reason);
}

// The content of dir/VERSION trimmed, "unknown" without that file, else the error.
std::string readVersion(const std::string& dir) {
  std::string path = dir + "/VERSION";
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? "unknown" : osError("open", path, errno);
  std::string text;
  if (int err = platform::ReadAll(fd, &text); err != 0) return osError("read", path, err);
  return std::string(vow::TrimASCII(text));
}

}  // namespace

const std::string& guiVersion() { return version(); }

std::shared_ptr<ziv::api::API> guiHandler(const std::string& dir) {
  auto serve = [dir](ziv::Args&, platform::ResponseWriter& w,
                     platform::Request& r) -> ziv::handler::ActionResult {
    // The request path is absolute, so cleaning resolves every ".." inside the root.
    std::string name = dir + platform::CleanPath(r.path);
    struct stat st;
    // A name holding NUL is not looked up (the system would read it cut short):
    // ServeFile refuses it.
    if (!platform::HoldsNUL(name) && ::stat(name.c_str(), &st) != 0) {
      // A path below a regular file (ENOTDIR) does not exist either.
      vow::Assert(errno == ENOENT || errno == ENOTDIR, "%s", osError("stat", name, errno));
      name = dir;
    }
    // Confined to the GUI directory: a link leading outside it answers 404.
    platform::ServeFile(w, r, name, dir);
    return ziv::handler::Nothing{};
  };
  return ziv::api::New("/")->WaitsOnFilesOnly()->WithHandlers(ziv::handler::New("*").IsHidden().WithActions(serve));
}

void loadGUI(const std::string& dir, std::initializer_list<platform::Router*> routers) {
  version() = readVersion(dir);
  ziv::Register(guiHandler(dir), routers);
}

}  // namespace vantreld
