/*
 * Calls the form and URL functions directly, without a server: query decoding, escaping in both
 * directions, media types, and the two form parsers. The table-driven tests name the failing row
 * through SCOPED_TRACE. Errors are expected as vow::Failure, and where the text matters the test
 * catches it and compares what(). formRequest builds the requests for the ParseForm and
 * ParseMultipartForm tests, and multipartBody supplies a body whose boundary must match the one in
 * the Content-Type.
 */
#include <gtest/gtest.h>

#include "vow/vow.h"

#include "platform/form.h"

namespace platform {
namespace {

// The first "=" splits a pair, so "k=a=b" keeps "a=b" as its value. In "flag&&=v" a name without
// "=" gets an empty value, the empty piece between the two "&" is dropped, and "=v" counts as a
// value under the empty name.
TEST(ParseQuery, DecodesNamesAndValues) {
  struct Case {
    std::string query;
    Values want;
  } cases[] = {
      {"", {}},
      {"a=1", {{"a", {"1"}}}},
      {"a=1&a=2&b=", {{"a", {"1", "2"}}, {"b", {""}}}},
      {"x+y=a+b%20c", {{"x y", {"a b c"}}}},
      {"%41=%e4%b8%ad", {{"A", {"\xe4\xb8\xad"}}}},
      {"flag&&=v", {{"flag", {""}}, {"", {"v"}}}},
      {"k=a=b", {{"k", {"a=b"}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    EXPECT_EQ(ParseQuery(tc.query), tc.want);
  }
}

// The error quotes the bad escape from its percent sign, three bytes at most, so "%4" at the end
// of the input is quoted as it is. A semicolon raises instead of separating pairs or joining the
// value.
TEST(ParseQuery, MalformedInputRaisesAClearError) {
  struct Case {
    std::string query;
    std::string error;
  } cases[] = {
      {"a=%zz", "invalid URL escape \"%zz\""},
      {"a=%4", "invalid URL escape \"%4\""},
      {"%=1", "invalid URL escape \"%\""},
      {"a=1;b=2", "invalid semicolon separator in query"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    try {
      ParseQuery(tc.query);
      // Without this line a call that returns normally would let the row pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const vow::Failure& f) {
      EXPECT_EQ(std::string(f.what()), tc.error);
    }
  }
}

// "é" is two bytes in UTF-8 and so becomes two escapes. A plus sign means a blank in a query but
// stands for itself in a path, which is why PathUnescape leaves it alone.
TEST(Escaping, RoundTrips) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(QueryUnescape(QueryEscape("a b&c=d/é")), "a b&c=d/é");
  EXPECT_EQ(PathEscape("a b/c?d#e:f"), "a%20b%2Fc%3Fd%23e:f");
  EXPECT_EQ(PathUnescape("a+b%2F"), "a+b/");
}

// The wire form of each byte value: letters, digits and "-_.~" stay in both; a query
// component writes a blank as "+", a path segment keeps "$&+:=@"; all else is "%XX".
TEST(Escaping, EveryByteValue) {
  auto isLetterOrDigit = [](int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // Expects 0 to 255: 0x2F gives index 2 and index 15, thus "%2F". Taking an int keeps bytes above
  // 127 from turning into negative indexes.
  auto hex = [](int c) {
    static const char kHex[] = "0123456789ABCDEF";
    return std::string{'%', kHex[c >> 4], kHex[c & 15]};
  };
  std::string all;
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const std::string in(1, static_cast<char>(c));
    all += in;
    auto oneOf = [c](std::string_view set) { return c != 0 && set.find(static_cast<char>(c)) != set.npos; };
    const bool unreserved = isLetterOrDigit(c) || oneOf("-_.~");
    const bool pathKeeps = oneOf("$&+:=@");
    // The blank is a special case for the query; in a path it falls through to hex and becomes
    // "%20".
    EXPECT_EQ(QueryEscape(in), unreserved ? in : c == ' ' ? "+" : hex(c));
    EXPECT_EQ(PathEscape(in), unreserved || pathKeeps ? in : hex(c));
  }
  // Decoding all 256 bytes as one string also shows that neighbours don't disturb each other. A
  // plus survives both ways: the query form writes it as "%2B", and the path form neither escapes
  // nor translates it.
  EXPECT_EQ(QueryUnescape(QueryEscape(all)), all);
  EXPECT_EQ(PathUnescape(PathEscape(all)), all);
}

// Decoding is a single pass from the left: "%25zz" gives "%zz", and that new percent sign is not
// read again. In "%41%zz%" the error names "%zz", the first bad escape, and "%%41" fails on its
// first three bytes, "%%4". The row with a zero byte passes a length, since a plain literal would
// end at the zero.
TEST(Unescaping, DecodesEitherCaseAndNamesTheFirstBadEscape) {
  struct Row {
    std::string in;
    std::string query;  // QueryUnescape's result, or its error
    std::string path;   // PathUnescape's result, or its error
  };
  const Row rows[] = {
      {"", "", ""},
      {"%41%62c", "Abc", "Abc"},
      {"%e4%B8%Ad", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"a+b%2B%20", "a b+ ", "a+b+ "},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
      {"%25zz", "%zz", "%zz"},
      {"%", "invalid URL escape \"%\"", "invalid URL escape \"%\""},
      {"ab%4", "invalid URL escape \"%4\"", "invalid URL escape \"%4\""},
      {"%41%zz%", "invalid URL escape \"%zz\"", "invalid URL escape \"%zz\""},
      {"%%41", "invalid URL escape \"%%4\"", "invalid URL escape \"%%4\""},
      {"%4g%41", "invalid URL escape \"%4g\"", "invalid URL escape \"%4g\""},
      {"100%+", "invalid URL escape \"%+\"", "invalid URL escape \"%+\""},
  };
  // Returns the result or the error text, so one column of the table can hold either. Both return
  // statements must yield std::string, because the lambda's return type is deduced from them.
  auto decoded = [](auto unescape, const std::string& in) {
    try {
      return unescape(in);
    } catch (const vow::Failure& f) {
      return std::string(f.what());
    }
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(decoded(QueryUnescape, r.in), r.query);
    EXPECT_EQ(decoded(PathUnescape, r.in), r.path);
  }
}

// The type and the parameter names are lower-cased while values keep their case, as in
// charset=UTF-8. Inside quotes a semicolon belongs to the value and a backslash before a quote
// yields the bare quote. A trailing semicolon with nothing after it is accepted.
TEST(ParseMediaType, TypeLowerCasedWithParameters) {
  struct Case {
    std::string value;
    std::string type;
    std::map<std::string, std::string, std::less<>> params;
  } cases[] = {
      {"text/html", "text/html", {}},
      {"Application/JSON; Charset=UTF-8", "application/json", {{"charset", "UTF-8"}}},
      {"multipart/form-data; boundary=\"a b;c\"", "multipart/form-data", {{"boundary", "a b;c"}}},
      {"form-data; name=\"f\"; filename=\"x\\\"y.txt\"", "form-data", {{"filename", "x\"y.txt"}, {"name", "f"}}},
      {"text/plain;", "text/plain", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    auto mt = ParseMediaType(tc.value);
    EXPECT_EQ(mt.type, tc.type);
    EXPECT_EQ(mt.params, tc.params);
  }
}

// Besides missing halves and unclosed quotes, a repeated parameter raises, so neither of the two
// values is silently preferred.
TEST(ParseMediaType, MalformedValuesRaise) {
  for (const char* bad : {"", "/json", "text/", "text/html x", "text/html; charset", "text/html; a=1; a=2",
                          "text/html; a=\"open"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseMediaType(bad), vow::Failure);
  }
}

Request formRequest(std::string method, std::string contentType, std::string body, std::string query) {
  Request r;
  r.method = std::move(method);
  // An empty contentType leaves the header out altogether, so such rows test a missing header and
  // not an empty one.
  if (!contentType.empty()) r.header.Set("Content-Type", std::move(contentType));
  r.body = std::move(body);
  r.rawQuery = std::move(query);
  return r;
}

// For "a" the body supplies 1 and 3 and the query's 2 follows. The charset parameter must not stop
// the body from being recognised as a form.
TEST(ParseForm, BodyValuesFirstThenQueryValues) {
  auto r = formRequest("POST", "application/x-www-form-urlencoded; charset=utf-8", "a=1&b=x+y&a=3", "a=2&c=4");
  Values want{{"a", {"1", "3", "2"}}, {"b", {"x y"}}, {"c", {"4"}}};
  EXPECT_EQ(ParseForm(r), want);
}

// The body a=1 must leave no trace in any row, while the query is parsed regardless of method and
// type. DELETE is treated like GET here.
TEST(ParseForm, BodyReadOnlyForMethodsWithBodiesAndFormType) {
  struct Case {
    const char* method;
    const char* type;
  } cases[] = {
      {"GET", "application/x-www-form-urlencoded"},
      {"DELETE", "application/x-www-form-urlencoded"},
      {"POST", "application/json"},
      {"POST", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.type);
    auto r = formRequest(tc.method, tc.type, "a=1", "q=2");
    EXPECT_EQ(ParseForm(r), (Values{{"q", {"2"}}}));
  }
}

TEST(ParseForm, ErrorsRaise) {
  EXPECT_THROW(ParseForm(formRequest("POST", "application/x-www-form-urlencoded", "a=%g0", "")), vow::Failure);
  EXPECT_THROW(ParseForm(formRequest("GET", "", "", "a=%")), vow::Failure);
  // A Content-Type that can't be parsed raises; it isn't treated as just another type whose body
  // is skipped.
  EXPECT_THROW(ParseForm(formRequest("PUT", "no slash here;", "a=1", "")), vow::Failure);
  try {
    // One byte over the limit. A run of "a" would be a valid name without a value, so the size
    // alone can cause the failure; the message says POST for PATCH as well.
    ParseForm(formRequest("PATCH", "application/x-www-form-urlencoded", std::string(kMaxFormBytes + 1, 'a'), ""));
    ADD_FAILURE() << "no error";
  } catch (const vow::Failure& f) {
    EXPECT_STREQ(f.what(), "http: POST too large");
  }
}

// Packs the edge cases into one body: text before the first boundary, a repeated name, a line
// break inside a value, a filename with directories and an empty value. A line break belongs to
// the value unless a boundary follows it.
std::string multipartBody(const std::string& boundary) {
  return "preamble to ignore\r\n"
         "--" + boundary + "\r\n"
         "Content-Disposition: form-data; name=\"tag\"\r\n\r\n"
         "one\r\n"
         "--" + boundary + "\r\n"
         "Content-Disposition: form-data; name=\"tag\"\r\n\r\n"
         "two\r\nwith a line\r\n"
         "--" + boundary + "\r\n"
         "Content-Disposition: form-data; name=\"upload\"; filename=\"../../etc/report.txt\"\r\n"
         "Content-Type: text/plain\r\n\r\n"
         "file body\r\n"
         "--" + boundary + "\r\n"
         "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
         "\r\n"
         "--" + boundary + "--\r\n";
}

// The directories in the sent filename are dropped, leaving "report.txt". The query's "three"
// comes after both parts named tag, and "upload" must be absent from the values.
TEST(ParseMultipartForm, TextFieldsAreValuesAndFilesAreNot) {
  auto r = formRequest("POST", "multipart/form-data; boundary=XyZ", multipartBody("XyZ"), "tag=three");
  auto form = ParseMultipartForm(r);
  Values want{{"tag", {"one", "two\r\nwith a line", "three"}}, {"note", {""}}};
  EXPECT_EQ(form.value, want);
  // Asserted and not just expected, because the at() calls below need this entry.
  ASSERT_EQ(form.file.count("upload"), 1u);
  const auto& f = form.file.at("upload").at(0);
  EXPECT_EQ(f.Filename(), "report.txt");
  EXPECT_EQ(f.Content(), "file body");
  EXPECT_EQ(f.Header().Get("Content-Type"), "text/plain");
}

// The file's 3000 bytes exceed the limit of 1000 passed to the parser. Distinct first and last
// bytes make a shortened or shifted copy show up in the comparison.
TEST(ParseMultipartForm, LargeFilesSpillOutOfMemoryIntact) {
  std::string big(3000, 'q');
  big[0] = 'A';
  big.back() = 'Z';
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n" + big +
                     "\r\n--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nv\r\n--b--\r\n";
  // The request is a temporary that is gone after this statement, so the form must hold the file's
  // data on its own.
  auto form = ParseMultipartForm(formRequest("POST", "multipart/form-data; boundary=b", body, ""), 1000);
  EXPECT_EQ(form.value, (Values{{"t", {"v"}}}));
  const auto& f = form.file.at("f").at(0);
  EXPECT_EQ(f.Size(), big.size());
  EXPECT_EQ(f.Content(), big);
}

// The "too large" row sends a text field of 11 << 20 = 11534336 bytes against a limit of 1000;
// unlike the oversized file in the test above, it raises. A body that stops without a closing
// boundary and one with no boundary at all give the same EOF error.
TEST(ParseMultipartForm, ErrorsRaise) {
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::string error;
  } cases[] = {
      {"not multipart", "application/x-www-form-urlencoded", "a=1", "request Content-Type isn't multipart/form-data"},
      {"no type", "", "", "request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", "--x--", "no multipart boundary param in Content-Type"},
      {"truncated", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", "multipart: NextPart: EOF"},
      {"no boundary line", "multipart/form-data; boundary=b", "just text", "multipart: NextPart: EOF"},
      {"too large", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(11 << 20, 'x') + "\r\n--b--\r\n",
       "multipart: message too large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    try {
      ParseMultipartForm(formRequest("POST", tc.type, tc.body, ""), 1000);
      ADD_FAILURE() << "no error";
    } catch (const vow::Failure& f) {
      EXPECT_EQ(std::string(f.what()), tc.error);
    }
  }
}

}  // namespace
}  // namespace platform
