#include "proxy/forward_state.hpp"

namespace corvane::proxy {

namespace {

std::string idColonName(int64_t providerID, std::string_view modelName) {
  std::string key = std::to_string(providerID);
  key.push_back(':');
  key.append(modelName);
  return key;
}

}  // namespace

const std::string& ProviderKeyAt(const models::Provider& provider, int64_t idx) {
  if (provider.keys && idx >= 0 && static_cast<std::size_t>(idx) < provider.keys->size()) {
    return (*provider.keys)[static_cast<std::size_t>(idx)].key_value;
  }
  return provider.api_key;
}

const models::ModelConfig* FindModelConfig(const models::Provider& provider,
                                           std::string_view requestedModel) {
  if (!provider.models) return nullptr;
  std::string_view rest = requestedModel;
  if (rest.size() > provider.name.size() && rest.starts_with(provider.name) &&
      rest[provider.name.size()] == '.') {
    rest.remove_prefix(provider.name.size() + 1);
  }
  for (const auto& m : *provider.models) {
    // An empty display name means "none": it must not match an empty request.
    if (m.name == rest || (!m.display_name.empty() && m.display_name == rest)) return &m;
  }
  return nullptr;
}

const std::string& limitName(const models::ModelConfig& entry) {
  return entry.display_name.empty() ? entry.name : entry.display_name;
}

std::string modelRateLimitKey(int64_t providerID, std::string_view modelName) {
  return idColonName(providerID, modelName);
}

std::string virtualModelKey(int64_t providerID, std::string_view modelName) {
  return idColonName(providerID, modelName);
}

// --- key indexes ----------------------------------------------------------------------------

int KeyIndexMap::GetCurrentKeyIndex(int64_t providerID) const {
  if (providerID <= 0) return 0;
  return indexes_.Load(providerID).value_or(0);
}

int KeyIndexMap::AdvanceKey(int64_t providerID, int keyCount) {
  if (providerID <= 0 || keyCount <= 1) return 0;
  // Read and replace under one lock: two requests rotating at once move two steps.
  return indexes_.Update(providerID, [&](int& idx) {
    idx = (idx + 1) % keyCount;
    return idx;
  });
}

// --- virtual model start indexes ------------------------------------------------------------

int VirtualIndexMap::getVirtualModelIndex(int64_t providerID, std::string_view modelName) const {
  return indexes_.Load(detail::ModelKeyView{providerID, modelName}).value_or(0);
}

int VirtualIndexMap::advanceVirtualModelIndex(int64_t providerID, std::string_view modelName,
                                              int targetCount) {
  if (targetCount <= 1) return 0;
  return indexes_.Update(detail::ModelKeyView{providerID, modelName}, [&](int& idx) {
    idx = (idx + 1) % targetCount;
    return idx;
  });
}

void VirtualIndexMap::setVirtualModelIndex(int64_t providerID, std::string_view modelName,
                                           int idx) {
  indexes_.Update(detail::ModelKeyView{providerID, modelName}, [&](int& stored) { stored = idx; });
}

// --- rate limiters --------------------------------------------------------------------------

RateLimiter::RateLimiter(SteadyClock clock) : clock_(std::move(clock)), window_start_(clock_()) {}

bool RateLimiter::allow(int64_t rpm) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  if (now - window_start_ >= kWindow) {
    count_ = 0;
    window_start_ = now;
  }
  ++count_;
  return rpm <= 0 || count_ <= rpm;
}

RateLimiters::RateLimiters(SteadyClock clock) : clock_(std::move(clock)) {}

bool RateLimiters::checkModelRPM(int64_t providerID, std::string_view modelName, int64_t rpm) {
  if (rpm <= 0) return true;
  RateLimiter* limiter = limiters_.Update(detail::ModelKeyView{providerID, modelName},
                                          [&](std::unique_ptr<RateLimiter>& slot) {
                                            if (!slot) slot = std::make_unique<RateLimiter>(clock_);
                                            return slot.get();
                                          });
  // Limiters are never removed, so the pointer stays valid after the shard lock is released.
  return limiter->allow(rpm);
}

}  // namespace corvane::proxy
