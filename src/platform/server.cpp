#include "platform/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/form.h"
#include "platform/response.h"

namespace platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Body bytes a response keeps before it is sent: smaller answers go out in one piece
// with Content-Length, larger ones chunked.
constexpr size_t kResponseBuffer = 64 << 10;
// Bytes taken from the socket per read while waiting for a request; the header read
// grows the buffer when a request is longer. Small, since idle connections keep it.
constexpr size_t kReadChunk = 1024;
// After refusing a request, unread bytes are drained this long before the close, so
// that the client reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr size_t kLingerBytes = 4 << 20;

long long nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

long long nanos(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// The Date header, formatted once per second per thread.
const std::string& currentDate() {
  thread_local long long cachedSecond = -1;
  thread_local std::string cached;
  long long now = static_cast<long long>(std::time(nullptr));
  if (now != cachedSecond) {
    cachedSecond = now;
    cached = HTTPDate(now);
  }
  return cached;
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

// Splits a request target into its decoded path and its raw query. The query is kept
// as sent: its escapes are checked by whoever parses it. False for a target that is
// neither "*", a path, nor an absolute URL, or whose path has a malformed escape.
bool splitTarget(std::string_view target, std::string* path, std::string* rawQuery) {
  if (target == "*") {
    *path = "*";
    return true;
  }
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) *rawQuery = std::string(target.substr(q + 1));
  if (!rawPath.starts_with('/')) {
    auto u = boost::urls::parse_absolute_uri(rawPath);
    if (!u || !u->has_authority()) return false;
    rawPath = u->encoded_path();
    if (rawPath.empty()) {
      *path = "/";
      return true;
    }
  }
  try {
    *path = PathUnescape(rawPath);
  } catch (const vow::Failure&) {
    return false;
  }
  return true;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Header values never carry a line break onto the wire.
void appendHeaderValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool bodyAllowedForStatus(int code) {
  return !((code >= 100 && code < 200) || code == 204 || code == 304);
}

void appendHex(std::string& out, size_t n) {
  char tmp[20];
  int len = std::snprintf(tmp, sizeof tmp, "%zx", n);
  out.append(tmp, static_cast<size_t>(len));
}

// A fixed set of threads running queued jobs; handlers block here, never on the
// socket threads.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned n) {
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { stop(); }

  void post(std::function<void()> job) {
    {
      std::scoped_lock lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Drops queued jobs, lets running ones finish, joins.
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::scoped_lock lock(mu_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
      dropped.swap(jobs_);
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;
};

class Conn;

}  // namespace

class Server::Impl {
 public:
  Impl(ServerSettings settings, Handler handler, InlineFilter runInline)
      : settings_(std::move(settings)),
        handler_(std::move(handler)),
        runInline_(std::move(runInline)),
        iocs_(makeContexts(ioThreadCount(settings_))),
        acceptor_(*iocs_.front()),
        sweeper_(*iocs_.front()),
        workers_(settings_.workers ? settings_.workers : ServerSettings::kDefaultWorkers) {
    auto shortest = std::min({settings_.readTimeout, settings_.writeTimeout, settings_.idleTimeout});
    tick_ = std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
  }

  ~Impl() {
    Stop();
    joinIO();
    workers_.stop();
  }

  void Listen();
  void Start();
  vow::Err Serve();
  void Stop();
  int Port() const { return port_.load(); }

  const ServerSettings& settings() const { return settings_; }
  const Handler& handler() const { return handler_; }
  // True when r may be served on the socket thread (its handler never blocks).
  bool runsInline(Request& r) const { return runInline_ && runInline_(r); }
  WorkerPool& workers() { return workers_; }
  bool stopped() const { return stopped_.load(); }

  // The tracked connections that are still alive. The references are dropped by the
  // caller, outside the lock, since the last one runs a destructor that untracks.
  std::vector<std::shared_ptr<Conn>> liveConns();

  void track(Conn* c) {
    std::scoped_lock lock(connsMu_);
    conns_.insert(c);
  }
  void untrack(Conn* c) {
    std::scoped_lock lock(connsMu_);
    conns_.erase(c);
  }

 private:
  void accept();
  void sweep();
  void startIO(bool onCaller);
  void joinIO();
  void fail(vow::Err err);

  static unsigned ioThreadCount(const ServerSettings& s) {
    if (s.ioThreads) return s.ioThreads;
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 2;
  }
  // One event loop per socket thread, each run by that thread alone: a connection
  // lives on one loop, so its steps never need a lock, and no event is passed between
  // threads on the way from the socket to an inline handler and back.
  static std::vector<std::unique_ptr<net::io_context>> makeContexts(unsigned n) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }

  ServerSettings settings_;
  Handler handler_;
  InlineFilter runInline_;
  // Declared before the io_context: connections still queued in it untrack themselves
  // when it is destroyed.
  std::mutex connsMu_;
  std::unordered_set<Conn*> conns_;  // guarded by connsMu_
  std::mutex errMu_;
  vow::Err err_;  // guarded by errMu_: why serving ended

  std::vector<std::unique_ptr<net::io_context>> iocs_;
  size_t nextIOC_ = 0;  // where the next connection goes; on the first loop only
  tcp::acceptor acceptor_;  // on the first loop, as is the sweeper
  net::steady_timer sweeper_;
  std::chrono::milliseconds tick_{500};
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> io_;
  std::atomic<int> port_{0};
  std::atomic<bool> stopped_{false};
  bool listening_ = false;
  bool started_ = false;

  WorkerPool workers_;  // last: joined before the sockets go away
};

namespace {

// The result of running a handler: what still has to go on the wire and how the
// connection goes on afterwards.
struct Outcome {
  std::string bytes;
  bool keepAlive = false;
  bool abort = false;  // the handler failed: close without writing anything more
};

// One client connection. Its socket, buffer and parser are touched only on its strand;
// the worker that runs its handler reaches the socket by posting to the strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, tcp::socket sock) : srv_(srv), sock_(std::move(sock)) {
    srv_.track(this);
  }
  ~Conn() { srv_.untrack(this); }

  void start() {
    beast::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (ec) return;  // the peer left already
    remote_ = remoteText(ep);
    sock_.set_option(tcp::no_delay(true), ec);
    // The first request's read limit runs from the accept.
    setDeadline(nowNanos() + nanos(srv_.settings().readTimeout));
    readHeader();
  }

  // Called by the server's sweeper: closes the connection when its current step is
  // overdue, and makes a handler that runs for longer than a sweep watch its client.
  void checkDeadline(long long now) {
    if (handling_.load(std::memory_order_relaxed)) {
      net::post(sock_.get_executor(), [self = shared_from_this()] {
        if (self->handling_.load(std::memory_order_relaxed) && !self->watching_ && !self->closed_) {
          self->watchPeer();
        }
      });
    }
    long long d = deadline_.load(std::memory_order_relaxed);
    if (d == 0 || now < d) return;
    net::post(sock_.get_executor(), [self = shared_from_this()] {
      long long d = self->deadline_.load(std::memory_order_relaxed);
      if (d != 0 && nowNanos() >= d) self->closeNow();
    });
  }

  void closeFromServer() {
    net::post(sock_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

  // Worker side: writes bytes and waits until they are on the wire. Raises when the
  // connection is gone or the write limit passed.
  void writeBlocking(std::string bytes) {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto result = done->get_future();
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
    while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (srv_.stopped()) throw vow::Failure("http: server closed");
    }
    beast::error_code ec = result.get();
    if (ec) throw vow::Failure("http: write to " + remote_ + " failed: " + ec.message());
  }

  // Worker side: the handler has returned; hand over the rest of the answer.
  void finish(Outcome out) {
    net::post(sock_.get_executor(), [self = shared_from_this(), out = std::move(out)]() mutable {
      self->onHandlerDone(std::move(out));
    });
  }

  net::any_io_executor executor() { return sock_.get_executor(); }
  long long writeDeadline() const { return writeDeadline_; }

 private:
  void setDeadline(long long d) { deadline_.store(d, std::memory_order_relaxed); }

  void readIdle() {
    setDeadline(nowNanos() + nanos(srv_.settings().idleTimeout));
    sock_.async_read_some(buf_.prepare(kReadChunk),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) return self->closeNow();
                            self->buf_.commit(n);
                            self->setDeadline(nowNanos() + nanos(self->srv_.settings().readTimeout));
                            self->readHeader();
                          });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(srv_.settings().maxHeaderBytes);
    parser_->body_limit(srv_.settings().maxBodyBytes);
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->onHeader(ec);
                             });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    headerTime_ = nowNanos();
    writeDeadline_ = headerTime_ + nanos(srv_.settings().writeTimeout);
    auto& msg = parser_->get();
    // HTTP/1.1 names exactly one host.
    auto hosts = msg.count(bhttp::field::host);
    if (msg.version() >= 11 && hosts == 0) return refuse(400, "400 Bad Request: missing required Host header");
    if (hosts > 1) return refuse(400, "400 Bad Request: too many Host headers");
    // Only plain "chunked" frames a request body; anything else leaves its length
    // unknown, and guessing would let the rest be read as another request.
    if (msg.count(bhttp::field::transfer_encoding) > 0) {
      auto te = msg[bhttp::field::transfer_encoding];
      if (msg.count(bhttp::field::transfer_encoding) != 1 || !beast::iequals(te, "chunked")) {
        return refuse(501, "501 Not Implemented: unsupported transfer encoding");
      }
    }
    auto expect = msg[bhttp::field::expect];
    if (!expect.empty() && !parser_->is_done()) {
      if (!beast::iequals(expect, "100-continue")) {
        return refuse(417, "417 Expectation Failed");
      }
      if (msg.version() >= 11) {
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
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatch();
    bhttp::async_read(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->onReadError(ec);
      self->dispatch();
    });
  }

  void onReadError(beast::error_code ec) {
    if (closed_) return;
    if (ec == bhttp::error::body_limit) return refuse(413, "413 Request Entity Too Large");
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return refuse(431, "431 Request Header Fields Too Large");
    }
    if (ec.category() == beast::error_code(bhttp::error::end_of_stream).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return refuse(400, "400 Bad Request");
    }
    closeNow();  // the peer left, the socket failed or the read limit passed
  }

  // Answers a request that is not served and closes the connection.
  void refuse(int code, std::string_view text) {
    auto out = std::make_shared<std::string>();
    *out += "HTTP/1.1 ";
    *out += std::to_string(code);
    *out += ' ';
    *out += StatusText(code);
    *out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
    *out += std::to_string(text.size());
    *out += "\r\n\r\n";
    *out += text;
    writeDeadline_ = nowNanos() + nanos(srv_.settings().writeTimeout);
    if (!beginWrite()) return closeNow();
    net::async_write(sock_, net::buffer(*out), [self = shared_from_this(), out](beast::error_code ec, size_t) {
      self->endWrite();
      if (ec) return self->closeNow();
      self->lingerClose();
    });
  }

  void dispatch() {
    auto msg = parser_->release();
    parser_.reset();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    if (!splitTarget(req->target, &req->path, &req->rawQuery)) {
      return refuse(400, "400 Bad Request: malformed request target");
    }
    for (const auto& f : msg) req->header.Add(f.name_string(), std::string(f.value()));
    req->host = std::string(msg[bhttp::field::host]);
    req->body = std::move(msg.body());
    req->remoteAddr = remote_;
    req->protoMinor = static_cast<int>(msg.version() % 10);
    keepAlive_ = msg.keep_alive();
    auto ctx = std::make_shared<Context>(Context::Background(), std::nullopt, std::string(), nullptr, false);
    ctx_ = ctx;
    req->SetContext(ctx);

    setDeadline(0);  // the handler runs without a read limit; writes get theirs
    bool keepAlive = keepAlive_;
    if (srv_.runsInline(*req)) {
      // Runs here, now: a posted check of the sweeper finds it already done.
      handling_.store(true, std::memory_order_relaxed);
      return onHandlerDone(serve(*req, keepAlive, true));
    }
    // Most handlers answer within microseconds; only one still running at the next
    // sweep gets the read that notices a departing client (see checkDeadline).
    handling_.store(true, std::memory_order_relaxed);
    srv_.workers().post([self = shared_from_this(), req, keepAlive] {
      self->finish(self->serve(*req, keepAlive, false));
    });
  }

  // While a slow handler runs, a read notices the client going away (and cancels the
  // request's context) or takes in the next pipelined request.
  void watchPeer() {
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
      if (self->pending_) {
        Outcome out = std::move(*self->pending_);
        self->pending_.reset();
        self->writeOutcome(std::move(out));
      }
    });
  }

  // Runs the handler for req and returns what is left to send. On a worker (inline
  // false) the handler's flushes go out while it runs; inline, nothing is sent before
  // it returns, since the socket's own thread is the one running it.
  Outcome serve(Request& req, bool keepAlive, bool inlined);

  void onHandlerDone(Outcome out) {
    handling_.store(false, std::memory_order_relaxed);
    if (ctx_) ctx_->Cancel();
    ctx_.reset();
    if (closed_) return;
    if (watching_) {
      pending_ = std::move(out);
      beast::error_code ec;
      sock_.cancel(ec);
      return;
    }
    writeOutcome(std::move(out));
  }

  void writeOutcome(Outcome out) {
    if (closed_) return;
    if (out.abort) return closeNow();
    bool keep = out.keepAlive && !peerGone_ && !srv_.stopped();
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

  void afterResponse(bool keepAlive) {
    if (!keepAlive) return lingerClose();
    if (buf_.size() > 0) {
      setDeadline(nowNanos() + nanos(srv_.settings().readTimeout));
      return readHeader();
    }
    buf_.shrink_to_fit();  // an idle connection keeps no buffer
    readIdle();
  }

  // Starts a write under the response's write limit; false when it has passed.
  bool beginWrite() {
    if (nowNanos() >= writeDeadline_) return false;
    savedDeadline_ = deadline_.load(std::memory_order_relaxed);
    setDeadline(writeDeadline_);
    return true;
  }
  void endWrite() { setDeadline(savedDeadline_); }

  // Half-closes and reads what the client still sends for a moment, so that it sees
  // the answer before the connection goes.
  void lingerClose() {
    if (closed_) return;
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    setDeadline(nowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(kLingerTime).count());
    drain(0);
  }

  void drain(size_t total) {
    buf_.clear();
    sock_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this(), total](beast::error_code ec, size_t n) {
      if (ec || total + n > kLingerBytes) return self->closeNow();
      self->drain(total + n);
    });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    setDeadline(0);
    if (ctx_) ctx_->Cancel();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  Server::Impl& srv_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  std::shared_ptr<Context> ctx_;  // the running request's context
  std::optional<Outcome> pending_;  // the answer waiting for the peer watch to end
  // When the current step must be done (steady-clock nanoseconds; 0: none). Written on
  // the strand, read by the sweeper.
  std::atomic<long long> deadline_{0};
  long long savedDeadline_ = 0;
  long long headerTime_ = 0;
  long long writeDeadline_ = 0;
  bool keepAlive_ = false;
  std::atomic<bool> handling_{false};  // a handler runs; read by the sweeper
  bool watching_ = false;
  bool peerGone_ = false;
  bool closed_ = false;
};

// The ResponseWriter handed to handlers. It lives on the worker thread that runs the
// handler and reaches the socket only through Conn::writeBlocking.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& conn, const Request& req, bool keepAlive, bool inlined)
      : conn_(conn),
        head_(req.method == "HEAD"),
        http10_(req.protoMinor == 0),
        keepAlive_(keepAlive),
        inlined_(inlined) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (code < 100 || code > 999) throw vow::Failure("http: invalid WriteHeader code " + std::to_string(code));
    if (status_ != 0) return;
    if (code < 200) return;  // informational answers are not sent
    status_ = code;
    if (auto cl = header_.Get("Content-Length"); !cl.empty()) {
      try {
        size_t pos = 0;
        unsigned long long v = std::stoull(cl, &pos);
        if (pos == cl.size()) declaredLength_ = v;
        else header_.Del("Content-Length");
      } catch (const std::exception&) {
        header_.Del("Content-Length");
      }
    }
  }

  void Write(std::string_view bytes) override {
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowedForStatus(status_)) return;
    if (bytes.empty()) {
      return;
    }
    if (declaredLength_ && written_ + bytes.size() > *declaredLength_) {
      throw vow::Failure("http: wrote more than the declared Content-Length");
    }
    written_ += bytes.size();
    if (head_ && (headSent_ || pending_.size() >= 512)) return;  // enough kept for sniffing
    pending_.append(bytes);
    if (pending_.size() >= kResponseBuffer) send();
  }

  void Flush() override {
    if (status_ == 0) WriteHeader(200);
    send();
  }

  // After the handler returned: the rest of the answer.
  Outcome finish() {
    if (status_ == 0) WriteHeader(200);
    Outcome out;
    out.bytes = std::move(sent_);
    if (!headSent_) {
      // Everything the handler wrote is here: send it with its length.
      if (!declaredLength_ && bodyAllowedForStatus(status_) && !header_.Has("Transfer-Encoding") &&
          (!head_ || written_ > 0)) {
        header_.Set("Content-Length", std::to_string(written_));
        declaredLength_ = written_;
      }
      out.bytes = headBytes();
      if (!head_) out.bytes += pending_;
      pending_.clear();
    } else if (chunked_) {
      if (!pending_.empty()) appendChunk(out.bytes, pending_);
      out.bytes += "0\r\n\r\n";
      pending_.clear();
    } else {
      if (!head_) out.bytes += pending_;
      pending_.clear();
    }
    if (declaredLength_ && !head_ && written_ < *declaredLength_ && bodyAllowedForStatus(status_)) {
      closeAfter_ = true;  // the client would wait for bytes that never come
    }
    out.keepAlive = keepAlive_ && !closeAfter_;
    return out;
  }

 private:
  std::string headBytes() {
    bool bodyAllowed = bodyAllowedForStatus(status_);
    if (!header_.Has("Content-Type") && bodyAllowed && !pending_.empty() &&
        !header_.Has("Transfer-Encoding")) {
      header_.Set("Content-Type", DetectContentType(pending_));
    }
    if (!bodyAllowed) {
      header_.Del("Content-Length");
      header_.Del("Transfer-Encoding");
    }
    if (EqualFold(header_.Get("Connection"), "close")) keepAlive_ = false;
    std::string out;
    out.reserve(256 + (head_ ? 0 : pending_.size()));
    out += "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    std::string_view reason = StatusText(status_);
    out += reason.empty() ? std::string_view("status code " + std::to_string(status_)) : reason;
    out += "\r\n";
    for (const auto& [k, v] : header_.Fields()) {
      if (!validHeaderName(k) || EqualFold(k, "Connection")) continue;
      out += k;
      out += ": ";
      appendHeaderValue(out, v);
      out += "\r\n";
    }
    if (!header_.Has("Date")) {
      out += "Date: ";
      out += currentDate();
      out += "\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive_) {
      out += "Connection: close\r\n";
    } else if (http10_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    headSent_ = true;
    return out;
  }

  static void appendChunk(std::string& out, std::string_view data) {
    appendHex(out, data.size());
    out += "\r\n";
    out += data;
    out += "\r\n";
  }

  // Sends the head (when still due) and the pending body bytes now.
  void send() {
    std::string out;
    if (!headSent_) {
      bool bodyAllowed = bodyAllowedForStatus(status_);
      if (!declaredLength_ && bodyAllowed && !head_) {
        if (http10_) {
          keepAlive_ = false;  // the body ends with the connection
        } else {
          chunked_ = true;
          header_.Del("Transfer-Encoding");
        }
      }
      out = headBytes();
    }
    if (!head_ && !pending_.empty()) {
      if (chunked_) appendChunk(out, pending_);
      else out += pending_;
    }
    pending_.clear();
    if (out.empty()) return;
    if (inlined_) {
      sent_ += out;  // goes out when the handler returns
      return;
    }
    try {
      conn_.writeBlocking(std::move(out));
    } catch (...) {
      connectionLost_ = true;
      throw;
    }
  }

 public:
  // True once a write failed because the connection is gone: the failure that a
  // handler lets escape then is no fault of the handler.
  bool ConnectionLost() const { return connectionLost_; }

 private:

  Conn& conn_;
  Headers header_;
  std::string pending_;  // body bytes not yet sent
  std::optional<unsigned long long> declaredLength_;
  unsigned long long written_ = 0;
  int status_ = 0;
  bool head_;
  bool http10_;
  bool keepAlive_;
  bool inlined_;
  std::string sent_;  // inline: what was flushed so far, sent after the handler
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool connectionLost_ = false;
};

Outcome Conn::serve(Request& req, bool keepAlive, bool inlined) {
  ConnWriter w(*this, req, keepAlive, inlined);
  Outcome out;
  try {
    srv_.handler()(w, req);
    out = w.finish();
  } catch (const std::exception& e) {
    if (!w.ConnectionLost()) {
      std::string what = e.what();
      std::replace(what.begin(), what.end(), '\n', ' ');
      vow::Log("http: panic serving %s: %s", remote_, what);
    }
    out.abort = true;
  } catch (...) {
    if (!w.ConnectionLost()) vow::Log("http: panic serving %s: unknown exception", remote_);
    out.abort = true;
  }
  return out;
}

}  // namespace

void Server::Impl::Listen() {
  if (listening_) return;
  auto& s = settings_;
  if (s.port < 0 || s.port > 65535) {
    throw vow::Failure(vow::Sprintf("listen tcp: address %v: invalid port", s.port));
  }
  auto port = static_cast<unsigned short>(s.port);
  beast::error_code ec;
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
  port_ = acceptor_.local_endpoint().port();
  listening_ = true;
}

void Server::Impl::accept() {
  net::io_context& target = *iocs_[nextIOC_];
  nextIOC_ = (nextIOC_ + 1) % iocs_.size();
  acceptor_.async_accept(target, [this](beast::error_code ec, tcp::socket sock) {
    if (stopped_) return;
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return;
      // Running out of descriptors or memory passes; anything else ends serving.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory || ec == net::error::connection_aborted ||
          ec.value() == ENFILE) {
        vow::Log("http: Accept error: %s; retrying", ec.message());
        auto retry = std::make_shared<net::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(50));
        retry->async_wait([this, retry](beast::error_code) { accept(); });
        return;
      }
      fail(vow::Err::New("accept tcp: " + ec.message()));
      return;
    }
    auto conn = std::make_shared<Conn>(*this, std::move(sock));
    // Everything the connection does runs on its socket's loop.
    net::post(conn->executor(), [conn] { conn->start(); });
    accept();
  });
}

std::vector<std::shared_ptr<Conn>> Server::Impl::liveConns() {
  std::vector<std::shared_ptr<Conn>> out;
  std::scoped_lock lock(connsMu_);
  out.reserve(conns_.size());
  for (Conn* c : conns_) {
    if (auto sp = c->weak_from_this().lock()) out.push_back(std::move(sp));
  }
  return out;
}

void Server::Impl::sweep() {
  sweeper_.expires_after(tick_);
  sweeper_.async_wait([this](beast::error_code ec) {
    if (ec || stopped_) return;
    long long now = nowNanos();
    for (const auto& c : liveConns()) c->checkDeadline(now);
    sweep();
  });
}

void Server::Impl::startIO(bool onCaller) {
  if (started_) return;
  started_ = true;
  for (auto& ioc : iocs_) work_.push_back(net::make_work_guard(*ioc));
  net::post(acceptor_.get_executor(), [this] {
    accept();
    sweep();
  });
  // The caller of Serve runs the first loop itself.
  for (size_t i = onCaller ? 1 : 0; i < iocs_.size(); ++i) {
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
  startIO(false);
}

vow::Err Server::Impl::Serve() {
  try {
    Listen();
  } catch (...) {
    return vow::Current();
  }
  startIO(true);
  iocs_.front()->run();
  joinIO();
  std::scoped_lock lock(errMu_);
  return err_ ? err_ : vow::Err::New("http: Server closed");
}

void Server::Impl::fail(vow::Err err) {
  {
    std::scoped_lock lock(errMu_);
    if (!err_) err_ = std::move(err);
  }
  Stop();
}

void Server::Impl::Stop() {
  if (stopped_.exchange(true)) return;
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ec;
    acceptor_.close(ec);
    sweeper_.cancel();
    for (const auto& c : liveConns()) c->closeFromServer();
    work_.clear();
    // Let the closes above run, then end every run() loop.
    for (auto& ioc : iocs_) net::post(*ioc, [ioc = ioc.get()] { ioc->stop(); });
  });
}

Server::Server(ServerSettings settings, Handler handler, InlineFilter runInline)
    : impl_(std::make_shared<Impl>(std::move(settings), std::move(handler), std::move(runInline))) {}

Server::~Server() = default;

void Server::Listen() { impl_->Listen(); }
int Server::Port() const { return impl_->Port(); }
void Server::Start() { impl_->Start(); }
vow::Err Server::Serve() { return impl_->Serve(); }
void Server::Stop() { impl_->Stop(); }

}  // namespace platform
