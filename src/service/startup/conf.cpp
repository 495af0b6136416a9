/*
 * Turns the YAML configuration file into the process-wide settings and brings up what depends on
 * them. decodeConfig only translates text into a config, leaving optional settings unset when they
 * are not written; loadConfig then fills defaults, checks ranges, parses networks, opens the
 * database, starts logging and publishes the record as its last step. Serving code reads the
 * result through Config(), DB() and ServicePool(), without a lock, so loading must be over before
 * requests are served. Address checks for trust and intake share ClientIP, which decides whose
 * address a request counts under.
 */
#include "service/startup/conf.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>

#include "platform/fd.h"
#include "platform/http.h"
#include "rowmill/db.h"
#include "utils/consts.h"
#include "vantrel/init_db.h"
#include "vow/vow.h"
#include "ziv/ipnet.h"

namespace vantreld {

namespace fs = std::filesystem;

namespace {

constexpr long long kDefaultPort = 2564;
// Exclusive: 65535 is accepted, 65536 is not.
constexpr long long kPortLimit = 65536;
// Relative defaults go through config::absPath like written ones, so they start at the
// configuration file's directory: with /srv/app/etc/conf.yaml the GUI is looked for in /srv/app/ui
// and logs go to /srv/app/etc/log.
constexpr std::string_view kDefaultGUIPath = "../ui";
constexpr std::string_view kDefaultLogPath = "log";
constexpr long long kDefaultLogSplit = 10485760;
constexpr long long kDefaultLogKeep = 10;
constexpr std::chrono::nanoseconds kDefaultRetentionEvery = std::chrono::minutes(10);
// Requests that wait on the database at once, and how many more may wait for a thread
// and for how long before they are answered "busy".
constexpr long long kDefaultWorkers = 64;
// Inclusive, unlike kPortLimit.
constexpr long long kMaxWorkers = 4096;
constexpr long long kDefaultMaxWaiting = 256;
constexpr std::chrono::nanoseconds kDefaultMaxWait = std::chrono::seconds(3);
// Longer than the 9 s deadline of a request, so that whatever was read when SIGTERM
// came ends by its own deadline at the latest.
constexpr std::chrono::nanoseconds kDefaultShutdownGrace = std::chrono::seconds(10);


// Written only by loadConfig on the start-up thread; read-only while serving.
config& configRecord() {
  // Constructed on first use, so a caller that runs before loadConfig sees a default record rather
  // than an unconstructed object.
  static config record;
  return record;
}

// Kept apart from the record because the pool is opened, and can be reached through DB(), before
// the record is published.
std::shared_ptr<rowmill::DB>& dbHandle() {
  static std::shared_ptr<rowmill::DB> handle;
  return handle;
}

// Lexical clean: "." and ".." resolved, repeated and trailing separators dropped.
std::string clean(const fs::path& p) {
  // Works on the text alone and follows no symbolic link: "a/link/../b" becomes "a/b" wherever
  // link points. The loop below spares a lone "/", which is the root.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// ---- YAML decoding ----------------------------------------------------------------

int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// Ends decoding with the line, the full key and what was found. A scalar is quoted as written,
// while a mapping or list is only named, as it has no text of its own.
[[noreturn]] void badValue(const YAML::Node& n, const std::string& key, std::string_view want) {
  std::string got;
  switch (n.Type()) {
    case YAML::NodeType::Map: got = "a mapping"; break;
    case YAML::NodeType::Sequence: got = "a list"; break;
    default: got = vow::Sprintf("%q", n.Scalar()); break;
  }
  throw vow::Failure(vow::Sprintf("config: line %d: '%s' expects %s, got %s", lineOf(n), key, want, got));
}

// Makes a missing key and a key without value look alike. Where the difference matters the caller
// asks IsDefined itself, as decodeConfig does for retention.
bool isNull(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// A quoted scalar is text, whatever it looks like ("8080" is no number).
bool isPlain(const YAML::Node& n) { return n.IsScalar() && n.Tag() != "!"; }

// Accepts an optional sign, then decimal, 0x or 0o digits; nullopt for anything else. A bare
// leading zero does not mean octal: "010" is 10, "0o10" is 8.
std::optional<long long> readInteger(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required, so a lone "0x" stays decimal and fails at its "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') base = 8;
  if (base != 10) s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  // Unsigned, so that the magnitude of the smallest long long, one above kMax, still fits.
  // from_chars takes no sign for an unsigned type, which also refuses "+-5".
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // The whole text must be used up: "10MB" would otherwise read as 10.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr unsigned long long kMax = std::numeric_limits<long long>::max();
  if (neg) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The smallest value is returned as a constant, since kMax + 1 does not fit a long long that
    // could then be negated.
    return magnitude == kMax + 1 ? std::numeric_limits<long long>::min()
                                 : -static_cast<long long>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<long long>(magnitude);
}

// No value reads as 0, which loadConfig replaces by a default for the port and the log sizes.
long long decodeInt(const YAML::Node& n, const std::string& key) {
  if (isNull(n)) return 0;
  if (!isPlain(n)) badValue(n, key, "an integer");
  std::optional<long long> v = readInteger(n.Scalar());
  if (!v) badValue(n, key, "an integer");
  return *v;
}

// The range is checked before the cast, which would turn 256 into 0.
std::uint8_t decodeUint8(const YAML::Node& n, const std::string& key) {
  long long v = decodeInt(n, key);
  if (v < 0 || v > 255) badValue(n, key, "an integer from 0 to 255");
  return static_cast<std::uint8_t>(v);
}

// Takes just the listed spellings: "tRue", "1" and a quoted "true" are errors. No value reads as
// false.
bool decodeBool(const YAML::Node& n, const std::string& key) {
  if (isNull(n)) return false;
  if (!isPlain(n)) badValue(n, key, "true or false");
  static const std::set<std::string, std::less<>> kTrue = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const std::set<std::string, std::less<>> kFalse = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  if (kTrue.contains(n.Scalar())) return true;
  if (kFalse.contains(n.Scalar())) return false;
  badValue(n, key, "true or false");
}

// Quoted and plain scalars are both fine here and kept as written, so a password of digits, such
// as 0123, keeps its leading zero.
std::string decodeText(const YAML::Node& n, const std::string& key) {
  if (isNull(n)) return {};
  if (!n.IsScalar()) badValue(n, key, "a text");
  return n.Scalar();
}

// parseDuration knows nothing of the file, so its failure is raised again with line and key added.
std::chrono::nanoseconds decodeDuration(const YAML::Node& n, const std::string& key) {
  if (isNull(n)) return std::chrono::nanoseconds{0};
  if (!n.IsScalar()) badValue(n, key, "a duration such as 90s or 1h30m");
  try {
    return parseDuration(n.Scalar());
  } catch (const vow::Failure& f) {
    throw vow::Failure(vow::Sprintf("config: line %d: '%s': %s", lineOf(n), key, f.what()));
  }
}

// The entries of a mapping by exact key; keys that the caller does not ask for are
// ignored, a key written twice is an error.
std::map<std::string, YAML::Node> entries(const YAML::Node& n, const std::string& key) {
  std::map<std::string, YAML::Node> out;
  if (isNull(n)) return out;
  if (!n.IsMap()) badValue(n, key.empty() ? "configuration" : key, "a mapping");
  for (auto it = n.begin(); it != n.end(); ++it) {
    // A key that is itself a list or mapping cannot match any name asked for, so it is passed
    // over.
    if (!it->first.IsScalar()) continue;
    const std::string& name = it->first.Scalar();
    if (!out.emplace(name, it->second).second) {
      throw vow::Failure(vow::Sprintf("config: line %d: key '%s%s' is defined twice", lineOf(it->first),
                                      key.empty() ? "" : key + ".", name));
    }
  }
  return out;
}

// The node under name, or an undefined node.
YAML::Node field(const std::map<std::string, YAML::Node>& m, const std::string& name) {
  auto it = m.find(name);
  // isNull holds for the undefined node, so decoders can take the result without testing for a
  // missing key first.
  return it == m.end() ? YAML::Node(YAML::NodeType::Undefined) : it->second;
}

// Settings left out become zero here, and loadConfig puts no defaults in their place.
rowmill::ConnCtrl decodeConn(const YAML::Node& n) {
  auto m = entries(n, "dsn.conn");
  rowmill::ConnCtrl c;
  c.Lifetime = decodeDuration(field(m, "life_time"), "dsn.conn.life_time");
  c.MaxOpen = decodeInt(field(m, "max_open"), "dsn.conn.max_open");
  c.MaxIdel = decodeInt(field(m, "max_idle"), "dsn.conn.max_idle");
  c.IdleTime = decodeDuration(field(m, "idle_time"), "dsn.conn.idle_time");
  return c;
}

rowmill::DSN decodeDSN(const YAML::Node& n) {
  auto m = entries(n, "dsn");
  rowmill::DSN d;
  d.Host = decodeText(field(m, "host"), "dsn.host");
  d.Port = decodeInt(field(m, "port"), "dsn.port");
  d.User = decodeText(field(m, "user"), "dsn.user");
  d.Pass = decodeText(field(m, "pass"), "dsn.pass");
  d.Name = decodeText(field(m, "name"), "dsn.name");
  // Args and Conn are assigned only when written; otherwise they stay as the DSN was constructed.
  if (YAML::Node args = field(m, "args"); !isNull(args)) {
    std::map<std::string, std::string> a;
    for (const auto& [k, v] : entries(args, "dsn.args")) a[k] = decodeText(v, "dsn.args." + k);
    d.Args = std::move(a);
  }
  if (YAML::Node conn = field(m, "conn"); !isNull(conn)) d.Conn = decodeConn(conn);
  return d;
}

// Zero and empty stand for "not set" in path, split and keep: loadConfig puts the defaults there,
// so a written "split: 0" gives the default too.
tessel::LogConfig decodeLogging(const YAML::Node& n) {
  auto m = entries(n, "logging");
  tessel::LogConfig l;
  l.Path = decodeText(field(m, "path"), "logging.path");
  l.Split = decodeInt(field(m, "split"), "logging.split");
  l.Keep = decodeInt(field(m, "keep"), "logging.keep");
  l.Debug = decodeBool(field(m, "debug"), "logging.debug");
  l.Trace = decodeUint8(field(m, "trace"), "logging.trace");
  return l;
}

// Unset and zero stay distinct: without "every" loadConfig fills in ten minutes, while a written
// "every: 0s" is refused as not positive.
retentionConfig decodeRetention(const YAML::Node& n) {
  auto m = entries(n, "retention");
  retentionConfig r;
  if (YAML::Node v = field(m, "max_age"); !isNull(v)) r.MaxAge = decodeDuration(v, "retention.max_age");
  if (YAML::Node v = field(m, "every"); !isNull(v)) r.Every = decodeDuration(v, "retention.every");
  return r;
}

// As with retention, what is not written stays unset for loadConfig to fill: "workers: 0" is an
// error, not a request for the default.
servingConfig decodeServing(const YAML::Node& n) {
  auto m = entries(n, "serving");
  servingConfig c;
  if (YAML::Node v = field(m, "workers"); !isNull(v)) c.Workers = decodeInt(v, "serving.workers");
  if (YAML::Node v = field(m, "max_waiting"); !isNull(v)) c.MaxWaiting = decodeInt(v, "serving.max_waiting");
  if (YAML::Node v = field(m, "max_wait"); !isNull(v)) c.MaxWait = decodeDuration(v, "serving.max_wait");
  if (YAML::Node v = field(m, "shutdown_grace"); !isNull(v)) {
    c.ShutdownGrace = decodeDuration(v, "serving.shutdown_grace");
  }
  return c;
}

// A single text in place of the list is refused. Entries are named by their zero-based place, so a
// fault in the second one is reported as "trusted[1]"; an entry without value becomes an empty
// text.
std::vector<std::string> decodeTexts(const YAML::Node& n, const std::string& key) {
  std::vector<std::string> out;
  if (isNull(n)) return out;
  if (!n.IsSequence()) badValue(n, key, "a list of texts");
  for (size_t i = 0; i < n.size(); ++i) out.push_back(decodeText(n[i], vow::Sprintf("%s[%d]", key, i)));
  return out;
}

otlpConfig decodeOtlp(const YAML::Node& n) {
  auto m = entries(n, "otlp");
  otlpConfig o;
  // Without a value the default of otlpConfig stands; the two lists below become empty instead.
  if (YAML::Node v = field(m, "enabled"); !isNull(v)) o.Enabled = decodeBool(v, "otlp.enabled");
  o.Mapping.Indexes = decodeTexts(field(m, "indexes"), "otlp.indexes");
  o.Mapping.ResourceProps = decodeTexts(field(m, "resource_props"), "otlp.resource_props");
  return o;
}

// Counts the documents that the parser sees, without building them.
struct documentProbe : YAML::EventHandler {
  // The callbacks do nothing, because decodeConfig only needs to learn from HandleNextDocument
  // whether the input holds a document at all.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// ---- file reading -------------------------------------------------------------------

std::string readAll(const platform::Fd& f, const std::string& path) {
  std::string out;
  // The error number comes back as the result, so errno is not consulted.
  if (int err = platform::ReadAll(f, &out); err != 0) {
    throw vow::Failure(vow::Sprintf("read %s: %s", path, std::strerror(err)));
  }
  return out;
}

}  // namespace

// ---- durations ----------------------------------------------------------------------

std::chrono::nanoseconds parseDuration(std::string_view text) {
  // Raises and never returns; the declared return type only lets the checks below be written as
  // "return fail(...)". The message quotes the whole text, not the part left to read.
  auto fail = [&](std::string_view why) -> std::chrono::nanoseconds {
    throw vow::Failure(vow::Sprintf("invalid duration %q: %s", text, why));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches a lone sign as well as an empty text.
  if (s.empty()) return fail("empty");
  struct unit {
    std::string_view name;
    long double ns;
  };
  // Microseconds also with the micro sign (U+00B5) or the Greek mu (U+03BC).
  static constexpr unit kUnits[] = {{"ns", 1},  {"us", 1e3},         {"\u00b5s", 1e3}, {"\u03bcs", 1e3},
                                    {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  // The sum of all number and unit pairs, in nanoseconds: "1h30m" adds 1 * 3600e9 and 30 * 60e9 to
  // 5400e9. Pairs may come in any order and repeat.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i++] - '0');
      digits = true;
    }
    // Digits may be missing on one side of the point, as in ".5s" or "1.s", but not on both: the
    // flag stays false for ".s". For "1.5h" the value becomes 1 + 5 * 0.1, then 5400e9 ns.
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    if (!digits) return fail("expected a number");
    // The unit runs up to the next digit or point, so a blank becomes part of it: "1h 30m" fails
    // with the unknown unit "h ".
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view name = s.substr(i, u - i);
    // A plain number fails here, zero included: it has to be written "0s".
    if (name.empty()) return fail("missing unit (ns, us, ms, s, m or h)");
    const unit* found = nullptr;
    for (const auto& k : kUnits) {
      if (k.name == name) found = &k;
    }
    if (!found) return fail(vow::Sprintf("unknown unit %q", name));
    total += value * found->ns;
    // Checked after each pair, so that llround below is not given a sum beyond the range of long
    // long.
    if (total > static_cast<long double>(std::numeric_limits<long long>::max())) return fail("out of range");
    s.remove_prefix(u);
  }
  // Rounded once, after all pairs are added, to the nearest nanosecond: "1.7ns" gives 2. The sign
  // covers the whole text, so "-1h30m" is minus 90 minutes.
  long long ns = std::llround(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

// ---- the record ---------------------------------------------------------------------

std::string config::absPath(std::string_view p) const {
  // An empty path stays empty instead of becoming the directory itself. Relative paths need `file`
  // to be set, which loadConfig does before its first call.
  if (p.empty() || p[0] == '/') return std::string(p);
  return clean(fs::path(file).parent_path() / fs::path(p));
}

namespace {

// An unknown address is in no network, so a request whose peer cannot be read is neither trusted
// nor admitted to a restricted intake.
bool contains(const std::vector<ziv::IPNet>& nets, const std::optional<ziv::IP>& ip) {
  if (!ip) return false;
  for (const auto& n : nets) {
    if (n.Contains(*ip)) return true;
  }
  return false;
}

}  // namespace

// The address a request is judged by: the connection's peer, or the address forwarded by the peer
// when that peer is listed under proxies. From any other peer the forwarding header is not looked
// at.
std::optional<ziv::IP> config::ClientIP(const platform::Request& request) const {
  auto hostPort = ziv::SplitHostPort(request.remoteAddr);
  if (!hostPort) return std::nullopt;
  std::optional<ziv::IP> peer = ziv::ParseIP(hostPort->first);
  if (!contains(proxyNets, peer)) return peer;
  // Only the proxy's own entry counts: the ones before it are whatever the client sent.
  std::optional<ziv::IP> client = ziv::LastForwardedFor(request);
  // A listed proxy that forwards no usable address is judged by its own.
  return client ? client : peer;
}

// Judges the client behind a listed proxy, not the proxy: one running on loopback does not lend
// its own trust to the addresses it forwards.
bool config::IsTrusted(const platform::Request& request) const { return contains(cidrs, ClientIP(request)); }

// With no restriction set, even a request without a readable address may submit. Being trusted
// plays no part: once intake_from is given, it must cover those networks too.
bool config::MaySubmit(const platform::Request& request) const {
  return !intakeNets || contains(*intakeNets, ClientIP(request));
}

const config& Config() { return configRecord(); }

const std::shared_ptr<rowmill::DB>& DB() { return dbHandle(); }

// For code that cannot go on without the pool: raises instead of dereferencing null. Code that can
// run before the pool is open tests DB() itself, as the metrics collectors do.
rowmill::DB& ServicePool() {
  vow::Assert(DB() != nullptr, "database pool not open");
  return *DB();
}

config decodeConfig(std::string_view text) {
  const std::string input(text);
  YAML::Node root;
  try {
    // YAML::Load gives a null node for empty input, just as for a document that says null. The
    // probe tells them apart: a file with nothing but comments is refused, a written "~" passes.
    std::istringstream probeIn(input);
    YAML::Parser probe(probeIn);
    documentProbe sink;
    if (!probe.HandleNextDocument(sink)) throw vow::Failure("EOF");
    root = YAML::Load(input);
  } catch (const YAML::Exception& e) {
    throw vow::Failure(vow::Sprintf("config: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg));
  }

  config c;
  // Leaves every setting unset; loadConfig then stops at the missing dsn.
  if (isNull(root)) return c;
  if (!root.IsMap()) badValue(root, "configuration", "a mapping of settings");
  auto m = entries(root, "");
  c.Port = decodeInt(field(m, "port"), "port");
  if (YAML::Node dsn = field(m, "dsn"); !isNull(dsn)) c.DSN = decodeDSN(dsn);
  c.GUIPath = decodeText(field(m, "gui_path"), "gui_path");
  if (YAML::Node logging = field(m, "logging"); !isNull(logging)) c.Logging = decodeLogging(logging);
  c.UMS = decodeText(field(m, "ums"), "ums");
  c.Trusted = decodeTexts(field(m, "trusted"), "trusted");
  // Stays unset for a key without value, while a written "[]" gives a list that is set and empty.
  if (YAML::Node o = field(m, "origins"); !isNull(o)) c.Origins = decodeTexts(o, "origins");
  // Present but empty still counts as a section, one without max_age.
  if (YAML::Node r = field(m, "retention"); r.IsDefined()) c.Retention = decodeRetention(r);
  if (YAML::Node sv = field(m, "serving"); !isNull(sv)) c.Serving = decodeServing(sv);
  if (YAML::Node mt = field(m, "metrics"); !isNull(mt)) {
    c.Metrics.Open = decodeBool(field(entries(mt, "metrics"), "open"), "metrics.open");
  }
  // A key without value (its entries all commented out) leaves intake open; an empty
  // list admits nobody.
  if (YAML::Node f = field(m, "intake_from"); !isNull(f)) c.IntakeFrom = decodeTexts(f, "intake_from");
  c.Proxies = decodeTexts(field(m, "proxies"), "proxies");
  if (YAML::Node o = field(m, "otlp"); !isNull(o)) c.Otlp = decodeOtlp(o);
  return c;
}

// Runs once at start-up, in an order that matters: the file's own path before any relative path,
// defaults before the checks that dereference them, and settings checks before the database is
// contacted. A missing file ends the process with status 1; other failures are raised.
void loadConfig(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT) {
      vow::LogText("config: file not found: " + path);
      std::exit(1);
    }
    throw vow::Failure(vow::Sprintf("open %s: %s", path, std::strerror(err)));
  }
  // Held until the end: the file stays open while the settings take effect.
  platform::Fd file(fd);

  config c = decodeConfig(readAll(file, path));

  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  vow::Assert(ec, "abs %s: %s", path, ec.message());
  // The base for absPath, so it has to be in place before the log and GUI paths are resolved
  // below.
  c.file = clean(abs);

  vow::Assert(c.Port < kPortLimit, "invalid port '%v'", c.Port);
  if (c.Port == 0) c.Port = kDefaultPort;

  vow::Assert(c.DSN.has_value(), "config: dsn not defined");

  if (c.Retention) {
    retentionConfig& r = *c.Retention;
    vow::Assert(r.MaxAge.has_value(), "config: retention.max_age not defined");
    vow::Assert(*r.MaxAge > std::chrono::nanoseconds::zero(), "config: 'retention.max_age' must be positive");
    if (!r.Every) r.Every = kDefaultRetentionEvery;
    vow::Assert(*r.Every > std::chrono::nanoseconds::zero(), "config: 'retention.every' must be positive");
  }
  // Defaults first, then the checks: afterwards all four optionals hold a value, and defaults pass
  // the same tests as written settings.
  servingConfig& sv = c.Serving;
  if (!sv.Workers) sv.Workers = kDefaultWorkers;
  if (!sv.MaxWaiting) sv.MaxWaiting = kDefaultMaxWaiting;
  if (!sv.MaxWait) sv.MaxWait = kDefaultMaxWait;
  if (!sv.ShutdownGrace) sv.ShutdownGrace = kDefaultShutdownGrace;
  vow::Assert(*sv.Workers > 0 && *sv.Workers <= kMaxWorkers, "config: 'serving.workers' must be between 1 and %d",
              kMaxWorkers);
  vow::Assert(*sv.MaxWaiting > 0, "config: 'serving.max_waiting' must be positive");
  vow::Assert(*sv.MaxWait >= std::chrono::milliseconds(1), "config: 'serving.max_wait' must be at least 1ms");
  vow::Assert(*sv.ShutdownGrace >= std::chrono::nanoseconds::zero(),
              "config: 'serving.shutdown_grace' must not be negative");
  c.proxyNets.clear();
  for (const auto& entry : c.Proxies) c.proxyNets.push_back(ziv::ParseCIDR(entry));
  if (c.IntakeFrom) {
    // Set even when the list has no entries, which is what makes MaySubmit refuse everybody rather
    // than admit everybody.
    c.intakeNets.emplace();
    for (const auto& entry : *c.IntakeFrom) c.intakeNets->push_back(ziv::ParseCIDR(entry));
  }

  std::shared_ptr<rowmill::DB> db = c.DSN->MustConnect("mysql");
  // Set before the schema is prepared, so DB() already gives the pool if InitDB raises.
  dbHandle() = db;
  vantrel::InitDB(*db);

  // A missing logging section is treated like an empty one, so logging starts with defaults either
  // way.
  if (!c.Logging) c.Logging.emplace();
  tessel::LogConfig& log = *c.Logging;
  if (log.Path.empty()) log.Path = kDefaultLogPath;
  if (log.Split == 0) log.Split = kDefaultLogSplit;
  if (log.Keep == 0) log.Keep = kDefaultLogKeep;
  log.Path = c.absPath(log.Path);
  vow::Assert(tessel::InitLogging(log));

  c.cidrs.clear();
  // Loopback is trusted whatever the file says; the configured entries add to it.
  c.cidrs.push_back(ziv::ParseCIDR("127.0.0.0/8"));
  c.cidrs.push_back(ziv::ParseCIDR("::1/128"));
  for (const auto& entry : c.Trusted) c.cidrs.push_back(ziv::ParseCIDR(entry));

  utils::SetUMS(c.UMS);

  if (c.GUIPath.empty()) c.GUIPath = kDefaultGUIPath;
  c.GUIPath = c.absPath(c.GUIPath);

  // Published last: after a failure above, Config() still gives the default record, though the
  // pool or logging may already be up. The record is assigned in place, so references taken from
  // Config() earlier stay valid.
  configRecord() = std::move(c);
}

}  // namespace vantreld
