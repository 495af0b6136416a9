#include "service/gui/version.h"

#include "vow/format.h"

// Both come from the build (src/CMakeLists.txt); the fallbacks only serve a compile
// outside that build.
#ifndef VANTRELD_BUILD_NUMBER
#define VANTRELD_BUILD_NUMBER "0"
#endif
#ifndef VANTRELD_REVISION
#define VANTRELD_REVISION "unknown"
#endif

namespace vantreld {

std::string verinfo() { return vow::Sprintf("V%s.%s", VANTRELD_BUILD_NUMBER, VANTRELD_REVISION); }

}  // namespace vantreld
