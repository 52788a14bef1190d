#pragma once
// State the forwarder shares between requests, kept in memory only: the current upstream key
// of every provider and the start target of every virtual model (the per-minute limits are in
// proxy/limits). All of it is safe to use from several reactor threads at once;
// reads of an existing entry take one short shard lock and allocate nothing.
// Also the pure lookups the forwarder makes on a provider: key choice and limit names.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "models/records.hpp"

namespace corvane::proxy {

// The upstream key for attempt index idx: that stored key when idx is in range, else the
// provider's api_key (possibly empty). Every stored key rotates, active or not.
const std::string& ProviderKeyAt(const models::Provider& provider, int64_t idx);

// The name a model entry is limited and reported under: its display name, else its name.
const std::string& limitName(const models::ModelConfig& entry);

// Text forms "<provider id>:<model>" of the limiter and virtual-model keys, for logs.
std::string modelRateLimitKey(int64_t provider_id, std::string_view model_name);
std::string virtualModelKey(int64_t provider_id, std::string_view model_name);

namespace detail {

// Key of per-model state; looked up through ModelKeyView so no text is built per request.
struct ModelKeyView {
  int64_t provider_id;
  std::string_view model;
};

struct ModelKey {
  int64_t provider_id;
  std::string model;

  explicit ModelKey(ModelKeyView v) : provider_id(v.provider_id), model(v.model) {}
  operator ModelKeyView() const { return {provider_id, model}; }
};

struct ModelKeyHash {
  using is_transparent = void;
  std::size_t operator()(ModelKeyView k) const {
    const std::size_t h = std::hash<std::string_view>{}(k.model);
    return h ^ (static_cast<std::size_t>(k.provider_id) * 0x9E3779B97F4A7C15ULL);
  }
};

struct ModelKeyEq {
  using is_transparent = void;
  bool operator()(ModelKeyView a, ModelKeyView b) const {
    return a.provider_id == b.provider_id && a.model == b.model;
  }
};

// A concurrent map as a fixed set of mutex-guarded shards. Entries are never removed.
template <class Key, class Value, class Hash = std::hash<Key>, class Eq = std::equal_to<Key>>
class ShardedMap {
 public:
  // The value stored under k, if any.
  template <class K>
  std::optional<Value> Load(const K& k) const {
    const Shard& s = shardOf(k);
    std::lock_guard lock(s.mu);
    const auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // fn(Value&) under the shard's lock, on the entry for k (added default-made when missing);
  // returns what fn returns.
  template <class K, class F>
  decltype(auto) Update(const K& k, F&& fn) {
    Shard& s = shardOf(k);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) it = s.map.emplace(Key(k), Value{}).first;
    return fn(it->second);
  }

 private:
  static constexpr std::size_t kShards = 16;

  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<Key, Value, Hash, Eq> map;
  };

  template <class K>
  std::size_t shardIndex(const K& k) const {
    const std::size_t h = Hash{}(k);
    return (h ^ (h >> 29)) % kShards;
  }
  template <class K>
  Shard& shardOf(const K& k) {
    return shards_[shardIndex(k)];
  }
  template <class K>
  const Shard& shardOf(const K& k) const {
    return shards_[shardIndex(k)];
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace detail

// Current upstream key index per provider id; a provider never seen is at 0.
class KeyIndexMap {
 public:
  // 0 for provider_id <= 0 or an unknown provider; the stored index is not checked against
  // the provider's current key count (ProviderKeyAt falls back for one out of range).
  int GetCurrentKeyIndex(int64_t provider_id) const;

  // Moves the provider to its next key, (current + 1) mod key_count, and returns it. Nothing
  // is stored and 0 returned for provider_id <= 0 or key_count <= 1.
  int AdvanceKey(int64_t provider_id, int key_count);

 private:
  detail::ShardedMap<int64_t, int> indexes_;
};

// Index of the target a virtual model starts with, per (provider id, virtual model name).
class VirtualIndexMap {
 public:
  // The stored start index, or 0.
  int getVirtualModelIndex(int64_t provider_id, std::string_view model_name) const;

  // One step on from the stored index, mod target_count; nothing is stored and 0 returned
  // when target_count <= 1.
  int advanceVirtualModelIndex(int64_t provider_id, std::string_view model_name, int target_count);

  // Makes idx the start index: the target that last gave an answer.
  void setVirtualModelIndex(int64_t provider_id, std::string_view model_name, int idx);

 private:
  detail::ShardedMap<detail::ModelKey, int, detail::ModelKeyHash, detail::ModelKeyEq> indexes_;
};

// Monotonic time source of the limiters; tests pass a fake.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace corvane::proxy
