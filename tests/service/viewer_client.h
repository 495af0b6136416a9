// A small HTTP client for the viewer's tests: one libcurl request per call against
// the real server, the answer's JSON envelope parsed.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace viewertest {

struct Answer {
  long status = 0;
  std::string body;
  boost::json::value json;  // the envelope, null when the body is not JSON
  std::string headers;      // the answer's header lines (CallWithin only)

  // The value of the first header line named name (any letter case); "" when none.
  std::string Header(std::string_view name) const {
    size_t at = 0;
    while (at < headers.size()) {
      const size_t end = std::min(headers.find("\r\n", at), headers.size());
      const std::string_view line(headers.data() + at, end - at);
      const size_t colon = line.find(':');
      if (colon == name.size() && boost::algorithm::iequals(line.substr(0, colon), name)) {
        return std::string(boost::algorithm::trim_copy(line.substr(colon + 1)));
      }
      at = end + 2;
    }
    return "";
  }

  int64_t Code() const {
    if (!json.is_object() || !json.as_object().contains("code")) return -1;
    return json.at("code").to_number<int64_t>();
  }
  const boost::json::value& Data() const {
    static const boost::json::value kNull;
    if (!json.is_object()) return kNull;
    auto* d = json.as_object().if_contains("data");
    return d ? *d : kNull;
  }
  std::string Mesg() const {
    if (!json.is_object()) return "";
    auto* m = json.as_object().if_contains("mesg");
    return m && m->is_string() ? std::string(m->as_string()) : std::string();
  }
};

using Form = std::vector<std::pair<std::string, std::string>>;

inline std::string Encode(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    char* ek = curl_easy_escape(nullptr, k.data(), static_cast<int>(k.size()));
    char* ev = curl_easy_escape(nullptr, v.data(), static_cast<int>(v.size()));
    out += std::string(ek) + "=" + ev;
    curl_free(ek);
    curl_free(ev);
  }
  return out;
}

inline size_t collect(char* p, size_t size, size_t n, void* userdata) {
  static_cast<std::string*>(userdata)->append(p, size * n);
  return size * n;
}

// One call with its own time limit; status 0 when no answer came in time. A POST's body
// goes with contentType (empty: application/json); extraHeaders are "Name: value" lines.
inline Answer CallWithin(const std::string& url, const std::string& method, const std::string& body,
                         std::chrono::milliseconds limit, const std::string& contentType = "application/json",
                         const std::vector<std::string>& extraHeaders = {}) {
  Answer a;
  CURL* c = curl_easy_init();
  if (c == nullptr) return a;
  curl_slist* headers = nullptr;
  for (const std::string& h : extraHeaders) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    headers = curl_slist_append(
        headers, ("Content-Type: " + (contentType.empty() ? std::string("application/json") : contentType)).c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  boost::system::error_code ec;
  a.json = boost::json::parse(a.body, ec);
  if (ec) a.json = nullptr;
  return a;
}

// method with the form in the query string (GET, DELETE) or as a URL-encoded body
// (POST); a raw body with its content type when given.
inline Answer Call(const std::string& base, const std::string& method, const std::string& path,
                   const Form& form = {}, const std::string& rawBody = "",
                   const std::string& contentType = "") {
  Answer a;
  CURL* c = curl_easy_init();
  EXPECT_NE(c, nullptr);
  if (c == nullptr) return a;
  std::string url = base + path;
  std::string body = rawBody;
  std::string type = contentType;
  if (method == "POST" && rawBody.empty()) {
    body = Encode(form);
    type = "application/x-www-form-urlencoded";
  } else if (!form.empty()) {
    url += (url.find('?') == std::string::npos ? "?" : "&") + Encode(form);
  }
  curl_slist* headers = nullptr;
  if (!type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + type).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(c);
  EXPECT_EQ(rc, CURLE_OK) << method << " " << url << ": " << curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  boost::system::error_code ec;
  boost::json::parse_options deep;
  deep.max_depth = 10000;  // answers may carry stored JSON nested that deep
  a.json = boost::json::parse(a.body, ec, {}, deep);
  if (ec) a.json = nullptr;
  return a;
}

}  // namespace viewertest
