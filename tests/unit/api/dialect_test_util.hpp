#pragma once
// What the dialect handler tests share: a store serving a provider list to the router, and
// providers and model entries built in one line.

#include <string>
#include <utility>
#include <vector>

#include "fixtures/unused_store.hpp"
#include "models/records.hpp"

namespace corvane::api::dialect_test {

class ProviderListStore final : public fixtures::UnusedStore {
 public:
  std::vector<models::Provider> providers;
  db::Task<std::vector<models::Provider>> ListProviders() override { co_return providers; }
};

// An entry displayed as `display` (its own name when empty).
inline models::ModelConfig Entry(std::string name, std::string display = {}) {
  models::ModelConfig m;
  m.display_name = display.empty() ? name : std::move(display);
  m.name = std::move(name);
  return m;
}

// A provider whose stored keys are `keys`, in order (the first is also its api_key).
inline models::Provider KeyedProvider(int64_t id, std::string name, std::string type,
                                      std::string base_url, std::vector<std::string> keys,
                                      std::vector<models::ModelConfig> entries) {
  models::Provider p;
  p.id = id;
  p.name = std::move(name);
  p.provider_type = std::move(type);
  p.base_url = std::move(base_url);
  p.keys.emplace();
  for (size_t i = 0; i < keys.size(); ++i) {
    models::ProviderKey k;
    k.id = static_cast<int64_t>(i + 1);
    k.key_value = keys[i];
    p.keys->push_back(std::move(k));
  }
  if (!keys.empty()) p.api_key = keys.front();
  p.models = std::move(entries);
  return p;
}

}  // namespace corvane::api::dialect_test
