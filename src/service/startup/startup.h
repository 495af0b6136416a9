// Start-up of the service: command line, version query, configuration, then serving.
#pragma once

namespace vantreld {

// Runs the process with its command line: answers -h and -version, loads the
// configuration named by -conf, registers the API listing and the GUI, and serves HTTP
// until the listener fails. Returns the process's exit status: 0 after -h or -version,
// 1 without -conf or configuration file, 2 for every other start-up failure (its report
// written to standard error). Call once, from main, before any other thread starts.
int Main(int argc, char** argv);

}  // namespace vantreld
