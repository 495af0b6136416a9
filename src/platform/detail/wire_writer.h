// The ResponseWriter that the server hands to handlers: it frames what a handler
// writes as an HTTP/1.1 answer (status line, headers, a body with Content-Length or
// chunked) and sends it over the connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace platform::detail {

class Connection;

// The result of running a handler: what still has to go on the wire and how the
// connection goes on afterwards.
struct Outcome {
  std::string bytes;
  bool keepAlive = false;
  bool abort = false;  // the handler failed: close without writing anything more
  int status = 0;      // the answer's status code (0 when aborted before one was set)
};

// How the answer to one request goes out.
struct ResponseMode {
  // kWorker: what the handler flushes goes out while it runs (the worker waits for the
  // client). kInline and kQuick: the answer is kept whole and sent from the socket's loop
  // after the handler returned: inline, because the loop is the thread running it; on
  // the quick pool, so that a client that does not read holds no thread.
  Dispatch dispatch = Dispatch::kWorker;
  bool keepAlive = false;  // the request lets the connection stay open afterwards
};

// A WireWriter lives on the thread that runs the handler. On a worker it reaches the
// socket only through Connection::writeBlocking; inline, on the socket thread, it
// keeps every byte until the handler returns.
class WireWriter final : public ResponseWriter {
 public:
  WireWriter(Connection& conn, const Request& req, ResponseMode mode);

  Headers& Header() override { return header_; }
  void WriteHeader(int code) override;
  void Write(std::string_view bytes) override;
  void Flush() override;

  // After the handler returned: the rest of the answer.
  Outcome finish();

  // True once a write failed because the connection is gone: the failure that a
  // handler lets escape then is no fault of the handler.
  bool ConnectionLost() const { return connectionLost_; }

 private:
  std::string headBytes();
  static void appendChunk(std::string& out, std::string_view data);
  // Sends the head (when still due) and the pending body bytes now.
  void send();

  Connection& conn_;
  Headers header_;
  std::string pending_;  // body bytes not yet sent
  std::optional<unsigned long long> declaredLength_;
  unsigned long long written_ = 0;
  int status_ = 0;
  bool head_;
  bool http10_;
  bool keepAlive_;
  Dispatch dispatch_;
  std::string sent_;  // inline: what was flushed so far, sent after the handler
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool connectionLost_ = false;
};

}  // namespace platform::detail
