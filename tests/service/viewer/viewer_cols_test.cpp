// /api/cols over HTTP: the chosen columns and the catalogue sorted by pinyin.
#include <string>

#include <gtest/gtest.h>

#include "service/viewer/viewer_service.h"

namespace vantreld {
namespace {

using namespace viewertest;

// Follows one token through /api/cols: the untouched catalogue, a valid choice, refused choices
// and an empty one. A stored record supplies the index and property keys that join the built-in
// columns as index.user_login and prop.角色. The raw choice is read back through /api/scope.
class ViewerCols : public ViewerAPI {};

TEST_F(ViewerCols, ChoiceIsKeptAndTheRestSortedByPinyin) {
  vantrel::Record r = Rec(RecID(11, 1), "mavo", "/x", kT0);
  r.Indexes = {{"user_login", "1"}};
  r.Props = {{"角色", "admin"}};
  Store({r});
  std::string t = Token();
  Answer fresh = Get("/api/cols", {{"t", t}});
  ASSERT_EQ(fresh.Code(), 200) << fresh.body;
  EXPECT_EQ(Text(fresh.Data()),
            R"({"sel":[],"rem":[{"id":"reply","name":"返回结果"},{"id":"spent_nano","name":"耗时"},)"
            R"({"id":"prop.角色","name":"角色"},{"id":"cli_addr","name":"客户端地址"},)"
            R"({"id":"args","name":"有效参数"},{"id":"user_agent","name":"UA"},)"
            R"({"id":"index.user_login","name":"user_login"}]})");

  Answer set = Post("/api/cols", {{"t", t}, {"cols", "args,reply,args"}});
  EXPECT_EQ(set.Code(), 200);
  EXPECT_FALSE(set.json.as_object().contains("data"));
  Answer after = Get("/api/cols", {{"t", t}});
  EXPECT_EQ(Text(after.Data().at("sel")), R"([{"id":"args","name":"有效参数"},{"id":"reply","name":"返回结果"}])");
  // The repeated "args" is kept in the scope but shown once in sel, so two of the seven columns
  // leave rem and five remain.
  EXPECT_EQ(after.Data().at("rem").as_array().size(), 5u);
  EXPECT_EQ(Text(Get("/api/scope", {{"t", t}}).Data().at("cols")), R"(["args","reply","args"])");

  // A space, an empty element, a trailing comma or an unknown name refuses the whole list, and the
  // earlier choice stays in force.
  for (const char* bad : {"args, reply", "args,,reply", "args,", "nope"}) {
    SCOPED_TRACE(bad);
    Answer refused = Post("/api/cols", {{"t", t}, {"cols", bad}});
    EXPECT_EQ(refused.Code(), 400);
    EXPECT_EQ(refused.Mesg(), "'' is not a valid column");
    EXPECT_EQ(Text(Get("/api/scope", {{"t", t}}).Data().at("cols")), R"(["args","reply","args"])");
  }
  // Leaving out cols is no error: it clears the choice.
  EXPECT_EQ(Post("/api/cols", {{"t", t}}).Code(), 200);
  EXPECT_EQ(Text(Get("/api/scope", {{"t", t}}).Data().at("cols")), "[]");
}

}  // namespace
}  // namespace vantreld
