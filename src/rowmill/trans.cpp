#include "rowmill/trans.h"

#include <algorithm>
#include <random>
#include <thread>

#include "rowmill/detail/conn.h"
#include "rowmill/errors.h"

namespace rowmill {

namespace {
// A rollback gives up after this long: the connection is then closed, and the server
// rolls back a transaction whose connection went away.
constexpr auto kRollbackWait = std::chrono::seconds(10);

// ER_LOCK_DEADLOCK: InnoDB chose this transaction as a deadlock's victim, or Galera
// refused its write set at certification or aborted it for a replicated one; either
// way the whole transaction has been rolled back.
constexpr unsigned kDeadlock = 1213;
}  // namespace

Tx::Tx(DB& db, std::unique_ptr<detail::Conn> conn) : db_(&db), conn_(std::move(conn)) {}

Tx::~Tx() {
  if (conn_ == nullptr) return;
  try {
    Rollback();
  } catch (...) {
    // Ignored by design: the failure that brought us here is what matters, and a
    // connection that could not roll back has been dropped (the server rolls back).
  }
}

Tx Begin(DB& db) { return Begin(db, nullptr); }

Tx Begin(DB& db, const platform::ContextPtr& ctx) { return Begin(db, ctx, Isolation::kDefault); }

Tx Begin(DB& db, const platform::ContextPtr& ctx, Isolation level) {
  // SET TRANSACTION without SESSION applies to the next transaction of the connection
  // only, and must come before it starts.
  std::string_view set;
  switch (level) {
    case Isolation::kDefault: break;
    case Isolation::kReadUncommitted: set = "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"; break;
    case Isolation::kReadCommitted: set = "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"; break;
    case Isolation::kRepeatableRead: set = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"; break;
    case Isolation::kSerializable: set = "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"; break;
  }
  std::unique_ptr<detail::Conn> conn;
  db.withConn(
      ctx.get(),
      [&](detail::Conn& c) {
        if (!set.empty()) c.Exec(ctx.get(), set, {});
        c.Exec(ctx.get(), "START TRANSACTION", {});
      },
      &conn);
  return Tx(db, std::move(conn));
}

void Tx::run(const platform::ContextPtr& ctx, const std::function<void(detail::Conn&)>& fn) {
  if (conn_ == nullptr) throw vow::Failure("rowmill: transaction has already been committed or rolled back");
  if (conn_->Broken()) throw vow::Failure("rowmill: the transaction's connection was lost");
  fn(*conn_);
}

void Tx::finish(std::string_view statement) {
  if (conn_ == nullptr) throw vow::Failure("rowmill: transaction has already been committed or rolled back");
  std::unique_ptr<detail::Conn> c = std::move(conn_);
  struct GiveBack {
    DB* db;
    std::unique_ptr<detail::Conn>* c;
    ~GiveBack() { db->release(std::move(*c)); }
  } giveBack{db_, &c};
  if (c->Broken()) throw vow::Failure("rowmill: the transaction's connection was lost");
  if (statement == "ROLLBACK") {
    auto ctx = platform::Context::Background()->WithTimeout(kRollbackWait);
    c->Exec(ctx.get(), statement, {});
  } else {
    c->Exec(nullptr, statement, {});
  }
}

void Tx::Commit() { finish("COMMIT"); }

void Tx::Rollback() { finish("ROLLBACK"); }

bool Conflicted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err.Number() == kDeadlock;
  } catch (...) {
    return false;
  }
}

namespace detail {

bool RestBeforeRetry(const platform::ContextPtr& ctx, const RetryPolicy& policy, int tryNumber) {
  if (tryNumber >= policy.Tries) return false;
  const auto cap =
      std::min<std::chrono::milliseconds>(policy.MostPause, policy.FirstPause * (1LL << std::min(tryNumber - 1, 20)));
  thread_local std::mt19937_64 random{std::random_device{}()};
  const auto rest = std::chrono::microseconds(
      std::uniform_int_distribution<int64_t>(0, std::chrono::microseconds(cap).count())(random));
  const auto until = std::chrono::steady_clock::now() + rest;
  if (ctx) {
    const std::optional<platform::Context::Clock::duration> left = ctx->Remaining();
    // A try that could not even begin before the deadline is not worth the rest.
    if (ctx->Done() || (left && *left <= rest)) return false;
  }
  while (std::chrono::steady_clock::now() < until) {
    if (ctx && ctx->Done()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                              std::chrono::milliseconds(10)));
  }
  return !(ctx && ctx->Done());
}

}  // namespace detail

}  // namespace rowmill
