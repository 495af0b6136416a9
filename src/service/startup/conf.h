// The service's configuration: one YAML file, read once at start-up by loadConfig into
// the process-wide record, read-only afterwards (so request threads need no lock).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rowmill/dsn.h"
#include "tessel/tessel.h"
#include "vantrel/otlp.h"
#include "ziv/ipnet.h"

namespace platform {
class Request;
}
namespace rowmill {
class DB;
}

namespace vantreld {

// `retention`: removal of old records. Decoded as written; loadConfig requires MaxAge
// and fills in Every, so both are set and positive afterwards.
struct retentionConfig {
  std::optional<std::chrono::nanoseconds> MaxAge;  // `max_age`: records that started earlier go
  std::optional<std::chrono::nanoseconds> Every;   // `every`: time between passes
};

// `serving`: how many requests the service takes on at once. Decoded as written;
// loadConfig fills in the defaults, so every member is set and positive afterwards.
struct servingConfig {
  std::optional<long long> Workers;                // `workers`: handler threads
  std::optional<long long> MaxWaiting;             // `max_waiting`: requests that may wait for one
  std::optional<std::chrono::nanoseconds> MaxWait;  // `max_wait`: how long a request may wait
  // `shutdown_grace`: after SIGTERM, how long requests already read may take to finish
  // (zero is allowed: stop at once)
  std::optional<std::chrono::nanoseconds> ShutdownGrace;
};

// `metrics`: the Prometheus endpoint /metrics.
struct metricsConfig {
  bool Open = false;  // `open`: reachable from every network, not only the trusted ones
};

// `otlp`: spans posted to /v1/traces. Absent: taken, with no attribute as index key and
// no resource attribute as property.
struct otlpConfig {
  bool Enabled = true;           // `enabled`: false answers /v1/traces with 404
  vantrel::OtlpMapping Mapping;  // `indexes`, `resource_props`
};

struct config {
  long long Port = 0;                      // `port`
  std::optional<rowmill::DSN> DSN;         // `dsn`
  std::string GUIPath;                     // `gui_path`
  std::optional<tessel::LogConfig> Logging;  // `logging`
  std::string UMS;                         // `ums`
  std::vector<std::string> Trusted;        // `trusted`
  // `origins`: parent domains whose browser origins are admitted when not debugging;
  // absent means the built-in list (see main).
  std::optional<std::vector<std::string>> Origins;
  std::optional<retentionConfig> Retention;  // `retention`; absent: records are kept
  servingConfig Serving;                   // `serving`
  metricsConfig Metrics;                   // `metrics`
  // `intake_from`: networks whose peers may post records; absent: every peer may.
  std::optional<std::vector<std::string>> IntakeFrom;
  std::optional<std::vector<ziv::IPNet>> intakeNets;  // IntakeFrom parsed
  // `proxies`: networks of the proxies in front of the service, whose last
  // X-Forwarded-For entry names the client; absent or empty: no forwarding header counts.
  std::vector<std::string> Proxies;
  std::vector<ziv::IPNet> proxyNets;       // Proxies parsed
  otlpConfig Otlp;                         // `otlp`
  std::vector<ziv::IPNet> cidrs;           // 127.0.0.0/8, ::1/128 and every `trusted` entry
  std::string file;                        // absolute path of the configuration file

  // p unchanged when empty or absolute; otherwise p joined to the directory of the
  // configuration file and cleaned lexically.
  std::string absPath(std::string_view p) const;
  // The client's address: the host part of the request's peer address, or, when that
  // peer lies in proxyNets, the last entry of the request's X-Forwarded-For header (the
  // one the proxy added) when that is an address. nullopt when neither is an address.
  std::optional<ziv::IP> ClientIP(const platform::Request& request) const;
  // True when the client's address (ClientIP) lies inside one of cidrs.
  bool IsTrusted(const platform::Request& request) const;
  // True when intakeNets is absent or holds the client's address (ClientIP).
  bool MaySubmit(const platform::Request& request) const;
};

// The process-wide configuration (empty until loadConfig ran).
const config& Config();
// The process-wide database pool opened by loadConfig (null before).
const std::shared_ptr<rowmill::DB>& DB();
// The pool of DB(), for the endpoints the service registers (they ask for it per
// request). Raises "database pool not open" before loadConfig opened it.
rowmill::DB& ServicePool();

// Reads the configuration file at path into Config(), applies defaults and checks,
// opens the database pool and creates the tables, prepares the log directory, builds
// the trusted networks and sets the user-management address. A file that does not
// exist ends the process with status 1 after writing "config: file not found: <path>"
// to standard error; every other problem is raised as a failure.
void loadConfig(const std::string& path);

// Decodes one YAML document into a fresh record without any of the checks, defaults
// or start-up work of loadConfig. Raises "EOF" when text holds no document, and a
// message naming the line and the key for a value of the wrong type.
config decodeConfig(std::string_view text);

// Reads a duration text: one or more decimal numbers, each with a unit among ns, us
// (or µs), ms, s, m, h ("90s", "1h30m", "1.5h"), optionally signed. Raises for anything
// else, a bare number included.
std::chrono::nanoseconds parseDuration(std::string_view text);

}  // namespace vantreld
