// One client connection (MariaDB Connector/C handle) driven through the client's
// non-blocking API, so that every wait on the server is bounded by a context.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "rowmill/oper.h"

struct st_mysql;
struct st_mysql_stmt;

namespace rowmill::detail {

enum class TLSMode { kOff, kPreferred, kVerify, kSkipVerify };

// Everything needed to open a connection, taken from the DSN.
struct ConnOptions {
  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string pass;
  std::string database;
  std::string charset = "utf8mb4";
  unsigned connectTimeout = 0;  // seconds; 0: the client's default
  unsigned readTimeout = 0;
  unsigned writeTimeout = 0;
  TLSMode tls = TLSMode::kOff;
  // Set with SET SESSION on each new connection, in this order.
  std::vector<std::pair<std::string, std::string>> sessionVars;
};

// Calls the client library makes once per process, before any connection.
void LibraryInit();

// Sets one option (a mysql_option) on a handle that has not connected yet; raises
// "rowmill: mysql_options <name>: refused by the client" when the client refuses it.
void SetOption(st_mysql* m, int option, std::string_view name, const void* value);

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects; raises Error or ContextError.
  static std::unique_ptr<Conn> Open(const ConnOptions& opts, const platform::Context* ctx);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result Exec(const platform::Context* ctx, std::string_view query, const Args& args);
  RowsPtr Query(const platform::Context* ctx, std::string_view query, const Args& args);
  // Prepares query (kept in this connection's statement cache).
  void Prepare(const platform::Context* ctx, std::string_view query);
  // As Exec and Query, but always as a prepared statement, also without arguments.
  Result ExecPrepared(const platform::Context* ctx, std::string_view query, const Args& args);
  RowsPtr QueryPrepared(const platform::Context* ctx, std::string_view query, const Args& args);

  // A connection that saw a network error or whose statement was abandoned at a
  // deadline is in an unknown state and must be closed, never reused.
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  // For an idle connection: false when the server closed it meanwhile (restart,
  // wait_timeout), which a look at the socket shows without a round trip.
  bool StillOpen() const;

  Clock::time_point created() const { return created_; }
  Clock::time_point idleSince() const { return idleSince_; }
  void setIdleSince(Clock::time_point t) { idleSince_ = t; }

 private:
  Conn() = default;
  struct Outcome;
  void await(const platform::Context* ctx, int status, const std::function<int(int)>& cont);
  [[noreturn]] void raiseClient();
  [[noreturn]] void raiseStmt(st_mysql_stmt* s);
  void checkContext(const platform::Context* ctx);
  st_mysql_stmt* prepared(const platform::Context* ctx, std::string_view query);
  void evict(std::string_view query);
  void text(const platform::Context* ctx, std::string_view query, Result* result, RowsPtr* rows);
  void binary(const platform::Context* ctx, std::string_view query, const Args& args, Result* result,
              RowsPtr* rows);
  void setSessionVars(const platform::Context* ctx, const ConnOptions& opts);
  // Asks the server, over a connection of its own, to stop the statement this
  // connection abandoned: cutting the connection alone leaves it running there.
  void killStatement() noexcept;

  st_mysql* mysql_ = nullptr;
  std::shared_ptr<const ConnOptions> opts_;  // for the connection that kills a statement
  unsigned long threadId_ = 0;  // the server's id of this connection, once connected
  bool broken_ = false;
  Clock::time_point created_ = Clock::now();
  Clock::time_point idleSince_ = created_;

  // Prepared statements by text, most recently used first; bounded so that texts
  // that vary (lists of placeholders of changing length) do not pile up on the server.
  static constexpr size_t kStmtCacheSize = 64;
  std::list<std::pair<std::string, st_mysql_stmt*>> lru_;
  std::unordered_map<std::string_view, decltype(lru_)::iterator> stmts_;
};

}  // namespace rowmill::detail
