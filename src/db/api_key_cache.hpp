#pragma once
// The answers of the client API key check kept in memory, keyed by key hash, so that the check
// in front of every client request costs no store round trip once a key has been seen.
//
// Bounds: a found entry is only ever made from an active row of api_keys, so found entries are
// bounded by the key table. Refusals ("no active key has this hash") are remembered briefly and
// capped, so a stream of made-up tokens cannot grow memory.
//
// Hashing: a value presented again for a key still remembered is looked up as it is, so the
// check in front of a request skips the key's SHA-256 after the first time.
//
// Per thread: the event loops look up the same few keys on every request. Each thread keeps its
// last few found answers by presented value, tagged with the cache's version, which every change
// to the found keys moves on; a copy whose version is still current is the answer without
// taking the lock (which all loops would otherwise contend for).
//
// Exactness: fills and invalidations both happen on the store thread, fills in the same task as
// the read they come from, invalidations in the same task as the write that makes them
// necessary. Store-thread tasks run one at a time, so a fill can never bring back a state older
// than the last change, and the request after a change sees the new state.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "models/records.hpp"

namespace corvane::db {

// The error of a presented key that is unknown or inactive.
Error InvalidApiKeyError();

class ApiKeyCache {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kDefaultMaxRefusals = 1024;
  static constexpr Clock::duration kDefaultRefusalTTL = std::chrono::seconds(10);

  explicit ApiKeyCache(size_t max_refusals = kDefaultMaxRefusals,
                       Clock::duration refusal_ttl = kDefaultRefusalTTL);

  // The remembered answer for a key hash: the active key, or InvalidApiKeyError() for a recent
  // refusal; nullopt when only the database can tell. Safe from any thread.
  std::optional<Result<models::ApiKey>> Find(std::string_view hash) const;

  // Find for a key value as presented, hashed with `hash_key` unless it was seen before for a
  // key still remembered: the same answer as Find(hash_key(value)) without hashing again.
  std::optional<Result<models::ApiKey>> FindValue(
      std::string_view value, Result<std::string> (*hash_key)(std::string_view));

  // Remembers an active key found by its hash (key.key_hash).
  void RememberKey(const models::ApiKey& key);
  // Remembers that no active key has this hash.
  void RememberRefusal(const std::string& hash);

  // Drops what is known about key `id` and every refusal: called after any change to that key,
  // and after a new key is made (its hash may have been refused a moment ago).
  void ForgetKey(int64_t id);
  void ForgetRefusals();
  // Drops everything: another instance changed keys, and which ones is not known.
  void ForgetAll();

  size_t KeyCount() const;
  size_t ValueCount() const;
  size_t RefusalCount() const;

 private:
  // Lets the maps be searched with a string_view without building a string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Key hashes are lowercase hex SHA-256 digests, as evenly spread as any hash of them: their
  // first 16 characters serve as one, without reading all 64 (the check in front of every
  // request looks one up). Shorter text is hashed whole.
  struct DigestHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      if (s.size() < 16) return Hash{}(s);
      uint64_t a;
      uint64_t b;
      std::memcpy(&a, s.data(), 8);
      std::memcpy(&b, s.data() + 8, 8);
      return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, DigestHash, std::equal_to<>>;

  // Compares presented key values in time independent of where they differ.
  struct SameValue {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  // Under a unique lock of mu_, after changing keys_.
  void changedKeysLocked();

  const size_t max_refusals_;
  const Clock::duration refusal_ttl_;
  mutable std::shared_mutex mu_;
  Map<models::ApiKey> keys_;         // guarded by mu_
  Map<Clock::time_point> refusals_;  // hash -> expiry; guarded by mu_
  // Presented value -> its hash, only for hashes in keys_ (a value's hash never changes, so
  // an entry is never wrong; it goes with its key to keep the bound); guarded by mu_.
  std::unordered_map<std::string, std::string, Hash, SameValue> values_;
  // Moves on (under mu_) with every change to keys_, to a common::UniqueVersion: a thread's copy
  // made for a cache that is gone never matches one built at its address.
  std::atomic<uint64_t> version_;
};

}  // namespace corvane::db
