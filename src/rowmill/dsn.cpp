/*
 * Turns connection settings into a driver's connection text or into a ready DB pool. Connect first
 * calls String, which checks the settings and adds default parameters to Args, then has optionsOf
 * translate the same fields for the client and applies the pool limits. The text itself is not
 * parsed back or used to connect. String can write text for two drivers, but Connect builds a pool
 * just for "mysql".
 */
#include "rowmill/dsn.h"

#include <cctype>
#include <cmath>

#include "platform/form.h"
#include "rowmill/db.h"
#include "rowmill/detail/conn.h"

namespace rowmill {

namespace {

bool isLocal(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// A duration text such as "90s", "1m30s" or "500ms".
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double total = 0;
  // Each round takes one number and its unit and adds them up: "1m30s" gives 60e9 and then 30e9,
  // together 90e9 nanoseconds.
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    // A sign or a space in front ends up here, so "-5s" is refused. A bare "90" fails later, as
    // its unit is empty.
    if (i == 0) return std::nullopt;
    double n = 0;
    try {
      n = std::stod(std::string(s.substr(0, i)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    double scale = 0;
    if (unit == "ns") scale = 1;
    else if (unit == "us") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return std::nullopt;
    total += n * scale;
  }
  return std::chrono::nanoseconds(static_cast<long long>(total));
}

// Client time-outs are whole seconds; anything shorter rounds up to one.
unsigned seconds(std::chrono::nanoseconds d) {
  // Adding one less than a second before dividing rounds up: 1500 ms gives 2499999999 /
  // 1000000000, which is 2.
  return static_cast<unsigned>(std::max<long long>(1, (d.count() + 999999999) / 1000000000));
}

// Turns the settings into connection options: the client knows charset, collation,
// the three time-outs and tls; other parameters become session variables.
std::pair<detail::ConnOptions, vow::Err> optionsOf(const DSN& dsn) {
  detail::ConnOptions o;
  o.host = dsn.Host.empty() ? "127.0.0.1" : dsn.Host;
  o.port = dsn.Port == 0 ? 3306 : static_cast<unsigned>(dsn.Port);
  o.user = dsn.User.empty() ? "root" : dsn.User;
  o.pass = dsn.Pass;
  o.database = dsn.Name;
  // On an error the options returned are incomplete; Connect looks at the error before using them.
  if (dsn.Port < 0 || dsn.Port > 65535) {
    return {o, vow::Err::New(vow::Sprintf("invalid DSN: bad port %d", dsn.Port))};
  }
  if (!dsn.Args) return {o, {}};
  for (const auto& [name, value] : *dsn.Args) {
    if (name == "loc" || name == "parseTime") {
      // Date-time handling of a client that turns columns into time values. Our rows
      // carry every value as text and the service stores times as integers, so these
      // two have no meaning here.
      continue;
    }
    if (name == "charset") {
      // A list means "the first one the server has"; the first one is used.
      o.charset = value.substr(0, value.find(','));
    } else if (name == "collation") {
      o.sessionVars.emplace_back("collation_connection", value);
    } else if (name == "timeout" || name == "readTimeout" || name == "writeTimeout") {
      auto d = parseDuration(value);
      if (!d) return {o, vow::Err::New(vow::Sprintf("invalid DSN: invalid duration %q for %s", value, name))};
      // Zero stays 0, which leaves the client's default in place; seconds() would have turned it
      // into 1.
      unsigned secs = d->count() > 0 ? seconds(*d) : 0;
      (name == "timeout" ? o.connectTimeout : name == "readTimeout" ? o.readTimeout : o.writeTimeout) = secs;
    } else if (name == "tls") {
      if (value == "true") o.tls = detail::TLSMode::kVerify;
      else if (value == "skip-verify") o.tls = detail::TLSMode::kSkipVerify;
      else if (value == "preferred") o.tls = detail::TLSMode::kPreferred;
      else if (value == "false" || value.empty()) o.tls = detail::TLSMode::kOff;
      else return {o, vow::Err::New(vow::Sprintf("invalid DSN: unsupported tls value %q", value))};
    } else {
      // The name isn't checked here: a bad or unknown one shows up when Conn::Open sets it on a
      // new connection.
      o.sessionVars.emplace_back(name, value);
    }
  }
  return {o, {}};
}

}  // namespace

std::pair<std::string, vow::Err> DSN::String(std::string_view driver) {
  std::string host = Host.empty() ? "127.0.0.1" : Host;
  // Without a user, a local host falls back to root or postgres further down; for other hosts the
  // user must be given.
  if (User.empty() && !isLocal(host)) return {"", vow::Err::New("invalid DSN: missing 'user'")};
  // This changes the DSN itself: the defaults added below remain in Args after the call.
  // try_emplace leaves a value the caller has set untouched.
  if (!Args) Args.emplace();
  auto& args = *Args;
  if (driver == "mysql") {
    args.try_emplace("loc", "Local");
    args.try_emplace("parseTime", "true");
    std::string account = User.empty() ? "root" : User;
    if (!Pass.empty()) account += ":" + Pass;
    std::string port = std::to_string(Port == 0 ? 3306 : Port);
    // An IPv6 address contains colons, so it is bracketed to keep the port apart: ::1 becomes
    // [::1]:3306.
    std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    std::string text = vow::Sprintf("%s@tcp(%s)/%s", account, address, Name);
    std::string params;
    for (const auto& [name, value] : args) {
      if (!params.empty()) params += '&';
      params += vow::Sprintf("%s=%s", name, platform::PathEscape(value));
    }
    // The defaults above guarantee at least one parameter, so the question mark is always followed
    // by something.
    return {text + "?" + params, {}};
  }
  if (driver == "postgres") {
    args.try_emplace("sslmode", "disable");
    std::vector<std::string> items;
    items.push_back(vow::Sprintf("host=%s", host));
    items.push_back(vow::Sprintf("port=%d", Port == 0 ? 5432LL : Port));
    items.push_back(vow::Sprintf("user=%s", User.empty() ? std::string("postgres") : User));
    if (!Pass.empty()) items.push_back(vow::Sprintf("password=%s", Pass));
    items.push_back(vow::Sprintf("dbname=%s", Name));
    for (const auto& [name, value] : args) items.push_back(vow::Sprintf("%s=%s", name, value));
    std::string text;
    for (const auto& item : items) {
      if (!text.empty()) text += ' ';
      text += item;
    }
    return {text, {}};
  }
  return {"", vow::Err::New(vow::Sprintf("invalid DSN: unknown driver '%s'", driver))};
}

std::pair<std::shared_ptr<DB>, vow::Err> DSN::Connect(std::string_view driver) {
  // Called for its checks and for the defaults it adds; "postgres" passes here and is refused just
  // below.
  auto [text, err] = String(driver);
  if (err) return {nullptr, err};
  if (driver != "mysql") {
    return {nullptr, vow::Err::New(vow::Sprintf("rowmill: no SQL client for driver '%s'", driver))};
  }
  auto [opts, optErr] = optionsOf(*this);
  if (optErr) return {nullptr, optErr};
  auto db = std::make_shared<DB>(opts);
  // Without Conn the pool keeps its own defaults. With it all four limits are replaced, so a
  // MaxIdel of 0 means that no idle connection is kept, not the default of 2.
  if (Conn) {
    db->SetConnMaxLifetime(Conn->Lifetime);
    db->SetMaxOpenConns(Conn->MaxOpen);
    db->SetMaxIdleConns(Conn->MaxIdel);
    db->SetConnMaxIdleTime(Conn->IdleTime);
  }
  return {db, {}};
}

std::shared_ptr<DB> DSN::MustConnect(std::string_view driver) {
  auto [db, err] = Connect(driver);
  // Connect returns a null pool together with an error, so the error is dealt with before db is
  // handed out.
  vow::Assert(err);
  return db;
}

}  // namespace rowmill
