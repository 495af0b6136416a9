// Logging settings of the service. The service writes its diagnostics to standard
// error only; logging set-up amounts to making sure that the log directory exists.
#pragma once

#include <cstdint>
#include <string>

#include "vow/vow.h"

namespace tessel {

// The `logging` section of the configuration file. The configuration loader fills in
// the defaults of Path, Split and Keep before calling InitLogging.
struct LogConfig {
  std::string Path;       // `path`: the log directory
  long long Split = 0;    // `split`: accepted, no effect
  long long Keep = 0;     // `keep`: accepted, no effect
  bool Debug = false;     // `debug`: widens the start-up's network and cross-origin rules
  std::uint8_t Trace = 0; // `trace`: accepted, no effect
};

// Makes config.Path absolute (against the working directory) and creates that
// directory with any missing parents (mode 0777 before the umask); an existing
// directory is left as it is. Returns the operating system's error when the directory
// cannot be made, e.g. "mkdir /srv/x: Permission denied". A directory that exists but
// cannot be written (read-only, full) is reported on standard error, not refused.
vow::Err InitLogging(const LogConfig& config);

}  // namespace tessel
