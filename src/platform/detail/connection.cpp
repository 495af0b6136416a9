/*
 * Drives one accepted HTTP connection through reading, handling and answering requests, one after
 * another. A request goes from readIdle or start through readHeader, onHeader and readBody to
 * dispatch, which runs the handler inline or on a pool. The outcome returns to the connection's
 * executor in onHandlerDone and leads through writeOutcome and afterResponse to the next request
 * or the close. Connection state belongs to that executor, so other threads post to it and touch
 * only atomics directly. Pending callbacks hold a shared_ptr to the connection, which keeps it
 * alive until the last one has run.
 */
#include "platform/detail/connection.h"

#include <algorithm>
#include <future>

#include "platform/detail/framing.h"
#include "platform/detail/server_impl.h"
#include "platform/response.h"

namespace platform::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Bytes taken from the socket per read while waiting for a request; the header read
// grows the buffer when a request is longer. Small, since idle connections keep it.
constexpr size_t kReadChunk = 1024;
// After refusing a request, unread bytes are drained this long before the close, so
// that the client reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
// Byte limit of the same drain, 4194304 bytes; whichever limit is reached first closes the socket.
constexpr size_t kLingerBytes = 4 << 20;

long long nanos(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

std::string remoteText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(ep.port());
    }
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// The server tracks a raw pointer, which the destructor takes back; the server must therefore
// outlive its connections.
Connection::Connection(Server::Impl& srv, tcp::socket sock) : srv_(srv), sock_(std::move(sock)) {
  srv_.track(this);
}

Connection::~Connection() { srv_.untrack(this); }

void Connection::start() {
  beast::error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (ec) return;  // the peer left already
  // Accepted just before a shutdown began, but started after the server told its idle
  // connections to close: this one is idle too, and must not wait out a read limit.
  if (srv_.draining()) return closeNow();
  remote_ = remoteText(ep);
  sock_.set_option(tcp::no_delay(true), ec);
  // The first request's read limit runs from the accept.
  setDeadline(nowNanos() + nanos(srv_.settings().readTimeout));
  // Marks the connection as closable by a drain for as long as no byte of a request has arrived.
  awaiting_ = true;
  readHeader();
}

// Called from outside the connection's executor, so it reads atomics only and posts the rest. It
// has two jobs: starting the watch for a departing client while a handler runs, and enforcing the
// current deadline.
void Connection::checkDeadline(long long now) {
  if (handling_.load(std::memory_order_relaxed)) {
    net::post(sock_.get_executor(), [self = shared_from_this()] {
      // Checked again because the handler may have finished before this ran. The watching_ test
      // prevents a second read on the socket.
      if (self->handling_.load(std::memory_order_relaxed) && !self->watching_ && !self->closed_) {
        self->watchPeer();
      }
    });
  }
  long long d = deadline_.load(std::memory_order_relaxed);
  if (d == 0 || now < d) return;
  net::post(sock_.get_executor(), [self = shared_from_this()] {
    // The deadline may have been moved or cleared since the post, for example by a request that
    // arrived in time, so it is read afresh. 0 means no limit.
    long long d = self->deadline_.load(std::memory_order_relaxed);
    if (d != 0 && nowNanos() >= d) self->closeNow();
  });
}

void Connection::closeFromServer() {
  net::post(sock_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void Connection::drainFromServer() {
  net::post(sock_.get_executor(), [self = shared_from_this()] {
    // Only an idle connection is closed. One that has received part of a request may finish it,
    // and writeOutcome then declines to keep it alive.
    if (self->awaiting_ && self->buf_.size() == 0) self->closeNow();
  });
}

bool Connection::draining() const { return srv_.draining(); }

// Sends bytes for a handler on a pool thread and waits for the result. It must not be called from
// the connection's own loop, which has to run the posted write. Failure is reported by throwing,
// which also unwinds the handler.
void Connection::writeBlocking(std::string bytes) {
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto result = done->get_future();
  // Shared ownership keeps the bytes valid for the pending write even if this function has already
  // left by throwing.
  auto data = std::make_shared<std::string>(std::move(bytes));
  net::post(sock_.get_executor(), [self = shared_from_this(), data, done] {
    if (self->closed_) {
      done->set_value(net::error::not_connected);
      return;
    }
    if (!self->beginWrite()) {
      done->set_value(net::error::timed_out);
      return;
    }
    net::async_write(self->sock_, net::buffer(*data),
                     [self, data, done](beast::error_code ec, size_t) {
                       self->endWrite();
                       done->set_value(ec);
                     });
  });
  // Waits in steps of 200 ms, because once the server has stopped the loop may never complete the
  // promise.
  while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (srv_.stopped()) throw vow::Failure("http: server closed");
  }
  beast::error_code ec = result.get();
  if (ec) throw vow::Failure("http: write to " + remote_ + " failed: " + ec.message());
}

// Carries the outcome from the pool thread back to the connection's executor.
void Connection::finish(Outcome out) {
  net::post(sock_.get_executor(), [self = shared_from_this(), out = std::move(out)]() mutable {
    self->onHandlerDone(std::move(out));
  });
}

void Connection::readIdle() {
  if (srv_.draining()) return lingerClose();
  // The idle limit covers the wait for the first byte; once bytes arrive, the callback replaces it
  // with the read limit.
  setDeadline(nowNanos() + nanos(srv_.settings().idleTimeout));
  awaiting_ = true;
  sock_.async_read_some(buf_.prepare(kReadChunk),
                        [self = shared_from_this()](beast::error_code ec, size_t n) {
                          self->awaiting_ = false;
                          if (ec) return self->closeNow();
                          self->buf_.commit(n);
                          self->setDeadline(nowNanos() + nanos(self->srv_.settings().readTimeout));
                          self->readHeader();
                        });
}

void Connection::readHeader() {
  // A parser handles a single message, so each request gets a new one, and the limits must be set
  // again.
  parser_.emplace();
  parser_->header_limit(srv_.settings().maxHeaderBytes);
  parser_->body_limit(srv_.settings().maxBodyBytes);
  bhttp::async_read_header(sock_, buf_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, size_t) {
                             self->onHeader(ec);
                           });
}

void Connection::onHeader(beast::error_code ec) {
  awaiting_ = false;
  if (ec) return onReadError(ec);
  headerTime_ = nowNanos();
  // An absolute limit for the whole response, counted from the header. Reading the body and
  // running the handler use it up too.
  writeDeadline_ = headerTime_ + nanos(srv_.settings().writeTimeout);
  // Judged before the body is read, so a refused request costs no body transfer.
  HeaderVerdict verdict = CheckHeader(*parser_);
  if (verdict.refusal) return refuse(verdict.refusal->code, verdict.refusal->text);
  if (verdict.sendContinue) {
    // Static because the buffer must outlive the asynchronous write.
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!beginWrite()) return closeNow();
    net::async_write(sock_, net::buffer(kContinue),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->endWrite();
                       if (ec) return self->closeNow();
                       self->readBody();
                     });
    return;
  }
  readBody();
}

void Connection::readBody() {
  if (parser_->is_done()) return dispatch();
  bhttp::async_read(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->onReadError(ec);
    self->dispatch();
  });
}

void Connection::onReadError(beast::error_code ec) {
  // closeNow makes a pending read fail, and that failure arrives here with nothing left to do.
  if (closed_) return;
  if (auto refusal = ReadRefusal(ec)) return refuse(refusal->code, refusal->text);
  closeNow();  // the peer left, the socket failed or the read limit passed
}

void Connection::refuse(int code, std::string_view text) {
  auto out = std::make_shared<std::string>();
  *out += "HTTP/1.1 ";
  *out += std::to_string(code);
  *out += ' ';
  *out += StatusText(code);
  *out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  *out += std::to_string(text.size());
  *out += "\r\n\r\n";
  *out += text;
  // A request whose header failed to parse never had its write limit set in onHeader, so a refusal
  // sets its own.
  writeDeadline_ = nowNanos() + nanos(srv_.settings().writeTimeout);
  if (!beginWrite()) return closeNow();
  net::async_write(sock_, net::buffer(*out), [self = shared_from_this(), out](beast::error_code ec, size_t) {
    self->endWrite();
    if (ec) return self->closeNow();
    // Part of the request may still be on its way; closing at once could reset the connection
    // before the client has read the answer.
    self->lingerClose();
  });
}

void Connection::dispatch() {
  auto msg = parser_->release();
  parser_.reset();
  auto req = std::make_shared<Request>();
  if (auto refusal = BuildRequest(msg, *req)) return refuse(refusal->code, refusal->text);
  req->remoteAddr = remote_;
  keepAlive_ = msg.keep_alive();
  auto ctx = std::make_shared<Context>(Context::Background(), std::nullopt, std::string(), nullptr,
                                      Context::Cancellation::kInherited);
  ctx_ = ctx;
  // Limits that handlers derive from the request count from here, time spent waiting
  // for a thread included.
  req->SetContext(ctx->WithArrival(Context::Clock::now()));

  setDeadline(0);  // the handler runs without a read limit; writes get theirs
  bool keepAlive = keepAlive_;
  // Decides whether the handler runs on this loop, where it holds up the loop's other work, or on
  // a pool.
  Dispatch where = srv_.dispatchOf(*req);
  if (where == Dispatch::kInline) {
    // Runs here, now: a posted check of the sweeper finds it already done.
    handling_.store(true, std::memory_order_relaxed);
    return onHandlerDone(serve(*req, {.dispatch = Dispatch::kInline, .keepAlive = keepAlive}));
  }
  // Most handlers answer within microseconds; only one still running at the next
  // sweep gets the read that notices a departing client (see checkDeadline).
  handling_.store(true, std::memory_order_relaxed);
  // The closure owns the connection and the request, so both outlast the wait for a thread.
  // keepAlive is passed as a copy, so the pool thread need not read the member.
  srv_.pool(where).post([self = shared_from_this(), req, keepAlive, where](Turn turn) {
    if (turn == Turn::kRun) {
      self->finish(self->serve(*req, {.dispatch = where, .keepAlive = keepAlive}));
      return;
    }
    // Shed: answered from the connection's own loop, like an inline handler.
    net::post(self->executor(), [self, req, keepAlive] { self->onHandlerDone(self->serveBusy(*req, keepAlive)); });
  });
}

// Answers a request the pool turned away without calling the handler. It runs on the loop, hence
// the inline mode, and it is reported to the observer like a handled request.
Outcome Connection::serveBusy(Request& req, bool keepAlive) {
  WireWriter w(*this, req, {.dispatch = Dispatch::kInline, .keepAlive = keepAlive});
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Retry-After", std::to_string(srv_.settings().retryAfter.count()));
  w.WriteHeader(503);
  w.Write("503 Service Unavailable: too many requests waiting, retry later");
  Outcome out = w.finish();
  observe(req, out);
  return out;
}

// Runs on whichever thread served the request, so the observer must cope with concurrent calls.
// The time counts from the arrival and thus includes queueing.
void Connection::observe(const Request& req, const Outcome& out) const {
  const auto& observer = srv_.settings().observe;
  if (!observer) return;
  auto arrival = req.Context()->Arrival();
  auto took = arrival ? Context::Clock::now() - *arrival : Context::Clock::duration::zero();
  observer(req, out.status, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
}

void Connection::watchPeer() {
  // Bytes already buffered belong to the next request, and after a lost peer there is nothing more
  // to learn; neither case starts a read.
  if (buf_.size() > 0 || peerGone_) return;
  watching_ = true;
  sock_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->watching_ = false;
    if (!ec) {
      self->buf_.commit(n);
    } else if (ec != net::error::operation_aborted) {
      self->peerGone_ = true;
      if (self->ctx_) self->ctx_->Cancel();
    }
    // The handler finished while the read was pending; its outcome was parked and can go out now
    // that the socket has no read left.
    if (self->pending_) {
      Outcome out = std::move(*self->pending_);
      self->pending_.reset();
      self->writeOutcome(std::move(out));
    }
  });
}

// Runs the handler and turns an exception into an aborted outcome, which closes the connection
// without a further answer. Exceptions after a lost connection are not logged, since a failed
// write raises them as a matter of course.
Outcome Connection::serve(Request& req, ResponseMode mode) {
  WireWriter w(*this, req, mode);
  Outcome out;
  try {
    srv_.handler()(w, req);
    out = w.finish();
  } catch (const std::exception& e) {
    if (!w.ConnectionLost()) {
      std::string what = e.what();
      // Keeps the log entry on one line.
      std::replace(what.begin(), what.end(), '\n', ' ');
      vow::Log("http: panic serving %s: %s", remote_, what);
    }
    out.abort = true;
  } catch (...) {
    if (!w.ConnectionLost()) vow::Log("http: panic serving %s: unknown exception", remote_);
    out.abort = true;
  }
  observe(req, out);
  return out;
}

void Connection::onHandlerDone(Outcome out) {
  handling_.store(false, std::memory_order_relaxed);
  // Tells work derived from the request to stop; what must go on has to use WithoutCancel.
  if (ctx_) ctx_->Cancel();
  ctx_.reset();
  if (closed_) return;
  // The watching read still uses buf_, and a new header read must not overlap it. The outcome is
  // parked, the read is cancelled, and the read's callback continues with the write.
  if (watching_) {
    pending_ = std::move(out);
    beast::error_code ec;
    sock_.cancel(ec);
    return;
  }
  writeOutcome(std::move(out));
}

void Connection::writeOutcome(Outcome out) {
  if (closed_) return;
  if (out.abort) return closeNow();
  // A client that only closed its sending side still gets the answer, but the connection is not
  // reused.
  bool keep = out.keepAlive && !peerGone_ && !srv_.stopped() && !srv_.draining();
  // Nothing is left to send, so the connection moves straight on.
  if (out.bytes.empty()) return afterResponse(keep);
  if (!beginWrite()) return closeNow();
  auto data = std::make_shared<std::string>(std::move(out.bytes));
  net::async_write(sock_, net::buffer(*data),
                   [self = shared_from_this(), data, keep](beast::error_code ec, size_t) {
                     self->endWrite();
                     if (ec) return self->closeNow();
                     self->afterResponse(keep);
                   });
}

void Connection::afterResponse(bool keepAlive) {
  if (!keepAlive) return lingerClose();
  // The client sent its next request early. It is parsed from the buffer at once, because waiting
  // in readIdle for new bytes could stall it.
  if (buf_.size() > 0) {
    setDeadline(nowNanos() + nanos(srv_.settings().readTimeout));
    return readHeader();
  }
  buf_.shrink_to_fit();  // an idle connection keeps no buffer
  readIdle();
}

// Must precede each socket write and be paired with endWrite. It swaps the current limit for the
// write limit and remembers the old one. The writes of one response share that limit: with 30 s
// allowed, a write begun after 29 s has 1 s left. False means the time is already used up and
// nothing may be sent.
bool Connection::beginWrite() {
  if (nowNanos() >= writeDeadline_) return false;
  savedDeadline_ = deadline_.load(std::memory_order_relaxed);
  setDeadline(writeDeadline_);
  return true;
}

void Connection::lingerClose() {
  if (closed_) return;
  beast::error_code ec;
  // Closing only the sending side marks the end of the answer while this side can still read what
  // the client sends.
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return closeNow();
  setDeadline(nowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(kLingerTime).count());
  drain(0);
}

void Connection::drain(size_t total) {
  // Drained bytes are thrown away on each round, so memory use stays at about one chunk. The loop
  // ends when the client closes, on an error, past the byte limit, or when the linger deadline
  // closes the socket.
  buf_.clear();
  sock_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this(), total](beast::error_code ec, size_t n) {
    if (ec || total + n > kLingerBytes) return self->closeNow();
    self->drain(total + n);
  });
}

// May be called repeatedly; only the first call acts. Closing the socket makes pending operations
// finish with an error, and their callbacks end up here again or find closed_ set. Cancelling the
// context lets a running handler notice.
void Connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  setDeadline(0);
  if (ctx_) ctx_->Cancel();
  beast::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

}  // namespace platform::detail
