// Connection settings of the database pool, as read from the configuration's `dsn`
// section, and the opening of the pool.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vow/vow.h"

namespace rowmill {

class DB;

// Pool limits. A value of zero or less means "no limit", except MaxIdel, where it
// means that no idle connection is kept.
struct ConnCtrl {
  std::chrono::nanoseconds Lifetime{0};  // `life_time`
  long long MaxOpen = 0;                 // `max_open`
  long long MaxIdel = 0;                 // `max_idle`
  std::chrono::nanoseconds IdleTime{0};  // `idle_time`
};

struct DSN {
  std::string Host;  // empty means "127.0.0.1"
  long long Port = 0;
  std::string User;
  std::string Pass;
  std::string Name;
  std::optional<std::map<std::string, std::string>> Args;
  std::optional<ConnCtrl> Conn;

  // The connection text for driver "mysql" or "postgres". Adds the driver's default
  // parameters to Args (creating it when absent) for names not yet present.
  // Errors: "invalid DSN: missing 'user'", "invalid DSN: unknown driver '%s'".
  std::pair<std::string, vow::Err> String(std::string_view driver);
  // Opens the pool (no server contact yet) and applies Conn.
  std::pair<std::shared_ptr<DB>, vow::Err> Connect(std::string_view driver);
  // As Connect, raising the error.
  std::shared_ptr<DB> MustConnect(std::string_view driver);
};

}  // namespace rowmill
