/*
 * Serves an endpoint's requests from the choice of handler to the final reply, and describes its
 * handlers as specs. Whichever branch ends a request, its reply lands in one optional that the
 * trace closer refers to, so the trace sees what was answered. The setup methods write plain
 * members without a lock, so they must be finished before requests arrive; only the cross-origin
 * procedure is settled later, under a once flag. Printers are shared by all endpoints.
 */
#include "ziv/api/api.h"

#include <algorithm>
#include <map>
#include <shared_mutex>
#include <unordered_map>

#include "platform/response.h"
#include "vow/text.h"
#include "vow/vow.h"
#include "ziv/actors.h"
#include "ziv/api/resp.h"
#include "ziv/internal/i18n.h"
#include "ziv/sessions.h"
#include "ziv/spec.h"

namespace ziv::api {

namespace {

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A rendered text that becomes a reply message is a format again when the reply is
// written; doubling "%" keeps it as it was rendered.
std::string literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // "50% off" becomes "50%% off", which the later formatting turns back into a single sign.
    if (c == '%') out += '%';
  }
  return out;
}

// Closes the request's trace when the request ends on any path.
struct traceCloser {
  platform::Request& r;
  // A reference, so the closer reports what the optional holds at the end, not what it held when
  // the closer was made.
  const std::optional<Reply>& reply;
  bool done = false;

  void close() {
    // Set before the call, so that the destructor does not run ApiOnExit a second time when it
    // throws.
    done = true;
    ApiOnExit(r, reply ? &*reply : nullptr);
  }
  // Finds done unset only when ServeHTTP is left by an exception. A second exception escaping
  // during unwinding would terminate the process, hence the Catch.
  ~traceCloser() {
    if (done) return;
    vow::Err err = vow::Catch([&] { ApiOnExit(r, reply ? &*reply : nullptr); });
    (void)err;  // Catch has reported it
  }
};

// Runs the output wrapper's closing step last, also when the request ends by a failure
// that escaped the guard.
struct wrapCloser {
  std::function<void()> close;
  ~wrapCloser() {
    if (close) close();
  }
};

// Printers are immutable and shared: one per language tag, made on first use. The
// matcher only answers supported languages (possibly with a region extension taken
// from the request), so the cache stays small; past kMaxPrinters tags nothing is kept.
PrinterPtr printerFor(const std::string& tag) {
  constexpr size_t kMaxPrinters = 64;
  static std::shared_mutex mu;
  static auto* cache = new std::unordered_map<std::string, PrinterPtr>;  // guarded by mu
  {
    std::shared_lock lock(mu);
    if (auto it = cache->find(tag); it != cache->end()) return it->second;
  }
  // Made outside the lock, so two threads may both build a printer for a new tag; emplace keeps
  // the first and the other thread uses its own.
  PrinterPtr p = Printer::For(tag);
  std::unique_lock lock(mu);
  if (cache->size() < kMaxPrinters) cache->emplace(tag, p);
  return p;
}

}  // namespace

std::vector<std::string> pathArgNames(std::string_view ep) {
  // The names that "\{(\w+)(?:...)?\}" captures, leftmost-first and greedy.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < ep.size()) {
    if (ep[i] != '{') {
      ++i;
      continue;
    }
    size_t words = 0;
    while (i + 1 + words < ep.size() && isWordChar(ep[i + 1 + words])) ++words;
    size_t end = 0;
    // Tries the longest name first, then gives back one character at a time. "{id}" matches at n =
    // 2; "{path...}" matches at n = 4 with three characters before the brace; "{abc..}" fails at n
    // = 3 and yields "ab", with "c.." as the three.
    for (size_t n = words; n >= 1 && end == 0; --n) {
      size_t j = i + 1 + n;
      if (j < ep.size() && ep[j] == '}') {
        end = j + 1;
      } else if (j + 3 < ep.size() && ep[j + 3] == '}' &&
                 ep.substr(j, 3).find('\n') == std::string_view::npos) {
        end = j + 4;
      }
      if (end != 0) out.emplace_back(ep.substr(i + 1, n));
    }
    // After a failure only the brace is skipped, so "{{id}" still yields "id" from the second one.
    i = end != 0 ? end : i + 1;
  }
  return out;
}

// pathArgs_ is computed from endPoint_, so the class must keep declaring endPoint_ first: members
// are initialised in declaration order.
API::API(std::string endpoint) : endPoint_(std::move(endpoint)), pathArgs_(pathArgNames(endPoint_)) {}

std::shared_ptr<API> New(std::string_view endpoint) {
  std::string ep(endpoint);
  if (ep.empty() || ep[0] != '/') ep.insert(0, "/");
  return std::make_shared<API>(std::move(ep));
}

void API::addHandler(std::shared_ptr<const handler::Handler> h) {
  std::string method = h->Method();
  handlers_[method] = std::move(h);
}

std::shared_ptr<API> API::EnableGZIP() {
  gzWriter_ = gzipWrapper;
  return shared_from_this();
}

std::shared_ptr<API> API::WithRawJSONBody() {
  rawJSON_ = true;
  return shared_from_this();
}

std::shared_ptr<API> API::NeverBlocks() {
  lane_ = platform::Dispatch::kInline;
  return shared_from_this();
}

// Sets the same field as NeverBlocks, so the later of the two calls wins.
std::shared_ptr<API> API::WaitsOnFilesOnly() {
  lane_ = platform::Dispatch::kQuick;
  return shared_from_this();
}

std::shared_ptr<API> API::WithCors(CorsHandler proc) {
  corsProc_ = std::move(proc);
  return shared_from_this();
}

// The pointer is borrowed from handlers_ and holds only while that handler stays registered.
const handler::Handler* API::handlerFor(std::string_view method) const {
  if (auto it = handlers_.find(method); it != handlers_.end()) return it->second.get();
  if (auto it = handlers_.find("*"); it != handlers_.end()) return it->second.get();
  return nullptr;
}

std::optional<Reply> parseArgs(const platform::Request& r, const handler::Handler& h, Args& bag,
                               const std::vector<std::string>& pathArgs, JsonBody json) {
  arg::RawArgs raw;
  // Only the collecting is guarded; what ValidateArgs throws goes to the caller, where ServeHTTP
  // passes it to Recover.
  try {
    raw = collectArgs(r, pathArgs, json);
  } catch (const std::exception& e) {
    // A map, so that its keys go out sorted like those of every other map payload.
    const std::map<std::string, std::string> data{{"func", "parseArgs"}, {"uri", r.target}, {"method", r.method}};
    return Reply(500).WithData(data).WithHelp(literal(e.what()));
  }
  std::vector<param::ParametricMessage> msgs = h.ValidateArgs(raw, bag);
  if (msgs.empty()) return std::nullopt;
  const PrinterPtr& printer = bag.Localizer();
  auto render = [&](const param::ParametricMessage& m) {
    return printer ? printer->Sprintf(m.Text, m.Args) : vow::Format(m.Text, m.Args);
  };
  // At most two messages reach the client: the first as help, the second as data. With a single
  // message the data is an empty string, not null.
  std::string first = render(msgs[0]);
  std::string second = msgs.size() > 1 ? render(msgs[1]) : std::string();
  Reply rep = h.IsRaw() ? RawReply(400) : Reply(400);
  rep.WithData(boost::json::value(second));
  rep.WithHelp(literal(first));
  return rep;
}

void API::ServeHTTP(platform::ResponseWriter& w, platform::Request& r) {
  // The global policy is fetched at the first request, so one set after the endpoint was built
  // still counts. Concurrent first requests wait here until corsProc_ is settled.
  std::call_once(init_, [this] {
    if (!corsProc_) corsProc_ = GlobalPolicy();
  });
  if (corsProc_) corsProc_(w, r);

  const handler::Handler* h = handlerFor(r.method);
  if (h == nullptr) {
    // A pre-flight has been answered by the cross-origin procedure, if at all.
    if (r.method != "OPTIONS") platform::Error(w, "Method Not Allowed", 405);
    return;
  }

  // Must be declared before the trace closer: locals die in reverse order, and the closer's
  // destructor still reads it.
  std::optional<Reply> reply;
  ApiOnEnter(r, endPoint_);
  traceCloser trace{r, reply};

  std::string lang = MatchPreferredLanguage(r);
  PrinterPtr printer = printerFor(lang);
  w.Header().Set("Content-Language", lang);

  WrappedWriter wrapped;
  if (gzWriter_) wrapped = gzWriter_(w, r);
  wrapCloser closeWrapper{std::move(wrapped.close)};
  responser resp(wrapped.writer ? *wrapped.writer : w);

  arg::ArgsPtr bag = arg::Acquire();
  bag->WithLocalizer(printer);

  // An exception from the steps above is not turned into a reply here; it leaves ServeHTTP, and
  // the closer's destructor ends the trace.
  try {
    Args* cur = bag.get();
    bool ended = false;
    for (const handler::Action& act : GlobalActions()) {
      handler::ActionResult res = act(*cur, resp, r);
      if (Args** next = std::get_if<Args*>(&res)) {
        // An action may hand on a different bag; the following actions, the parsing and the
        // handler then use that one.
        cur = *next;
        continue;
      }
      // Any result but a bag ends the request. One that is neither a Reply, a non-empty error nor
      // an Arg sends nothing here, as after AllowRemoteFrom has written its 404, and reply is then
      // taken from resp below.
      ended = true;
      if (Reply* rep = std::get_if<Reply>(&res)) {
        rep->WithLocalizer(printer);
        if (rep->Code() == 501) {
          h->TryServeMock(resp, *rep);
        } else {
          rep->Emit(resp);
        }
        reply = std::move(*rep);
      } else if (vow::Err* err = std::get_if<vow::Err>(&res); err && *err) {
        Reply rep(500);
        rep.WithHelp(literal(err->Error()));
        rep.Emit(resp);
        reply = std::move(rep);
      } else if (vow::Arg* other = std::get_if<vow::Arg>(&res)) {
        throw vow::Failure(vow::Sprintf("invalid global action reply '%T'", *other));
      }
      break;
    }
    if (!ended) {
      if (std::optional<Reply> bad = parseArgs(r, *h, *cur, pathArgs_,
                                               rawJSON_ ? JsonBody::kLeaveRaw : JsonBody::kParse)) {
        bad->WithLocalizer(printer);
        bad->Emit(resp);
        reply = std::move(bad);
      } else {
        // Set only once the arguments have passed, so a refused request does not get them in its
        // trace context.
        if (TraceContext* tc = GetTraceContext(r)) tc->Args = cur;
        reply = h->Exec(*cur, resp, r);
      }
    }
  } catch (...) {
    reply = h->Recover(resp, std::current_exception(), printer);
  }
  if (!reply) reply = resp.Reply();
  // Closed by hand because the trace context may point at the bag, which is given back before the
  // closer's destructor would run.
  trace.close();
  // Leaving the scope gives the bag back, then runs the wrapper's closing step.
}

std::vector<ApiSpec> API::Spec(const PrinterPtr& printer) const {
  std::vector<ApiSpec> out;
  std::string pattern = vow::ToLowerASCII(endPoint_);
  // The map is ordered, so the specs come out sorted by method name.
  for (const auto& [method, h] : handlers_) {
    if (h->Hidden()) continue;
    ApiSpec s;
    s.Params = ParamSpecs(*h, printer);
    for (auto& p : s.Params) {
      // Both sides are in lower case, so "{ID}" in the pattern makes a parameter named "id"
      // required.
      if (pattern.find("{" + vow::ToLowerASCII(p.Name) + "}") != std::string::npos) p.Required = true;
    }
    for (const Reply& example : h->ReplySpec()) s.Output.push_back(DescribeReply(example));
    // The stable sort keeps examples with the same status code in the order ReplySpec gave them.
    std::stable_sort(s.Output.begin(), s.Output.end(), [](const ReplyDesc& a, const ReplyDesc& b) {
      return a.Spec.Code() < b.Spec.Code();
    });
    s.Help = h->Help(printer);
    s.Tags.insert(h->Tags().begin(), h->Tags().end());
    s.Endpoint = endPoint_;
    s.Method = h->Method();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace ziv::api
