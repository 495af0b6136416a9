// The context of one request or of a piece of work derived from it: an optional
// deadline, a cancellation flag and typed values. Children see their parent's
// cancellation and never outlive a parent's deadline. Contexts are immutable apart
// from the cancellation flag and are shared between threads through shared_ptr.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Context;
using ContextPtr = std::shared_ptr<const Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context without deadline, values or cancellation.
  static ContextPtr Background();

  // Derived contexts. The child's deadline is the earlier of its own and the parent's.
  ContextPtr WithDeadline(Clock::time_point deadline) const;
  ContextPtr WithTimeout(Clock::duration timeout) const;
  ContextPtr WithValue(std::string key, std::shared_ptr<const void> value) const;
  // A child that records t as the arrival of the request it belongs to: the moment the
  // server had read it whole, before it waited for a thread.
  ContextPtr WithArrival(Clock::time_point t) const;
  // The arrival recorded by this context or an ancestor; nullopt outside a request.
  std::optional<Clock::time_point> Arrival() const;
  // A child whose deadline is timeout after the request's arrival (after now outside a
  // request), so that time spent queued for a thread counts against a request's limit.
  ContextPtr WithRequestTimeout(Clock::duration timeout) const;
  // A child that keeps the values but neither the deadline nor the cancellation
  // of this context (for work that must finish although the client went away).
  ContextPtr WithoutCancel() const;

  // Marks this context (and so every child) as cancelled. Thread-safe.
  void Cancel() const { cancelled_.store(true, std::memory_order_relaxed); }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time left until the deadline (zero when passed); nullopt without deadline.
  std::optional<Clock::duration> Remaining() const;
  // True once cancelled or past the deadline.
  bool Done() const { return !Err().empty(); }
  // "context canceled", "context deadline exceeded", or "" while still live.
  std::string Err() const;

  // The value stored under key by this context or an ancestor, or nullptr.
  template <class T>
  std::shared_ptr<const T> Value(std::string_view key) const {
    return std::static_pointer_cast<const T>(rawValue(key));
  }

  // Whether the parent's cancellation reaches a context.
  enum class Cancellation { kInherited, kDetached };

  Context(ContextPtr parent, std::optional<Clock::time_point> deadline, std::string key,
          std::shared_ptr<const void> value, Cancellation cancellation);

 private:
  std::shared_ptr<const void> rawValue(std::string_view key) const;

  ContextPtr parent_;
  std::optional<Clock::time_point> deadline_;
  std::string key_;
  std::shared_ptr<const void> value_;
  bool detached_ = false;  // parent's cancellation does not reach this context
  mutable std::atomic<bool> cancelled_{false};
};

}  // namespace platform
