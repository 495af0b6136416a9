// Runs a program as a child process and collects what it wrote and how it ended.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace servicetest {

struct ChildResult {
  int status = -1;  // exit status; -1 when killed by a signal or the time limit
  std::string out;  // standard output
  std::string err;  // standard error
  bool stopped = false;  // killed because options.stopWhen appeared
};

struct ChildOptions {
  std::string dir;  // working directory; the caller's when empty
  std::chrono::seconds limit{120};
  // When not empty: the child is killed as soon as this text appears on its standard
  // output or standard error (for a process that would go on serving).
  std::string stopWhen;
};

// Runs program with args (without argv[0]), waits for it, and kills it when it
// outlives options.limit.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options = {});

// Path of the built vantreld executable.
std::string VantreldBinary();

}  // namespace servicetest
