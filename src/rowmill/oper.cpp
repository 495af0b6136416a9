/*
 * Each operation hands run() a callback that does its work on whatever connection the operator
 * supplies, and results come out through a captured local. The pool and a transaction thus share
 * this code and differ in run(). A Stmt keeps only its operator and text, and goes back through
 * that operator's run() for each execution.
 */
#include "rowmill/oper.h"

#include "rowmill/detail/conn.h"
#include "vow/vow.h"

namespace rowmill {

Result Operator::ExecContext(const platform::ContextPtr& ctx, std::string_view query, const Args& args) {
  Result res;
  run(ctx, [&](detail::Conn& c) { res = c.Exec(ctx.get(), query, args); });
  return res;
}

RowsPtr Operator::QueryContext(const platform::ContextPtr& ctx, std::string_view query, const Args& args) {
  RowsPtr rows;
  run(ctx, [&](detail::Conn& c) { rows = c.Query(ctx.get(), query, args); });
  return rows;
}

Stmt Operator::PrepareContext(const platform::ContextPtr& ctx, std::string_view query) {
  // Only the text goes into the Stmt, so a later execution is not tied to this connection.
  run(ctx, [&](detail::Conn& c) { c.Prepare(ctx.get(), query); });
  return Stmt(this, std::string(query));
}

std::optional<Record> Operator::QueryRowContext(const platform::ContextPtr& ctx, std::string_view query,
                                                const Args& args) {
  std::optional<Record> first;
  FetchRow(QueryContext(ctx, query, args), [&](const Record& r) {
    // Copied, since r refers to a temporary record inside FetchRow.
    first = r;
    return false;
  });
  return first;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  // Emptying the source makes later use of it raise in op().
  op_ = std::exchange(o.op_, nullptr);
  query_ = std::move(o.query_);
  return *this;
}

Operator& Stmt::op() {
  if (op_ == nullptr) throw vow::Failure("rowmill: statement is closed");
  return *op_;
}

// The statement runs through the connection's statement cache, so it is prepared on
// each connection of the pool once and then only executed.
Result Stmt::ExecContext(const platform::ContextPtr& ctx, const Args& args) {
  Result res;
  op().run(ctx, [&](detail::Conn& c) { res = c.ExecPrepared(ctx.get(), query_, args); });
  return res;
}

RowsPtr Stmt::QueryContext(const platform::ContextPtr& ctx, const Args& args) {
  RowsPtr rows;
  op().run(ctx, [&](detail::Conn& c) { rows = c.QueryPrepared(ctx.get(), query_, args); });
  return rows;
}

std::string Placeholders(size_t n) {
  // Without this check n = 0 would still give "(?)", as the first mark precedes the loop.
  vow::Assert(n > 0, "Placeholders: an empty list");
  std::string out = "(?";
  for (size_t i = 1; i < n; ++i) out += ",?";
  return out + ")";
}

}  // namespace rowmill
