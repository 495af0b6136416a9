// The server's core: the listener, the socket threads with one event loop each, the
// sweeper that enforces the connections' limits, and the worker pool.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/detail/worker_pool.h"
#include "platform/server.h"

namespace platform {

namespace detail {
class Connection;
}

class Server::Impl {
 public:
  Impl(ServerSettings settings, Handler handler, DispatchFilter dispatch);
  ~Impl();

  void Listen();
  void Start();
  vow::Err Serve();
  void Stop();
  void Shutdown(std::chrono::milliseconds grace);
  int Port() const { return port_.load(); }

  const ServerSettings& settings() const { return settings_; }
  const Handler& handler() const { return handler_; }
  // Where r is served.
  Dispatch dispatchOf(Request& r) const { return dispatch_ ? dispatch_(r) : Dispatch::kWorker; }
  // The pool for a request that is not served inline.
  detail::WorkerPool& pool(Dispatch d) { return d == Dispatch::kQuick ? quick_ : workers_; }
  bool stopped() const { return stopped_.load(); }
  bool draining() const { return draining_.load(std::memory_order_relaxed); }

  // The tracked connections that are still alive. The references are dropped by the
  // caller, outside the lock, since the last one runs a destructor that untracks.
  std::vector<std::shared_ptr<detail::Connection>> liveConns();

  void track(detail::Connection* c) {
    std::scoped_lock lock(connsMu_);
    conns_.insert(c);
  }
  void untrack(detail::Connection* c) {
    std::scoped_lock lock(connsMu_);
    conns_.erase(c);
  }

 private:
  // Where the first event loop runs: on a thread of its own (Start), or on the thread
  // that called Serve.
  enum class FirstLoop { kOwnThread, kCaller };

  void accept();
  void sweep();
  void startIO(FirstLoop firstLoop);
  void joinIO();
  void fail(vow::Err err);
  // Stops once no connection is left, or at until.
  void awaitDrained(std::chrono::steady_clock::time_point until);

  static unsigned ioThreadCount(const ServerSettings& s);
  static detail::QueueLimits queueLimits(const ServerSettings& s);
  // One event loop per socket thread, each run by that thread alone: a connection
  // lives on one loop, so its steps never need a lock, and no event is passed between
  // threads on the way from the socket to an inline handler and back.
  static std::vector<std::unique_ptr<boost::asio::io_context>> makeContexts(unsigned n);

  ServerSettings settings_;
  Handler handler_;
  DispatchFilter dispatch_;
  // Declared before the io_context: connections still queued in it untrack themselves
  // when it is destroyed.
  std::mutex connsMu_;
  std::unordered_set<detail::Connection*> conns_;  // guarded by connsMu_
  std::mutex errMu_;
  vow::Err err_;  // guarded by errMu_: why serving ended

  std::vector<std::unique_ptr<boost::asio::io_context>> iocs_;
  size_t nextIOC_ = 0;  // where the next connection goes; on the first loop only
  boost::asio::ip::tcp::acceptor acceptor_;  // on the first loop, as is the sweeper
  boost::asio::steady_timer sweeper_;
  boost::asio::steady_timer drainTimer_;  // on the first loop
  std::chrono::milliseconds tick_{500};
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> io_;
  std::atomic<int> port_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> draining_{false};
  bool listening_ = false;
  bool started_ = false;

  // Last: joined before the sockets go away.
  detail::WorkerPool workers_;
  detail::WorkerPool quick_;
};

}  // namespace platform
