// Clients that hold connections without finishing a request, and clients that never
// read their answers: the service keeps serving everybody else and closes them at its
// read and write limits (60 s each).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "service/fault/fault_service.h"

namespace faulttest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A non-blocking loopback connection to port, with a small receive buffer so that
// an unread answer soon fills it; -1 when the connection failed.
int dial(int port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// True when the peer closed fd (end of stream or reset), reading away what came.
bool closedByPeer(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

size_t openFiles(int pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

TEST(ClientFault, SlowAndNonReadingClientsDoNotStopServiceAndAreClosedAtTheLimits) {
  FaultService f;
  {
    std::ofstream big(f.Dir() + "/ui/big.bin", std::ios::binary);
    std::string block(1 << 20, 'b');
    for (int i = 0; i < 4; ++i) big << block;
  }
  const std::string token = f.Token();
  const int port = std::stoi(f.Base().substr(f.Base().rfind(':') + 1));
  const size_t filesBefore = openFiles(f.Service().Pid());

  // 2,000 clients that send their request head one byte a second.
  constexpr int kSlow = 2000;
  const std::string head = "GET /index.html HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = dial(port, 0);
    ASSERT_GE(fd, 0) << "connection " << i;
    slow.push_back(fd);
  }
  // 50 clients that ask for a 4 MiB file and never read.
  constexpr int kDeaf = 50;
  std::vector<int> deaf;
  const std::string ask = "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n";
  for (int i = 0; i < kDeaf; ++i) {
    int fd = dial(port, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    deaf.push_back(fd);
  }
  const auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (size_t at = 0; !stop && at < head.size(); ++at) {
      for (int fd : slow) ::send(fd, &head[at], 1, MSG_NOSIGNAL);
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  // Everybody else is served meanwhile.
  for (int round = 0; round < 5; ++round) {
    for (const std::string& path : std::vector<std::string>{"/api/version", "/", "/big.bin", "/api/logs?t=" + token}) {
      SCOPED_TRACE(path);
      auto t0 = Clock::now();
      auto a = CallWithin(f.Base() + path, "GET", "", 5s);
      EXPECT_EQ(a.status, 200);
      // Served, not shed: well inside the limits even in a sanitizer build on a busy
      // machine (the quick pool is also writing out the deaf clients' files).
      EXPECT_LT(SecondsSince(t0), 5.0);
    }
    std::this_thread::sleep_for(1s);
  }

  // At the limits the service lets them all go.
  std::this_thread::sleep_until(start + 62s);
  size_t slowClosed = 0, deafClosed = 0;
  const auto patience = Clock::now() + 8s;
  std::vector<bool> done(kSlow + kDeaf, false);
  while (Clock::now() < patience && slowClosed + deafClosed < static_cast<size_t>(kSlow + kDeaf)) {
    for (int i = 0; i < kSlow + kDeaf; ++i) {
      if (done[i]) continue;
      int fd = i < kSlow ? slow[i] : deaf[i - kSlow];
      if (closedByPeer(fd)) {
        done[i] = true;
        (i < kSlow ? slowClosed : deafClosed)++;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(slowClosed, static_cast<size_t>(kSlow));
  EXPECT_EQ(deafClosed, static_cast<size_t>(kDeaf));
  for (int fd : slow) ::close(fd);
  for (int fd : deaf) ::close(fd);
  std::this_thread::sleep_for(1s);
  // Their descriptors are released too (a few pooled database connections may differ).
  EXPECT_LE(openFiles(f.Service().Pid()), filesBefore + 10);
  EXPECT_TRUE(f.Service().Alive());
}

}  // namespace
}  // namespace faulttest
