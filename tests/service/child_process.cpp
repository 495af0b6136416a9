/*
 * Forks and execs programs for the tests in two ways. One runs a child to its end, gathering both
 * output streams through pipes under a deadline. The other leaves a service running with its
 * output going to files, and returns from construction only once the standard output file shows
 * that it listens. Both reap with waitpid; for the service, a pid_ of -1 marks a child already
 * reaped, and Alive, Wait and the destructor all depend on that mark.
 */
#include "child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace servicetest {

namespace {

// Owns both ends of a pipe, with -1 standing for a closed end, so closing twice is harmless.
// Close-on-exec keeps the original descriptors out of exec'd programs, which could otherwise hold
// a write end open and delay end of file; the dup2 copies in the child do not inherit the flag.
struct pipeFds {
  int fd[2] = {-1, -1};
  pipeFds() {
    if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  ~pipeFds() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options) {
  pipeFds out, err;
  // Built before the fork, so the child need not allocate memory between fork and exec. The
  // pointers in argv refer into argvText, which must not change afterwards.
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::dup2(out.fd[1], STDOUT_FILENO);
    ::dup2(err.fd[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    // Comes before execv, so a relative program path is resolved against options.dir. Exit status
    // 126 means this step failed, 127 that the exec did.
    if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) ::_exit(126);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // While the parent held a write end itself, read would never report end of file and the loop
  // below would run until the deadline.
  out.closeEnd(1);
  err.closeEnd(1);

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  bool killed = false;
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    // poll ignores negative descriptors, so a stream that has already ended needs no special case.
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
        // Searches all the text gathered so far, since the marker may be split across two reads.
        // The loop then goes on draining until both pipes close.
        if (!options.stopWhen.empty() && !result.stopped &&
            (result.out.find(options.stopWhen) != std::string::npos ||
             result.err.find(options.stopWhen) != std::string::npos)) {
          ::kill(pid, SIGKILL);
          result.stopped = true;
        }
      } else if (r == 0 || errno != EINTR) {
        (i == 0 ? out : err).closeEnd(0);
      }
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child that exits with 3 gives 3; one ended by a signal or the deadline leaves status at -1.
  if (!killed && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

// Binds to port 0 so that the kernel picks a free port, then reads it back; returns 0 when either
// call fails.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string VantreldBinary() {
  const char* other = std::getenv("VANTRELD_BINARY");
  // A variable that is set but empty counts as unset.
  return other && *other ? other : VANTRELD_EXE;
}

namespace {

// Yields an empty string when the file cannot be opened, as when the constructor polls before the
// child has created it.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& dir, const std::string& conf, std::chrono::seconds limit,
                               const std::string& errPath)
    : dir_(dir), errPath_(errPath.empty() ? dir + "/service.err" : errPath) {
  const std::string program = VantreldBinary();
  const std::string outPath = dir + "/service.out";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // The files are opened before chdir, so a relative dir means the same here as in the parent's
    // readText.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || devnull < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::dup2(devnull, STDIN_FILENO);
    ::execl(program.c_str(), program.c_str(), "-conf", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (readText(outPath).find("listening on port") == std::string::npos) {
    if (!Alive() || std::chrono::steady_clock::now() > deadline) {
      std::string why = "vantreld did not start:\n" + readText(outPath) + readText(errPath_);
      // The destructor does not run when a constructor throws, so the child has to be ended here.
      if (pid_ > 0) ::kill(pid_, SIGKILL);
      Alive();
      throw std::runtime_error(why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ServiceProcess::~ServiceProcess() {
  // Also protects the kill: with a pid of -1 it would signal every process the caller may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string ServiceProcess::Err() const { return readText(errPath_); }

bool ServiceProcess::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Once reaped, the pid may be reused by the system, so it is forgotten and the status kept for
    // Wait.
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

int ServiceProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Alive()) {
    if (std::chrono::steady_clock::now() > deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exitStatus_;
}

}  // namespace servicetest
