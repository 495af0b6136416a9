/*
 * Turns a handler's header and body calls into HTTP/1.1 bytes. Write collects body bytes until the
 * buffer fills or Flush is called; send then puts the head before the first of them and passes the
 * result to the connection, or, unless the dispatch is kWorker, keeps it in sent_. Once the
 * handler has returned, finish produces what is left and decides whether the connection may stay
 * open. Status, headers and framing are settled when the head is built, so header changes after
 * that do not reach the client.
 */
#include "platform/detail/wire_writer.h"

#include <cstdio>
#include <ctime>

#include "platform/detail/connection.h"
#include "platform/response.h"
#include "vow/vow.h"

namespace platform::detail {

namespace {

// Body bytes a response keeps before it is sent: smaller answers go out in one piece
// with Content-Length, larger ones chunked.
constexpr size_t kResponseBuffer = 64 << 10;

// The Date header, formatted once per second per thread.
const std::string& currentDate() {
  // Each thread has its own copy, so no lock is needed; -1 makes the first call format the date.
  thread_local long long cachedSecond = -1;
  thread_local std::string cached;
  long long now = static_cast<long long>(std::time(nullptr));
  if (now != cachedSecond) {
    cachedSecond = now;
    cached = HTTPDate(now);
  }
  return cached;
}

// A colon, space or control byte in a name would break the "name: value" line, so headBytes skips
// a header whose name fails here.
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

// An answer with one of these codes ends at the blank line after its headers, so Write drops body
// bytes for it and headBytes removes its length headers.
bool bodyAllowedForStatus(int code) {
  return !((code >= 100 && code < 200) || code == 204 || code == 304);
}

void appendHex(std::string& out, size_t n) {
  char tmp[20];
  int len = std::snprintf(tmp, sizeof tmp, "%zx", n);
  out.append(tmp, static_cast<size_t>(len));
}

}  // namespace

WireWriter::WireWriter(Connection& conn, const Request& req, ResponseMode mode)
    : conn_(conn),
      head_(req.method == "HEAD"),
      http10_(req.protoMinor == 0),
      keepAlive_(mode.keepAlive),
      dispatch_(mode.dispatch) {}

void WireWriter::WriteHeader(int code) {
  if (code < 100 || code > 999) throw vow::Failure("http: invalid WriteHeader code " + std::to_string(code));
  // The first final status wins. A code below 200 leaves status_ at 0, so a later call can still
  // set the real one.
  if (status_ != 0) return;
  if (code < 200) return;  // informational answers are not sent
  status_ = code;
  if (auto cl = header_.Get("Content-Length"); !cl.empty()) {
    try {
      size_t pos = 0;
      unsigned long long v = std::stoull(cl, &pos);
      // "12" becomes the declared length; "12abc" parses only up to position 2 of 5, so the header
      // is dropped and the framing is chosen later, as if none had been given.
      if (pos == cl.size()) declaredLength_ = v;
      else header_.Del("Content-Length");
    } catch (const std::exception&) {
      header_.Del("Content-Length");
    }
  }
}

void WireWriter::Write(std::string_view bytes) {
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowedForStatus(status_)) return;
  if (bytes.empty()) {
    return;
  }
  // Checked before anything is counted or buffered: with 10 declared and 8 written, 3 more bytes
  // raise and leave written_ at 8.
  if (declaredLength_ && written_ + bytes.size() > *declaredLength_) {
    throw vow::Failure("http: wrote more than the declared Content-Length");
  }
  written_ += bytes.size();
  // For HEAD, written_ keeps counting although the bytes are dropped, so finish can still give the
  // full body length.
  if (head_ && (headSent_ || pending_.size() >= 512)) return;  // enough kept for sniffing
  pending_.append(bytes);
  if (pending_.size() >= kResponseBuffer) send();
}

void WireWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  send();
}

Outcome WireWriter::finish() {
  if (status_ == 0) WriteHeader(200);
  Outcome out;
  out.bytes = std::move(sent_);
  if (!headSent_) {
    // Everything the handler wrote is here: send it with its length.
    if (!declaredLength_ && bodyAllowedForStatus(status_) && !header_.Has("Transfer-Encoding") &&
        (!head_ || written_ > 0)) {
      // A HEAD handler that wrote nothing gets no length, since 0 could differ from what GET would
      // answer.
      header_.Set("Content-Length", std::to_string(written_));
      declaredLength_ = written_;
    }
    // Nothing is lost by replacing out.bytes: send puts the head out first, so sent_ is empty
    // while headSent_ is false.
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
  // Read only now, because headBytes and send may have cleared keepAlive_.
  out.keepAlive = keepAlive_ && !closeAfter_;
  out.status = status_;
  return out;
}

std::string WireWriter::headBytes() {
  bool bodyAllowed = bodyAllowedForStatus(status_);
  if (!header_.Has("Content-Type") && bodyAllowed && !pending_.empty() &&
      !header_.Has("Transfer-Encoding")) {
    // Detection looks at the buffered body, so callers clear pending_ only after the head is
    // built.
    header_.Set("Content-Type", DetectContentType(pending_));
  }
  if (!bodyAllowed) {
    header_.Del("Content-Length");
    header_.Del("Transfer-Encoding");
  }
  if (EqualFold(header_.Get("Connection"), "close")) keepAlive_ = false;
  // A server on its way down serves no further request on this connection.
  if (conn_.draining()) keepAlive_ = false;
  std::string out;
  out.reserve(256 + (head_ ? 0 : pending_.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  std::string_view reason = StatusText(status_);
  // The view of the temporary string stays valid until the end of this statement, which is long
  // enough for the append.
  out += reason.empty() ? std::string_view("status code " + std::to_string(status_)) : reason;
  out += "\r\n";
  for (const auto& [k, v] : header_.Fields()) {
    // The handler's Connection header is left out because the line written below follows
    // keepAlive_.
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

// "hello" becomes "5\r\nhello\r\n"; the size is in hex, so 26 bytes start with "1a". Empty data
// would read as the chunk that ends the body, so callers test for it first.
void WireWriter::appendChunk(std::string& out, std::string_view data) {
  appendHex(out, data.size());
  out += "\r\n";
  out += data;
  out += "\r\n";
}

void WireWriter::send() {
  std::string out;
  if (!headSent_) {
    bool bodyAllowed = bodyAllowedForStatus(status_);
    // Must be settled before headBytes, which writes the matching header lines. A handler's own
    // Transfer-Encoding is removed so that the header appears once.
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
  if (dispatch_ != Dispatch::kWorker) {
    sent_ += out;  // goes out when the handler returns
    return;
  }
  try {
    conn_.writeBlocking(std::move(out));
  } catch (...) {
    // Lets the caller tell this failure from the handler's own; rethrowing stops a handler whose
    // output has nowhere to go.
    connectionLost_ = true;
    throw;
  }
}

}  // namespace platform::detail
