// The request router: path patterns to handlers.
//
// Patterns:
//   "/api/logs"          exactly this path
//   "/api/item/"         this path and everything below it (a subtree)
//   "/api/log/{id}"      {name} matches one non-empty path segment
//   "/files/{path...}"   {name...} matches the rest of the path (possibly empty)
//   "/api/item/{$}"      only the path with the trailing slash, nothing below it
//   "/"                  everything that no other pattern matches
// The most specific pattern wins: at each segment, from left to right, a literal beats
// {name}, which beats a subtree or {name...}. Request paths are matched segment by
// segment after percent-decoding each segment, so "%2F" never splits a segment.
//
// Answers of the router itself: 404 "404 page not found" when nothing matches; 301 to
// the slash form when only the subtree form of a path is routed ("/api/item" with only
// "/api/item/" registered); 301 to the cleaned path when the path holds "//", "." or
// ".." segments; 400 for the target "*".
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace platform {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Routes pattern to handler. Raises on a malformed pattern and on a pattern that
  // is already routed (also under other wildcard names: "/a/{x}" and "/a/{y}").
  // Thread-safe; normally called before serving starts. dispatch says where a server
  // given AsDispatchFilter runs the handler (see Dispatch in http.h).
  void Handle(std::string_view pattern, Handler handler, Dispatch dispatch = Dispatch::kWorker);
  // Handle for a handler that never blocks and answers small: it runs on the socket
  // thread.
  void HandleInline(std::string_view pattern, Handler handler);

  // Dispatches r to the most specific matching handler, filling r.pathValues and
  // r.pattern, or writes the router's own answer.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The handler that would serve r and the values of its wildcards, without running
  // it. Fills r.pattern and r.pathValues; returns nullptr when the router would answer
  // by itself (404, 301, 400).
  const Handler* Match(Request& r) const;

  // Where r is served: its route's dispatch, kInline for the router's own answers.
  // Fills r.pattern and r.pathValues like Match.
  Dispatch DispatchOf(Request& r) const;
  bool RunsInline(Request& r) const { return DispatchOf(r) == Dispatch::kInline; }

  // A Handler that serves through this router (which must outlive it).
  Handler AsHandler() const;
  // The server's dispatch filter for this router's routes (DispatchOf).
  DispatchFilter AsDispatchFilter() const;

 private:
  struct Node;
  struct Route;
  void add(std::string_view pattern, Handler handler, Dispatch dispatch);
  static const Route* matchNode(const Node* n, std::string_view path, std::vector<std::string>& values);
  // The route for r (filling r.pattern and r.pathValues), or nullptr with *redirect
  // set when the router answers with a redirect, or empty for not found.
  const Route* resolve(Request& r, std::string* redirect) const;
  mutable std::shared_mutex mu_;
  std::unique_ptr<Node> root_;  // guarded by mu_
  std::vector<std::unique_ptr<Route>> routes_;  // guarded by mu_
};

// The process-wide router into which the service's endpoints register.
Router& DefaultRouter();

}  // namespace platform
