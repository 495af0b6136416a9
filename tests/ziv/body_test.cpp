/*
 * Checks how request bodies, query strings, headers and path values turn into one map from
 * argument name to a list of text values. The jsonArgs tests feed JSON text straight in and
 * compare the whole map, so an argument too many fails as surely as one missing. The collectArgs
 * tests build a platform::Request through a small helper and look at which sources are read and
 * which one wins when a name occurs twice. Malformed input that is refused shows up as an
 * exception.
 */
#include "ziv/api/body.h"

#include <gtest/gtest.h>

namespace {

using Raw = ziv::arg::RawArgs;

TEST(JsonArgs, MembersBecomeArguments) {
  struct Row {
    const char* body;
    Raw want;
  } rows[] = {
      {R"({"Page": 2, "tags": ["a", "b"], "o": {"k":  1}})",
       {{"page", {"2"}}, {"tags", {"a", "b"}}, {"o", {R"({"k":  1})"}}}},
      {R"({"s": "x\"y", "t": true, "n": null, "f": -1.50e3})",
       {{"s", {"x\"y"}}, {"t", {"true"}}, {"n", {""}}, {"f", {"-1.50e3"}}}},
      {R"({"mixed": [1, "a"], "nulls": ["a", null], "empty": [], "deep": [[ "x" ]]})",
       {{"mixed", {R"([1, "a"])"}}, {"nulls", {"a", ""}}, {"empty", {}}, {"deep", {R"([[ "x" ]])"}}}},
      {R"({"a": 1, "A ": 2})", {{"a", {"2"}}}},
      {R"({"k\u0041y": "brace } and [ in text"})", {{"kay", {"brace } and [ in text"}}}},
      {"", {}},
      {" \n\t ", {}},
      {"{}", {}},
  };
  // Names come out trimmed and in lower case, so "a" and "A " are one argument and the later
  // value, 2, replaces the earlier. An array of strings and nulls becomes a list, with null as
  // empty text, while nested or mixed values keep their source text, down to the two spaces in
  // {"k":  1}.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    Raw got;
    ziv::jsonArgs(row.body, got);
    EXPECT_EQ(got, row.want);
  }
}

// Bodies are read as intake reads records: deep nesting is fine, and an unpaired
// surrogate escape reads as U+FFFD.
TEST(JsonArgs, ReadAsRecordsAreRead) {
  // The loop leaves 100 opening brackets, the quoted x and 100 closing brackets. As a nested array
  // it is expected back as that same text.
  std::string deep = "\"x\"";
  for (int i = 0; i < 100; ++i) deep = "[" + deep + "]";
  Raw got;
  ziv::jsonArgs(R"({"deep": )" + deep + R"(, "s": "a\ud800b", "\udc00k": [1, "\udfff"]})", got);
  // The literal is split before "b" because a hex escape would otherwise take the b as another
  // digit. The escape inside the mixed array stays as written, since that value is kept as source
  // text and not decoded.
  EXPECT_EQ(got, (Raw{{"deep", {deep}}, {"s", {"a\xEF\xBF\xBD" "b"}}, {"\xEF\xBF\xBDk", {R"([1, "\udfff"])"}}}));
}

TEST(JsonArgs, RefusesWhatIsNotOneObject) {
  for (const char* body : {"[1,2]", "\"text\"", "42", "null", "{\"a\":", "{\"a\":1} x", "{'a':1}"}) {
    SCOPED_TRACE(body);
    Raw got;
    EXPECT_THROW(ziv::jsonArgs(body, got), std::exception);
  }
}

platform::Request request(const char* method, const char* contentType, std::string body,
                          const char* query) {
  platform::Request r;
  r.method = method;
  // A null contentType leaves the header out altogether, which differs from sending an empty one.
  if (contentType) r.header.Add("Content-Type", contentType);
  r.body = std::move(body);
  r.rawQuery = query;
  r.target = std::string("/x?") + query;
  return r;
}

TEST(CollectArgs, SourcesAndPrecedence) {
  struct Row {
    const char* name;
    platform::Request r;
    Raw want;
  } rows[] = {
      {"form then query", request("POST", "application/x-www-form-urlencoded", "a=1&b=x+y", "a=2"),
       {{"a", {"2"}}, {"b", {"x y"}}}},
      {"json with charset",
       request("POST", "application/json; charset=utf-8", R"({"Page":2,"q":"z"})", "q=w"),
       {{"page", {"2"}}, {"q", {"w"}}}},
      {"GET body is not read", request("GET", "application/json", R"({"a":"1"})", "b=2"),
       {{"b", {"2"}}}},
      {"DELETE form is not read", request("DELETE", "application/x-www-form-urlencoded", "a=1", ""),
       {}},
      {"PUT and PATCH read JSON", request("PATCH", "application/json", R"({"a":"1"})", ""),
       {{"a", {"1"}}}},
      {"other media types are not read", request("POST", "text/plain", "a=1", ""), {}},
      {"bad content type", request("POST", "application/json; =", R"({"a":"1"})", ""), {}},
      {"repeated query values", request("GET", nullptr, "", "t=1&T=2&t=3"), {{"t", {"1", "3"}}}},
      {"undecodable query pair dropped", request("GET", nullptr, "", "a=%zz&b=1;c=2&d=%41"),
       {{"d", {"A"}}}},
      {"empty JSON body", request("POST", "application/json", "", ""), {}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Query values replace body values of the same name instead of joining them: a=1 in the form
    // and a=2 in the query give just 2.
    EXPECT_EQ(ziv::collectArgs(row.r, {}, ziv::JsonBody::kParse), row.want);
  }
}

TEST(CollectArgs, HeadersQueryAndPath) {
  platform::Request r = request("GET", nullptr, "", "page=4");
  r.header.Add("X-Page", "3");
  r.header.Add("X-Request-Id", "r1");
  r.header.Add("x-request-id", "r2");
  r.header.Add("Accept", "text/html");
  r.header.Add("X-", "empty name");
  r.pathValues["id"] = "abc";
  Raw got = ziv::collectArgs(r, {"id", "rest"}, ziv::JsonBody::kParse);
  // The query's page=4 beats X-Page: 3. Both spellings of X-Request-Id gather under one name in
  // the order added, a bare "X-" gives the empty name, and Accept is left out for lack of the
  // prefix. The path name "rest" has no value in the request and still appears, as empty text.
  Raw want{{"page", {"4"}}, {"request-id", {"r1", "r2"}}, {"", {"empty name"}}, {"id", {"abc"}},
           {"rest", {""}}};
  EXPECT_EQ(got, want);
}

TEST(CollectArgs, RawJsonBodyLeftUnread) {
  platform::Request r = request("POST", "application/json", "[not json", "");
  EXPECT_EQ(ziv::collectArgs(r, {}, ziv::JsonBody::kLeaveRaw), Raw{});
  EXPECT_THROW(ziv::collectArgs(r, {}, ziv::JsonBody::kParse), std::exception);
}

TEST(CollectArgs, MultipartFieldsButNotFiles) {
  std::string body =
      "--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--XYZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"f.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile body\r\n--XYZ--\r\n";
  platform::Request r = request("POST", "multipart/form-data; boundary=XYZ", body, "b=2");
  Raw want{{"a", {"1"}}, {"b", {"2"}}};
  EXPECT_EQ(ziv::collectArgs(r, {}, ziv::JsonBody::kParse), want);

  // Without a boundary parameter the body cannot be split into parts, so the same bytes now raise.
  platform::Request broken = request("POST", "multipart/form-data", body, "");
  EXPECT_THROW(ziv::collectArgs(broken, {}, ziv::JsonBody::kParse), std::exception);
}

}  // namespace
