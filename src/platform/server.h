// The HTTP/1.1 server: sockets on a few I/O threads, handlers on a bounded pool of
// worker threads (handlers may block for seconds; they never stall other connections),
// keep-alive and pipelining, read/write/idle limits, a body size limit.
//
// A request whose handler never blocks can be served on the socket thread instead
// (see DispatchFilter): it then costs no hand-off between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http.h"
#include "vow/vow.h"

namespace platform {

struct ServerSettings {
  // Local address to listen on; empty means every interface (a dual-stack IPv6 socket
  // that also takes IPv4 where the system has IPv6, else IPv4 only).
  std::string address;
  // TCP port; 0 picks a free one (see Server::Port).
  int port = 0;
  // Time to read one whole request, headers and body, from its first byte (for the
  // first request of a connection: from the accept).
  std::chrono::milliseconds readTimeout{60'000};
  // Time to write a response, counted from the moment its request's headers were read.
  std::chrono::milliseconds writeTimeout{60'000};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{60'000};
  // Larger bodies are refused with 413.
  std::uint64_t maxBodyBytes = 256ull << 20;
  // Larger request heads are refused with 431.
  std::uint32_t maxHeaderBytes = 1u << 20;
  // Socket threads; 0 means the number of cores.
  unsigned ioThreads = 0;
  // Handler threads; 0 means kDefaultWorkers.
  unsigned workers = 0;
  static constexpr unsigned kDefaultWorkers = 64;
  // Threads for Dispatch::kQuick handlers; 0 means kDefaultQuickWorkers.
  unsigned quickWorkers = 0;
  static constexpr unsigned kDefaultQuickWorkers = 4;
  // Requests waiting for a handler thread (on each pool) beyond this many are answered
  // 503 at once; 0: no bound.
  size_t maxWaiting = 256;
  // A request that has waited longer than this for a handler thread is answered 503;
  // 0: no bound.
  std::chrono::milliseconds maxWait{3'000};
  // The Retry-After of those 503 answers.
  std::chrono::seconds retryAfter{1};
  // When set, called for every request a handler served or the server shed, on the
  // thread that answered it, once the answer is complete: the request (its pattern set
  // by the router), the status (0 when the handler failed or the client went away
  // before an answer) and the time since the request was read. Must not block.
  std::function<void(const Request& r, int status, std::chrono::nanoseconds took)> observe{};
};

class Server {
 public:
  // Requests for which runInline says true are served on the socket thread: only for
  // handlers that never wait on anything (no database, no network, no lock held by a
  // blocking thread) and answer small, since such an answer is kept whole in memory
  // and sent when the handler returns. Router::AsDispatchFilter gives the filter for the
  // routes registered with HandleInline. Without it, every request goes to the pool.
  Server(ServerSettings settings, Handler handler, DispatchFilter runInline = {});
  // Stops and joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Raises when the address cannot be bound (in use, no
  // permission, a negative or too large port).
  void Listen();
  // The bound port (after Listen).
  int Port() const;
  // Serves on background threads and returns at once (tests). Listens first when
  // Listen was not called.
  void Start();
  // Listens when needed and serves on the calling thread and the pool threads until
  // the listener fails or Stop is called; returns that error, never an empty one.
  vow::Err Serve();
  // Closes the listener and every connection, and lets Serve return. Requests still
  // in a handler finish, but their answers are dropped. Thread-safe, idempotent.
  void Stop();
  // A graceful Stop: closes the listener and the connections that wait for a request,
  // answers the requests already read (with "Connection: close"), and stops once no
  // connection is left or grace has passed, whichever comes first. Thread-safe; only
  // the first call counts.
  void Shutdown(std::chrono::milliseconds grace);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
