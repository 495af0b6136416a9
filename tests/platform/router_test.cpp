/*
 * Checks pattern routing end to end: which pattern a target selects, when the router itself
 * answers with a redirect or a 404, and which patterns it refuses to take. Table tests register
 * handlers through routeAll, serve the router on a real socket and compare the answers through
 * runTable, so a response body shows both the winning pattern and the captured values. Other tests
 * call the router directly on a Request filled in by hand. In each test the routes are registered
 * before the router is served or asked for a match.
 */
#include <gtest/gtest.h>

#include "vow/vow.h"

#include "http_client.h"
#include "platform/response.h"
#include "platform/router.h"
#include "serving.h"

namespace platform {
namespace {

using testing::Client;
using testing::Serving;

// Each handler answers with its pattern and the path values it received.
Handler naming(std::string pattern) {
  // The pattern is captured by copy because the handler lives on in the router after this call has
  // returned.
  return [pattern](ResponseWriter& w, Request& r) {
    std::string out = pattern;
    // A value is appended even when it is empty, so "path=" tells an empty capture from a pattern
    // without wildcards.
    for (const auto& [k, v] : r.pathValues) out += " " + k + "=" + v;
    w.Write(out);
  };
}

// Handle raises on a malformed or repeated pattern, so a mistake in such a list ends the test
// before anything is served.
void routeAll(Router& router, std::initializer_list<const char*> patterns) {
  for (const char* p : patterns) router.Handle(p, naming(p));
}

struct Case {
  std::string target;
  int status;
  std::string body;      // for 200
  std::string location;  // for 301
};

// Sends every case through one client. A missing answer ends the table, but ASSERT_TRUE returns
// only from this function, so the calling test still continues.
void runTable(int port, const std::vector<Case>& cases) {
  Client c(port);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = c.Do("GET", tc.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    // Body and location are compared only for their own status; a row with another status, such as
    // 404, checks the status alone.
    if (tc.status == 200) {
      EXPECT_EQ(r->body, tc.body);
    }
    if (tc.status == 301) {
      EXPECT_EQ(r->Header("location"), tc.location);
    }
  }
}

TEST(Router, MostSpecificPatternWins) {
  Router router;
  // The patterns overlap on purpose: "/a/b/c" fits three of them and the all-literal one must win,
  // while "/" and "/api/" catch what the narrower ones leave.
  routeAll(router, {"/", "/api/item/", "/api/logs", "/api/log/{id}", "/files/{path...}", "/api/f/key",
                    "/a/{x}/c", "/a/b/{y}", "/a/b/c", "/exact/{$}", "/api/", "/%61sc"});
  Serving s(router.AsHandler());
  // An encoded slash does not split a segment, so "a%2Fb" is one id that decodes to "a/b". {id}
  // needs a non-empty segment, hence "/api/log/" falls back to "/api/", whereas {path...} also
  // accepts an empty rest. {$} matches only the path ending at that slash, so "/exact/more" goes
  // to "/". Redirects for a missing slash or an uncleaned path keep the query.
  runTable(s.Port(), {
                         {"/api/logs", 200, "/api/logs", ""},
                         {"/api/logs?x=1", 200, "/api/logs", ""},
                         {"/api/item/", 200, "/api/item/", ""},
                         {"/api/item/x/y", 200, "/api/item/", ""},
                         {"/api/item", 301, "", "/api/item/"},
                         {"/api/item?q=1", 301, "", "/api/item/?q=1"},
                         {"/api/log/abc", 200, "/api/log/{id} id=abc", ""},
                         {"/api/log/a%2Fb", 200, "/api/log/{id} id=a/b", ""},
                         {"/api/log/abc/more", 200, "/api/", ""},
                         {"/api/log/", 200, "/api/", ""},
                         {"/api/f/key", 200, "/api/f/key", ""},
                         {"/api/f/other", 200, "/api/", ""},
                         {"/files/a/b/c.txt", 200, "/files/{path...} path=a/b/c.txt", ""},
                         {"/files/", 200, "/files/{path...} path=", ""},
                         {"/files", 301, "", "/files/"},
                         {"/a/b/c", 200, "/a/b/c", ""},
                         {"/a/b/d", 200, "/a/b/{y} y=d", ""},
                         {"/a/z/c", 200, "/a/{x}/c x=z", ""},
                         {"/exact/", 200, "/exact/{$}", ""},
                         {"/exact/more", 200, "/", ""},
                         {"/asc", 200, "/%61sc", ""},
                         {"/nothing/here", 200, "/", ""},
                         {"/", 200, "/", ""},
                         {"/api//logs", 301, "", "/api/logs"},
                         {"/api/./logs", 301, "", "/api/logs"},
                         {"/api/x/../logs?q", 301, "", "/api/logs?q"},
                     });
}

TEST(Router, UnroutedPathsGetTheStandardNotFound) {
  Router router;
  // No "/" pattern is registered, so nothing catches the leftovers; "/api/log/" is among them
  // because its id would be empty.
  routeAll(router, {"/api/logs", "/api/log/{id}"});
  Serving s(router.AsHandler());
  for (const char* target : {"/", "/api", "/api/logs/extra", "/api/log/"}) {
    SCOPED_TRACE(target);
    auto r = testing::Get(s.Port(), target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("x-content-type-options"), "nosniff");
  }
}

TEST(Router, ExactPatternBeatsTheSlashRedirect) {
  Router router;
  // With "/api/item/" alone, "/api/item" would get a 301; its own pattern takes precedence over
  // that redirect.
  routeAll(router, {"/api/item/", "/api/item"});
  Serving s(router.AsHandler());
  runTable(s.Port(), {{"/api/item", 200, "/api/item", ""}, {"/api/item/", 200, "/api/item/", ""}});
}

TEST(Router, RegisteringAPatternTwiceRaises) {
  Router router;
  routeAll(router, {"/a", "/b/", "/c/{x}", "/d/{rest...}"});
  // Wildcard names do not tell patterns apart: "/c/{y}" collides with "/c/{x}". A trailing slash
  // matches the same paths as a final rest wildcard, so "/d/" collides with "/d/{rest...}".
  for (const char* again : {"/a", "/b/", "/c/{y}", "/d/{other...}", "/d/"}) {
    SCOPED_TRACE(again);
    EXPECT_THROW(router.Handle(again, naming(again)), vow::Failure);
  }
}

TEST(Router, MalformedPatternsRaise) {
  Router router;
  // Each entry breaks a rule: a leading slash is required, braces must pair up and fill a whole
  // segment, {rest...} and {$} must come last, and names must be valid identifiers used once.
  for (const char* bad : {"", "api", "/a/{x", "/a/x}", "/a/{x}y", "/{rest...}/more", "/{1x}", "/{a}/{a}",
                          "/{$}/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(router.Handle(bad, naming(bad)), vow::Failure);
  }
}

TEST(Router, MatchFillsPatternAndValuesWithoutServing) {
  Router router;
  routeAll(router, {"/api/log/{id}"});
  // No server parses this request, so the fields it would fill are set by hand, with the query
  // already split from the path.
  Request r;
  r.method = "GET";
  r.target = "/api/log/42?x=1";
  r.path = "/api/log/42";
  r.rawQuery = "x=1";
  const Handler* h = router.Match(r);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(r.pattern, "/api/log/{id}");
  EXPECT_EQ(r.PathValue("id"), "42");
  r.target = "/elsewhere";
  r.path = "/elsewhere";
  // A null result means that no route fits; the fields left from the earlier match are not looked
  // at here.
  EXPECT_EQ(router.Match(r), nullptr);
}

// Inline routes and the router's own answers may run on the socket thread; every
// other route goes to the workers, also when an inline one is more general.
TEST(Router, RunsInlineOnlyForInlineRoutesAndOwnAnswers) {
  Router router;
  router.HandleInline("/api/version", naming("/api/version"));
  router.HandleInline("/static/", naming("/static/"));
  router.Handle("/static/live/{name}", naming("/static/live/{name}"));
  router.Handle("/api/logs", naming("/api/logs"));
  struct {
    const char* path;
    bool inlined;
    const char* pattern;  // filled as by Match
  } cases[] = {
      {"/api/version", true, "/api/version"},
      {"/static/app.js", true, "/static/"},
      {"/static/live/x", false, "/static/live/{name}"},
      {"/api/logs", false, "/api/logs"},
      {"/nowhere", true, ""},  // 404
      {"/static", true, ""},   // 301 to "/static/"
      {"*", true, ""},         // 400
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Request r;
    r.method = "GET";
    // None of these paths has a query or an escape, so target and path are the same.
    r.target = r.path = tc.path;
    EXPECT_EQ(router.RunsInline(r), tc.inlined);
    // When the router answers by itself, no route was chosen and the pattern stays empty.
    EXPECT_EQ(r.pattern, tc.pattern);
  }
  // Served through a server that honours the filter, answers are the same.
  Serving s(router.AsHandler(), {}, router.AsDispatchFilter());
  runTable(s.Port(), {{"/api/version", 200, "/api/version", ""},
                      {"/static/live/x", 200, "/static/live/{name} name=x", ""},
                      {"/static", 301, "", "/static/"},
                      {"/nowhere", 404, "", ""}});
}

TEST(Router, MethodNotAllowedHelperText) {
  // No router takes part here: the helper alone must add the newline, the plain text type and the
  // nosniff header.
  Serving s([](ResponseWriter& w, Request&) { Error(w, "Method Not Allowed", 405); });
  auto r = testing::Get(s.Port(), "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "Method Not Allowed\n");
  EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("x-content-type-options"), "nosniff");
}

}  // namespace
}  // namespace platform
