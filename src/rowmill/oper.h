// Statement operations shared by the pool (DB) and an open transaction (Tx), and the
// free functions that take either.
//
// Statements with arguments always run as server-side prepared statements with the
// arguments bound; statements without arguments go over the text protocol. Every
// call honours the deadline and cancellation of its context (null: no deadline): on
// expiry it stops waiting at once, raises ContextError with the context's reason and
// closes the connection. Server and client errors are raised as rowmill::Error.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "rowmill/errors.h"
#include "rowmill/record.h"
#include "rowmill/rows.h"
#include "rowmill/value.h"

namespace rowmill {

namespace detail {
class Conn;
}

using Args = std::vector<Value>;

// The outcome of a statement that returns no rows.
struct Result {
  int64_t RowsAffected = 0;
  int64_t LastInsertId = 0;
};

class Operator;

// A prepared statement of an Operator, which must outlive it. Statements are kept
// per connection and reused by text, so preparing the same text again is cheap.
// Move-only; Close() (or the destructor) ends its use.
class Stmt {
 public:
  Stmt(Operator* op, std::string query) : op_(op), query_(std::move(query)) {}
  Stmt(Stmt&& o) noexcept : op_(std::exchange(o.op_, nullptr)), query_(std::move(o.query_)) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { Close(); }

  Result ExecContext(const platform::ContextPtr& ctx, const Args& args = {});
  RowsPtr QueryContext(const platform::ContextPtr& ctx, const Args& args = {});
  void Close() { op_ = nullptr; }
  const std::string& Query() const { return query_; }

 private:
  Operator& op();
  Operator* op_;
  std::string query_;
};

class Operator {
 public:
  virtual ~Operator() = default;

  Result Exec(std::string_view query, const Args& args = {}) { return ExecContext(nullptr, query, args); }
  Result ExecContext(const platform::ContextPtr& ctx, std::string_view query, const Args& args = {});
  Stmt Prepare(std::string_view query) { return PrepareContext(nullptr, query); }
  Stmt PrepareContext(const platform::ContextPtr& ctx, std::string_view query);
  RowsPtr Query(std::string_view query, const Args& args = {}) { return QueryContext(nullptr, query, args); }
  RowsPtr QueryContext(const platform::ContextPtr& ctx, std::string_view query, const Args& args = {});
  // The first row, or nullopt when the query returns none.
  std::optional<Record> QueryRow(std::string_view query, const Args& args = {}) {
    return QueryRowContext(nullptr, query, args);
  }
  std::optional<Record> QueryRowContext(const platform::ContextPtr& ctx, std::string_view query,
                                        const Args& args = {});

 protected:
  friend class Stmt;
  // Runs fn (one statement) on a connection of this operator.
  virtual void run(const platform::ContextPtr& ctx, const std::function<void(detail::Conn&)>& fn) = 0;
};

// Runs a query on op; raises the client's error unchanged.
template <class... A>
RowsPtr QueryContext(const platform::ContextPtr& ctx, Operator& op, std::string_view query, const A&... args) {
  return op.QueryContext(ctx, query, Args{Value(args)...});
}

// Runs a statement on op; raises the client's error unchanged.
template <class... A>
Result ExecContext(const platform::ContextPtr& ctx, Operator& op, std::string_view query, const A&... args) {
  return op.ExecContext(ctx, query, Args{Value(args)...});
}

// Prepares a statement on op; raises the client's error unchanged. The caller closes it.
inline Stmt PrepareContext(const platform::ContextPtr& ctx, Operator& op, std::string_view query) {
  return op.PrepareContext(ctx, query);
}

// "(?,?,?)": a parenthesised list of n placeholders, for "IN" over n bound arguments.
// Raises for n == 0, since "IN ()" is no SQL.
std::string Placeholders(size_t n);

}  // namespace rowmill
