// /api/f/key, /api/f/svc, /api/f/uri and /api/f/val over HTTP: suggestions read
// from the summaries.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/viewer/viewer_service.h"

namespace vantreld {
namespace {

using namespace viewertest;

// Needs no set-up of its own: the base class runs the server for the suite and empties the tables.
class ViewerSuggest : public ViewerAPI {};

TEST_F(ViewerSuggest, ListsFromTheSummaries) {
  std::string t = Token();
  // Nothing is stored yet, and empty summaries must give an empty array, not null or an error.
  for (const char* path : {"/api/f/key", "/api/f/svc"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Text(Get(path, {{"t", t}}).Data()), "[]");
  }
  EXPECT_EQ(Text(Get("/api/f/uri", {{"t", t}, {"svc", "mavo"}}).Data()), "[]");

  std::vector<vantrel::Record> rs;
  for (int i = 0; i < 12; ++i) {
    vantrel::Record r = Rec(RecID(20 + i, 1), i % 2 ? "mavo" : "Tyq", "/api/user/" + std::to_string(i), kT0 + i);
    // Logging times rise with i, matching the newest-first order expected of the paths below.
    r.LoggedNano = kT0 + i;
    r.Indexes = {{"user_login", "1380000" + std::to_string(100 + i)}};
    if (i == 11) r.Indexes["device"] = "d1";
    rs.push_back(std::move(r));
  }
  vantrel::Record p = Rec(RecID(40, 1), "mavo", "/api/other", kT0 + 100);
  p.LoggedNano = kT0 + 100;
  // network is sent as a property and not as an index, so /api/f/key must leave it out.
  p.Props = {{"network", "n"}};
  p.Indexes = {{"user_login", "13900000000"}};
  rs.push_back(p);
  Store(rs);
  vantrel::Record later = Rec(RecID(41, 1), "mavo", "/api/other", kT0 + 200);
  later.LoggedNano = kT0 + 200;
  later.Props = {{"device", "d2"}};  // device is now a property: no longer offered
  // Sent as a second batch, after record 11 has stored device as an index.
  Store({later});

  EXPECT_EQ(Text(Get("/api/f/key", {{"t", t}}).Data()), R"(["user_login"])");
  // Plain byte order would put Tyq first, as T sorts before m.
  EXPECT_EQ(Text(Get("/api/f/svc", {{"t", t}}).Data()), R"(["mavo","Tyq"])");
  // /api/other was stored twice but is listed once; the even-numbered paths belong to Tyq.
  EXPECT_EQ(Text(Get("/api/f/uri", {{"t", t}, {"svc", "mavo"}}).Data()),
            R"(["/api/other","/api/user/11","/api/user/9","/api/user/7","/api/user/5","/api/user/3","/api/user/1"])");
  // The text may match inside the path. /api/user/10 contains it as well but is not a mavo path.
  EXPECT_EQ(Text(Get("/api/f/uri", {{"t", t}, {"svc", "mavo"}, {"uri", "user/1"}}).Data()),
            R"(["/api/user/11","/api/user/1"])");
  // The key matches in any letter case. Twelve values, 1380000100 to 1380000111, begin with 138;
  // the first ten in ascending order come back.
  EXPECT_EQ(Text(Get("/api/f/val", {{"t", t}, {"key", "USER_LOGIN"}, {"val", "138"}}).Data()),
            R"(["1380000100","1380000101","1380000102","1380000103","1380000104","1380000105",)"
            R"("1380000106","1380000107","1380000108","1380000109"])");
  EXPECT_EQ(Text(Get("/api/f/val", {{"t", t}, {"key", "user_login"}, {"val", "139"}}).Data()), R"(["13900000000"])");
  // An unknown key gives an empty list as well.
  EXPECT_EQ(Text(Get("/api/f/val", {{"t", t}, {"key", "nokey"}}).Data()), "[]");
}

}  // namespace
}  // namespace vantreld
