// A byte stream from a client through the server's request reading: the parser with
// its header and body limits, read request after request from one buffer as a
// connection does (pipelining, chunked bodies), the header checks and the Request
// built from each message.
//
// Input: one byte for the size of each read from the "socket" (so that requests arrive
// split anywhere), one for the limits, then the stream.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "common/fuzz.h"
#include "platform/detail/framing.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using platform::detail::Refusal;

// The client's bytes as a socket would give them: at most `chunk` bytes per read, the
// end of the stream after the last.
class Source {
 public:
  Source(std::string_view bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    if (net::buffer_size(buffers) == 0) return 0;
    if (bytes_.empty()) {
      ec = net::error::eof;
      return 0;
    }
    size_t n = net::buffer_copy(buffers, net::buffer(bytes_.data(), std::min(chunk_, bytes_.size())));
    bytes_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view bytes_;
  size_t chunk_;
};

void checkRefusal(const Refusal& r) {
  fuzz::Check(r.code == 400 || r.code == 413 || r.code == 417 || r.code == 431 || r.code == 501,
              "refusal code", std::to_string(r.code));
  fuzz::Check(r.text.starts_with(std::to_string(r.code) + " "), "refusal text names its code", r.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t chunk = 1 + in.Byte() % 64 * 16;
  const uint8_t limits = in.Byte();
  const uint32_t headerLimit = 64u << (limits & 7);        // 64 B .. 8 KiB
  const uint64_t bodyLimit = (limits >> 3) * 97ull;        // 0 .. 3 KiB
  const fuzz::Exact bytes(in.Rest());
  Source src(bytes.View(), chunk);
  beast::flat_buffer buf;
  for (;;) {
    platform::detail::RequestParser parser;
    parser.header_limit(headerLimit);
    parser.body_limit(bodyLimit);
    beast::error_code ec;
    bhttp::read_header(src, buf, parser, ec);
    if (ec) {
      if (auto r = platform::detail::ReadRefusal(ec)) checkRefusal(*r);
      return 0;
    }
    auto verdict = platform::detail::CheckHeader(parser);
    if (verdict.refusal) {
      checkRefusal(*verdict.refusal);
      return 0;
    }
    const auto& head = parser.get();
    fuzz::Check(head.count(bhttp::field::host) <= 1, "one Host at most after the check");
    fuzz::Check(!verdict.sendContinue || head.version() >= 11, "100 Continue only for HTTP/1.1");
    if (!parser.is_done()) bhttp::read(src, buf, parser, ec);
    if (ec) {
      if (auto r = platform::detail::ReadRefusal(ec)) checkRefusal(*r);
      return 0;
    }
    auto msg = parser.release();
    const bool keepAlive = msg.keep_alive();
    const size_t fields = std::distance(msg.begin(), msg.end());
    const std::string target(msg.target());
    platform::Request req;
    if (auto r = platform::detail::BuildRequest(msg, req)) {
      checkRefusal(*r);
      fuzz::Check(r->code == 400, "a built request is refused only for its target");
      return 0;
    }
    fuzz::Check(req.path == "*" || req.path.starts_with('/'), "path is \"*\" or absolute", req.path);
    fuzz::Check(req.target == target, "target kept as sent", req.target);
    const auto q = target.find('?');
    fuzz::Check(req.rawQuery == (q == std::string::npos ? "" : target.substr(q + 1)),
                "raw query is what follows \"?\"", req.rawQuery);
    fuzz::Check(req.body.size() <= bodyLimit, "body within the limit", std::to_string(req.body.size()));
    fuzz::Check(req.header.Fields().size() == fields, "every header field kept");
    fuzz::Check(!req.method.empty(), "a method");
    fuzz::Check(req.protoMinor == 0 || req.protoMinor == 1, "HTTP/1.0 or HTTP/1.1",
                std::to_string(req.protoMinor));
    if (!keepAlive) return 0;
  }
}
