/*
 * Runs the listener, the socket loops and two handler pools behind the Server class. Each loop is
 * an io_context run by one thread; the first also carries the acceptor, the sweep timer and the
 * drain timer, so their state is handled on that loop. Accepted sockets are spread over the loops,
 * and a connection then works on its own loop. Stop and Shutdown can come from other threads and
 * therefore post their work to the first loop.
 */
#include "platform/server.h"

#include <algorithm>

#include "platform/detail/connection.h"
#include "platform/detail/server_impl.h"

namespace platform {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using detail::Connection;

// The initializers read settings_, since the parameter has been moved from. settings_ and iocs_
// must be declared before the members built from them, as members are initialized in declaration
// order.
Server::Impl::Impl(ServerSettings settings, Handler handler, DispatchFilter dispatch)
    : settings_(std::move(settings)),
      handler_(std::move(handler)),
      dispatch_(std::move(dispatch)),
      iocs_(makeContexts(ioThreadCount(settings_))),
      acceptor_(*iocs_.front()),
      sweeper_(*iocs_.front()),
      drainTimer_(*iocs_.front()),
      workers_(settings_.workers ? settings_.workers : ServerSettings::kDefaultWorkers, queueLimits(settings_)),
      quick_(settings_.quickWorkers ? settings_.quickWorkers : ServerSettings::kDefaultQuickWorkers,
             queueLimits(settings_)) {
  auto shortest = std::min({settings_.readTimeout, settings_.writeTimeout, settings_.idleTimeout});
  // Late requests are shed within a tenth of their wait limit.
  if (settings_.maxWait.count() > 0) shortest = std::min(shortest, settings_.maxWait * 8 / 10);
  // With the default settings the shortest limit is 3000 * 8 / 10 = 2400 ms, giving a tick of 300
  // ms. Without maxWait it would be 60000 / 8 = 7500 ms, cut to 500 ms. The lower bound keeps tiny
  // limits from making the sweep spin.
  tick_ = std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
}

Server::Impl::~Impl() {
  // The loops are ended and joined before the pools are stopped.
  Stop();
  joinIO();
  workers_.stop();
  quick_.stop();
}

detail::QueueLimits Server::Impl::queueLimits(const ServerSettings& s) {
  return {.maxWaiting = s.maxWaiting, .maxWait = s.maxWait};
}

unsigned Server::Impl::ioThreadCount(const ServerSettings& s) {
  if (s.ioThreads) return s.ioThreads;
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown.
  return n ? n : 2;
}

std::vector<std::unique_ptr<net::io_context>> Server::Impl::makeContexts(unsigned n) {
  std::vector<std::unique_ptr<net::io_context>> out;
  // The hint 1 tells Asio that a single thread runs each loop, which is how startIO sets them up.
  for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<net::io_context>(1));
  return out;
}

void Server::Impl::Listen() {
  if (listening_) return;
  auto& s = settings_;
  // Checked before the narrowing cast, which would turn 65536 into 0 and so bind a random free
  // port.
  if (s.port < 0 || s.port > 65535) {
    throw vow::Failure(vow::Sprintf("listen tcp: address %v: invalid port", s.port));
  }
  auto port = static_cast<unsigned short>(s.port);
  beast::error_code ec;
  // Leaves its result in ec. Options have to be set before bind to take effect, and each step is
  // skipped once one has failed. A failure closes the acceptor, so the IPv4 attempt or a later
  // Listen can open it again.
  auto open = [&](const tcp::endpoint& ep, bool dualStack) {
    ec = {};
    acceptor_.open(ep.protocol(), ec);
    if (ec) return;
    if (dualStack) acceptor_.set_option(net::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
    }
  };
  if (s.address.empty()) {
    open(tcp::endpoint(net::ip::address_v6::any(), port), true);
    // These errors point to a system without usable IPv6. Others, such as a port in use, are
    // reported without trying IPv4.
    if (ec == net::error::address_family_not_supported || ec == net::error::operation_not_supported ||
        ec == net::error::invalid_argument) {
      open(tcp::endpoint(net::ip::address_v4::any(), port), false);
    }
  } else {
    auto addr = net::ip::make_address(s.address, ec);
    if (ec) throw vow::Failure(vow::Sprintf("listen tcp: invalid address %q", s.address));
    open(tcp::endpoint(addr, port), false);
  }
  if (ec) {
    throw vow::Failure(vow::Sprintf("listen tcp %s:%d: %s", s.address, s.port, ec.message()));
  }
  // Asks the socket, since a configured port 0 means the system chose the number.
  port_ = acceptor_.local_endpoint().port();
  listening_ = true;
}

// Keeps one accept pending at a time: each path that goes on accepting calls accept() once more.
// Loops take turns, so with 4 of them the sockets go to 0, 1, 2, 3, 0. nextIOC_ needs no lock
// because accept() runs on the first loop.
void Server::Impl::accept() {
  net::io_context& target = *iocs_[nextIOC_];
  nextIOC_ = (nextIOC_ + 1) % iocs_.size();
  acceptor_.async_accept(target, [this](beast::error_code ec, tcp::socket sock) {
    if (stopped_) return;
    if (ec) {
      // Closing the acceptor in Stop or Shutdown ends the chain here, without recording an error.
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return;
      // Running out of descriptors or memory passes; anything else ends serving.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory || ec == net::error::connection_aborted ||
          ec.value() == ENFILE) {
        vow::Log("http: Accept error: %s; retrying", ec.message());
        auto retry = std::make_shared<net::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(50));
        // The callback holds the timer's shared_ptr, which keeps it alive until it fires. The
        // pause avoids a busy loop while the shortage lasts.
        retry->async_wait([this, retry](beast::error_code) { accept(); });
        return;
      }
      fail(vow::Err::New("accept tcp: " + ec.message()));
      return;
    }
    auto conn = std::make_shared<Connection>(*this, std::move(sock));
    // Everything the connection does runs on its socket's loop.
    net::post(conn->executor(), [conn] { conn->start(); });
    accept();
  });
}

std::vector<std::shared_ptr<Connection>> Server::Impl::liveConns() {
  std::vector<std::shared_ptr<Connection>> out;
  std::scoped_lock lock(connsMu_);
  out.reserve(conns_.size());
  for (Connection* c : conns_) {
    // conns_ holds plain pointers. A connection whose last owner is already gone gives an empty
    // pointer here and is skipped. Callers get owning pointers and use them after connsMu_ is
    // released.
    if (auto sp = c->weak_from_this().lock()) out.push_back(std::move(sp));
  }
  return out;
}

// Rearms itself after each round. One timer serves all connections and both pools, so a passed
// deadline may be noticed about a tick late.
void Server::Impl::sweep() {
  sweeper_.expires_after(tick_);
  sweeper_.async_wait([this](beast::error_code ec) {
    if (ec || stopped_) return;
    long long now = detail::nowNanos();
    for (const auto& c : liveConns()) c->checkDeadline(now);
    workers_.ShedLate();
    quick_.ShedLate();
    sweep();
  });
}

void Server::Impl::startIO(FirstLoop firstLoop) {
  if (started_) return;
  started_ = true;
  // Without a guard, run() would return at once on a loop that has no socket yet.
  for (auto& ioc : iocs_) work_.push_back(net::make_work_guard(*ioc));
  net::post(acceptor_.get_executor(), [this] {
    accept();
    sweep();
  });
  // The caller of Serve runs the first loop itself.
  for (size_t i = firstLoop == FirstLoop::kCaller ? 1 : 0; i < iocs_.size(); ++i) {
    io_.emplace_back([ioc = iocs_[i].get()] { ioc->run(); });
  }
}

void Server::Impl::joinIO() {
  for (auto& t : io_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  io_.clear();
}

void Server::Impl::Start() {
  Listen();
  startIO(FirstLoop::kOwnThread);
}

vow::Err Server::Impl::Serve() {
  try {
    Listen();
  } catch (...) {
    return vow::Current();
  }
  // The caller's thread takes loop 0, so 4 loops need 3 threads here and 4 under Start.
  startIO(FirstLoop::kCaller);
  iocs_.front()->run();
  joinIO();
  std::scoped_lock lock(errMu_);
  return err_ ? err_ : vow::Err::New("http: Server closed");
}

void Server::Impl::fail(vow::Err err) {
  {
    std::scoped_lock lock(errMu_);
    // The first error wins. It is stored before Stop so that Serve finds it when the loops end.
    if (!err_) err_ = std::move(err);
  }
  Stop();
}

void Server::Impl::Stop() {
  // The first call does the work; later ones return at once, possibly before the closing is done.
  if (stopped_.exchange(true)) return;
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ec;
    acceptor_.close(ec);
    sweeper_.cancel();
    drainTimer_.cancel();
    for (const auto& c : liveConns()) c->closeFromServer();
    work_.clear();
    // Let the closes above run, then end every run() loop.
    for (auto& ioc : iocs_) net::post(*ioc, [ioc = ioc.get()] { ioc->stop(); });
  });
}

void Server::Impl::Shutdown(std::chrono::milliseconds grace) {
  if (stopped_ || draining_.exchange(true)) return;
  // The grace period counts from the call, not from when the loop gets to the posted work. The
  // sweep goes on meanwhile, so deadlines still hold during the drain.
  const auto until = std::chrono::steady_clock::now() + grace;
  net::post(acceptor_.get_executor(), [this, until] {
    beast::error_code ec;
    acceptor_.close(ec);
    for (const auto& c : liveConns()) c->drainFromServer();
    awaitDrained(until);
  });
}

void Server::Impl::awaitDrained(std::chrono::steady_clock::time_point until) {
  if (stopped_) return;
  // Polls every 20 ms, as no event reports the last connection leaving. With a grace of 0 the
  // first check already stops the server.
  if (liveConns().empty() || std::chrono::steady_clock::now() >= until) return Stop();
  drainTimer_.expires_after(std::chrono::milliseconds(20));
  drainTimer_.async_wait([this, until](beast::error_code ec) {
    if (!ec) awaitDrained(until);
  });
}

Server::Server(ServerSettings settings, Handler handler, DispatchFilter dispatch)
    : impl_(std::make_shared<Impl>(std::move(settings), std::move(handler), std::move(dispatch))) {}

Server::~Server() = default;

void Server::Listen() { impl_->Listen(); }
int Server::Port() const { return impl_->Port(); }
void Server::Start() { impl_->Start(); }
vow::Err Server::Serve() { return impl_->Serve(); }
void Server::Stop() { impl_->Stop(); }
void Server::Shutdown(std::chrono::milliseconds grace) { impl_->Shutdown(grace); }

}  // namespace platform
