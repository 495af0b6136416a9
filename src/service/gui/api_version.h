// /api/version: the service's version together with the GUI's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ziv/api/api.h"

namespace vantreld {

// GET answers {"core": verinfo(), "gui": gui()}, gui asked on every request (the GUI is
// loaded after the endpoints are defined). The service registers it at initialisation
// with guiVersion.
std::shared_ptr<ziv::api::API> versionAPI(std::function<std::string()> gui);

}  // namespace vantreld
