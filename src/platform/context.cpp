/*
 * Implements contexts as a chain of nodes linked to their parents. Deriving a context adds one
 * node and leaves the existing ones unchanged. Deadlines are settled at creation, whereas
 * cancellation and values are looked up by walking towards the root. Nodes must be owned by a
 * shared_ptr, because every derivation calls shared_from_this.
 */
#include "platform/context.h"

namespace platform {

Context::Context(ContextPtr parent, std::optional<Clock::time_point> deadline, std::string key,
                 std::shared_ptr<const void> value, Cancellation cancellation)
    : parent_(std::move(parent)),
      deadline_(deadline),
      key_(std::move(key)),
      value_(std::move(value)),
      detached_(cancellation == Cancellation::kDetached) {}

ContextPtr Context::Background() {
  // One instance serves the whole process, so cancelling it would reach unrelated contexts; derive
  // a child and cancel that.
  static const ContextPtr kBackground =
      std::make_shared<Context>(nullptr, std::nullopt, std::string(), nullptr, Cancellation::kInherited);
  return kBackground;
}

ContextPtr Context::WithDeadline(Clock::time_point deadline) const {
  // Taking the earlier deadline here lets Err and Remaining look at this node alone.
  if (deadline_ && *deadline_ < deadline) deadline = *deadline_;
  return std::make_shared<Context>(shared_from_this(), deadline, std::string(), nullptr,
                                   Cancellation::kInherited);
}

ContextPtr Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

namespace {
// Value casts without a type check, so only a Clock::time_point may be stored under this key.
constexpr std::string_view kArrivalKey = "platform.arrival";
}

ContextPtr Context::WithArrival(Clock::time_point t) const {
  return WithValue(std::string(kArrivalKey), std::make_shared<const Clock::time_point>(t));
}

std::optional<Context::Clock::time_point> Context::Arrival() const {
  auto t = Value<Clock::time_point>(kArrivalKey);
  if (!t) return std::nullopt;
  return *t;
}

ContextPtr Context::WithRequestTimeout(Clock::duration timeout) const {
  // With a limit of 10 s and 3 s spent queued, 7 s remain.
  return WithDeadline(Arrival().value_or(Clock::now()) + timeout);
}

ContextPtr Context::WithValue(std::string key, std::shared_ptr<const void> value) const {
  return std::make_shared<Context>(shared_from_this(), deadline_, std::move(key), std::move(value),
                                   Cancellation::kInherited);
}

ContextPtr Context::WithoutCancel() const {
  return std::make_shared<Context>(shared_from_this(), std::nullopt, std::string(), nullptr,
                                   Cancellation::kDetached);
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

std::string Context::Err() const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->cancelled_.load(std::memory_order_relaxed)) return "context canceled";
    // A detached node's own flag still counts, so the check comes before the break; only its
    // ancestors are skipped.
    if (c->detached_) break;
  }
  if (deadline_ && Clock::now() >= *deadline_) return "context deadline exceeded";
  return "";
}

std::shared_ptr<const void> Context::rawValue(std::string_view key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // The nearest match wins, and detached nodes do not stop the search. A null value never hides
    // an ancestor's.
    if (c->value_ && c->key_ == key) return c->value_;
  }
  return nullptr;
}

}  // namespace platform
