// The request and response types that handlers see. A handler is a function from a
// request to what it writes on a ResponseWriter; no socket is in sight.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"

namespace platform {

// Header fields with case-insensitive names, in arrival order, several values a name.
class Headers {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // (name as first written, value) pairs in order.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

class Request {
 public:
  std::string method;     // "GET", "POST", ...
  std::string target;     // request target as sent: "/api/x?y=1"
  std::string path;       // percent-decoded path: "/api/x"
  std::string rawQuery;   // "y=1", without "?"
  std::string host;       // Host header
  Headers header;
  std::string body;       // whole body, chunked encoding removed
  std::string remoteAddr; // peer "host:port", IPv6 as "[::1]:port"
  int protoMinor = 1;     // HTTP/1.x

  // Values of the router's {name} and {name...} segments.
  std::map<std::string, std::string, std::less<>> pathValues;
  std::string PathValue(std::string_view name) const;
  // The router pattern that matched ("/api/log/{id}"), set by the router.
  std::string pattern;

  // The request's context: cancelled when the client goes away; no deadline of its
  // own unless a caller derives one.
  const ContextPtr& Context() const { return ctx_; }
  void SetContext(ContextPtr ctx) { ctx_ = std::move(ctx); }

 private:
  ContextPtr ctx_ = Context::Background();
};

// What a handler writes. The first Write implies WriteHeader(200); header changes after
// the header was written have no effect on the wire and later WriteHeader calls are
// ignored. Wrappers (recorders, compressors) derive from this and forward.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int code) = 0;
  // Raises when the connection is gone.
  virtual void Write(std::string_view bytes) = 0;
  // Pushes out what was written so far (a streamed answer goes out chunked).
  virtual void Flush() {}
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Where a request's handler runs.
enum class Dispatch {
  kWorker,  // on the worker pool: it may wait on a database or the network for seconds
  kInline,  // on the socket thread that read the request: never blocks, answers small
  kQuick,   // on the quick pool: waits on nothing but local files, so it never queues
            // behind handlers that wait on a database; its answer is kept whole and
            // sent from the socket thread, so a client that does not read holds no thread
};

// Says, on the socket thread and before any handler runs, where a request is served
// (see Server).
using DispatchFilter = std::function<Dispatch(Request&)>;

// The reason phrase of an HTTP status code ("Not Found"), "" when unknown.
std::string_view StatusText(int code);

}  // namespace platform
