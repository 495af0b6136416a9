// The web GUI: a directory of static files served on every path that no API endpoint
// claims, and the version text of its "VERSION" file.
#pragma once

#include <memory>
#include <string>

#include "ziv/api/api.h"

namespace platform {
class Router;
}

namespace vantreld {

// The GUI's version: "" before loadGUI, then the trimmed VERSION file, "unknown" when
// that file does not exist, or the read error's text. Read-only once serving starts.
const std::string& guiVersion();

// Reads dir/VERSION and routes every otherwise unrouted path ("/") to the GUI files of
// dir, with the given routers (the process-wide one when none). Start-up only.
void loadGUI(const std::string& dir, std::initializer_list<platform::Router*> routers = {});

// The GUI endpoint: path "/", one hidden handler for every method that serves the file
// or directory under dir named by the cleaned request path, falling back to dir itself
// (so deep links reach the GUI's index.html).
std::shared_ptr<ziv::api::API> guiHandler(const std::string& dir);

}  // namespace vantreld
