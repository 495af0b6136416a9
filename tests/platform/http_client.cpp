/*
 * Implements the blocking test client on top of asynchronous Boost.Asio and Beast reads, which can
 * be given a deadline. A read starts an operation whose handler fills local variables, then runs
 * the io_context through State::runFor until the handler has run or time is up. The buffer in
 * State lives as long as the connection, so bytes that arrive behind one answer are kept for the
 * next Read or ReadRaw. Do combines Send and Read into one exchange.
 */
#include "http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

namespace platform::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

struct Client::State {
  net::io_context ioc;
  // Declared after ioc because it is built from it and has to be destroyed before it.
  tcp::socket sock{ioc};
  boost::beast::flat_buffer buf;

  // Runs the queued operation for at most limit; cancels it when it did not finish.
  bool runFor(std::chrono::milliseconds limit, const bool& done) {
    // A context that has run out of work stays stopped; without the restart run_one_until would
    // return at once and the loop would spin until the limit.
    ioc.restart();
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) {
      ioc.run_one_until(until);
    }
    if (!done) {
      boost::system::error_code ec;
      sock.cancel(ec);
      ioc.restart();
      // Lets the cancelled handler run now, while the caller's locals that it captured by
      // reference still exist.
      ioc.run();
    }
    return done;
  }
};

Client::Client(int port, const std::string& host) : s_(std::make_unique<State>()) {
  // The host must be a numeric address, as make_address doesn't look up names. A failed connect
  // throws out of the constructor.
  s_->sock.connect(tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(port)));
}

// Defined here because unique_ptr needs the complete State to delete it.
Client::~Client() = default;

void Client::Send(std::string_view raw) { net::write(s_->sock, net::buffer(raw.data(), raw.size())); }

std::optional<Reply> Client::Read(std::chrono::milliseconds limit, Body body) {
  bhttp::response_parser<bhttp::string_body> parser;
  // Allows 4 GiB, as Beast's much smaller default would make large answers fail.
  parser.body_limit(1ull << 32);
  // An answer to HEAD may announce a Content-Length without sending a body; the parser would
  // otherwise wait for those bytes.
  if (body == Body::kNone) parser.skip(true);
  bool done = false;
  boost::system::error_code result;
  bhttp::async_read(s_->sock, s_->buf, parser, [&](boost::system::error_code ec, size_t) {
    result = ec;
    done = true;
  });
  if (!s_->runFor(limit, done) || result) return std::nullopt;
  Reply r;
  // Both flags are read before release() moves the message out of the parser.
  r.chunked = parser.chunked();
  r.keepAlive = parser.keep_alive();
  auto msg = parser.release();
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) {
    std::string name(f.name_string());
    // tolower is undefined for negative values other than EOF, which a plain char may hold.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto& v = r.header[name];
    if (!v.empty()) v += ", ";
    v += std::string(f.value());
  }
  r.body = std::move(msg.body());
  return r;
}

std::string Client::ReadRaw(std::chrono::milliseconds limit) {
  // Starts with what an earlier Read left in the buffer, since those bytes won't arrive on the
  // socket again.
  std::string out(static_cast<const char*>(s_->buf.data().data()), s_->buf.size());
  s_->buf.consume(s_->buf.size());
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    char tmp[4096];
    bool done = false;
    boost::system::error_code result;
    size_t got = 0;
    s_->sock.async_read_some(net::buffer(tmp), [&](boost::system::error_code ec, size_t n) {
      result = ec;
      got = n;
      done = true;
    });
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds and can come out as 0, so the read gets at
    // least 1 ms.
    if (!s_->runFor(std::max(left, std::chrono::milliseconds(1)), done)) break;
    out.append(tmp, got);
    if (result) break;
  }
  return out;
}

bool Client::WaitClosed(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    char tmp[4096];
    bool done = false;
    boost::system::error_code result;
    s_->sock.async_read_some(net::buffer(tmp), [&](boost::system::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!s_->runFor(std::max(left, std::chrono::milliseconds(1)), done)) return false;
    if (result) return true;  // end of stream or reset
  }
  return false;
}

int Client::LocalPort() const { return s_->sock.local_endpoint().port(); }

std::optional<Reply> Client::Do(const std::string& method, const std::string& target, const std::string& headers,
                                const std::string& body) {
  // Extra header lines must each end in "\r\n", because the blank line that closes the head is
  // added right after them.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: test.local\r\n" + headers;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  Send(req);
  return Read(std::chrono::seconds(5), method == "HEAD" ? Body::kNone : Body::kExpected);
}

std::optional<Reply> Get(int port, const std::string& target, const std::string& headers) {
  Client c(port);
  return c.Do("GET", target, headers);
}

}  // namespace platform::testing
