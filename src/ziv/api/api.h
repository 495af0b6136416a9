// The framework's endpoint: one URL path with one handler per HTTP method. Every
// request the router hands to it runs, in order: the cross-origin procedure, the
// choice of handler, the trace context, the reply language, the optional output
// wrapper, an argument bag, the global actions, argument collection and validation,
// and the handler's action chain, all inside the request guard.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "ziv/api/body.h"
#include "ziv/api/gzip.h"
#include "ziv/cors/cors.h"
#include "ziv/handler/handler.h"
#include "ziv/register.h"

namespace ziv::api {

class API : public ziv::API, public std::enable_shared_from_this<API> {
 public:
  // Use New().
  explicit API(std::string endpoint);

  // Stores each handler under its method ("*" serves every method without one of its
  // own), replacing an earlier one of the same method.
  template <class... H>
  std::shared_ptr<API> WithHandlers(H... handlers) {
    (addHandler(std::make_shared<const handler::Handler>(std::move(handlers))), ...);
    return shared_from_this();
  }
  // Compresses answers to GET requests that accept gzip.
  std::shared_ptr<API> EnableGZIP();
  // Leaves JSON request bodies unread, for an action that reads the body itself.
  std::shared_ptr<API> WithRawJSONBody();
  // A cross-origin procedure of the endpoint's own instead of the global policy.
  std::shared_ptr<API> WithCors(CorsHandler proc);
  // Declares that no action of the endpoint (nor the global actions) ever waits on a
  // database, the network or a blocking lock: the server then serves it on the socket
  // thread, without the hand-off to a worker. Answers must be small.
  std::shared_ptr<API> NeverBlocks();
  // Declares that the actions wait on local files at most, never on a database or the
  // network: the server serves it on a small pool of its own, so that it keeps
  // answering while every worker waits on a database. Answers may be large.
  std::shared_ptr<API> WaitsOnFilesOnly();

  const std::string& Endpoint() const override { return endPoint_; }
  // Names of the path arguments, in order of appearance in the pattern.
  const std::vector<std::string>& PathArgs() const { return pathArgs_; }
  void ServeHTTP(platform::ResponseWriter& w, platform::Request& r) override;
  std::vector<ApiSpec> Spec(const PrinterPtr& printer) const override;
  platform::Dispatch Lane() const override { return lane_; }

 private:
  void addHandler(std::shared_ptr<const handler::Handler> h);
  const handler::Handler* handlerFor(std::string_view method) const;

  CorsHandler corsProc_;  // fixed once, at the first request, under init_
  OutputWrapper gzWriter_;
  std::map<std::string, std::shared_ptr<const handler::Handler>, std::less<>> handlers_;
  std::string endPoint_;
  std::vector<std::string> pathArgs_;
  std::once_flag init_;
  bool rawJSON_ = false;
  platform::Dispatch lane_ = platform::Dispatch::kWorker;
};

// A new endpoint with no handlers. A pattern that is empty or lacks the leading "/"
// gets one.
std::shared_ptr<API> New(std::string_view endpoint);

// The names in braces of a path pattern ("{id}", "{path...}"), in order.
std::vector<std::string> pathArgNames(std::string_view endpoint);

// Collects and validates the request's arguments into bag. Returns the reply to answer
// with when that fails (400 for bad arguments, 500 for an unreadable body).
std::optional<Reply> parseArgs(const platform::Request& r, const handler::Handler& h, Args& bag,
                               const std::vector<std::string>& pathArgs, JsonBody json);

}  // namespace ziv::api
