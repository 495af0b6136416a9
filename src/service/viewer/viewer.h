// The token cache: access token -> the viewer's query scope, held in memory only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantreld {

class scope;

class tokenCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the cache reads the time; tests give their own to let hours pass at once.
  // Called under the cache's lock, from any thread.
  using Now = std::function<Clock::time_point()>;

  static constexpr size_t kCapacity = 128;
  static constexpr Clock::duration kLifetime = std::chrono::hours(1);

  explicit tokenCache(size_t capacity = kCapacity, Clock::duration lifetime = kLifetime,
                      Now now = &Clock::now);
  tokenCache(const tokenCache&) = delete;
  tokenCache& operator=(const tokenCache&) = delete;

  // The scope stored under token, or null when the token was never stored, has
  // expired or was pushed out. A hit becomes the most recently used entry and lives
  // for another lifetime from now. Thread-safe.
  std::shared_ptr<scope> Get(std::string_view token);

  // Stores s under token, replacing what was there and restarting its lifetime. At
  // capacity the least recently used entry goes first, expired or not. Thread-safe.
  void Set(const std::string& token, std::shared_ptr<scope> s);

  // Entries held, expired ones included.
  size_t Size() const;

 private:
  struct entry {
    std::string token;
    std::shared_ptr<scope> value;
    Clock::time_point expires;
  };
  using order = std::list<entry>;  // most recently used first

  const size_t capacity_;
  const Clock::duration lifetime_;
  const Now now_;

  mutable std::mutex mu_;  // guards lru_ and index_
  order lru_;
  std::unordered_map<std::string_view, order::iterator> index_;  // keys view lru_ tokens
};

// The process-wide token cache, made on first use.
tokenCache& Viewers();

}  // namespace vantreld
