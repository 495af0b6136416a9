/*
 * Checks how a YAML configuration becomes the settings of the service, at three depths: single
 * durations through parseDuration, text alone through decodeConfig, and whole files through
 * loadConfig. The last also resolves paths, fills in defaults, creates tables in a real database
 * and makes the log directory. A successful load leaves its result in the process-wide
 * vantreld::Config(), so a check has to run before the next load replaces it. Most of the cases
 * sit in one table, whose loop writes each file, loads it, compares the error text and then runs
 * the row's own check.
 */
#include "service/startup/conf.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/http.h"
#include "support/mariadb.h"
#include "support/temp_dir.h"
#include "utils/consts.h"
#include "vow/vow.h"

namespace fs = std::filesystem;
using vantreld::config;

namespace {

// A temporary directory holding configuration files, removed afterwards.
class ConfDir : public ::testing::Test {
 protected:
  // Writes text to root_/rel (creating directories) and returns its path.
  fs::path write(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    // Does nothing when the directories already exist, so several files can share one.
    fs::create_directories(p.parent_path());
    // The stream is a temporary and closes with this statement, so a load that follows sees the
    // whole text.
    std::ofstream(p) << text;
    return p;
  }

  // The YAML `dsn` section for a fresh, empty database on the shared server.
  static std::string dsnSection(std::string* name = nullptr) {
    rowmill::DSN d = testsupport::SharedMariaDB().FreshDSN();
    // Callers that want to look at the tables afterwards pass a pointer; the others leave it null.
    if (name) *name = d.Name;
    std::ostringstream s;
    s << "dsn:\n  host: " << d.Host << "\n  port: " << d.Port << "\n  user: " << d.User
      << "\n  name: " << d.Name << "\n";
    return s.str();
  }

  // Lists the names in a database; one without tables gives an empty vector, which is how the
  // tests see that a load did not touch it.
  static std::vector<std::string> tables(const std::string& database) {
    std::istringstream in(testsupport::SharedMariaDB().Exec("SHOW TABLES", database));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }

  // Has to stay above root_, which is initialised from it.
  testsupport::TempDir dir_{"vantreld-conf"};
  const fs::path root_ = dir_.Path();
};

// The message of the failure that loadConfig raises, or "" when it succeeds.
std::string loadError(const fs::path& file) {
  try {
    // The result is not returned: after a success the tests read it through vantreld::Config().
    vantreld::loadConfig(file.string());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A request that carries nothing but the peer's address, as host:port. It has no headers, so
// forwarding plays no part unless a test sets X-Forwarded-For.
platform::Request from(std::string remoteAddr) {
  platform::Request r;
  r.remoteAddr = std::move(remoteAddr);
  return r;
}

// One load of a file. Rows that expect an error have no check, because there is no loaded
// configuration to look at.
struct Case {
  // Also the name of the case's directory, so it has to be unique and free of slashes.
  std::string name;
  // Only the first "{dsn}" is replaced. A row that must succeed needs one, since the loop then
  // looks into its database.
  std::string yaml;  // "{dsn}" stands for a working dsn section
  std::string error;  // "" when loading must succeed
  std::function<void(const config&, const fs::path& dir)> check;
  bool early = false;  // the failure comes before any database or logging work
};

TEST_F(ConfDir, LoadsChecksAndResolvesSettings) {
  // Each file lies in etc/<name>/, and the expected paths follow from that: "gui_path: ui" gives
  // etc/<name>/ui, but the default gives etc/ui, one level higher. Keys are matched by case, so
  // "Port: 99" is an unknown key and the port stays 2564. The port check has an upper bound only:
  // 65536 is refused and -1 is let through.
  const Case cases[] = {
      {"highest port accepted", "port: 65535\n{dsn}", "",
       [](const config& c, const fs::path&) { EXPECT_EQ(c.Port, 65535); }},
      {"port above the range", "port: 65536\n{dsn}", "invalid port '65536'", nullptr, true},
      {"no port serves on 2564", "{dsn}", "", [](const config& c, const fs::path&) { EXPECT_EQ(c.Port, 2564); }},
      {"negative port passes the check", "port: -1\n{dsn}", "",
       [](const config& c, const fs::path&) { EXPECT_EQ(c.Port, -1); }},
      {"port given as text", "port: \"8080\"\n{dsn}", "config: line 1: 'port' expects an integer, got \"8080\"",
       nullptr, true},
      {"no dsn", "port: 8080\ngui_path: ui\n", "config: dsn not defined", nullptr, true},
      {"null dsn", "dsn:\n", "config: dsn not defined", nullptr, true},
      {"absolute gui path unchanged", "gui_path: /srv/ui\n{dsn}", "",
       [](const config& c, const fs::path&) { EXPECT_EQ(c.GUIPath, "/srv/ui"); }},
      {"relative gui path against the file's directory", "gui_path: ui\n{dsn}", "",
       [](const config& c, const fs::path& dir) { EXPECT_EQ(c.GUIPath, (dir / "ui").string()); }},
      {"default gui path", "{dsn}", "",
       [](const config& c, const fs::path& dir) { EXPECT_EQ(c.GUIPath, (dir.parent_path() / "ui").string()); }},
      {"trusted network", "trusted: [\"10.0.0.0/8\"]\n{dsn}", "",
       [](const config& c, const fs::path&) {
         EXPECT_TRUE(c.IsTrusted(from("10.20.30.40:5000")));
         EXPECT_FALSE(c.IsTrusted(from("11.0.0.1:5000")));
       }},
      {"host bits of an entry are cleared", "trusted:\n  - 10.1.2.3/8\n  - fd00:1::5/32\n{dsn}", "",
       [](const config& c, const fs::path&) {
         EXPECT_TRUE(c.IsTrusted(from("10.200.0.1:1")));
         EXPECT_TRUE(c.IsTrusted(from("[fd00:1:ffff::1]:1")));
         EXPECT_FALSE(c.IsTrusted(from("[fd00:2::1]:1")));
       }},
      {"bare address in trusted", "trusted: [\"10.0.0.1\"]\n{dsn}", "invalid CIDR address: 10.0.0.1", nullptr},
      {"prefix too long", "trusted: [\"10.0.0.0/33\"]\n{dsn}", "invalid CIDR address: 10.0.0.0/33", nullptr},
      // The entries are read by the framework's parser (tests/ziv/ipnet_test.cpp has its table).
      {"leading zero in a prefix length", "trusted: [\"10.0.0.0/08\"]\n{dsn}", "invalid CIDR address: 10.0.0.0/08",
       nullptr},
      {"IPv4-mapped network holds IPv4 peers", "trusted: [\"::ffff:10.0.0.0/104\"]\n{dsn}", "",
       [](const config& c, const fs::path&) {
         EXPECT_TRUE(c.IsTrusted(from("10.1.2.3:1")));
         EXPECT_TRUE(c.IsTrusted(from("[::ffff:10.1.2.3]:1")));
         EXPECT_FALSE(c.IsTrusted(from("11.0.0.1:1")));
       }},
      {"loopback trusted by default", "{dsn}", "",
       [](const config& c, const fs::path&) {
         EXPECT_TRUE(c.IsTrusted(from("127.0.0.1:40000")));
         EXPECT_TRUE(c.IsTrusted(from("127.9.8.7:1")));
         EXPECT_TRUE(c.IsTrusted(from("[::1]:40000")));
         EXPECT_TRUE(c.IsTrusted(from("[::ffff:127.0.0.1]:1")));
         EXPECT_FALSE(c.IsTrusted(from("10.0.0.1:1")));
         EXPECT_FALSE(c.IsTrusted(from("[::2]:1")));
         EXPECT_FALSE(c.IsTrusted(from("127.0.0.1")));  // no port: not host:port
         // Names are not resolved, not even one that usually means loopback.
         EXPECT_FALSE(c.IsTrusted(from("localhost:80")));
         EXPECT_FALSE(c.IsTrusted(from("")));
       }},
      {"unknown keys ignored", "colour: blue\nPort: 99\n{dsn}", "",
       [](const config& c, const fs::path&) { EXPECT_EQ(c.Port, 2564); }},
      {"empty file", "", "EOF", nullptr, true},
      {"only comments", "# nothing here\n", "EOF", nullptr, true},
      {"bare number duration", "{dsn}  conn:\n    life_time: 90\n", "config: line 7: 'dsn.conn.life_time': "
       "invalid duration \"90\": missing unit (ns, us, ms, s, m or h)", nullptr, true},
      {"duration text", "{dsn}  conn:\n    life_time: 1h30m\n    idle_time: 1.5s\n    max_open: 4\n", "",
       [](const config& c, const fs::path&) {
         // A failed ASSERT leaves this lambda only, before the pointers are followed; the loop
         // goes on with the next row.
         ASSERT_TRUE(c.DSN && c.DSN->Conn);
         EXPECT_EQ(c.DSN->Conn->Lifetime, std::chrono::minutes(90));
         // Fractions are allowed: 1.5s is 1500 milliseconds.
         EXPECT_EQ(c.DSN->Conn->IdleTime, std::chrono::milliseconds(1500));
         EXPECT_EQ(c.DSN->Conn->MaxOpen, 4);
         // max_idle is not in the file and stays 0, though its neighbour max_open is set.
         EXPECT_EQ(c.DSN->Conn->MaxIdel, 0);
       }},
      {"logging defaults", "{dsn}", "",
       [](const config& c, const fs::path& dir) {
         ASSERT_TRUE(c.Logging);
         // Without a path the logs go beside the configuration file, wherever the service was
         // started.
         EXPECT_EQ(c.Logging->Path, (dir / "log").string());
         // 10 * 1024 * 1024.
         EXPECT_EQ(c.Logging->Split, 10485760);
         EXPECT_EQ(c.Logging->Keep, 10);
         EXPECT_FALSE(c.Logging->Debug);
         // Loading creates the directory itself, not just the setting.
         EXPECT_TRUE(fs::is_directory(dir / "log"));
       }},
      {"logging values kept", "logging:\n  path: ../logs/x\n  split: 5\n  keep: 2\n  debug: true\n  trace: 3\n{dsn}", "",
       [](const config& c, const fs::path& dir) {
         ASSERT_TRUE(c.Logging);
         // "../logs/x" is resolved from etc/<name>/ to etc/logs/x, with the dots removed. Neither
         // logs nor x exists before the load, so both levels have to be created.
         EXPECT_EQ(c.Logging->Path, (dir.parent_path() / "logs" / "x").string());
         EXPECT_EQ(c.Logging->Split, 5);
         EXPECT_EQ(c.Logging->Keep, 2);
         EXPECT_TRUE(c.Logging->Debug);
         EXPECT_EQ(c.Logging->Trace, 3);
         EXPECT_TRUE(fs::is_directory(dir.parent_path() / "logs" / "x"));
       }},
      {"trace out of range", "logging:\n  trace: 256\n{dsn}", "config: line 2: 'logging.trace' expects an integer "
       "from 0 to 255, got \"256\"", nullptr, true},
      {"ums with trailing slash", "ums: HTTPS://Um.Example.Net/\n{dsn}", "",
       [](const config& c, const fs::path&) { EXPECT_EQ(utils::UMS(), "HTTPS://Um.Example.Net"); }},
      {"empty ums uses the default", "{dsn}", "",
       [](const config& c, const fs::path&) { EXPECT_EQ(utils::UMS(), utils::kDefaultUMS); }},
      {"plain http ums", "ums: http://um.example.net\n{dsn}", "'ums' must be a HTTPS url", nullptr},
      {"no retention section keeps every record", "{dsn}", "",
       [](const config& c, const fs::path&) { EXPECT_FALSE(c.Retention); }},
      {"retention runs every 10m by default", "{dsn}retention:\n  max_age: 720h\n", "",
       [](const config& c, const fs::path&) {
         // The section is optional as a whole, but once it is there max_age is required and only
         // the interval has a default.
         ASSERT_TRUE(c.Retention);
         EXPECT_EQ(c.Retention->MaxAge, std::chrono::hours(720));
         EXPECT_EQ(c.Retention->Every, std::chrono::minutes(10));
       }},
      {"retention values kept", "retention:\n  max_age: 1.5h\n  every: 30s\n{dsn}", "",
       [](const config& c, const fs::path&) {
         ASSERT_TRUE(c.Retention);
         // 1.5h is 90 minutes.
         EXPECT_EQ(c.Retention->MaxAge, std::chrono::minutes(90));
         EXPECT_EQ(c.Retention->Every, std::chrono::seconds(30));
       }},
      {"retention without max_age", "retention:\n  every: 1m\n{dsn}", "config: retention.max_age not defined",
       nullptr, true},
      {"empty retention section", "retention:\n{dsn}", "config: retention.max_age not defined", nullptr, true},
      {"zero max_age", "retention:\n  max_age: 0s\n{dsn}", "config: 'retention.max_age' must be positive", nullptr,
       true},
      {"negative max_age", "retention: {max_age: -1h}\n{dsn}", "config: 'retention.max_age' must be positive",
       nullptr, true},
      {"zero every", "retention:\n  max_age: 1h\n  every: 0m\n{dsn}", "config: 'retention.every' must be positive",
       nullptr, true},
      {"negative every", "retention: {max_age: 1h, every: -10m}\n{dsn}", "config: 'retention.every' must be positive",
       nullptr, true},
      {"max_age without unit", "retention:\n  max_age: 30\n{dsn}", "config: line 2: 'retention.max_age': "
       "invalid duration \"30\": missing unit (ns, us, ms, s, m or h)", nullptr, true},
      {"retention as a list", "retention: [720h]\n{dsn}", "config: line 1: 'retention' expects a mapping, got a list",
       nullptr, true},
      {"serving defaults", "{dsn}", "",
       [](const config& c, const fs::path&) {
         EXPECT_EQ(c.Serving.Workers, 64);
         EXPECT_EQ(c.Serving.MaxWaiting, 256);
         EXPECT_EQ(c.Serving.MaxWait, std::chrono::seconds(3));
         // With no list there are no networks to compare with, and any client may submit. This
         // differs from an empty list, which admits nobody.
         EXPECT_FALSE(c.intakeNets);
         EXPECT_TRUE(c.MaySubmit(from("203.0.113.9:1")));
       }},
      {"serving values kept", "serving:\n  workers: 8\n  max_waiting: 20\n  max_wait: 500ms\n{dsn}", "",
       [](const config& c, const fs::path&) {
         EXPECT_EQ(c.Serving.Workers, 8);
         EXPECT_EQ(c.Serving.MaxWaiting, 20);
         // A max_wait below one second is kept exactly; the lower limit is 1ms.
         EXPECT_EQ(c.Serving.MaxWait, std::chrono::milliseconds(500));
       }},
      {"zero workers", "serving: {workers: 0}\n{dsn}", "config: 'serving.workers' must be between 1 and 4096",
       nullptr, true},
      {"too many workers", "serving: {workers: 100000}\n{dsn}",
       "config: 'serving.workers' must be between 1 and 4096", nullptr, true},
      {"negative max_waiting", "serving: {max_waiting: -1}\n{dsn}", "config: 'serving.max_waiting' must be positive",
       nullptr, true},
      {"max_wait below a millisecond", "serving: {max_wait: 10us}\n{dsn}",
       "config: 'serving.max_wait' must be at least 1ms", nullptr, true},
      {"intake from listed networks only", "intake_from: [\"10.0.0.0/8\", \"fd00::/8\"]\n{dsn}", "",
       [](const config& c, const fs::path&) {
         EXPECT_TRUE(c.MaySubmit(from("10.1.2.3:5000")));
         EXPECT_TRUE(c.MaySubmit(from("[fd00::1]:5000")));
         // Loopback is not implied: the list is the whole of it.
         EXPECT_FALSE(c.MaySubmit(from("127.0.0.1:5000")));
         EXPECT_FALSE(c.MaySubmit(from("11.0.0.1:5000")));
         // A peer without a readable address cannot be in a listed network, so it is refused once
         // a list exists.
         EXPECT_FALSE(c.MaySubmit(from("")));
       }},
      {"empty intake_from admits nobody", "intake_from: []\n{dsn}", "",
       [](const config& c, const fs::path&) { EXPECT_FALSE(c.MaySubmit(from("127.0.0.1:1"))); }},
      {"intake_from without entries leaves intake open", "intake_from:\n  # - 10.0.0.0/8\n{dsn}", "",
       [](const config& c, const fs::path&) { EXPECT_TRUE(c.MaySubmit(from("203.0.113.9:1"))); }},
      {"bad intake_from entry", "intake_from: [\"10.0.0.1\"]\n{dsn}", "invalid CIDR address: 10.0.0.1", nullptr,
       true},
      {"a listed proxy's last X-Forwarded-For entry names the client",
       "proxies: [\"192.0.2.1/32\"]\ntrusted: [\"10.0.0.0/8\"]\nintake_from: [\"10.0.0.0/8\"]\n{dsn}", "",
       [](const config& c, const fs::path&) {
         // A request from peer that carries the given X-Forwarded-For value.
         const auto via = [](std::string peer, std::string forwarded) {
           platform::Request r = from(std::move(peer));
           r.header.Set("X-Forwarded-For", std::move(forwarded));
           return r;
         };
         EXPECT_TRUE(c.IsTrusted(via("192.0.2.1:1", "10.1.1.1")));
         EXPECT_TRUE(c.MaySubmit(via("192.0.2.1:1", " 203.0.113.9, 10.1.1.1 ")));
         // What the client wrote before the proxy's entry does not count.
         EXPECT_FALSE(c.IsTrusted(via("192.0.2.1:1", "10.1.1.1, 203.0.113.9")));
         EXPECT_FALSE(c.MaySubmit(via("192.0.2.1:1", "10.1.1.1, 203.0.113.9")));
         // Behind a listed proxy even loopback is the proxy's word.
         EXPECT_FALSE(c.IsTrusted(via("192.0.2.1:1", "198.51.100.7")));
         // A peer that is no listed proxy speaks for itself, whatever it forwards.
         EXPECT_FALSE(c.IsTrusted(via("203.0.113.9:1", "10.1.1.1")));
         EXPECT_FALSE(c.MaySubmit(via("203.0.113.9:1", "10.1.1.1")));
         // The peer is in the trusted network but is no listed proxy, so its own address counts
         // and the header cannot take the trust away.
         EXPECT_TRUE(c.IsTrusted(via("10.2.2.2:1", "203.0.113.9")));
         // An entry that is no address leaves the proxy's own.
         EXPECT_FALSE(c.IsTrusted(via("192.0.2.1:1", "unknown")));
         // IPv6 entries stand in the header without brackets or port, unlike peer addresses.
         const std::optional<ziv::IP> v6 = c.ClientIP(via("192.0.2.1:1", "198.51.100.7, 2001:db8::2"));
         ASSERT_TRUE(v6);
         EXPECT_EQ(v6->String(), "2001:db8::2");
       }},
      {"no proxies: forwarding headers do not count", "trusted: [\"10.0.0.0/8\"]\n{dsn}", "",
       [](const config& c, const fs::path&) {
         platform::Request r = from("127.0.0.1:1");
         r.header.Set("X-Forwarded-For", "203.0.113.9");
         EXPECT_TRUE(c.IsTrusted(r));
       }},
      {"bad proxies entry", "proxies: [\"192.0.2.1\"]\n{dsn}", "invalid CIDR address: 192.0.2.1", nullptr, true},
      {"key written twice", "port: 1\nport: 2\n{dsn}", "config: line 2: key 'port' is defined twice", nullptr, true},
      {"top level is a list", "- port: 1\n", "config: line 1: 'configuration' expects a mapping of settings, got a list",
       nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so that a log directory found later can only come from that
    // case's own load.
    const fs::path dir = root_ / "etc" / c.name;
    std::string database;
    std::string yaml = c.yaml;
    // 5 is the length of "{dsn}". The name stays empty when the text has no placeholder, and the
    // database checks for failures below depend on that.
    if (size_t at = yaml.find("{dsn}"); at != std::string::npos) yaml.replace(at, 5, dsnSection(&database));
    // write() wants a path below root_, so the root is taken off again; this works on the text of
    // the path alone.
    const fs::path file = write((dir / "conf.yaml").lexically_relative(root_).string(), yaml);

    const std::string err = loadError(file);
    EXPECT_EQ(err, c.error);
    if (!c.error.empty()) {
      // An early failure must leave no trace: no log directory, and no tables in the database if
      // the file named one. Later failures, such as a bad trusted entry, are not held to this.
      if (c.early) {
        EXPECT_FALSE(fs::exists(dir / "log"));
        if (!database.empty()) {
          EXPECT_TRUE(tables(database).empty());
        }
      }
      continue;
    }
    // Read again for each row, because every successful load replaces the configuration.
    const config& got = vantreld::Config();
    // Shows that the configuration is this row's and not one left from an earlier row.
    EXPECT_EQ(got.file, file.string());
    // Loading also sets up the database, which was empty when the file was written.
    EXPECT_EQ(tables(database).size(), 10u);
    if (c.check) c.check(got, dir);
  }
}

TEST_F(ConfDir, RelativeConfigPathResolvesAgainstWorkingDirectoryThenFileDirectory) {
  write("work/sub/conf.yaml", "gui_path: ui\nlogging:\n  path: logs\n" + dsnSection());
  // The working directory belongs to the whole process. It is put back right after the load and
  // before any assertion can leave the test, or later tests would run in a directory that is
  // removed.
  const fs::path before = fs::current_path();
  fs::current_path(root_ / "work");
  // The path is relative and takes a detour through "..", so the load has to make it absolute and
  // tidy it up.
  const std::string err = loadError("sub/../sub/conf.yaml");
  fs::current_path(before);
  ASSERT_EQ(err, "");

  const config& c = vantreld::Config();
  EXPECT_EQ(c.file, (root_ / "work" / "sub" / "conf.yaml").string());
  // Paths inside the file start from the file's directory, work/sub, and not from the working
  // directory, work.
  EXPECT_EQ(c.GUIPath, (root_ / "work" / "sub" / "ui").string());
  EXPECT_TRUE(fs::is_directory(root_ / "work" / "sub" / "logs"));
  EXPECT_FALSE(fs::exists(root_ / "work" / "logs"));
}

TEST_F(ConfDir, LogPathNamingAFileStopsStartUpWithTheSystemError) {
  // log is the default log path. A plain file of that name stops the directory from being created.
  write("etc/log", "not a directory");
  const fs::path file = write("etc/conf.yaml", dsnSection());
  // The whole text is compared: the operation, the full path and the system's own wording.
  EXPECT_EQ(loadError(file), "mkdir " + (root_ / "etc" / "log").string() + ": Not a directory");
}

TEST_F(ConfDir, UnreachableDatabaseFailsAfterTheChecksAndBeforeLogging) {
  // A port that nothing listens on: the private server's port after it was stopped.
  testsupport::MariaDB db;
  const long long port = db.Port();
  db.Stop();
  // The settings themselves are valid, so the load passes the checks and fails at the connection.
  const fs::path file = write("etc/conf.yaml", "dsn:\n  user: root\n  port: " + std::to_string(port) + "\n");
  // The text comes from the failed connection and is not pinned down; it just must not be empty.
  EXPECT_NE(loadError(file), "");
  // The database comes before logging, so a failed connection leaves no log directory.
  EXPECT_FALSE(fs::exists(root_ / "etc" / "log"));
}

TEST(Duration, ReadsUnitTextsAndRefusesBareNumbers) {
  using std::chrono::nanoseconds;
  // ns counts only in rows with ok set; the refused ones carry 0 as a filler.
  struct Row {
    std::string text;
    bool ok;
    long long ns;
  };
  // Parts are added up: 2m0.5s is 120 s plus 0.5 s, or 120'500'000'000 ns. A unit is required even
  // for zero, so "0" is refused and "0s" is not. 3000000h would be about 1.08e19 ns, more than the
  // 9.22e18 that a signed 64-bit count can hold, and is refused instead of wrapping round.
  const Row rows[] = {
      {"90s", true, 90'000'000'000},       {"1h30m", true, 5'400'000'000'000}, {"1.5h", true, 5'400'000'000'000},
      {"250ms", true, 250'000'000},        {"7us", true, 7'000},               {"3ns", true, 3},
      {"2m0.5s", true, 120'500'000'000},   {"-1s", true, -1'000'000'000},      {"0s", true, 0},
      {"1.s", true, 1'000'000'000},        {"90", false, 0},                   {"0", false, 0},
      {"", false, 0},                      {"5d", false, 0},                   {"s", false, 0},
      {"10 s", false, 0},                  {"3000000h", false, 0},             {"7\u00b5s", true, 7'000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    if (!r.ok) {
      EXPECT_THROW(vantreld::parseDuration(r.text), vow::Failure);
    } else {
      EXPECT_EQ(vantreld::parseDuration(r.text), nanoseconds(r.ns));
    }
  }
}

TEST(DecodeConfig, ReadsEveryKeyOfTheNestedSections) {
  // Decoding works on the text alone: it opens no file or database, resolves no path and fills in
  // no retention interval. Block and inline mappings are mixed here on purpose, since both must
  // give the same result.
  const config c = vantreld::decodeConfig(R"(
port: 0x10
dsn:
  host: db1
  port: 3310
  user: app
  pass: 1234
  name: calls
  args: {charset: utf8mb4, loc: UTC}
  conn: {life_time: 1m, max_open: 8, max_idle: 2, idle_time: 30s}
gui_path: "web"
logging: {path: l, split: 1, keep: 2, debug: yes, trace: 255}
ums: https://u.example/
trusted: [10.0.0.0/8]
retention: {max_age: 720h, every: 5m}
)");
  // Integers may be written in hexadecimal: 0x10 is 16.
  EXPECT_EQ(c.Port, 16);
  ASSERT_TRUE(c.DSN);
  EXPECT_EQ(c.DSN->Host, "db1");
  EXPECT_EQ(c.DSN->Port, 3310);
  EXPECT_EQ(c.DSN->User, "app");
  // Written without quotes, this looks like a number in YAML but is kept as text, digit for digit.
  EXPECT_EQ(c.DSN->Pass, "1234");
  EXPECT_EQ(c.DSN->Name, "calls");
  ASSERT_TRUE(c.DSN->Args);
  EXPECT_EQ(*c.DSN->Args, (std::map<std::string, std::string>{{"charset", "utf8mb4"}, {"loc", "UTC"}}));
  ASSERT_TRUE(c.DSN->Conn);
  EXPECT_EQ(c.DSN->Conn->Lifetime, std::chrono::minutes(1));
  EXPECT_EQ(c.DSN->Conn->MaxOpen, 8);
  EXPECT_EQ(c.DSN->Conn->MaxIdel, 2);
  EXPECT_EQ(c.DSN->Conn->IdleTime, std::chrono::seconds(30));
  // Still as written; loadConfig is what turns it into a path beside the file.
  EXPECT_EQ(c.GUIPath, "web");
  ASSERT_TRUE(c.Logging);
  EXPECT_EQ(c.Logging->Path, "l");
  // The highest value allowed; 256 is refused.
  EXPECT_EQ(c.Logging->Trace, 255);
  // The file says "yes", which is read as true.
  EXPECT_TRUE(c.Logging->Debug);
  // The slash at the end is still there; it is gone only from utils::UMS() after a load.
  EXPECT_EQ(c.UMS, "https://u.example/");
  // Entries are kept as texts here and not yet parsed as networks.
  EXPECT_EQ(c.Trusted, std::vector<std::string>{"10.0.0.0/8"});
  // A section that is not in the file stays empty, which lets loadConfig tell "not given" from
  // "given with zeros" and report a missing dsn.
  EXPECT_FALSE(vantreld::decodeConfig("port: 1\n").DSN.has_value());
  EXPECT_FALSE(vantreld::decodeConfig("port: 1\n").Logging.has_value());
  ASSERT_TRUE(c.Retention);
  EXPECT_EQ(c.Retention->MaxAge, std::chrono::hours(720));
  EXPECT_EQ(c.Retention->Every, std::chrono::minutes(5));
  EXPECT_FALSE(vantreld::decodeConfig("port: 1\n").Retention.has_value());
  // The default interval is loadConfig's.
  EXPECT_FALSE(vantreld::decodeConfig("retention: {max_age: 1h}\n").Retention->Every.has_value());
}

TEST(DecodeConfig, TheOtlpSection) {
  const config absent = vantreld::decodeConfig("port: 1\n");
  // Unlike dsn, logging and retention, this section always has a value, and without it in the file
  // intake is on.
  EXPECT_TRUE(absent.Otlp.Enabled);
  EXPECT_TRUE(absent.Otlp.Mapping.Indexes.empty());
  EXPECT_TRUE(absent.Otlp.Mapping.ResourceProps.empty());
  const config c = vantreld::decodeConfig(R"(
otlp:
  enabled: false
  indexes: [http.response.status_code, user.id]
  resource_props: [service.version]
)");
  EXPECT_FALSE(c.Otlp.Enabled);
  // The dots are part of the attribute name and do not lead into nested mappings.
  EXPECT_EQ(c.Otlp.Mapping.Indexes, (std::vector<std::string>{"http.response.status_code", "user.id"}));
  EXPECT_EQ(c.Otlp.Mapping.ResourceProps, std::vector<std::string>{"service.version"});
  // A section without `enabled` (or with all of it commented out) keeps intake on.
  EXPECT_TRUE(vantreld::decodeConfig("otlp:\n  indexes: [a]\n").Otlp.Enabled);
  // A key with nothing behind it is null in YAML and counts as an empty section, not as a wrong
  // type.
  EXPECT_TRUE(vantreld::decodeConfig("otlp:\n").Otlp.Enabled);
}

TEST(DecodeConfig, WrongTypesAndBrokenYamlAreErrorsOfTheFile) {
  struct Row {
    std::string yaml;
    std::string error;
  };
  const Row rows[] = {
      {"port: abc\n", "config: line 1: 'port' expects an integer, got \"abc\""},
      {"port: 1.5\n", "config: line 1: 'port' expects an integer, got \"1.5\""},
      {"port: 99999999999999999999\n", "config: line 1: 'port' expects an integer, got \"99999999999999999999\""},
      {"gui_path: [a]\n", "config: line 1: 'gui_path' expects a text, got a list"},
      {"trusted: 10.0.0.0/8\n", "config: line 1: 'trusted' expects a list of texts, got \"10.0.0.0/8\""},
      {"dsn: db1\n", "config: line 1: 'dsn' expects a mapping, got \"db1\""},
      {"logging:\n  debug: maybe\n", "config: line 2: 'logging.debug' expects true or false, got \"maybe\""},
      {"dsn:\n  args:\n    a: {b: c}\n", "config: line 3: 'dsn.args.a' expects a text, got a mapping"},
      {"otlp:\n  enabled: sometimes\n", "config: line 2: 'otlp.enabled' expects true or false, got \"sometimes\""},
      {"otlp:\n  indexes: user.id\n", "config: line 2: 'otlp.indexes' expects a list of texts, got \"user.id\""},
      {"otlp: [a]\n", "config: line 1: 'otlp' expects a mapping, got a list"},
      {"port: [1\n", ""},  // syntax error: message from the reader, checked for its prefix
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.yaml);
    try {
      vantreld::decodeConfig(r.yaml);
      // Reached only when the text was accepted. ADD_FAILURE records that and lets the remaining
      // rows run.
      ADD_FAILURE() << "accepted";
    } catch (const vow::Failure& f) {
      // Only vow::Failure is caught, so an error of another type leaves the loop and fails the
      // test.
      if (r.error.empty()) {
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix.
        EXPECT_EQ(std::string(f.what()).rfind("config: line ", 0), 0u) << f.what();
      } else {
        EXPECT_EQ(std::string(f.what()), r.error);
      }
    }
  }
}

}  // namespace
