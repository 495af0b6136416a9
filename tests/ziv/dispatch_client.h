// A plain HTTP client for dispatch tests: one libcurl request per call against the
// real server, no automatic decompression, every response header kept.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/http.h"

namespace ziv::dispatchtest {

struct Answer {
  long status = 0;
  platform::Headers header;
  std::string body;

  // The body as JSON; null when it is not JSON.
  boost::json::value Json() const {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);
    return ec ? boost::json::value() : v;
  }
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline size_t collectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

inline size_t collectHeader(char* p, size_t size, size_t n, void* out) {
  std::string_view line(p, size * n);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && line.substr(0, 5) != "HTTP/") {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    static_cast<platform::Headers*>(out)->Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// Sends c to http://127.0.0.1:port and returns the answer as received.
inline Answer Do(int port, const Call& c) {
  Answer a;
  CURL* h = curl_easy_init();
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return a;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + c.target;
  curl_slist* list = nullptr;
  for (const auto& [k, v] : c.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  if (!c.body.empty() || c.method == "POST" || c.method == "PUT" || c.method == "PATCH") {
    // Without an Expect header curl sends the body at once.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (c.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.header);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  CURLcode rc = curl_easy_perform(h);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return a;
}

}  // namespace ziv::dispatchtest
