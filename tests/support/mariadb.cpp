#include "support/mariadb.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vow/vow.h"

namespace testsupport {
namespace {

struct Output {
  int status = -1;
  std::string out;
};

// Runs argv[0] with the given arguments, collecting its standard output; standard
// error is passed through so that the script's diagnostics show in the test log.
Output run(const std::vector<std::string>& argv) {
  // Everything the child needs is made before fork: after it only async-signal-safe
  // calls are allowed in a process that may have threads.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  vow::Assert(::pipe2(fds, O_CLOEXEC) == 0, "pipe: %s", std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    vow::Assert(false, "fork: %s", std::strerror(errno));
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Output res;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      res.out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Initialised data directories are copied from one template per build directory,
// which saves running mariadb-install-db for every test process.
std::string templateDir() {
  std::string bin = envOr("VANTRELD_BINARY_DIR", "");
  if (!bin.empty()) return bin + "/mariadb-template";
  // Run by hand: the build directory is the nearest one above the test binary that
  // holds a CMakeCache.txt.
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return (dir / "mariadb-template").string();
  }
  return "/tmp/vantreld-mariadb-template-" + std::to_string(::getuid());
}

Output script(const std::vector<std::string>& args) {
  std::vector<std::string> argv{MariaDBScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string MariaDBScript() {
#ifdef VANTRELD_SOURCE_DIR
  const std::string built = VANTRELD_SOURCE_DIR;
#else
  const std::string built = ".";
#endif
  return envOr("VANTRELD_SOURCE_DIR", built) + "/scripts/mariadb-local";
}

MariaDB::MariaDB() {
  // The watchdog first, so that even a failed start leaves nothing behind.
  startWatchdog();
  try {
    Start();
  } catch (...) {
    if (watchdog_ > 0) {
      ::kill(watchdog_, SIGKILL);
      ::waitpid(watchdog_, nullptr, 0);
    }
    script({"stop", DataDir()});
    throw;
  }
}

MariaDB::~MariaDB() {
  if (watchdog_ > 0) {
    ::kill(watchdog_, SIGKILL);
    ::waitpid(watchdog_, nullptr, 0);
  }
  script({"stop", DataDir()});
}

void MariaDB::Start() {
  ::setenv("MARIADB_LOCAL_TEMPLATE", templateDir().c_str(), 0);
  // Many test servers run side by side: each gets the small fixed InnoDB sizes, never
  // the share of the host's memory meant for the one server of `make run`.
  ::setenv("MARIADB_LOCAL_SIZING", "small", 1);
  std::vector<std::string> args{"start", DataDir()};
  if (port_ > 0) args.push_back(std::to_string(port_));
  Output o = script(args);
  vow::Assert(o.status == 0, "mariadb-local start %s failed with status %d", DataDir(), o.status);
  std::string port = trimmed(o.out);
  try {
    port_ = std::stoi(port);
  } catch (const std::exception&) {
    vow::Assert(false, "mariadb-local start %s printed no port: %q", DataDir(), o.out);
  }
}

void MariaDB::Stop() {
  Output o = script({"stop", DataDir()});
  vow::Assert(o.status == 0, "mariadb-local stop %s failed with status %d", DataDir(), o.status);
}

// A detached process that stops the server and removes its directory once this test
// process is gone, whichever way it ended; killed by the destructor after a normal end.
pid_t StartCleanupWatchdog(const std::string& script, const std::string& dir) {
  const std::string parent = std::to_string(::getpid());
  const char* loop =
      "while kill -0 \"$1\" 2>/dev/null; do sleep 1; done; \"$2\" stop \"$3\"; rm -rf -- \"$3\"";
  pid_t pid = ::fork();
  if (pid < 0) return -1;  // cleaning up after a crash is a courtesy, not a necessity
  if (pid == 0) {
    ::setsid();
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::close_range(3, ~0U, 0);
    ::execl("/bin/bash", "bash", "-c", loop, "watchdog", parent.c_str(), script.c_str(), dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// A detached process that stops the server and removes its directory once this test
// process is gone, whichever way it ended; killed by the destructor after a normal end.
void MariaDB::startWatchdog() { watchdog_ = StartCleanupWatchdog(MariaDBScript(), DataDir()); }

rowmill::DSN MariaDB::DSN() const {
  rowmill::DSN dsn;
  dsn.Host = host_;
  dsn.Port = port_;
  dsn.User = "root";
  dsn.Name = "vantrel";
  return dsn;
}

rowmill::DSN MariaDB::FreshDSN() {
  std::string name = "t" + std::to_string(++databases_);
  Exec("CREATE DATABASE " + name + " CHARACTER SET utf8mb4", "");
  rowmill::DSN dsn = DSN();
  dsn.Name = name;
  return dsn;
}

std::string MariaDB::Exec(const std::string& sql, const std::string& database) const {
  std::vector<std::string> argv{"mariadb", "--no-defaults", "--protocol=tcp", "-h", host_,
                                "-P", std::to_string(port_), "-uroot", "-N", "-B",
                                "--default-character-set=utf8mb4", "-e", sql};
  if (!database.empty()) argv.push_back(database);
  Output o = run(argv);
  vow::Assert(o.status == 0, "mariadb client failed with status %d on: %s", o.status, sql);
  return o.out;
}

namespace {
std::mutex sharedMu;
std::unique_ptr<MariaDB> shared;  // guarded by sharedMu

// Stops the shared server when the process ends without the environment's TearDown.
struct SharedReaper {
  ~SharedReaper() {
    std::scoped_lock lock(sharedMu);
    shared.reset();
  }
} reaper;
}  // namespace

MariaDB& SharedMariaDB() {
  std::scoped_lock lock(sharedMu);
  if (!shared) shared = std::make_unique<MariaDB>();
  return *shared;
}

void MariaDBEnvironment::SetUp() { SharedMariaDB(); }

void MariaDBEnvironment::TearDown() {
  std::scoped_lock lock(sharedMu);
  shared.reset();
}

}  // namespace testsupport
