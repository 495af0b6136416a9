/*
 * Runs the form parsers behind a live server, so that the bytes go through a socket before they
 * are parsed. Each test starts Serving with formEcho, sends a request through Client and compares
 * the reply with the expected text. formEcho chooses the parser by Content-Type and flattens the
 * result with render, so one string comparison checks names, decoding and value order together.
 */
#include <gtest/gtest.h>

#include "vow/vow.h"

#include "http_client.h"
#include "platform/form.h"
#include "serving.h"

namespace platform {
namespace {

using testing::Client;
using testing::Serving;

// Each name ends in "] ", so the expected strings in the tests end in a blank too.
std::string render(const Values& v) {
  std::string out;
  for (const auto& [k, vals] : v) {
    out += k + "=[";
    for (size_t i = 0; i < vals.size(); ++i) out += (i ? "," : "") + vals[i];
    out += "] ";
  }
  return out;
}

// Parses the request's form as the framework does and answers what it found.
void formEcho(ResponseWriter& w, Request& r) {
  try {
    auto ct = r.header.Get("Content-Type");
    if (ct.starts_with("multipart/")) {
      auto form = ParseMultipartForm(r);
      std::string files;
      // Lists the first file of each name; further files under the same name would not show in the
      // reply.
      for (const auto& [k, list] : form.file) files += k + ":" + list.at(0).Filename() + " ";
      return w.Write(render(form.value) + "| files " + files);
    }
    w.Write(render(ParseForm(r)));
  } catch (const vow::Failure& f) {
    // Parsing is finished before the first Write, so on a failure the status can still be set, and
    // it has to go out before the message.
    w.WriteHeader(400);
    w.Write(f.what());
  }
}

TEST(FormsOverHTTP, UrlEncodedBodyAndQuery) {
  Serving s(formEcho);
  Client c(s.Port());
  // The body gives a=1, b="x y" and a=3; the query then adds a=2 and z="~", hence a=[1,3,2] with
  // the query's value last.
  auto r = c.Do("POST", "/f?a=2&z=%7E", "Content-Type: application/x-www-form-urlencoded\r\n", "a=1&b=x+y&a=3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "a=[1,3,2] b=[x y] z=[~] ");
  auto bad = c.Do("GET", "/f?a=%zz");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "invalid URL escape \"%zz\"");
}

TEST(FormsOverHTTP, MultipartFieldsWithSeveralValuesAndAFile) {
  Serving s(formEcho);
  // Two parts share the name k and the query adds a third value, so the order v1,v2,v3 shows parts
  // before query. The part with a filename must appear under files and not among the values.
  std::string body =
      "--XX\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv1\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv2\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n%PDF-binary\r\n"
      "--XX--\r\n";
  Client c(s.Port());
  auto r = c.Do("POST", "/m?k=v3", "Content-Type: multipart/form-data; boundary=XX\r\n", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "k=[v1,v2,v3] | files doc:a.pdf ");
}

}  // namespace
}  // namespace platform
