// The service's version text, fixed when the program is built.
#pragma once

#include <string>

namespace vantreld {

// "V<build>.<revision>", e.g. "V21.bc47157".
std::string verinfo();

}  // namespace vantreld
