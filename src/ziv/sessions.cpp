/*
 * Lends each request a trace context from a free list and takes it back at the end. Entry fills a
 * context and hangs it on the request through a shared slot; exit finds that slot, empties it,
 * runs the hook and recycles the context. Lookups in between read the same slot, so they give null
 * once the request has exited. The hook and the service info are plain statics read without a
 * lock, which is why they must be set before requests run.
 */
#include "ziv/sessions.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "vow/vow.h"

namespace ziv {

namespace {

// Not exported: nothing outside this file can name (and so collide with) the slot.
constexpr std::string_view kTraceKey = "ziv\x1ftrace-context";

// What the request context holds. The pointer is cleared at exit so that a context
// that outlives the request never reaches a pooled (reused) trace context.
struct Slot {
  // Mutable because lookups hand the slot out as const, yet exit must still null the pointer.
  mutable TraceContext* tc = nullptr;
};

class TracePool {
 public:
  std::unique_ptr<TraceContext> Get() {
    {
      std::scoped_lock lock(mu_);
      if (!free_.empty()) {
        auto tc = std::move(free_.back());
        free_.pop_back();
        return tc;
      }
    }
    // Reached with the lock released, so an allocation does not hold up other threads.
    return std::make_unique<TraceContext>();
  }
  void Put(std::unique_ptr<TraceContext> tc) {
    tc->clear();
    std::scoped_lock lock(mu_);
    free_.push_back(std::move(tc));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<TraceContext>> free_;  // guarded by mu_
};

TracePool& pool() {
  static TracePool* p = new TracePool;  // never destroyed: requests may end during exit
  return *p;
}

ExitHook& exitHook() {
  static ExitHook hook;
  return hook;
}

const ServiceInfo*& serviceInfo() {
  static const ServiceInfo* info = nullptr;
  return info;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const Slot* slotOf(const platform::Request& r) {
  return r.Context()->Value<Slot>(kTraceKey).get();
}

}  // namespace

TraceContext* ApiOnEnter(platform::Request& r, std::string_view route) {
  uint8_t defaultFlags = (r.method == "GET" || r.method == "HEAD") ? 0 : 1;
  std::unique_ptr<TraceContext> tc = pool().Get();
  try {
    initTraceContext(*tc, r.header.Get("Traceparent"), defaultFlags);
  } catch (...) {
    // Nothing is attached to the request yet, so the context can go straight back to the pool.
    pool().Put(std::move(tc));
    throw;
  }
  tc->StartTime = nowNanos();
  tc->Service = serviceInfo();
  tc->Route = std::string(route);
  auto slot = std::make_shared<Slot>();
  slot->tc = tc.release();
  TraceContext* out = slot->tc;
  r.SetContext(r.Context()->WithValue(std::string(kTraceKey), std::move(slot)));
  return out;
}

void ApiOnExit(platform::Request& r, const Reply* reply) {
  const Slot* slot = slotOf(r);
  if (slot == nullptr || slot->tc == nullptr) return;
  std::unique_ptr<TraceContext> tc(slot->tc);
  // Nulled before the hook runs: GetTraceContext then gives null even inside the hook, and a
  // second ApiOnExit returns early.
  slot->tc = nullptr;
  // Declared after tc and so destroyed before it, while tc still owns the context that Put takes
  // over.
  struct Recycle {
    std::unique_ptr<TraceContext>& tc;
    ~Recycle() { pool().Put(std::move(tc)); }
  } recycle{tc};
  if (exitHook()) {
    tc->EndTime = nowNanos();
    tc->Reply = reply;
    exitHook()(r, *tc);
  }
}

TraceContext* GetTraceContext(const platform::Request& r) {
  const Slot* slot = slotOf(r);
  return slot == nullptr ? nullptr : slot->tc;
}

TraceContext* GetTraceContext(const platform::Context& ctx) {
  const Slot* slot = ctx.Value<Slot>(kTraceKey).get();
  return slot == nullptr ? nullptr : slot->tc;
}

void SetExitHook(ExitHook hook) { exitHook() = std::move(hook); }

void SetServiceInfo(const ServiceInfo* info) { serviceInfo() = info; }

}  // namespace ziv
