/*
 * Keeps path patterns in a tree with one level per segment and finds the handler for a request in
 * it. Registration parses a pattern, walks or grows the tree under the exclusive lock and hangs
 * the route on the node where the pattern ends. A lookup takes the still-escaped path, cleans it
 * and walks the tree under the shared lock, collecting wildcard values on the way. Serving,
 * matching and the dispatch choice all go through resolve(), so they follow the same rules for
 * routes and redirects.
 */
#include "platform/router.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/file_server.h"
#include "platform/form.h"
#include "platform/response.h"
#include "vow/vow.h"

namespace platform {

struct Router::Route {
  std::string pattern;
  Handler handler;
  Dispatch dispatch = Dispatch::kWorker;  // where the server runs it
  // Kept per route and not in the tree, since "/a/{x}" and "/a/{y}/b" share one wild node under
  // different names.
  std::vector<std::string> names;  // wildcard names in order; "" for an anonymous subtree
  // Counts the final subtree too: "/api/item/" has 3, as many as it has slashes. exactMatch relies
  // on this.
  size_t segments = 0;
  bool multi = false;  // ends in a subtree or {name...}
};

// One position in the tree of patterns. Literal segments are looked up by their
// decoded text; the "/" key stands for the trailing slash of "{$}".
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  std::unique_ptr<Node> wild;   // {name}
  // Both pointers refer to routes owned by Router::routes_. They are null on a node that longer
  // patterns merely pass through.
  Route* multiRoute = nullptr;  // subtree or {name...} ending here
  Route* route = nullptr;       // pattern ending exactly here
};

namespace {

enum class SegKind { kLiteral, kWild, kMulti };

struct Seg {
  SegKind kind;
  std::string text;  // literal text or wildcard name
};

// Accepts letters, digits and "_", with no digit first: "id2" passes, "2id" fails. The empty name
// fails too, which is how "{}" and "{...}" are rejected.
bool validWildcardName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Gives at least one segment or raises vow::Failure. "/a/{id}/" becomes literal "a", wildcard "id"
// and an unnamed multi; "/" becomes the unnamed multi alone.
std::vector<Seg> parsePattern(std::string_view pattern) {
  // Does not return: the code after each check relies on the throw.
  auto bad = [&](std::string_view why) {
    throw vow::Failure(vow::Sprintf("parsing %q: %s", std::string(pattern), std::string(why)));
  };
  if (pattern.empty() || pattern[0] != '/') bad("pattern must begin with \"/\"");
  std::vector<Seg> segs;
  std::vector<std::string> names;
  std::string_view rest = pattern.substr(1);
  while (true) {
    if (rest.empty()) {
      // A trailing slash (or the bare "/") makes a subtree.
      segs.push_back({SegKind::kMulti, ""});
      break;
    }
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg.find('{') == std::string_view::npos) {
      if (seg.find('}') != std::string_view::npos) bad("bad wildcard segment (must start with '{')");
      std::string lit;
      try {
        // Literals are decoded here and request segments in firstSegment, so the tree compares
        // decoded text with decoded text.
        lit = PathUnescape(seg);
      } catch (const vow::Failure&) {
        bad("invalid escape in literal segment");
      }
      segs.push_back({SegKind::kLiteral, lit});
    } else {
      if (seg.front() != '{' || seg.back() != '}') bad("bad wildcard segment (must be a whole segment)");
      std::string_view name = seg.substr(1, seg.size() - 2);
      // Stored as the literal "/", the same key firstSegment returns for a final slash. "/a/{$}"
      // becomes "a", "/", and the path "/a/" is read as "a", "/". As a literal it also beats a
      // subtree "/a/".
      if (name == "$") {
        if (!last) bad("{$} not at end");
        segs.push_back({SegKind::kLiteral, "/"});
        break;
      }
      bool multi = name.ends_with("...");
      if (multi) name.remove_suffix(3);
      if (!validWildcardName(name)) bad("bad wildcard name \"" + std::string(name) + "\"");
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        bad("duplicate wildcard name \"" + std::string(name) + "\"");
      }
      names.emplace_back(name);
      if (multi) {
        if (!last) bad("{...} wildcard not at end");
        segs.push_back({SegKind::kMulti, std::string(name)});
        break;
      }
      segs.push_back({SegKind::kWild, std::string(name)});
    }
    // Tells "/a" from "/a/": without a slash the pattern ends here, with one the empty rest leads
    // to the subtree case at the top of the loop.
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return segs;
}

// The next segment of a path that begins with "/": "/" for a trailing slash, else the
// decoded text up to the next "/".
std::pair<std::string, std::string_view> firstSegment(std::string_view path) {
  // "/a/b" is read as ("a", "/b"), then ("b", ""); "/a/" as ("a", "/"), then ("/", ""). The rest
  // keeps its leading slash, so an empty rest means the path is used up. It is a view into the
  // caller's string.
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  auto slash = path.find('/');
  std::string_view seg = path.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  std::string decoded;
  try {
    decoded = PathUnescape(seg);
  } catch (const vow::Failure&) {
    // A broken escape is compared as raw text and does not fail the request.
    decoded = std::string(seg);
  }
  return {decoded, rest};
}

std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withRoot;
  if (p[0] != '/') withRoot.push_back('/');
  withRoot.append(p);
  std::string np = CleanPath(withRoot);
  // Puts back the trailing slash, which decides between "/a" and "/a/" in the lookup. The root is
  // left alone, or it would become "//".
  if (withRoot.back() == '/' && np != "/") np += '/';
  return np;
}

// The path as sent, still escaped.
std::string escapedPath(const Request& r) {
  std::string_view t = r.target;
  if (!t.empty() && t[0] == '/') {
    return std::string(t.substr(0, t.find('?')));
  }
  if (auto scheme = t.find("://"); scheme != std::string_view::npos) {
    auto rest = t.substr(scheme + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return "/";
    rest = rest.substr(slash);
    return std::string(rest.substr(0, rest.find('?')));
  }
  // A request built by hand carries only its decoded path.
  std::string out;
  size_t i = 0;
  while (i <= r.path.size()) {
    size_t j = r.path.find('/', i);
    if (j == std::string::npos) j = r.path.size();
    // Escaping segment by segment leaves the separating slashes as they are.
    out += PathEscape(std::string_view(r.path).substr(i, j - i));
    if (j < r.path.size()) out += '/';
    i = j + 1;
  }
  return out;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::Handle(std::string_view pattern, Handler handler, Dispatch dispatch) {
  add(pattern, std::move(handler), dispatch);
}

void Router::HandleInline(std::string_view pattern, Handler handler) {
  add(pattern, std::move(handler), Dispatch::kInline);
}

// Parsing comes before the lock and before any change to the tree, so a malformed pattern leaves
// no trace.
void Router::add(std::string_view pattern, Handler handler, Dispatch dispatch) {
  if (!handler) throw vow::Failure(vow::Sprintf("http: nil handler for %q", std::string(pattern)));
  auto segs = parsePattern(pattern);
  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);
  route->dispatch = dispatch;
  route->segments = segs.size();
  for (const auto& s : segs) {
    if (s.kind != SegKind::kLiteral) route->names.push_back(s.text);
  }
  route->multi = segs.back().kind == SegKind::kMulti;

  std::unique_lock lock(mu_);
  Node* n = root_.get();
  for (const auto& s : segs) {
    if (s.kind == SegKind::kMulti) {
      // A conflict can occur only on a node that an earlier pattern reached, so this walk has
      // added no nodes and the tree is unchanged when it raises.
      if (n->multiRoute) {
        throw vow::Failure(vow::Sprintf("http: pattern %q conflicts with the routed pattern %q",
                                        route->pattern, n->multiRoute->pattern));
      }
      n->multiRoute = route.get();
      // Moving the unique_ptr does not move the Route, so the plain pointer in the tree stays
      // good, also when the vector grows.
      routes_.push_back(std::move(route));
      return;
    }
    std::unique_ptr<Node>* next;
    if (s.kind == SegKind::kWild) {
      next = &n->wild;
    } else {
      next = &n->children[s.text];
    }
    if (!*next) *next = std::make_unique<Node>();
    n = next->get();
  }
  if (n->route) {
    throw vow::Failure(vow::Sprintf("http: pattern %q conflicts with the routed pattern %q", route->pattern,
                                    n->route->pattern));
  }
  n->route = route.get();
  routes_.push_back(std::move(route));
}

// Left to right: a literal segment first, then {name} (never for the trailing slash),
// then a subtree; backtracking when a branch leads nowhere.
auto Router::matchNode(const Node* n, std::string_view path, std::vector<std::string>& values) -> const Route* {
  if (n == nullptr) return nullptr;
  // The path is used up, so just a pattern ending at this node fits. A subtree here still needs
  // its slash: "/a" does not match "/a/", and resolve() turns that case into a redirect.
  if (path.empty()) return n->route;
  auto [seg, rest] = firstSegment(path);
  if (auto it = n->children.find(seg); it != n->children.end()) {
    size_t mark = values.size();
    if (auto* r = matchNode(it->second.get(), rest, values)) return r;
    // Drops what the failed branch collected, so that values[i] still belongs to names[i] of the
    // route found in the end.
    values.resize(mark);
  }
  if (seg != "/" && n->wild) {
    size_t mark = values.size();
    values.push_back(seg);
    if (auto* r = matchNode(n->wild.get(), rest, values)) return r;
    values.resize(mark);
  }
  if (n->multiRoute) {
    std::string tail;
    try {
      // The subtree takes the whole rest without its leading slash: under "/files/{path...}",
      // "/files/a/b" gives "a/b" and "/files/" gives the empty string.
      tail = PathUnescape(path.substr(1));
    } catch (const vow::Failure&) {
      tail = std::string(path.substr(1));
    }
    values.push_back(std::move(tail));
    return n->multiRoute;
  }
  return nullptr;
}

namespace {

// True when route matched path without needing a non-empty rest: "/a/" for "/a/".
template <class R>
bool exactMatch(const R* route, std::string_view path) {
  // The template parameter lets this free function take the private type Router::Route without
  // naming it.
  if (route == nullptr) return false;
  if (!route->multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  // "/a/" has 2 segments. The path "/a/" has 2 slashes and is exact; "/a/b/" has 3 and lies below
  // the subtree.
  return route->segments == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

auto Router::resolve(Request& r, std::string* redirect) const -> const Route* {
  std::string escaped = escapedPath(r);
  std::string path = cleanRequestPath(escaped);
  std::string query = r.rawQuery.empty() ? std::string() : "?" + r.rawQuery;
  std::shared_lock lock(mu_);
  std::vector<std::string> values;
  const Route* route = matchNode(root_.get(), path, values);
  // With "/" and "/api/item/" routed, "/api/item" first falls back to "/", which is not exact. The
  // second lookup with the slash added is exact, so the redirect wins over the catch-all.
  if (!exactMatch(route, path) && path.back() != '/') {
    // Only the subtree form is routed: send the client there.
    std::vector<std::string> ignored;
    std::string slashed = path + "/";
    if (exactMatch(matchNode(root_.get(), slashed, ignored), slashed)) {
      *redirect = slashed + query;
      return nullptr;
    }
  }
  // Checked after the slash form, so "/a//b" with just "/a/b/" routed reaches it in one redirect.
  // This applies even when no route matched. On a redirect or a miss, r.pattern and r.pathValues
  // keep their old contents.
  if (path != escaped) {
    *redirect = path + query;
    return nullptr;
  }
  if (route == nullptr) return nullptr;
  r.pattern = route->pattern;
  // The same request may be resolved twice, by DispatchOf and then by ServeHTTP, so values from
  // the earlier lookup must go.
  r.pathValues.clear();
  // An anonymous subtree records its rest too; only named wildcards become values.
  for (size_t i = 0; i < route->names.size() && i < values.size(); ++i) {
    if (!route->names[i].empty()) r.pathValues[route->names[i]] = values[i];
  }
  // Routes are never removed, so the route stays valid after the lock is released.
  return route;
}

const Handler* Router::Match(Request& r) const {
  if (r.target == "*" || r.path == "*") return nullptr;
  std::string redirect;
  const Route* route = resolve(r, &redirect);
  // The pointer stays valid for the life of the router.
  return route ? &route->handler : nullptr;
}

Dispatch Router::DispatchOf(Request& r) const {
  if (r.target == "*" || r.path == "*") return Dispatch::kInline;
  std::string redirect;
  const Route* route = resolve(r, &redirect);
  // The router's own answers never block.
  return route == nullptr ? Dispatch::kInline : route->dispatch;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.target == "*" || r.path == "*") {
    if (r.protoMinor >= 1) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::string redirect;
  const Route* route = resolve(r, &redirect);
  // resolve() returns null both for a redirect and for not found; the redirect text tells them
  // apart, so it is tested first.
  if (!redirect.empty()) return Redirect(w, r, redirect, 301);
  if (route == nullptr) return NotFound(w, r);
  // The lock was released inside resolve(), so a slow handler does not hold up registration.
  route->handler(w, r);
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

DispatchFilter Router::AsDispatchFilter() const {
  // Captures this, so the router must outlive the filter.
  return [this](Request& r) { return DispatchOf(r); };
}

Router& DefaultRouter() {
  // Built on the first call, so code that registers during static initialization finds a finished
  // router.
  static Router router;
  return router;
}

}  // namespace platform
