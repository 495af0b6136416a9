/*
 * Runs a server over a temporary web root and checks its replies as an HTTP client receives them:
 * headers, conditions, byte ranges, redirects, listings and confinement to the root. The fixture
 * writes the files and links first and then starts the server, afresh for each test, so no test
 * sees what another left behind. Most tests send requests through get() and compare status,
 * headers and body, often from a table of cases. The last two also start servers around ServeFile,
 * which takes a file name and, optionally, the root it must stay in.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http_client.h"
#include "platform/file_server.h"
#include "platform/response.h"
#include "serving.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using testing::Serving;

// Parent directories are made first because an ofstream does not create them. The temporary stream
// closes at the end of its statement, so the content is written out before the caller goes on.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A web root with files, directories and links, next to a file outside it.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(root_ / "a.txt", "hello world");
    writeFile(root_ / "style.css", "body{}");
    // The length is given because the text starts with a NUL and would otherwise be taken as
    // empty: 3 control bytes and the 7 of " binary" make 10.
    writeFile(root_ / "blob", std::string("\x00\x01\x02 binary", 10));
    writeFile(root_ / "sub" / "index.html", "<html>sub index</html>");
    writeFile(root_ / "list" / "b&c.txt", "1");
    // These names hold characters with a meaning in HTML or in a URL, for the listing test.
    writeFile(root_ / "list" / "<x>.txt", "2");
    writeFile(root_ / "list" / "q?.txt", "3");
    fs::create_directories(root_ / "list" / "d");
    writeFile(base_ / "outside.txt", "secret");
    // Two links lead out of the root, one to a file and one to the root's parent directory; the
    // third stays inside and must still be followed.
    fs::create_symlink(base_ / "outside.txt", root_ / "escape.txt");
    fs::create_symlink(base_, root_ / "escape-dir");
    fs::create_symlink(root_ / "a.txt", root_ / "inside.txt");
    big_.resize(300000);
    // The repeating alphabet shows a misplaced block: offset 100000 must hold 'e', since 100000 %
    // 26 = 4.
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 26);
    writeFile(root_ / "big.txt", big_);
    server_ = std::make_unique<Serving>(FileServer(root_.string()).AsHandler());
  }
  // The server ends before the directory it serves from is destroyed with the fixture.
  void TearDown() override { server_.reset(); }

  // Extra headers are passed as raw lines, each with its own CRLF. The result can be empty, so
  // tests assert it before looking inside.
  std::optional<testing::Reply> get(const std::string& target, const std::string& headers = "") {
    return testing::Get(server_->Port(), target, headers);
  }

  // The order of these members matters: base_ is built from dir_ and root_ from base_.
  testsupport::TempDir dir_{"platform-files"};
  const fs::path base_ = dir_.Path();
  const fs::path root_ = base_ / "root";
  std::string big_;
  std::unique_ptr<Serving> server_;
};

TEST_F(FileServerTest, ServesAFileWithTypeLengthAndLastModified) {
  auto r = get("/a.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("content-length"), "11");
  EXPECT_EQ(r->Header("accept-ranges"), "bytes");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a.txt").c_str(), &st), 0);
  // The header carries whole seconds, so only tv_sec of the file's time is compared.
  EXPECT_EQ(r->Header("last-modified"), HTTPDate(st.st_mtim.tv_sec));
  auto css = get("/style.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->Header("content-type"), "text/css; charset=utf-8");
  auto blob = get("/blob");
  ASSERT_TRUE(blob);
  // This file has neither an extension nor text content to suggest another type.
  EXPECT_EQ(blob->Header("content-type"), "application/octet-stream");
}

TEST_F(FileServerTest, ConditionalRequests) {
  auto first = get("/a.txt");
  ASSERT_TRUE(first);
  // The date comes from the server's own reply, so the first case matches whenever the file was
  // written.
  std::string lm = first->Header("last-modified");
  // If-None-Match takes precedence over If-Modified-Since: the tag "x" does not match, so the
  // answer is 200 although the date alone would give 304. An unreadable date counts as no
  // condition.
  struct Case {
    const char* name;
    std::string headers;
    int status;
  } cases[] = {
      {"not modified since", "If-Modified-Since: " + lm + "\r\n", 304},
      {"modified since long ago", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 200},
      {"unreadable date", "If-Modified-Since: whenever\r\n", 200},
      {"entity tag wins over date", "If-None-Match: \"x\"\r\nIf-Modified-Since: " + lm + "\r\n", 200},
      {"any entity tag", "If-None-Match: *\r\n", 304},
      {"unmodified since long ago", "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 412},
      {"if-match with no tags", "If-Match: \"x\"\r\n", 412},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = get("/a.txt", tc.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 304) {
      EXPECT_TRUE(r->body.empty());
      EXPECT_FALSE(r->Has("content-type"));
    }
  }
}

TEST_F(FileServerTest, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"bytes=0-4", 206, "hello", "bytes 0-4/11"},
      {"bytes=6-", 206, "world", "bytes 6-10/11"},
      {"bytes=-5", 206, "world", "bytes 6-10/11"},
      {"bytes=6-100", 206, "world", "bytes 6-10/11"},
      {"bytes=100-200", 416, "invalid range: failed to overlap\n", "bytes */11"},
      {"bytes=5-1", 416, "invalid range\n", ""},
      {"lines=1-2", 416, "invalid range\n", ""},
      {"bytes=0-10,0-10", 200, "hello world", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    auto r = get("/a.txt", std::string("Range: ") + tc.range + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->Header("content-range"), tc.contentRange);
  }
}

TEST_F(FileServerTest, SeveralRangesAnswerMultipart) {
  auto r = get("/a.txt", "Range: bytes=0-1, 6-7\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  std::string type = r->Header("content-type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // rfind with position 0 looks only at the start, so this tests for a prefix.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  std::string b = type.substr(prefix.size());
  // The server picks the boundary, so the expected body is built from the one it announced. Each
  // later delimiter starts with a CRLF and the last one ends in "--"; Content-Length counts all of
  // that, not just the four file bytes.
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/11\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhe" +
                     "\r\n--" + b + "\r\nContent-Range: bytes 6-7/11\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nwo" +
                     "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r->body, want);
  EXPECT_EQ(r->Header("content-length"), std::to_string(want.size()));
}

TEST_F(FileServerTest, StaleIfRangeServesTheWholeFile) {
  // The If-Range date is older than the file, so the range must be dropped: a client joining this
  // part to an old copy would mix two versions.
  auto r = get("/a.txt", "Range: bytes=0-4\r\nIf-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
}

TEST_F(FileServerTest, HeadSendsHeadersOnly) {
  Client c(server_->Port());
  auto r = c.Do("HEAD", "/big.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-length"), std::to_string(big_.size()));
  EXPECT_TRUE(r->body.empty());
  // The second request goes through the same client: body bytes wrongly sent after the HEAD reply
  // could show up in front of this one.
  auto again = c.Do("GET", "/a.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "hello world");
}

TEST_F(FileServerTest, LargeFileArrivesWhole) {
  auto r = get("/big.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("content-length"), std::to_string(big_.size()));
  EXPECT_EQ(r->body, big_);
  auto part = get("/big.txt", "Range: bytes=100000-199999\r\n");
  ASSERT_TRUE(part);
  // Both ends of a range are included: 199999 - 100000 + 1 = 100000 bytes.
  EXPECT_EQ(part->body, big_.substr(100000, 100000));
}

TEST_F(FileServerTest, Redirects) {
  // The locations are relative to the requested path: from /a.txt/, "../a.txt" leads to /a.txt.
  // The query is carried over. The root has no index.html, yet asking for it redirects, so the
  // name alone decides.
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/sub", "sub/"},
      {"/sub?x=1&y=2", "sub/?x=1&y=2"},
      {"/sub/index.html", "./"},
      {"/index.html?q", "./?q"},
      {"/a.txt/", "../a.txt"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = get(tc.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->Header("location"), tc.location);
  }
}

TEST_F(FileServerTest, DirectoryAnswersItsIndex) {
  auto r = get("/sub/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<html>sub index</html>");
  EXPECT_EQ(r->Header("content-type"), "text/html; charset=utf-8");
}

TEST_F(FileServerTest, DirectoryWithoutIndexIsListedWithNamesEscaped) {
  auto r = get("/list/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "text/html; charset=utf-8");
  // Entries come in byte order, so "<" stands before the letters. Links are percent-encoded first
  // and then escaped for HTML: "?" becomes %3F, or it would start a query, while "&" may stay in a
  // path and only becomes &amp;. Directories get a trailing slash.
  EXPECT_EQ(r->body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"%3Cx%3E.txt\">&lt;x&gt;.txt</a>\n"
            "<a href=\"b&amp;c.txt\">b&amp;c.txt</a>\n"
            "<a href=\"d/\">d/</a>\n"
            "<a href=\"q%3F.txt\">q?.txt</a>\n"
            "</pre>\n");
}

TEST_F(FileServerTest, NothingOutsideTheRootIsReachable) {
  // Dots that stay within the root are resolved, not refused, so /sub/../a.txt is served. Paths
  // that climb out and links that lead out get the same 404 as a missing file, which does not tell
  // the client what exists outside.
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/../outside.txt", 404, "404 page not found\n"},
      {"/%2e%2e/outside.txt", 404, "404 page not found\n"},
      {"/sub/../../outside.txt", 404, "404 page not found\n"},
      {"/sub/../a.txt", 200, "hello world"},
      {"/escape.txt", 404, "404 page not found\n"},
      {"/escape-dir/outside.txt", 404, "404 page not found\n"},
      {"/inside.txt", 200, "hello world"},
      {"/missing.txt", 404, "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = get(tc.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
  }
}

TEST_F(FileServerTest, PathHoldingNULIsRefused) {
  // Cut short at the NUL, each name would be a.txt (served as HTML), or the root.
  std::string root = root_.string();
  // The handler keeps its own copy of root, as it is called later for each request. Both ways of
  // serving a file must refuse the same targets.
  Serving direct([root](ResponseWriter& w, Request& r) { ServeFile(w, r, root + CleanPath(r.path), root); });
  for (int port : {server_->Port(), direct.Port()}) {
    for (const char* target : {"/a.txt%00.html", "/a.txt%00", "/%00/a.txt"}) {
      SCOPED_TRACE(std::to_string(port) + target);
      auto r = testing::Get(port, target);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->body, "invalid URL path\n");
    }
  }
}

TEST_F(FileServerTest, ServeFileRefusesDotDotAndKeepsItsConfinement) {
  std::string root = root_.string();
  Serving s([root](ResponseWriter& w, Request& r) {
    std::string name = root + CleanPath("/" + r.PathValue("p"));
    if (r.path.starts_with("/confined/")) {
      // "/confined" has 9 characters, so "/confined/escape.txt" leaves "/escape.txt", with the
      // slash that joins it to the root.
      name = root + CleanPath(r.path.substr(9));
      return ServeFile(w, r, name, root);
    }
    // Every other path is answered with a file that exists, so the 400 for /x/../y can only come
    // from the dots in the request path.
    ServeFile(w, r, root + "/a.txt");
  });
  auto dotdot = testing::Get(s.Port(), "/x/../y");
  ASSERT_TRUE(dotdot);
  EXPECT_EQ(dotdot->status, 400);
  EXPECT_EQ(dotdot->body, "invalid URL path\n");
  auto plain = testing::Get(s.Port(), "/anything");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "hello world");
  // With the root passed along, ServeFile turns down the link that leads out and still follows the
  // one that stays inside.
  auto escaped = testing::Get(s.Port(), "/confined/escape.txt");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->status, 404);
  auto inside = testing::Get(s.Port(), "/confined/inside.txt");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->body, "hello world");
}

}  // namespace
}  // namespace platform
