#include "utils/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/form.h"
#include "platform/http.h"
#include "vow/text.h"
#include "ziv/reply.h"
#include "ziv/sessions.h"
#include "ziv/trace.h"

namespace utils {

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// "Get", "Post": the method as it opens a transport error's text.
std::string methodWord(std::string_view method) {
  std::string out = vow::ToLowerASCII(method);
  if (!out.empty()) out[0] = method[0];
  return out;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    vow::Assert(rc == CURLE_OK, "curl_global_init: %s", curl_easy_strerror(rc));
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  vow::Assert(next != nullptr, "curl_slist_append: out of memory");
  list.release();
  list.reset(next);
}

// What one transfer collects: the last status line seen (redirects produce several)
// and the body of the final answer.
struct Transfer {
  const platform::Context* ctx = nullptr;
  std::string statusLine;
  std::string body;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // Each answer of a redirect chain starts afresh; only the last one counts.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    size_t sp = line.find(' ');
    t->statusLine = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    t->body.clear();
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

// Stops the transfer as soon as the caller's context is cancelled.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

template <class V>
void setopt(CURL* h, CURLoption opt, V value) {
  CURLcode rc = curl_easy_setopt(h, opt, value);
  vow::Assert(rc == CURLE_OK, "curl_easy_setopt(%d): %s", static_cast<int>(opt), curl_easy_strerror(rc));
}

// "503 Service Unavailable"; HTTP/2 answers carry no reason phrase, so the standard
// one is filled in.
std::string statusText(long code, const std::string& line) {
  size_t sp = line.find(' ');
  std::string reason = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  if (reason.empty()) reason = std::string(platform::StatusText(static_cast<int>(code)));
  return vow::Sprintf("%d %s", code, reason);
}

std::string mergeQuery(std::string_view url, const Values& args) {
  auto parsed = boost::urls::parse_uri_reference(url);
  vow::Assert(!parsed.has_error(), "parse %q: %s", url, parsed.error().message());
  boost::urls::url u(*parsed);
  // The URL's own pairs, read as a form ("+" is a blank); an empty pair is none.
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  Values query;
  for (const auto& p : u.params(form)) {
    if (!p.key.empty() || p.has_value) query[p.key].push_back(p.value);
  }
  for (const auto& [name, values] : args) query[name] = values;
  std::string encoded = FormEncode(query);
  if (encoded.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(encoded);
  }
  return std::string(u.buffer());
}

void perform(const platform::ContextPtr& ctx, std::string_view method, std::string_view url,
             const Values& args, const BodyReader& handler) {
  platform::ContextPtr call = ctx ? ctx : platform::Context::Background();
  if (!call->Deadline()) call = call->WithRequestTimeout(kCallTimeout);

  std::string target;
  std::string body;
  if (method == "POST") {
    target = std::string(url);
    body = FormEncode(args);
  } else if (method == "GET" || method == "DELETE") {
    target = mergeQuery(url, args);
  } else {
    throw ziv::Reply(400).WithHelp("qmx.HttpReq: method '%v' not supported", std::string(method));
  }

  globalInit();
  Easy easy(curl_easy_init());
  vow::Assert(easy != nullptr, "curl_easy_init failed");
  CURL* h = easy.get();
  Transfer transfer{call.get(), {}, {}};
  char errbuf[CURL_ERROR_SIZE] = {0};

  Slist headers;
  append(headers, "Content-Type: " + std::string(kFormType));
  // A large form body must not wait for a "100 Continue" that some servers never send.
  append(headers, "Expect:");
  if (const ziv::TraceContext* tc = ziv::GetTraceContext(*call)) {
    append(headers, "Traceparent: " + tc->Traceparent());
  }

  setopt(h, CURLOPT_URL, target.c_str());
  setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  setopt(h, CURLOPT_NOSIGNAL, 1L);
  setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  setopt(h, CURLOPT_HTTPHEADER, headers.get());
  setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The standard OpenSSL variables replace the system trust store, so that a test or
  // an operator can name the authorities to trust without touching the machine.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    setopt(h, CURLOPT_CAPATH, dir);
  }
  setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  setopt(h, CURLOPT_HEADERDATA, &transfer);
  setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  setopt(h, CURLOPT_WRITEDATA, &transfer);
  setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  setopt(h, CURLOPT_XFERINFODATA, &transfer);
  setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (method == "POST") {
    setopt(h, CURLOPT_POST, 1L);
    setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  } else if (method == "DELETE") {
    setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    setopt(h, CURLOPT_HTTPGET, 1L);
  }

  std::string transportPrefix = vow::Sprintf("%s %q: ", methodWord(method), target);
  auto remaining = call->Remaining();
  if (call->Done() || (remaining && *remaining <= std::chrono::milliseconds(0))) {
    throw vow::Failure(transportPrefix + call->Err());
  }
  // Rounded up, so that libcurl's timer fires only once the caller's deadline has passed
  // and the failure below is told in the context's words; zero would mean "no limit".
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*remaining).count();
  setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Past the deadline or cancelled: say so in the context's words, as the caller
    // will recognise them.
    std::string why = call->Done() ? call->Err() : (errbuf[0] != '\0' ? std::string(errbuf)
                                                                       : curl_easy_strerror(rc));
    throw vow::Failure(transportPrefix + why);
  }

  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) throw vow::Failure(statusText(code, transfer.statusLine));
  if (handler) vow::Assert(handler(transfer.body));
}

}  // namespace

std::string FormEncode(const Values& args) {
  std::string out;
  for (const auto& [name, values] : args) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += platform::QueryEscape(name);
      out += '=';
      out += platform::QueryEscape(value);
    }
  }
  return out;
}

vow::Err HttpReq(const platform::ContextPtr& ctx, std::string_view method, std::string_view url,
                 const Values& args, const BodyReader& handler) {
  return vow::Catch([&] { perform(ctx, method, url, args, handler); });
}

BodyReader ZivReq(std::string method, std::string url, Values args, DataTarget target) {
  return [method = std::move(method), url = std::move(url), args = std::move(args),
          target = std::move(target)](std::string_view body) -> vow::Err {
    return vow::Catch([&] {
      ziv::Reply reply;
      vow::Assert(reply.UnmarshalJSON(body));
      const boost::json::value* data = std::get_if<boost::json::value>(&reply.Data());
      if (reply.Code() == 200) {
        if (target) target(data != nullptr ? *data : boost::json::value());
        return;
      }
      Values names;
      for (const auto& [name, values] : args) names[name] = {""};
      vow::Log("%s %s", method, url);
      vow::Log("args=%s", FormEncode(names));
      vow::Log("code=%v", reply.Code());
      vow::Log("mesg=%s", reply.Mesg());
      vow::Log("data=%v", data != nullptr ? boost::json::serialize(*data) : std::string("<nil>"));
      throw reply;
    });
  };
}

}  // namespace utils
