// One client connection of the server: it reads requests, runs each one's handler
// (on a worker, or inline on the socket thread), writes the answers and keeps the
// read, write and idle limits that the server's sweeper checks.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/detail/wire_writer.h"
#include "platform/server.h"

namespace platform::detail {

// Steady-clock time in nanoseconds, the unit of connection deadlines.
inline long long nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Its socket, buffer and parser are touched only on the loop of the socket thread that
// accepted it; the worker that runs its handler reaches the socket by posting to that
// loop.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, boost::asio::ip::tcp::socket sock);
  ~Connection();

  // Starts reading the first request. On the connection's loop.
  void start();

  // Called by the server's sweeper: closes the connection when its current step is
  // overdue, and makes a handler that runs for longer than a sweep watch its client.
  void checkDeadline(long long now);

  void closeFromServer();
  // The server is going down: closes the connection now when it waits for a request
  // of which no byte came yet; otherwise the request being read or served is answered
  // and the connection closed after it.
  void drainFromServer();
  bool draining() const;

  // Worker side: writes bytes and waits until they are on the wire. Raises when the
  // connection is gone or the write limit passed.
  void writeBlocking(std::string bytes);

  // Worker side: the handler has returned; hand over the rest of the answer.
  void finish(Outcome out);

  boost::asio::any_io_executor executor() { return sock_.get_executor(); }

 private:
  void setDeadline(long long d) { deadline_.store(d, std::memory_order_relaxed); }

  void readIdle();
  void readHeader();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void onReadError(boost::beast::error_code ec);
  // Answers a request that is not served and closes the connection.
  void refuse(int code, std::string_view text);
  void dispatch();
  // While a slow handler runs, a read notices the client going away (and cancels the
  // request's context) or takes in the next pipelined request.
  void watchPeer();

  // Runs the handler for req and returns what is left to send. On a worker the
  // handler's flushes go out while it runs; inline, nothing is sent before it returns,
  // since the socket's own thread is the one running it.
  Outcome serve(Request& req, ResponseMode mode);
  // The answer to a request that waited too long for a thread, or found too many
  // waiting: 503 with Retry-After. On the connection's loop.
  Outcome serveBusy(Request& req, bool keepAlive);
  // Tells the server's observer (when set) how req ended.
  void observe(const Request& req, const Outcome& out) const;

  void onHandlerDone(Outcome out);
  void writeOutcome(Outcome out);
  void afterResponse(bool keepAlive);

  // Starts a write under the response's write limit; false when it has passed.
  bool beginWrite();
  void endWrite() { setDeadline(savedDeadline_); }

  // Half-closes and reads what the client still sends for a moment, so that it sees
  // the answer before the connection goes.
  void lingerClose();
  void drain(size_t total);
  void closeNow();

  Server::Impl& srv_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::string remote_;
  std::shared_ptr<Context> ctx_;  // the running request's context
  std::optional<Outcome> pending_;  // the answer waiting for the peer watch to end
  // When the current step must be done (steady-clock nanoseconds; 0: none). Written on
  // the connection's loop, read by the sweeper.
  std::atomic<long long> deadline_{0};
  long long savedDeadline_ = 0;
  long long headerTime_ = 0;
  long long writeDeadline_ = 0;
  bool keepAlive_ = false;
  std::atomic<bool> handling_{false};  // a handler runs; read by the sweeper
  bool awaiting_ = false;  // waiting for the first byte of the next request
  bool watching_ = false;
  bool peerGone_ = false;
  bool closed_ = false;
};

}  // namespace platform::detail
