// /api/version: the service's version together with the GUI's.
#pragma once

#include <memory>

#include "ziv/api/api.h"

namespace vantreld {

// GET answers {"core": verinfo(), "gui": guiVersion()}.
std::shared_ptr<ziv::api::API> versionAPI();

}  // namespace vantreld
