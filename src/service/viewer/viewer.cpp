/*
 * Keeps scopes in a list ordered by use, with a hash index whose keys view the tokens inside the
 * list nodes. A hit or a store moves its node to the front, and storing a new token at capacity
 * evicts from the back.
 */
#include "service/viewer/viewer.h"

#include <utility>

#include "service/viewer/scope.h"

namespace vantreld {

// At least 1, since with 0 the loop in Set would call back() on an empty list.
tokenCache::tokenCache(size_t capacity, Clock::duration lifetime, Now now)
    : capacity_(capacity == 0 ? 1 : capacity), lifetime_(lifetime), now_(std::move(now)) {}

std::shared_ptr<scope> tokenCache::Get(std::string_view token) {
  std::scoped_lock lock(mu_);
  auto it = index_.find(token);
  if (it == index_.end()) return nullptr;
  Clock::time_point now = now_();
  if (now >= it->second->expires) return nullptr;  // stays until pushed out or re-stored
  it->second->expires = now + lifetime_;
  // splice relinks the node without moving it, so index_ stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->value;
}

void tokenCache::Set(const std::string& token, std::shared_ptr<scope> s) {
  std::scoped_lock lock(mu_);
  Clock::time_point expires = now_() + lifetime_;
  if (auto it = index_.find(token); it != index_.end()) {
    it->second->value = std::move(s);
    it->second->expires = expires;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  while (lru_.size() >= capacity_) {
    // Erased before pop_back, which frees the text this key views.
    index_.erase(std::string_view(lru_.back().token));
    lru_.pop_back();
  }
  lru_.push_front(entry{token, std::move(s), expires});
  index_.emplace(std::string_view(lru_.front().token), lru_.begin());
}

size_t tokenCache::Size() const {
  std::scoped_lock lock(mu_);
  return lru_.size();
}

tokenCache& Viewers() {
  static tokenCache cache;
  return cache;
}

}  // namespace vantreld
