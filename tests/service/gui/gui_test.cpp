// The GUI route and /api/version through the real server on a loopback port.
#include "service/gui/gui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/router.h"
#include "platform/server.h"
#include "service/gui/api_version.h"
#include "service/gui/version.h"
#include "support/temp_dir.h"
#include "ziv/dispatch_client.h"

namespace {

namespace fs = std::filesystem;
using ziv::dispatchtest::Answer;
using ziv::dispatchtest::Call;

// Binary mode keeps the bytes as given, so the "\r\n" of a VERSION file reaches the disk
// unchanged. The temporary stream closes at the end of the statement, so the file is complete
// before the caller goes on; the directory must already exist.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// One directory tree and one server serve the whole suite. The tests only read from them; a test
// that changed a file would change what the later ones see.
class GUI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("gui-test");
    const fs::path& root = dir_->Path();
    fs::create_directories(root / "assets");
    writeFile(root / "index.html", "<html>the gui</html>\n");
    writeFile(root / "assets" / "app.css", "body { color: red }\n");
    // The blank before and the newline after are deliberate: VersionEndpoint expects "1.2.3", with
    // both trimmed.
    writeFile(root / "VERSION", " 1.2.3\n");
    // Links out of the GUI directory, and links that stay inside it.
    outside_ = new testsupport::TempDir("gui-test-outside");
    const fs::path& outside = outside_->Path();
    writeFile(outside / "secret.txt", "secret\n");
    fs::create_symlink(outside / "secret.txt", root / "secret.txt");
    fs::create_symlink(outside, root / "outside");
    fs::create_symlink(root / "assets" / "app.css", root / "app.css");
    // A relative target is resolved from the directory that holds the link, so styles leads to
    // root/assets.
    fs::create_symlink("assets", root / "styles");
    router_ = new platform::Router;
    // guiVersion is passed as a function, not as a value: the directory is loaded only on the next
    // line, and the endpoint still has to report its version.
    ziv::Register(vantreld::versionAPI(vantreld::guiVersion), {router_});
    vantreld::loadGUI(root.string(), {router_});
    platform::ServerSettings s;
    s.address = "127.0.0.1";
    server_ = new platform::Server(s, router_->AsHandler());
    server_->Start();
  }
  static void TearDownTestSuite() {
    // The server goes first, before the directories it serves files from.
    delete server_;
    delete dir_;
    delete outside_;
  }

  static Answer Do(Call c) { return ziv::dispatchtest::Do(server_->Port(), c); }
  static Answer Get(const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Do(Call{"GET", target, std::move(headers), ""});
  }

  // Static because SetUpTestSuite is static and GoogleTest makes a new fixture object for each
  // test.
  static testsupport::TempDir* dir_;
  static testsupport::TempDir* outside_;
  static platform::Router* router_;
  static platform::Server* server_;
};

testsupport::TempDir* GUI::dir_ = nullptr;
testsupport::TempDir* GUI::outside_ = nullptr;
platform::Router* GUI::router_ = nullptr;
platform::Server* GUI::server_ = nullptr;

TEST_F(GUI, VersionEndpoint) {
  Answer a = Get("/api/version");
  EXPECT_EQ(a.status, 200);
  // Boost.JSON compares objects without regard to key order, so only the keys and values count.
  boost::json::object want{{"code", 200}, {"data", {{"core", vantreld::verinfo()}, {"gui", "1.2.3"}}}};
  EXPECT_EQ(a.Json(), boost::json::value(want)) << a.body;
  EXPECT_EQ(vantreld::verinfo().substr(0, 1), "V");

  Answer post = Do({"POST", "/api/version", {}, ""});
  EXPECT_EQ(post.status, 405);
}

// A path with no file behind it answers the index page if it ends in a slash, and otherwise a
// redirect that adds the slash. The locations are relative: "123/" seen from /logs/123 leads to
// /logs/123/, and "./" from /index.html to /.
TEST_F(GUI, FilesAndDeepLinks) {
  struct Row {
    const char* target;
    long status;
    const char* location;  // nullptr: none expected
    const char* body;      // nullptr: not compared
  } rows[] = {
      {"/", 200, nullptr, "<html>the gui</html>\n"},
      {"/assets/app.css", 200, nullptr, "body { color: red }\n"},
      {"/logs/123", 301, "123/", nullptr},
      {"/logs/123/", 200, nullptr, "<html>the gui</html>\n"},
      {"/index.html", 301, "./", nullptr},
      {"/api/unclaimed/", 200, nullptr, "<html>the gui</html>\n"},
      {"/assets/app.css/below/", 200, nullptr, "<html>the gui</html>\n"},
      {"/assets", 301, "assets/", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    Answer a = Get(row.target);
    EXPECT_EQ(a.status, row.status);
    if (row.location) {
      EXPECT_EQ(a.header.Get("Location"), row.location);
    }
    if (row.body) {
      EXPECT_EQ(a.body, row.body);
    }
    EXPECT_EQ(a.header.Get("Content-Language"), "en");
  }
  EXPECT_EQ(Get("/").header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Get("/assets/app.css").header.Get("Content-Type"), "text/css; charset=utf-8");
}

TEST_F(GUI, ConditionalRequests) {
  Answer first = Get("/assets/app.css");
  std::string modified = first.header.Get("Last-Modified");
  // Without a date the second request would not be conditional, so the test stops here.
  ASSERT_FALSE(modified.empty());
  Answer again = Get("/assets/app.css", {{"If-Modified-Since", modified}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

// The targets carry the NUL as the text %00, so these C strings stay whole and the byte appears
// only when the server decodes the path.
TEST_F(GUI, PathHoldingNULIsRefused) {
  // The system would read each name cut short at the NUL: app.css, or the directory.
  for (const char* target : {"/assets/app.css%00.html", "/assets/app.css%00", "/%00/assets/app.css"}) {
    SCOPED_TRACE(target);
    Answer a = Get(target);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "invalid URL path\n");
  }
}

// /outside/ ends in a slash but must not fall back to the index page as /logs/123/ does. The last
// two rows show that links as such are followed, absolute or relative, while they stay inside.
TEST_F(GUI, LinksLeadingOutsideTheDirectoryAnswer404) {
  struct Row {
    const char* target;
    long status;
    const char* body;
  } rows[] = {
      {"/secret.txt", 404, "404 page not found\n"},
      {"/outside/secret.txt", 404, "404 page not found\n"},
      {"/outside/", 404, "404 page not found\n"},
      {"/app.css", 200, "body { color: red }\n"},
      {"/styles/app.css", 200, "body { color: red }\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    Answer a = Get(row.target);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.body, row.body);
  }
}

// guiVersion takes no argument and answers for the directory loaded last, so each step changes
// VERSION, loads again and then asks.
TEST(GUIVersion, FromTheVersionFile) {
  testsupport::TempDir tmp("gui-version");
  const fs::path& dir = tmp.Path();
  platform::Router router;

  vantreld::loadGUI(dir.string(), {&router});
  EXPECT_EQ(vantreld::guiVersion(), "unknown");

  // A directory named VERSION exists but cannot be read as a file; the error text then stands in
  // for the version.
  fs::create_directory(dir / "VERSION");
  platform::Router router2;
  vantreld::loadGUI(dir.string(), {&router2});
  EXPECT_EQ(vantreld::guiVersion(), "read " + (dir / "VERSION").string() + ": is a directory");

  // The directory has to go first, since a file of the same name cannot be opened for writing
  // while it is there.
  fs::remove(dir / "VERSION");
  writeFile(dir / "VERSION", "2.0\r\n");
  platform::Router router3;
  vantreld::loadGUI(dir.string(), {&router3});
  EXPECT_EQ(vantreld::guiVersion(), "2.0");
}

}  // namespace
