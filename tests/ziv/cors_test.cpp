/*
 * Checks the cross-origin procedures built by SameOrigin and AllowAll. Each test calls a procedure
 * on a bare request through run and reads the headers and status left in a Recorder. An admitted
 * origin gets the access headers, and only an OPTIONS request is also answered, with 204. For
 * other requests the status stays 0, meaning that nothing was sent and a later handler can still
 * reply.
 */
#include "ziv/cors/cors.h"

#include <gtest/gtest.h>

#include "ziv/support/recorder.h"

namespace {

using ziv::testing::Recorder;

const char* const kHeaders[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                                "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                                "Vary"};

// A null origin sends no Origin header, while "" sends an empty one.
Recorder run(const ziv::CorsHandler& proc, const char* method, const char* origin) {
  platform::Request r;
  r.method = method;
  if (origin) r.header.Add("Origin", origin);
  Recorder w;
  proc(w, r);
  return w;
}

TEST(SameOrigin, AdmitsTheDomainAndHostsBelowIt) {
  // The list is untidy on purpose: the first entry must match despite its spaces and capitals, and
  // the empty entry must not admit the rows with an empty or hostless origin.
  auto proc = ziv::SameOrigin({"  Example.ORG ", "", "intra.net"});
  struct Row {
    const char* origin;
    bool admitted;
  } rows[] = {
      {"https://example.org", true},
      {"http://example.org:8080", true},
      {"https://app.example.org", true},
      {"https://a.b.example.org", true},
      {"HTTPS://App.Example.Org:443", true},
      {"http://x.intra.net", true},
      {"https://badexample.org", false},
      {"https://example.org.evil.com", false},
      {"https://org", false},
      {"null", false},
      {"example.org", false},
      {"", false},
      {"https://[::1]:80", false},
      {"http://exa mple.org", false},
  };
  // A host matches when it equals a listed domain or ends with a dot and that domain. So
  // a.b.example.org passes, while badexample.org, which merely ends in the same letters, and the
  // parent "org" do not.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin);
    Recorder w = run(proc, "GET", row.origin);
    EXPECT_EQ(w.Status(), 0);
    if (row.admitted) {
      // The origin is echoed exactly as sent, capitals and port included, because browsers compare
      // this header with their own origin text.
      EXPECT_EQ(w.Header().Get("Access-Control-Allow-Origin"), row.origin);
      EXPECT_EQ(w.Header().Get("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(w.Header().Get("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS, POST, DELETE");
      EXPECT_EQ(w.Header().Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
      EXPECT_EQ(w.Header().Get("Vary"), "Origin");
    } else {
      for (const char* h : kHeaders) EXPECT_FALSE(w.Header().Has(h)) << h;
    }
  }
}

TEST(SameOrigin, IPv6LiteralHostWithoutBrackets) {
  // The listed address has no brackets while the origin's host does, so the brackets must be gone
  // before the two are compared.
  auto proc = ziv::SameOrigin({"::1"});
  Recorder w = run(proc, "GET", "http://[::1]:8080");
  EXPECT_EQ(w.Header().Get("Access-Control-Allow-Origin"), "http://[::1]:8080");
}

TEST(SameOrigin, PreflightAnsweredOnlyWhenAdmitted) {
  auto proc = ziv::SameOrigin({"example.org"});
  Recorder ok = run(proc, "OPTIONS", "https://app.example.org");
  EXPECT_EQ(ok.Status(), 204);
  EXPECT_EQ(ok.Body(), "");
  Recorder refused = run(proc, "OPTIONS", "https://other.com");
  // A refused preflight is left unanswered instead of being turned down with an error status.
  EXPECT_EQ(refused.Status(), 0);
  EXPECT_FALSE(refused.Header().Has("Access-Control-Allow-Origin"));
}

TEST(AllowAll, EchoesAnyOriginAndIgnoresNone) {
  auto proc = ziv::AllowAll();
  Recorder none = run(proc, "GET", nullptr);
  for (const char* h : kHeaders) EXPECT_FALSE(none.Header().Has(h)) << h;

  for (const char* origin : {"https://anything.example", "not a url", "null"}) {
    SCOPED_TRACE(origin);
    Recorder w = run(proc, "GET", origin);
    EXPECT_EQ(w.Header().Get("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(w.Header().Get("Access-Control-Allow-Headers"),
              "Content-Type, Authorization, X-CSRF-Token");
    EXPECT_EQ(w.Header().Get("Vary"), "Origin");
    EXPECT_EQ(w.Status(), 0);
  }
  EXPECT_EQ(run(proc, "OPTIONS", "https://x.example").Status(), 204);
}

TEST(AllowAll, ReplacesEarlierValues) {
  platform::Request r;
  r.method = "GET";
  r.header.Add("Origin", "https://x.example");
  Recorder w;
  w.Header().Add("Vary", "Accept-Encoding");
  ziv::AllowAll()(w, r);
  // Comparing the full list shows that the Accept-Encoding set beforehand is replaced, not joined
  // by a second value.
  EXPECT_EQ(w.Header().Values("Vary"), std::vector<std::string>{"Origin"});
}

}  // namespace
