// The command line and start-up of the real vantreld binary, run as a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "rowmill/db.h"
#include "service/child_process.h"
#include "support/mariadb.h"
#include "support/temp_dir.h"
#include "vantrel/batch.h"
#include "vantrel/init_db.h"

namespace fs = std::filesystem;
using servicetest::ChildOptions;
using servicetest::ChildResult;
using servicetest::RunChild;
using servicetest::VantreldBinary;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Compared with the child's whole output, line end included, so one extra character printed before
// or after it fails the test.
constexpr std::string_view kVersionLine = "vantreld V21.bc47157\n";
constexpr std::string_view kNoConf = "ERROR: config file not specified (-conf)\n";

// Each test gets a temporary directory of its own, which is also the directory the child runs in.
// Relative names in the arguments, such as conf.yaml, therefore mean files made by write().
class StartUp : public ::testing::Test {
 protected:
  // Sets no stop text, so it suits starts that end by themselves. Tests in which the service may
  // go on to serve call RunChild directly with stopWhen.
  ChildResult run(const std::vector<std::string>& args) {
    ChildOptions options;
    options.dir = dir_.string();
    return RunChild(VantreldBinary(), args, options);
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before a child
  // is started. An existing file of that name is replaced.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  // A configuration with a fresh database of the shared server; returns the database.
  std::string writeWorkingConf(const std::string& name, const std::string& extra = "") {
    // A new database for each call keeps tests on the shared server from seeing each other's
    // tables.
    rowmill::DSN d = testsupport::SharedMariaDB().FreshDSN();
    std::ostringstream s;
    // The extra text goes in front of the dsn key and has to end with its own line end, as "port:
    // 8080\n" does; otherwise "dsn:" would be glued to its last line.
    s << extra << "dsn:\n  host: " << d.Host << "\n  port: " << d.Port << "\n  user: " << d.User
      << "\n  name: " << d.Name << "\n";
    write(name, s.str());
    return d.Name;
  }

  // Has to stay above dir_: members are initialised in the order of declaration, and dir_ takes
  // its value from this one.
  testsupport::TempDir tmp_{"vantreld-cli"};
  const fs::path dir_ = tmp_.Path();
};

// A file that cannot be opened reads as an empty text, not as an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}


// Lines of text, without their line ends.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A last line without a line end still counts, an empty line in the middle is kept, and an empty
  // text gives no lines at all.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Looks for fragments only, so the layout of the option list may change without breaking the tests
// for errors and for help.
void expectUsage(const std::string& err) {
  EXPECT_THAT(err, HasSubstr("-conf"));
  EXPECT_THAT(err, HasSubstr("path to the configuration file"));
  EXPECT_THAT(err, HasSubstr("-version"));
  EXPECT_THAT(err, HasSubstr("show version info"));
}

TEST_F(StartUp, VersionPrintsTheVersionLineWithoutReadingTheConfiguration) {
  // The list is never closed, so this is not valid YAML: reading it would end in an error and not
  // in the version line.
  write("broken.yaml", "port: [\n");
  // The version wins whether it stands before or after -conf, and whether the named file is
  // missing or broken.
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"--version"},
      {"-version=true"},
      {"-version", "-conf", "missing.yaml"},
      {"-conf", "broken.yaml", "-version"},
      {"-conf=broken.yaml", "-version=1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ChildResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersionLine);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(StartUp, MissingConfigurationOptionEndsWithStatusOne) {
  // An empty value counts as no value, and -version=false asks for nothing. In the last case
  // "extra" is no option and ends the reading of options, so the -conf behind it is not seen.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-conf="}, {"-conf", ""}, {"-version=false"}, {"extra", "-conf", "x.yaml"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ChildResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNoConf);
  }
}

TEST_F(StartUp, ParseErrorsPrintComplaintAndUsageWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // The first case lacks the value that -conf needs. A setting of the file such as port is no
  // option of the command line, and three dashes do not introduce an option.
  const Case cases[] = {
      {{"-conf"}, "-conf"},
      {{"-bogus"}, "-bogus"},
      {{"-conf", "x.yaml", "-port=1"}, "-port"},
      {{"-version=maybe"}, "maybe"},
      {{"---conf", "x"}, "---conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ChildResult r = run(c.args);
    // Status 2 tells a command line that cannot be parsed from one that merely lacks -conf, which
    // ends with 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // With nothing on the error stream at() throws, which fails the test, where [0] would be
    // undefined behaviour.
    EXPECT_THAT(linesOf(r.err).at(0), HasSubstr(c.complaint));
    expectUsage(r.err);
  }
}

TEST_F(StartUp, HelpPrintsUsageWithStatusZero) {
  for (const std::string flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    ChildResult r = run({flag});
    EXPECT_EQ(r.status, 0);
    // Usage goes to the error stream even when it was asked for.
    EXPECT_EQ(r.out, "");
    expectUsage(r.err);
  }
}

TEST_F(StartUp, MissingConfigurationFileEndsWithStatusOne) {
  ChildResult r = run({"-conf", "nowhere/conf.yaml"});
  // A file that is not there ends with 1 and a single line. Files that exist but cannot be used
  // end with 2 and a stack, as the next test shows.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "config: file not found: nowhere/conf.yaml\n");
}

TEST_F(StartUp, ConfigurationFailuresPrintMessageAndStackWithStatusTwo) {
  write("empty.yaml", "");
  // One above 65535, the highest port.
  write("port.yaml", "port: 65536\n");
  write("nodsn.yaml", "port: 8080\n");
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"empty.yaml", "EOF"},
      {"port.yaml", "invalid port '65536'"},
      {"nodsn.yaml", "config: dsn not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ChildResult r = run({"-conf", c.file});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = linesOf(r.err);
    // Stops here when lines are missing, because the first two are indexed below.
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], c.message);
    // The stack follows, one "- (file:line) function" line per frame, and names the
    // loader.
    EXPECT_THAT(lines[1], StartsWith("- ("));
    EXPECT_THAT(r.err, HasSubstr("loadConfig"));
    // These failures come before the log directory is created, so a bad configuration leaves
    // nothing behind.
    EXPECT_FALSE(fs::exists(dir_ / "log"));
  }
}

TEST_F(StartUp, CreatesTheTablesAndASecondStartChangesNothing) {
  const std::string database = writeWorkingConf("conf.yaml");
  auto& server = testsupport::SharedMariaDB();

  // Once the service serves HTTP it does not exit: stop it when it says it listens.
  const std::string listenPort = std::to_string(servicetest::FreePort());
  // The old text is read while the argument is being built, before write() opens and empties the
  // same file.
  write("conf.yaml", "port: " + listenPort + "\n" + readFile(dir_ / "conf.yaml"));
  auto start = [&](const std::vector<std::string>& args) {
    ChildResult r = RunChild(VantreldBinary(), args, {.dir = dir_.string(), .stopWhen = "listening on port"});
    // Two endings are accepted: an exit with 0, or a stop by the helper after the output named the
    // chosen port.
    EXPECT_TRUE(r.status == 0 || (r.stopped && r.out.find(listenPort) != std::string::npos))
        << r.status << "\n" << r.out << r.err;
    return r;
  };

  ChildResult first = start({"-version=false", "-conf", "conf.yaml"});

  int initLines = 0;
  const std::regex initLine("rowmill: init table '[^']+'");
  // regex_match wants the whole line to fit, so a line with anything before or after the message
  // is not counted.
  for (const auto& line : linesOf(first.err)) initLines += std::regex_match(line, initLine) ? 1 : 0;
  EXPECT_EQ(initLines, 10) << first.err;
  const std::vector<std::string> tables = linesOf(server.Exec("SHOW TABLES", database));
  EXPECT_EQ(tables.size(), 10u);
  EXPECT_TRUE(fs::is_directory(dir_ / "log"));
  // A marker that would vanish if the second start emptied or recreated the log directory.
  std::ofstream(dir_ / "log" / "mark") << "kept";

  // Takes the definition and the row count of each table found after the first start. A table
  // added later would not show here, hence the separate comparison of the table list below.
  auto snapshot = [&] {
    std::string s;
    for (const auto& t : tables) {
      s += server.Exec("SHOW CREATE TABLE `" + t + "`", database);
      s += server.Exec("SELECT COUNT(*) FROM `" + t + "`", database);
    }
    return s;
  };
  const std::string before = snapshot();

  // The same file, this time by its absolute path, so the second start meets the same database.
  start({"-conf", (dir_ / "conf.yaml").string()});
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(linesOf(server.Exec("SHOW TABLES", database)), tables);
  EXPECT_TRUE(fs::exists(dir_ / "log" / "mark"));
}

// With a retention section the running service removes the old records a few seconds
// after it started, and logs it.
TEST_F(StartUp, RetentionRemovesOldRecordsShortlyAfterStart) {
  const std::string database =
      writeWorkingConf("conf.yaml", "port: " + std::to_string(servicetest::FreePort()) + "\nretention:\n  max_age: 1h\n");
  rowmill::DSN dsn = testsupport::SharedMariaDB().DSN();
  // Points the shared server's settings at the database named in the configuration, so that the
  // test writes where the service will read.
  dsn.Name = database;
  auto pool = dsn.MustConnect("mysql");
  // The records go in before the service has run, so the tables have to be created here.
  vantrel::InitDB(*pool);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<vantrel::Record> records(2);
  records[0].Traceparent = "00-0000000000000000000000000000000a-000000000000000a-01";
  // 7200 seconds in nanoseconds: this record is two hours old and past the max_age of 1h, while
  // the other one starts now and must stay.
  records[0].StartNano = now - 7200'000'000'000;
  records[1].Traceparent = "00-0000000000000000000000000000000b-000000000000000b-01";
  records[1].StartNano = now;
  for (auto& r : records) r.ServiceName = "svc";
  // The result is true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(vantrel::PersistBatch(records, *pool, nullptr));

  ChildResult r = RunChild(VantreldBinary(), {"-conf", "conf.yaml"},
                           {.dir = dir_.string(), .limit = std::chrono::seconds(60), .stopWhen = "retention: removed"});
  EXPECT_TRUE(r.stopped) << r.status << "\n" << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("retention: removed 1 records started before "));
  auto& server = testsupport::SharedMariaDB();
  EXPECT_EQ(server.Exec("SELECT id FROM api_call_record", database), records[1].Traceparent + "\n");
  // The stored count has to go down with the removal, to match the one record left.
  EXPECT_EQ(server.Exec("SELECT cnt FROM api_call_count", database), "1\n");
}

// The start line means the port listens: with the port taken the service ends with the
// listener's failure (status 2) and never says it listens.
TEST_F(StartUp, TakenPortEndsWithStatusTwoBeforeTheStartLine) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  // The port stays 0, so the system picks a free one at bind, and getsockname below reads which.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  writeWorkingConf("conf.yaml", "port: " + std::to_string(ntohs(a.sin_port)) + "\n");
  // The socket is still open while the child runs, which keeps the port taken. The stop text ends
  // a child that starts to serve after all, and r.stopped then fails the test.
  ChildResult r = RunChild(VantreldBinary(), {"-conf", "conf.yaml"},
                           {.dir = dir_.string(), .stopWhen = "listening on port"});
  ::close(fd);
  EXPECT_FALSE(r.stopped) << r.out;
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("listening on port")));
  EXPECT_THAT(r.err, HasSubstr("listen tcp"));
}

TEST_F(StartUp, UnreachableDatabaseEndsWithStatusTwo) {
  // A server of its own, because stopping the shared one would break the other tests.
  testsupport::MariaDB db;
  const int port = db.Port();
  db.Stop();
  write("conf.yaml", "dsn:\n  user: root\n  port: " + std::to_string(port) + "\n");
  ChildResult r = run({"-conf", "conf.yaml"});
  EXPECT_EQ(r.status, 2);
  // The wording of the message is left open; what is checked is that a stack frame follows it on a
  // new line.
  EXPECT_THAT(r.err, HasSubstr("\n- ("));
  EXPECT_FALSE(fs::exists(dir_ / "log"));
}

}  // namespace
