/*
 * Checks the helpers used to build answers: content types by first bytes and by file name,
 * redirects, HTTP dates, header fields, status texts and path cleaning. No server is started;
 * Redirect writes into Recorded, an in-memory ResponseWriter, and the other helpers are called
 * directly. Loops over several inputs put the current one into the trace, so a failure names its
 * row.
 */
#include <gtest/gtest.h>

#include "vow/vow.h"

#include "platform/file_server.h"
#include "platform/http.h"
#include "platform/response.h"

namespace platform {
namespace {

// Leading white space and letter case don't matter for HTML, but the tag name must end, so
// "<htmlx" is plain text. JSON gets no type of its own, and a zero byte makes otherwise readable
// text binary. Rows with zero bytes pass their length, as the literal would end at the first zero;
// "\x00" is split from "asm" because the "a" would be read as another hex digit.
TEST(DetectContentType, FirstBytesDecide) {
  struct Case {
    std::string data;
    std::string type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"<html><body>", "text/html; charset=utf-8"},
      {"\n\t <!doctype HTML>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"{\"json\": true}", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"GIF89a...", "image/gif"},
      {std::string("\xff\xd8\xff\xe0", 4), "image/jpeg"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("\x00\x00\x01\x00\x01\x00", 6), "image/x-icon"},
      {"wOF2....", "font/woff2"},
      {std::string("\x00" "asm\x01\x00\x00\x00", 8), "application/wasm"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {"plain words, ünïcode", "text/plain; charset=utf-8"},
      {std::string("text then \x00 zero", 16), "application/octet-stream"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.data);
    EXPECT_EQ(DetectContentType(tc.data), tc.type);
  }
}

// What a handler wrote, kept in memory.
struct Recorded : ResponseWriter {
  Headers header;
  // Stays 0 until WriteHeader is called; Write alone doesn't turn it into 200 here.
  int code = 0;
  std::string body;
  Headers& Header() override { return header; }
  void WriteHeader(int c) override { code = c; }
  void Write(std::string_view bytes) override { body += bytes; }
};

// "é" arrives as the bytes C3 A9 and leaves as "%C3%A9". The existing "%20" must not be escaped a
// second time, and ASCII stays as it is, even a blank or a lone percent sign.
TEST(Redirect, LocationEscapesOnlyBytesAboveASCII) {
  struct Case {
    std::string url;
    std::string location;
  } cases[] = {
      {"/caf\xC3\xA9?q=\xC3\xBC%20x", "/caf%C3%A9?q=%C3%BC%20x"},
      {"https://h/\xE4\xB8\xAD#\xFF", "https://h/%E4%B8%AD#%FF"},
      {"/a b/~!$&'()*+,;=:@%", "/a b/~!$&'()*+,;=:@%"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    Recorded w;
    Request r;
    r.method = "GET";
    r.path = "/from";
    Redirect(w, r, tc.url, 302);
    EXPECT_EQ(w.code, 302);
    EXPECT_EQ(w.header.Get("Location"), tc.location);
  }
}

// One moment in three notations must give the same seconds. The second has a two-digit year, where
// 94 means 1994, and the third pads the day with a blank and names no zone.
TEST(HTTPDate, FormatsAndParsesEveryAcceptedForm) {
  EXPECT_EQ(HTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseHTTPDate(text), 784111777);
  }
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  // A valid date followed by more text is refused, so the parser must use up its whole input.
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

TEST(Headers, CaseInsensitiveWithOrderKept) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("x-b", "2");
  h.Add("x-a", "3");
  EXPECT_EQ(h.Get("x-A"), "1");
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string>{"1", "3"}));
  // Set replaces both earlier values with one, whatever the case of the name.
  h.Set("X-a", "9");
  EXPECT_EQ(h.Values("x-a"), (std::vector<std::string>{"9"}));
  // The field keeps its first place and its first spelling, "X-A", although Set was given "X-a".
  EXPECT_EQ(h.Fields().front().first, "X-A");
  h.Del("X-B");
  EXPECT_FALSE(h.Has("x-b"));
  // A missing field reads as an empty string, so Has is needed to tell it from an empty value.
  EXPECT_EQ(h.Get("missing"), "");
}

// A code without a known text gives an empty string and no error.
TEST(StatusText, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(405), "Method Not Allowed");
  EXPECT_EQ(StatusText(299), "");
}

// In "/a/../../b" the first ".." removes a and the second has nothing left above the root, giving
// "/b". A relative path can't drop it that way, so "a/../.." keeps "..". An empty path becomes
// ".", and a trailing slash goes unless it is the root.
TEST(CleanPath, Lexical) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},        {"/", "/"},          {"//a//b/", "/a/b"}, {"/a/./b/.", "/a/b"},
      {"/../a", "/a"},  {"/a/../../b", "/b"}, {"a/../..", ".."},   {"a/b/../c", "a/c"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(CleanPath(tc.in), tc.out);
  }
}

// The last extension decides, so "app.js.map" is JSON, and its case is ignored. A dot in a
// directory name doesn't count, and an unknown or absent extension gives an empty string.
TEST(TypeByExtension, BuiltInWebTypes) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.CSS", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"d.json", "application/json"},
      {"i.svg", "image/svg+xml"},
      {"i.png", "image/png"},
      {"i.jpg", "image/jpeg"},
      {"i.gif", "image/gif"},
      {"i.webp", "image/webp"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"m.wasm", "application/wasm"},
      {"r.txt", "text/plain; charset=utf-8"},
      {"app.js.map", "application/json"},
      {"dir.d/noext", ""},
      {"x.no-such-extension", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(TypeByExtension(tc.name), tc.type);
  }
}

}  // namespace
}  // namespace platform
