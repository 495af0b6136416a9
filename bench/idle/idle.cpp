// Resident memory that the server spends on idle keep-alive connections: the server
// runs in this process, a forked child opens the connections, sends one request on
// each and then holds them idle; the server's resident size is read before and after.
// Usage: bench_idle [CONNECTIONS]   (default 10000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/server.h"

namespace {

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void raiseFileLimit(rlim_t want) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min(std::max(lim.rlim_cur, want), lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    std::fprintf(stderr, "bench_idle: only %lu descriptors allowed, %lu wanted\n",
                 static_cast<unsigned long>(lim.rlim_cur), static_cast<unsigned long>(want));
  }
}

// Reads one whole answer with a Content-Length; false on failure.
bool readAnswer(int fd) {
  std::string got;
  char buf[1024];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto cl = got.find("Content-Length: ");
    if (cl == std::string::npos) return false;
    size_t len = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
    if (got.size() >= end + 4 + len) return true;
  }
}

// A connection that has had one request answered; -1 on failure.
int connectOnce(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const std::string kRequest = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      write(fd, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size()) || !readAnswer(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The child: opens n connections, one request each, reports, holds until told.
int holdConnections(int port, int n, int reportFd, int releaseFd) {
  raiseFileLimit(static_cast<rlim_t>(n) + 64);
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(n));
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    int fd = connectOnce(port);
    if (fd < 0) break;
    fds.push_back(fd);
    ++ok;
  }
  if (write(reportFd, &ok, sizeof ok) != sizeof ok) return 1;
  char c;
  (void)!read(releaseFd, &c, 1);
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  raiseFileLimit(static_cast<rlim_t>(n) + 64);
  platform::ServerSettings settings;
  settings.address = "127.0.0.1";
  settings.idleTimeout = std::chrono::minutes(10);
  platform::Server server(settings, [](platform::ResponseWriter& w, platform::Request&) { w.Write("idle bench"); });
  server.Start();

  int report[2], release[2];
  if (pipe(report) != 0 || pipe(release) != 0) return 1;
  // Warm the server up so that its threads and pools exist before the first reading.
  for (int i = 0; i < 16; ++i) {
    int fd = connectOnce(server.Port());
    if (fd >= 0) close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long before = residentKiB();

  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    close(release[1]);
    _exit(holdConnections(server.Port(), n, report[1], release[0]));
  }
  close(report[1]);
  close(release[0]);
  int held = 0;
  if (read(report[0], &held, sizeof held) != sizeof held) {
    std::fprintf(stderr, "bench_idle: the client process failed\n");
    return 1;
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long after = residentKiB();
  close(release[1]);
  waitpid(child, nullptr, 0);

  std::printf("idle keep-alive connections held: %d of %d (opened in %.1f s)\n", held, n, took);
  std::printf("server resident memory: %ld KiB before, %ld KiB with them\n", before, after);
  std::printf("extra: %.1f MiB in all, %.2f KiB per connection\n", (after - before) / 1024.0,
              held ? static_cast<double>(after - before) / held : 0.0);
  return held == n ? 0 : 1;
}
