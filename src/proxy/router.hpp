#pragma once
// Router: the in-memory provider table and the model lookup every client request starts with.
//
// The table is an immutable list swapped whole by Refresh; a lookup takes the table pointer from
// its thread's copy (common::ReadMostly: no lock, no shared reference count) and searches it, so
// the event loops' lookups never contend with each other or wait for a refresh.

#include <memory>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/read_mostly.hpp"
#include "db/store.hpp"
#include "models/records.hpp"

namespace corvane::proxy {

// One installed provider table, in the store's order (ascending priority, then name).
using ProviderTable = std::shared_ptr<const std::vector<models::Provider>>;

// A provider found by FindProvider: a read-only view of the table entry that keeps its whole
// table alive. It stays valid, and unchanged, after any later Refresh. Nobody may change it;
// a caller that needs to adjust fields copies the record (`models::Provider p = *ref;`).
using ProviderRef = std::shared_ptr<const models::Provider>;

// `model` without a leading "<provider name>." when it has one; otherwise `model` itself. The
// result views `model`.
std::string_view ShortModelName(const models::Provider& provider, std::string_view model);

// The provider's model entry for a requested name, after removing a leading
// "<provider name>." : the first entry whose name or display name equals it (an earlier
// display-name match wins over a later name match); nullptr when there is none.
const models::ModelConfig* FindModelConfig(const models::Provider& provider,
                                           std::string_view requested_model);

// The model name the upstream knows for `short_name`: the name of the provider's first entry
// displayed as `short_name` under another name, else `short_name` itself. The result views the
// provider's entry or `short_name`.
std::string_view UpstreamModelName(const models::Provider& provider, std::string_view short_name);

// Where a request for one model goes, found once and passed on. The views point into the
// requested name and into the provider's table, which `provider` keeps alive.
struct Route {
  ProviderRef provider;
  // The entry the name matched (nullptr for a prefix or wildcard match). Two display names may
  // share one upstream name with different limits and extra body: the entry, not the upstream
  // name, says which apply.
  const models::ModelConfig* entry = nullptr;
  std::string_view short_name;     // the request without its "<provider>." prefix
  std::string_view upstream_name;  // what the upstream is asked for
};

// The entry whose prices a routed request is charged at: the matched entry, else the first
// entry whose name the request begins with, else the provider's "*" entry; nullptr when none.
const models::ModelConfig* PricedEntry(const Route& route);

class Router {
 public:
  // An empty table that loads from `store`; the store must outlive the router.
  explicit Router(db::Store& store);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Loads every provider from the store and installs the list as the new table. A store error
  // is returned unchanged and the installed table keeps serving.
  db::Task<void> Refresh();

  // The provider serving `model`, tried in four passes over the table, each in table order:
  //   1. qualified: "<provider name>.<short>" where that provider has an entry whose name or
  //      display name is <short>;
  //   2. exact: an entry whose name or display name is the whole request;
  //   3. prefix: an entry whose name is a leading part of the request (display names are not
  //      considered);
  //   4. wildcard: the last provider in table order with an entry named "*".
  // Comparisons are byte for byte. The only error is kNotFound
  // "no provider found for model: <model>". Allocates nothing on success.
  Result<ProviderRef> FindProvider(std::string_view model) const;

  // FindProvider, with the entry, short name and upstream name of the match. The result views
  // `model`: keep it alive while the route is used.
  Result<Route> Resolve(std::string_view model) const;

  // The installed table (never null; empty until the first successful Refresh).
  ProviderTable Table() const;

 private:
  db::Store& store_;
  common::ReadMostly<std::vector<models::Provider>> providers_;
};

std::unique_ptr<Router> NewRouter(db::Store& store);

// The error of a lookup that finds no provider.
Error NoProviderError(std::string_view model);

}  // namespace corvane::proxy
