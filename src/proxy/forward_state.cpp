/*
 * Keeps rotating start positions in memory and answers small lookups on provider records. Both
 * index maps read through ShardedMap::Load, which leaves no entry behind, and write through
 * Update, which sets the new index under the shard lock. An index that was read is a snapshot
 * another request may move at once, so rotation goes through the advance calls.
 */
#include "proxy/forward_state.hpp"

namespace corvane::proxy {

namespace {

// The first colon ends the id even when the model name has colons: 7 and "a:b" give "7:a:b".
std::string idColonName(int64_t provider_id, std::string_view model_name) {
  std::string key = std::to_string(provider_id);
  key.push_back(':');
  key.append(model_name);
  return key;
}

}  // namespace

// The reference points into provider, which must outlive its use. With three stored keys, 3 or -1
// yields api_key.
const std::string& ProviderKeyAt(const models::Provider& provider, int64_t idx) {
  if (provider.keys && idx >= 0 && static_cast<std::size_t>(idx) < provider.keys->size()) {
    return (*provider.keys)[static_cast<std::size_t>(idx)].key_value;
  }
  return provider.api_key;
}

const std::string& limitName(const models::ModelConfig& entry) {
  return entry.display_name.empty() ? entry.name : entry.display_name;
}

std::string modelRateLimitKey(int64_t provider_id, std::string_view model_name) {
  return idColonName(provider_id, model_name);
}

std::string virtualModelKey(int64_t provider_id, std::string_view model_name) {
  return idColonName(provider_id, model_name);
}

// --- key indexes ----------------------------------------------------------------------------

int KeyIndexMap::GetCurrentKeyIndex(int64_t provider_id) const {
  if (provider_id <= 0) return 0;
  return indexes_.Load(provider_id).value_or(0);
}

int KeyIndexMap::AdvanceKey(int64_t provider_id, int key_count) {
  if (provider_id <= 0 || key_count <= 1) return 0;
  // Read and replace under one lock: two requests rotating at once move two steps.
  return indexes_.Update(provider_id, [&](int& idx) {
    // With 3 keys, 2 wraps to 0; a stored 5 left from a longer key list also lands on 0.
    idx = (idx + 1) % key_count;
    return idx;
  });
}

// --- virtual model start indexes ------------------------------------------------------------

int VirtualIndexMap::getVirtualModelIndex(int64_t provider_id, std::string_view model_name) const {
  return indexes_.Load(detail::ModelKeyView{provider_id, model_name}).value_or(0);
}

int VirtualIndexMap::advanceVirtualModelIndex(int64_t provider_id, std::string_view model_name,
                                              int target_count) {
  if (target_count <= 1) return 0;
  return indexes_.Update(detail::ModelKeyView{provider_id, model_name}, [&](int& idx) {
    idx = (idx + 1) % target_count;
    return idx;
  });
}

void VirtualIndexMap::setVirtualModelIndex(int64_t provider_id, std::string_view model_name,
                                           int idx) {
  // The last writer wins, and idx is stored without a range check.
  indexes_.Update(detail::ModelKeyView{provider_id, model_name}, [&](int& stored) { stored = idx; });
}

}  // namespace corvane::proxy
