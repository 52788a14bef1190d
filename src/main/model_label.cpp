#include "main/model_label.hpp"

#include <span>

#include "proxy/router.hpp"

namespace corvane::main {
namespace {

std::span<const models::ModelConfig> modelsOf(const models::Provider& p) {
  if (!p.models) return {};
  return *p.models;
}

// Whether `model` is "<v>.<t>" for a virtual entry v of any provider and one of its targets t.
bool isVirtualAttempt(const std::vector<models::Provider>& table, std::string_view model) {
  for (const auto& p : table) {
    for (const auto& m : modelsOf(p)) {
      if (!m.IsVirtual()) continue;
      for (const std::string_view name :
           {std::string_view(m.name), std::string_view(m.display_name)}) {
        if (name.empty() || model.size() <= name.size() || !model.starts_with(name) ||
            model[name.size()] != '.') {
          continue;
        }
        for (const auto& t : m.virtual_targets) {
          if (model.substr(name.size() + 1) == t) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

std::string ConfiguredModelName(const std::vector<models::Provider>& table,
                                std::optional<int64_t> provider_id, std::string_view model) {
  if (!provider_id) return {};
  const models::Provider* provider = nullptr;
  for (const auto& p : table) {
    if (p.id == *provider_id) provider = &p;
  }
  if (provider == nullptr) return {};
  if (proxy::FindModelConfig(*provider, model) != nullptr) {
    return std::string(proxy::ShortModelName(*provider, model));
  }
  // A virtual model's attempt is "<virtual>.<target>": only texts with a dot need the search.
  if (model.find('.') != std::string_view::npos && isVirtualAttempt(table, model)) {
    return std::string(model);
  }
  bool wildcard = false;
  for (const auto& m : modelsOf(*provider)) {
    if (m.name == "*") {
      wildcard = true;
    } else if (!m.name.empty() && model.starts_with(m.name)) {
      return m.name;
    }
  }
  return wildcard ? "*" : "";
}

}  // namespace corvane::main
