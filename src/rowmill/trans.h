// Transactions. The safe way to use one is Transact, which commits only when the
// block returns normally and otherwise rolls back and lets the same failure go on:
//
//   rowmill::Transact(db, [&](rowmill::Tx& tx) {
//     rowmill::ExecContext(ctx, tx, "INSERT INTO t (a) VALUES (?)", a);
//   });
//
// A Tx holds one connection of the pool until it is finished. Used by one thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "rowmill/db.h"
#include "rowmill/oper.h"

namespace rowmill {

class Tx : public Operator {
 public:
  Tx(DB& db, std::unique_ptr<detail::Conn> conn);
  // Rolls back when still open (errors ignored): a transaction never commits by itself.
  ~Tx() override;
  // Neither copied nor moved: statements of the transaction point at it.
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Commits; raises the commit error. The transaction is finished either way.
  void Commit();
  // Rolls back; raises the rollback error. The transaction is finished either way.
  void Rollback();
  // True once committed or rolled back.
  bool Done() const { return conn_ == nullptr; }

 protected:
  void run(const platform::ContextPtr& ctx, const std::function<void(detail::Conn&)>& fn) override;

 private:
  void finish(std::string_view statement);

  DB* db_;
  std::unique_ptr<detail::Conn> conn_;
};

// The isolation level of one transaction; kDefault is the session's.
enum class Isolation { kDefault, kReadUncommitted, kReadCommitted, kRepeatableRead, kSerializable };

// Opens a transaction on a connection of its own, with the server's default isolation
// level and no deadline; raises on error.
Tx Begin(DB& db);
// As Begin(db), but waiting for a free connection and for the server only until ctx
// ends. The deadline does not carry over to the statements of the transaction.
Tx Begin(DB& db, const platform::ContextPtr& ctx);
// As Begin(db, ctx), at the given isolation level. The level holds for this transaction
// only: the connection's session keeps its own for the next user of the pool.
Tx Begin(DB& db, const platform::ContextPtr& ctx, Isolation level);

// Runs block(tx) in a new transaction and returns its result. Commits when the block
// returns normally (raising a commit error); when a failure leaves the block, rolls
// back (a rollback error is ignored) and rethrows that same failure unchanged.
template <class F>
std::invoke_result_t<F, Tx&> Transact(DB& db, F&& block) {
  return Transact(db, nullptr, std::forward<F>(block));
}

// As Transact(db, block), the transaction begun with Begin(db, ctx).
template <class F>
std::invoke_result_t<F, Tx&> Transact(DB& db, const platform::ContextPtr& ctx, F&& block) {
  return Transact(db, ctx, Isolation::kDefault, std::forward<F>(block));
}

// As Transact(db, block), the transaction begun with Begin(db, ctx, level).
template <class F>
std::invoke_result_t<F, Tx&> Transact(DB& db, const platform::ContextPtr& ctx, Isolation level, F&& block) {
  // A failure leaving the block skips Commit; unwinding destroys tx, which rolls
  // back, and the failure itself travels on untouched.
  Tx tx = Begin(db, ctx, level);
  if constexpr (std::is_void_v<std::invoke_result_t<F, Tx&>>) {
    std::forward<F>(block)(tx);
    if (!tx.Done()) tx.Commit();
  } else {
    std::invoke_result_t<F, Tx&> result = std::forward<F>(block)(tx);
    if (!tx.Done()) tx.Commit();
    return result;
  }
}

// Whether the failure e tells that the server rolled back the whole transaction because
// it conflicted with another one: a deadlock, or on a Galera cluster a write set that
// lost certification to another node's (reported as a deadlock too). Such a transaction
// left nothing behind and may be run again as it was.
bool Conflicted(const std::exception_ptr& e);

// How TransactRetrying runs a transaction again after a conflict.
struct RetryPolicy {
  int Tries = 5;  // in all, the first one included
  // Between tries the caller rests a random time up to FirstPause, doubled with every
  // retry and never above MostPause, so that transactions that collided once do not
  // collide again in step.
  std::chrono::milliseconds FirstPause{20};
  std::chrono::milliseconds MostPause{400};
};

// Told of each conflict that is retried: the failure and the number of the try (1 for
// the first) that it ended.
using RetryNotice = std::function<void(const std::exception_ptr& failure, int tryNumber)>;

namespace detail {
// Rests before try number tryNumber + 1; false when that try is not to be made: the
// tries are used up, or ctx ends before the rest does.
bool RestBeforeRetry(const platform::ContextPtr& ctx, const RetryPolicy& policy, int tryNumber);
}  // namespace detail

// As Transact(db, ctx, level, block), run again, whole, while it fails with a conflict
// (Conflicted), at most policy.Tries times in all and never beyond ctx's deadline.
// onRetry (may be empty) hears of every retry. Raises the failure of the last try. The
// block must leave nothing outside the transaction that a second run would repeat.
template <class F>
std::invoke_result_t<F, Tx&> TransactRetrying(DB& db, const platform::ContextPtr& ctx, Isolation level,
                                              const RetryPolicy& policy, const RetryNotice& onRetry, F&& block) {
  for (int tryNumber = 1;; ++tryNumber) {
    try {
      return Transact(db, ctx, level, block);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      if (!Conflicted(failure) || !detail::RestBeforeRetry(ctx, policy, tryNumber)) throw;
      if (onRetry) onRetry(failure, tryNumber);
    }
  }
}

}  // namespace rowmill
