#include "db/api_key_cache.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "common/crypto.hpp"
#include "common/read_mostly.hpp"

namespace corvane::db {

namespace {

// A thread's last found answers, by presented value.
struct FoundCopy {
  const ApiKeyCache* owner = nullptr;
  uint64_t version = 0;
  std::string value;
  models::ApiKey key;
};
using FoundCopies = common::ThreadCopies<FoundCopy, 8>;
FoundCopies& threadCopies() {
  thread_local FoundCopies copies;
  return copies;
}

}  // namespace

Error InvalidApiKeyError() { return Error::NotFound("invalid api key"); }

ApiKeyCache::ApiKeyCache(size_t max_refusals, Clock::duration refusal_ttl)
    : max_refusals_(max_refusals), refusal_ttl_(refusal_ttl), version_(common::UniqueVersion()) {}

void ApiKeyCache::changedKeysLocked() {
  version_.store(common::UniqueVersion(), std::memory_order_release);
}

std::optional<Result<models::ApiKey>> ApiKeyCache::Find(std::string_view hash) const {
  std::shared_lock lock(mu_);
  if (auto it = keys_.find(hash); it != keys_.end()) return it->second;
  if (auto it = refusals_.find(hash); it != refusals_.end() && Clock::now() < it->second) {
    return std::unexpected(InvalidApiKeyError());
  }
  return std::nullopt;
}

bool ApiKeyCache::SameValue::operator()(std::string_view a, std::string_view b) const {
  return common::ConstantTimeEquals(a, b);
}

std::optional<Result<models::ApiKey>> ApiKeyCache::FindValue(
    std::string_view value, Result<std::string> (*hash_key)(std::string_view)) {
  // Read before the lookup below: a change made meanwhile leaves the copy made from it stale,
  // never a stale answer tagged as current.
  const uint64_t version = version_.load(std::memory_order_acquire);
  FoundCopies& copies = threadCopies();
  auto same = [&](const FoundCopy& c) { return c.owner == this && SameValue{}(c.value, value); };
  if (const FoundCopy* c =
          copies.Find([&](const FoundCopy& c) { return c.version == version && same(c); })) {
    return c->key;
  }
  // Keeps the answer in this thread's next slot (or the one that held this value).
  auto keep = [&](const models::ApiKey& key) {
    FoundCopy& slot = copies.SlotFor(same);
    slot.owner = this;
    slot.version = version;
    slot.value.assign(value);
    slot.key = key;
  };
  {
    std::shared_lock lock(mu_);
    if (auto v = values_.find(value); v != values_.end()) {
      if (auto it = keys_.find(v->second); it != keys_.end()) {
        keep(it->second);
        return it->second;
      }
    }
  }
  auto hash = hash_key(value);
  if (!hash) return Result<models::ApiKey>(std::unexpected(hash.error()));
  auto found = Find(*hash);
  if (found && *found) {
    keep(**found);
    std::unique_lock lock(mu_);
    // Only next to its key: a key forgotten meanwhile takes its values with it.
    if (keys_.contains(*hash)) values_.insert_or_assign(std::string(value), std::move(*hash));
  }
  return found;
}

void ApiKeyCache::RememberKey(const models::ApiKey& key) {
  std::unique_lock lock(mu_);
  refusals_.erase(key.key_hash);
  keys_.insert_or_assign(key.key_hash, key);
  changedKeysLocked();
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
  std::erase_if(values_, [this](const auto& entry) { return !keys_.contains(entry.second); });
  refusals_.clear();
  changedKeysLocked();
}

void ApiKeyCache::ForgetRefusals() {
  std::unique_lock lock(mu_);
  refusals_.clear();
}

void ApiKeyCache::ForgetAll() {
  std::unique_lock lock(mu_);
  keys_.clear();
  values_.clear();
  refusals_.clear();
  changedKeysLocked();
}

size_t ApiKeyCache::KeyCount() const {
  std::shared_lock lock(mu_);
  return keys_.size();
}

size_t ApiKeyCache::ValueCount() const {
  std::shared_lock lock(mu_);
  return values_.size();
}

size_t ApiKeyCache::RefusalCount() const {
  std::shared_lock lock(mu_);
  return refusals_.size();
}

}  // namespace corvane::db
