/*
 * Pools database connections and runs callbacks on them. withConn borrows a connection through
 * acquire(), calls the function and hands the connection back through release(), which keeps or
 * closes it. mu_ guards the limits, counters and idle list, and freed_ wakes threads waiting for a
 * slot. open_ counts idle connections, those in use and those still being opened, so each path
 * that closes one must lower it.
 */
#include "rowmill/db.h"

#include <errmsg.h>

#include "rowmill/detail/conn.h"

namespace rowmill {

namespace {
// Longest single wait for a free connection before the context is looked at again
// (its cancellation is a flag, not an event).
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
}  // namespace

DB::DB(const detail::ConnOptions& opts) : opts_(std::make_unique<detail::ConnOptions>(opts)) {
  detail::LibraryInit();
}

// Defined here, where detail/conn.h makes the types held by unique_ptr complete.
DB::~DB() = default;

void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::scoped_lock lock(mu_);
  lifetime_ = d;
}

void DB::SetMaxOpenConns(long long n) {
  std::scoped_lock lock(mu_);
  maxOpen_ = n;
  // A higher limit may let waiters go on. After a lower one, surplus connections are closed as
  // release() gets them back.
  freed_.notify_all();
}

void DB::SetMaxIdleConns(long long n) {
  // Declared outside the locked block, so the connections are closed after mu_ is free. The front
  // of idle_ has been idle longest and goes first.
  std::vector<std::unique_ptr<detail::Conn>> drop;
  {
    std::scoped_lock lock(mu_);
    maxIdle_ = n;
    while (idle_.size() > idleLimitLocked()) {
      drop.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
    freed_.notify_all();
  }
}

void DB::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  std::scoped_lock lock(mu_);
  idleTime_ = d;
}

DB::Stats DB::GetStats() const {
  std::scoped_lock lock(mu_);
  return Stats{open_, static_cast<long long>(idle_.size()), waits_, waited_};
}

size_t DB::idleLimitLocked() const {
  if (maxIdle_ <= 0) return 0;
  long long n = maxIdle_;
  // More idle than open connections makes no sense: maxIdle_ 10 with maxOpen_ 4 gives 4.
  if (maxOpen_ > 0 && n > maxOpen_) n = maxOpen_;
  return static_cast<size_t>(n);
}

bool DB::tooOldLocked(const detail::Conn& c, Clock::time_point now) const {
  // A lifetime of zero or less means no limit; idleTime_ works the same way.
  return lifetime_ > std::chrono::nanoseconds::zero() && now - c.created() >= lifetime_;
}

bool DB::idleTooLongLocked(const detail::Conn& c, Clock::time_point now) const {
  return idleTime_ > std::chrono::nanoseconds::zero() && now - c.idleSince() >= idleTime_;
}

std::unique_ptr<detail::Conn> DB::acquire(const platform::Context* ctx, Pick pick, bool* reused) {
  std::unique_lock lock(mu_);
  bool counted = false;
  for (;;) {
    // Checked on every round, so a cancelled context fails even when an idle connection is at
    // hand.
    if (ctx != nullptr && !ctx->Err().empty()) throw ContextError(ctx->Err());
    // Idle connections: the most recent first; stale ones are closed on the way.
    while (!idle_.empty()) {
      std::unique_ptr<detail::Conn> c = std::move(idle_.back());
      idle_.pop_back();
      auto now = Clock::now();
      if (pick == Pick::kAny && !tooOldLocked(*c, now) && !idleTooLongLocked(*c, now) && c->StillOpen()) {
        *reused = true;
        return c;
      }
      --open_;
      // Closing happens without the lock. Other threads may change idle_ and open_ meanwhile, so
      // both are read again afterwards.
      lock.unlock();
      c.reset();
      lock.lock();
      if (pick == Pick::kFresh) break;  // room made for the fresh one
    }
    if (maxOpen_ <= 0 || open_ < maxOpen_) {
      // Takes the slot before unlocking, so that threads connecting at the same time cannot exceed
      // maxOpen_. A failed Open gives it back and wakes one waiter.
      ++open_;
      lock.unlock();
      try {
        auto c = detail::Conn::Open(*opts_, ctx);
        *reused = false;
        return c;
      } catch (...) {
        lock.lock();
        --open_;
        freed_.notify_one();
        throw;
      }
    }
    // Counts a call once however many slices it waits: 250 ms of waiting is three slices but one
    // wait.
    if (!counted) {
      ++waits_;
      counted = true;
    }
    auto until = Clock::now() + kWaitSlice;
    if (ctx != nullptr && ctx->Deadline() && *ctx->Deadline() < until) until = *ctx->Deadline();
    const auto before = Clock::now();
    freed_.wait_until(lock, until);
    waited_ += Clock::now() - before;
  }
}

void DB::release(std::unique_ptr<detail::Conn> c) {
  std::unique_ptr<detail::Conn> drop;
  {
    std::scoped_lock lock(mu_);
    auto now = Clock::now();
    // The last test shrinks the pool after the limit was lowered: with 8 open and a new limit of
    // 5, the next three returned are closed.
    if (c->Broken() || tooOldLocked(*c, now) || idle_.size() >= idleLimitLocked() ||
        (maxOpen_ > 0 && open_ > maxOpen_)) {
      drop = std::move(c);
      --open_;
    } else {
      c->setIdleSince(now);
      idle_.push_back(std::move(c));
    }
    freed_.notify_one();
  }
  // drop closes the connection here, outside the lock.
}

void DB::withConn(const platform::Context* ctx, const std::function<void(detail::Conn&)>& fn,
                  std::unique_ptr<detail::Conn>* keep) {
  // Makes at most two attempts. Only a reused connection that turns out to be gone leads to the
  // second, which insists on a fresh one. fn may therefore run twice and must be able to start
  // over.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    std::unique_ptr<detail::Conn> c = acquire(ctx, attempt == 0 ? Pick::kAny : Pick::kFresh, &reused);
    try {
      fn(*c);
    } catch (const Error& e) {
      // A lost connection marked itself broken and is dropped by release(); after an
      // ordinary server error (a duplicate key, say) it stays good for reuse.
      bool retry = reused && attempt == 0 && e.Number() == CR_SERVER_GONE_ERROR;
      release(std::move(c));
      if (retry) continue;  // the command never reached the server
      throw;
    } catch (...) {
      release(std::move(c));
      throw;
    }
    // A kept connection still counts in open_ until it is passed to release().
    if (keep != nullptr) {
      *keep = std::move(c);
    } else {
      release(std::move(c));
    }
    return;
  }
}

void DB::run(const platform::ContextPtr& ctx, const std::function<void(detail::Conn&)>& fn) {
  withConn(ctx.get(), fn, nullptr);
}

}  // namespace rowmill
