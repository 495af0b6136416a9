// Start-up of the service: command line, version query, configuration, then serving.
#pragma once

namespace vantreld {

// Runs the process with its command line: answers -h and -version, loads the
// configuration named by -conf, registers the API listing and the GUI, and serves HTTP
// until the listener fails, or until SIGTERM or SIGINT: then it stops taking requests,
// lets those already read finish within `serving.shutdown_grace`, and returns 0.
// Returns the process's exit status: 0 after -h or -version or such a stop, 1 without
// -conf or configuration file, 2 for every other start-up failure (its report written
// to standard error). Call once, from main, before any other thread starts.
int Main(int argc, char** argv);

}  // namespace vantreld
