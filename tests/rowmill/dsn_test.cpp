// Connection settings: the connection texts and the opening of the pool.
#include <gtest/gtest.h>

#include "rowmill/rowmill.h"

namespace {

using rowmill::DSN;

// One row of the text table. String(driver) returns a text together with an error, and wantErr
// decides which of the two is compared with want.
struct TextCase {
  const char* name;
  DSN dsn;
  const char* driver;
  std::string want;  // exact text, or the error text when wantErr
  bool wantErr = false;
};

// The args default is an empty map, which differs from std::nullopt: the latter leaves the DSN
// without any Args, so the tables can cover both states. An empty host or user and port 0 are
// stored as given, which leaves the filling in of defaults to the DSN's own methods.
DSN makeDSN(std::string host, long long port, std::string user, std::string pass, std::string name,
            std::optional<std::map<std::string, std::string>> args = std::map<std::string, std::string>{}) {
  DSN d;
  d.Host = std::move(host);
  d.Port = port;
  d.User = std::move(user);
  d.Pass = std::move(pass);
  d.Name = std::move(name);
  d.Args = std::move(args);
  return d;
}

TEST(DSNString, BuildsTheDriverTexts) {
  // Sets both keys that String adds for mysql, with values other than its defaults, so an
  // overwritten key would show in the text.
  const std::map<std::string, std::string> fixedDefaults{{"loc", "UTC"}, {"parseTime", "false"}};
  // The parameters are expected in key order, with the added defaults sorted in among the
  // caller's: "a b", "k", "loc", "parseTime". Port 0 becomes 3306 for mysql and 5432 for postgres.
  TextCase cases[] = {
      {"defaults for empty host and port", makeDSN("", 0, "app", "", "calls", std::nullopt), "mysql",
       "app@tcp(127.0.0.1:3306)/calls?loc=Local&parseTime=true"},
      {"password after a colon", makeDSN("db1", 0, "app", "s3cret", "calls"), "mysql",
       "app:s3cret@tcp(db1:3306)/calls?loc=Local&parseTime=true"},
      {"IPv6 host in brackets", makeDSN("::1", 3307, "", "", "x"), "mysql",
       "root@tcp([::1]:3307)/x?loc=Local&parseTime=true"},
      {"empty user on localhost is root", makeDSN("localhost", 0, "", "", ""), "mysql",
       "root@tcp(localhost:3306)/?loc=Local&parseTime=true"},
      {"empty user on 127.0.0.1", makeDSN("127.0.0.1", 0, "", "", "n"), "mysql",
       "root@tcp(127.0.0.1:3306)/n?loc=Local&parseTime=true"},
      {"configured defaults stay", makeDSN("h", 1, "u", "", "n", fixedDefaults), "mysql",
       "u@tcp(h:1)/n?loc=UTC&parseTime=false"},
      {"values are path-escaped, names are not",
       makeDSN("h", 0, "u", "", "n", std::map<std::string, std::string>{{"a b", "x y/z;,?"}, {"k", "+:=@$&~._-"}}),
       "mysql", "u@tcp(h:3306)/n?a b=x%20y%2Fz%3B%2C%3F&k=+:=@$&~._-&loc=Local&parseTime=true"},
      {"non-ASCII bytes are escaped", makeDSN("h", 0, "u", "", "n", std::map<std::string, std::string>{{"c", "é"}}),
       "mysql", "u@tcp(h:3306)/n?c=%C3%A9&loc=Local&parseTime=true"},
      {"postgres with password", makeDSN("db1", 0, "app", "pw", "calls"), "postgres",
       "host=db1 port=5432 user=app password=pw dbname=calls sslmode=disable"},
      {"postgres without password, default user", makeDSN("", 6000, "", "", "d", std::nullopt), "postgres",
       "host=127.0.0.1 port=6000 user=postgres dbname=d sslmode=disable"},
      {"postgres keeps a configured sslmode",
       makeDSN("h", 0, "u", "", "d", std::map<std::string, std::string>{{"sslmode", "require"}}), "postgres",
       "host=h port=5432 user=u dbname=d sslmode=require"},
      {"missing user for a remote host", makeDSN("db1", 0, "", "", "n"), "mysql", "invalid DSN: missing 'user'",
       true},
      {"missing user is checked before the driver", makeDSN("db1", 0, "", "", "n"), "oracle",
       "invalid DSN: missing 'user'", true},
      {"missing user for postgres too", makeDSN("10.0.0.1", 0, "", "", "n"), "postgres",
       "invalid DSN: missing 'user'", true},
      {"unknown driver", makeDSN("", 0, "", "", ""), "sqlite", "invalid DSN: unknown driver 'sqlite'", true},
  };
  // Taken by plain reference because String writes its defaults into the DSN it is called on.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, err] = c.dsn.String(c.driver);
    if (c.wantErr) {
      // The ASSERT guards the Error() call below it. It also leaves the whole test, so the rows
      // after a failing one are not run.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), c.want);
      // A failed build gives no partial text along with the error.
      EXPECT_EQ(text, "");
    } else {
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(text, c.want);
    }
  }
}

// String has a lasting effect on the DSN: the defaults it adds stay in Args after the call. A key
// the caller set keeps its value, so loc stays UTC while parseTime is added.
TEST(DSNString, AddsDefaultsToTheCallersArgs) {
  DSN d = makeDSN("h", 0, "u", "", "n", std::map<std::string, std::string>{{"loc", "UTC"}});
  ASSERT_FALSE(d.String("mysql").second);
  // Args is an optional, so it has to be known to hold a map before it is dereferenced.
  ASSERT_TRUE(d.Args);
  EXPECT_EQ((*d.Args)["loc"], "UTC");
  EXPECT_EQ((*d.Args)["parseTime"], "true");

  // Without any Args, String has to create the map before it can add sslmode.
  DSN absent = makeDSN("h", 0, "u", "", "n", std::nullopt);
  ASSERT_FALSE(absent.String("postgres").second);
  ASSERT_TRUE(absent.Args);
  EXPECT_EQ((*absent.Args)["sslmode"], "disable");
}

// Connect and MustConnect report the same refusal in two ways: the first returns a null pool with
// an error, the second raises vow::Failure with the same text.
TEST(DSNConnect, RefusesWhatItCannotOpen) {
  struct Case {
    const char* name;
    DSN dsn;
    const char* driver;
    const char* want;
  } cases[] = {
      {"no PostgreSQL client", makeDSN("", 0, "", "", ""), "postgres", "rowmill: no SQL client for driver 'postgres'"},
      {"bad settings", makeDSN("db1", 0, "", "", ""), "mysql", "invalid DSN: missing 'user'"},
      {"bad duration", makeDSN("", 0, "", "", "", std::map<std::string, std::string>{{"timeout", "5"}}), "mysql",
       "invalid DSN: invalid duration \"5\" for timeout"},
  };
  // Each DSN goes through both calls in turn, so whatever the first one added to Args must not
  // change the answer of the second. The duration "5" is refused because it has no unit.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [db, err] = c.dsn.Connect(c.driver);
    EXPECT_EQ(db, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.want);
    try {
      c.dsn.MustConnect(c.driver);
      // Records the missing exception without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "MustConnect did not raise";
    } catch (const vow::Failure& f) {
      EXPECT_EQ(std::string(f.what()), c.want);
    }
  }
}

TEST(DSNConnect, OpeningDoesNotContactTheServer) {
  // Nothing listens on port 1; only the first statement finds out.
  DSN d = makeDSN("127.0.0.1", 1, "root", "", "x");
  auto db = d.MustConnect("mysql");
  ASSERT_NE(db, nullptr);
  // Making the pool opened no connection, which is why MustConnect could succeed here.
  EXPECT_EQ(db->GetStats().Open, 0);
  EXPECT_THROW(db->Exec("SELECT 1"), rowmill::Error);
  // The failed attempt must not stay counted as an open connection, or it would use up room in the
  // pool.
  EXPECT_EQ(db->GetStats().Open, 0);
}

}  // namespace
