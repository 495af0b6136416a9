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

// A loopback TCP port that was free a moment ago.
int FreePort();

// Path of the vantreld executable under test: $VANTRELD_BINARY when set (to run a test
// against another build), else the one built with the tests.
std::string VantreldBinary();

// The real service running as a child process for the length of a test: started with
// -conf in a directory, its output going to files there, killed and reaped on
// destruction.
class ServiceProcess {
 public:
  // Starts the binary and waits (up to limit) until it says it listens; raises with its
  // output when it exits or stays silent instead. Standard error goes to errPath
  // (opened for appending), dir/service.err when empty.
  ServiceProcess(const std::string& dir, const std::string& conf,
                 std::chrono::seconds limit = std::chrono::seconds(60), const std::string& errPath = "");
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int Pid() const { return pid_; }
  // What it wrote to standard error so far.
  std::string Err() const;
  // True while the process has not exited.
  bool Alive();
  // Waits up to limit for the process to end and returns its exit status: -1 when a
  // signal ended it, -2 when it still runs after limit.
  int Wait(std::chrono::milliseconds limit);

 private:
  std::string dir_;
  std::string errPath_;
  int pid_ = -1;
  int exitStatus_ = -1;  // once reaped
};

}  // namespace servicetest
