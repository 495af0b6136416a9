// The connection pool. One per process, shared by all threads (thread-safe).
//
// Limits default to the client's: no limit on open connections, 2 idle ones kept, no
// lifetime or idle-time limit. A caller waits for a free connection only until its
// context ends. Connections that broke (server restarted, network cut, a statement
// abandoned at its deadline) are dropped and replaced; a statement that failed before
// it reached the server on a reused connection is retried once on a fresh one.
//
// The pool must outlive every transaction and statement taken from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "rowmill/oper.h"

namespace rowmill {

namespace detail {
struct ConnOptions;
}

class Tx;
enum class Isolation;

class DB : public Operator {
 public:
  explicit DB(const detail::ConnOptions& opts);
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Longest reuse of a connection; zero or less: no limit.
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  // Most connections open at once; zero or less: no limit.
  void SetMaxOpenConns(long long n);
  // Most idle connections kept; zero or less: none.
  void SetMaxIdleConns(long long n);
  // Longest idle time of a kept connection; zero or less: no limit.
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);

  struct Stats {
    long long Open = 0;       // connections open or being opened
    long long Idle = 0;       // of which idle in the pool
    long long WaitCount = 0;  // times a caller had to wait for a connection
    std::chrono::nanoseconds WaitDuration{0};  // time callers spent waiting for one
  };
  Stats GetStats() const;

 protected:
  void run(const platform::ContextPtr& ctx, const std::function<void(detail::Conn&)>& fn) override;

 private:
  friend class Tx;
  friend Tx Begin(DB& db, const platform::ContextPtr& ctx, Isolation level);
  using Clock = std::chrono::steady_clock;
  enum class Pick { kAny, kFresh };

  std::unique_ptr<detail::Conn> acquire(const platform::Context* ctx, Pick pick, bool* reused);
  void release(std::unique_ptr<detail::Conn> c);
  // Runs fn on a connection that it hands back afterwards or keeps (when keep is set).
  void withConn(const platform::Context* ctx, const std::function<void(detail::Conn&)>& fn,
                std::unique_ptr<detail::Conn>* keep);
  bool tooOldLocked(const detail::Conn& c, Clock::time_point now) const;
  bool idleTooLongLocked(const detail::Conn& c, Clock::time_point now) const;
  size_t idleLimitLocked() const;

  std::unique_ptr<detail::ConnOptions> opts_;
  mutable std::mutex mu_;
  std::condition_variable freed_;                    // a connection came back or closed
  std::vector<std::unique_ptr<detail::Conn>> idle_;  // guarded by mu_; most recent last
  long long open_ = 0;                               // guarded by mu_
  long long waits_ = 0;                              // guarded by mu_
  std::chrono::nanoseconds waited_{0};               // guarded by mu_
  long long maxOpen_ = 0;                            // guarded by mu_
  long long maxIdle_ = 2;                            // guarded by mu_
  std::chrono::nanoseconds lifetime_{0};             // guarded by mu_
  std::chrono::nanoseconds idleTime_{0};             // guarded by mu_
};

}  // namespace rowmill
