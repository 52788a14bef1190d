/*
 * Matches a requested model name against an in-memory provider list and works out what to ask the
 * upstream for. Refresh replaces the list as a whole, while a lookup keeps searching the one it
 * took. FindProvider picks the provider; Resolve then applies the name helpers to that provider
 * alone to fill the route, from which PricedEntry chooses an entry for prices. Names travel as
 * views, so the request string must outlive the route.
 */
#include "proxy/router.hpp"

#include <span>
#include <string>
#include <utility>

namespace corvane::proxy {
namespace {

using models::ModelConfig;
using models::Provider;

std::span<const ModelConfig> modelsOf(const Provider& p) {
  if (!p.models) return {};
  return *p.models;
}

bool namesModel(const Provider& p, std::string_view name) {
  for (const auto& m : modelsOf(p)) {
    if (m.name == name || m.display_name == name) return true;
  }
  return false;
}

// The short name when `model` is "<p.name>.<short>".
bool qualifiedShort(const Provider& p, std::string_view model, std::string_view& short_name) {
  const size_t n = p.name.size();
  // The size test comes first because it makes model[n] a valid read. Comparing the whole provider
  // name, not splitting at the first dot, lets names contain dots: provider "a.b" turns "a.b.c"
  // into "c".
  if (model.size() <= n || model[n] != '.' || !model.starts_with(p.name)) return false;
  short_name = model.substr(n + 1);
  return true;
}

// The first entry whose name or display name is `short_name`.
const ModelConfig* entryNamed(const Provider& p, std::string_view short_name) {
  for (const auto& m : modelsOf(p)) {
    // An empty display name means "none": it must not match an empty request.
    if (m.name == short_name || (!m.display_name.empty() && m.display_name == short_name)) {
      return &m;
    }
  }
  return nullptr;
}

}  // namespace

std::string_view ShortModelName(const Provider& provider, std::string_view model) {
  std::string_view short_name;
  return qualifiedShort(provider, model, short_name) ? short_name : model;
}

const ModelConfig* FindModelConfig(const Provider& provider, std::string_view requested_model) {
  return entryNamed(provider, ShortModelName(provider, requested_model));
}

std::string_view UpstreamModelName(const Provider& provider, std::string_view short_name) {
  for (const auto& m : modelsOf(provider)) {
    // With an entry named "m-1" displayed as "fast", "fast" becomes "m-1". An entry whose two
    // names are equal is passed over, since it would change nothing.
    if (m.display_name == short_name && m.name != short_name) return m.name;
  }
  return short_name;
}

const ModelConfig* PricedEntry(const Route& route) {
  if (route.entry != nullptr) return route.entry;
  if (!route.provider) return nullptr;
  const ModelConfig* wildcard = nullptr;
  for (const auto& m : modelsOf(*route.provider)) {
    // "*" is set aside, not returned, so a prefix entry later in the list still wins. For "abc-2",
    // the list "*", "abc" gives "abc".
    if (m.name == "*") {
      if (wildcard == nullptr) wildcard = &m;
    } else if (!m.name.empty() && route.short_name.starts_with(m.name)) {
      return &m;
    }
  }
  return wildcard;
}

Error NoProviderError(std::string_view model) {
  constexpr std::string_view kPrefix = "no provider found for model: ";
  std::string msg;
  msg.reserve(kPrefix.size() + model.size());
  msg.append(kPrefix).append(model);
  return Error::NotFound(std::move(msg));
}

Router::Router(db::Store& store)
    : store_(store), providers_(std::make_shared<const std::vector<Provider>>()) {}

std::unique_ptr<Router> NewRouter(db::Store& store) { return std::make_unique<Router>(store); }

db::Task<void> Router::Refresh() {
  // The store query runs before the lock: lookups never wait for the database.
  auto list = co_await store_.ListProviders();
  if (!list) co_return Fail(std::move(list.error()));
  // The old table, if this was its last user, is freed here, outside the lock.
  ProviderTable old =
      providers_.Set(std::make_shared<const std::vector<Provider>>(std::move(*list)));
  co_return Ok();
}

ProviderTable Router::Table() const { return providers_.Get(); }

Result<ProviderRef> Router::FindProvider(std::string_view model) const {
  const ProviderTable table = Table();
  const std::vector<Provider>& providers = *table;
  // Aliases the table's control block: the entry lives as long as the caller holds it.
  auto ref = [&table](const Provider& p) { return ProviderRef(table, &p); };

  for (const auto& p : providers) {
    std::string_view short_name;
    // A matching provider prefix is not enough: if this provider lacks the short name, the full
    // request goes on to the later passes.
    if (qualifiedShort(p, model, short_name) && namesModel(p, short_name)) return ref(p);
  }

  for (const auto& p : providers) {
    if (namesModel(p, model)) return ref(p);
  }

  const Provider* wildcard = nullptr;
  for (const auto& p : providers) {
    for (const auto& m : modelsOf(p)) {
      if (model.starts_with(m.name)) return ref(p);
      // The wildcard is only remembered here, because a prefix match in a later provider must
      // still beat it. Each new one overwrites the last.
      if (m.name == "*") wildcard = &p;
    }
  }
  if (wildcard != nullptr) return ref(*wildcard);

  return std::unexpected(NoProviderError(model));
}

Result<Route> Router::Resolve(std::string_view model) const {
  auto found = FindProvider(model);
  if (!found) return std::unexpected(std::move(found.error()));
  Route route;
  // Moving the pointer leaves the table entries where they are, so the entry pointer and views
  // taken below stay valid while the route holds it.
  route.provider = std::move(*found);
  route.short_name = ShortModelName(*route.provider, model);
  route.entry = entryNamed(*route.provider, route.short_name);
  route.upstream_name = UpstreamModelName(*route.provider, route.short_name);
  return route;
}

}  // namespace corvane::proxy
