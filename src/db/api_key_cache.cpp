#include "db/api_key_cache.hpp"

#include <mutex>

namespace corvane::db {

Error InvalidApiKeyError() { return Error::NotFound("invalid api key"); }

ApiKeyCache::ApiKeyCache(size_t max_refusals, Clock::duration refusal_ttl)
    : max_refusals_(max_refusals), refusal_ttl_(refusal_ttl) {}

std::optional<Result<models::ApiKey>> ApiKeyCache::Find(std::string_view hash) const {
  std::shared_lock lock(mu_);
  if (auto it = keys_.find(hash); it != keys_.end()) return it->second;
  if (auto it = refusals_.find(hash); it != refusals_.end() && Clock::now() < it->second) {
    return std::unexpected(InvalidApiKeyError());
  }
  return std::nullopt;
}

void ApiKeyCache::RememberKey(const models::ApiKey& key) {
  std::unique_lock lock(mu_);
  refusals_.erase(key.key_hash);
  keys_.insert_or_assign(key.key_hash, key);
}

void ApiKeyCache::RememberRefusal(const std::string& hash) {
  if (max_refusals_ == 0) return;
  const auto now = Clock::now();
  std::unique_lock lock(mu_);
  if (refusals_.size() >= max_refusals_) {
    std::erase_if(refusals_, [now](const auto& entry) { return entry.second <= now; });
    // Still full of live entries: someone is trying many tokens. Starting over keeps the bound
    // and costs only a database read per token, which is what an uncached check costs anyway.
    if (refusals_.size() >= max_refusals_) refusals_.clear();
  }
  refusals_.insert_or_assign(hash, now + refusal_ttl_);
}

void ApiKeyCache::ForgetKey(int64_t id) {
  std::unique_lock lock(mu_);
  std::erase_if(keys_, [id](const auto& entry) { return entry.second.id == id; });
  refusals_.clear();
}

void ApiKeyCache::ForgetRefusals() {
  std::unique_lock lock(mu_);
  refusals_.clear();
}

void ApiKeyCache::ForgetAll() {
  std::unique_lock lock(mu_);
  keys_.clear();
  refusals_.clear();
}

size_t ApiKeyCache::KeyCount() const {
  std::shared_lock lock(mu_);
  return keys_.size();
}

size_t ApiKeyCache::RefusalCount() const {
  std::shared_lock lock(mu_);
  return refusals_.size();
}

}  // namespace corvane::db
