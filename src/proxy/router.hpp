#pragma once
// Router: the in-memory provider table and the model lookup every client request starts with.
//
// The table is an immutable list swapped whole by Refresh; a lookup copies the table pointer
// under a shared lock and searches without it, so refreshes never wait for lookups (and the
// other way round) beyond that pointer copy.

#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "db/store.hpp"
#include "models/records.hpp"

namespace corvane::proxy {

// One installed provider table, in the store's order (ascending priority, then name).
using ProviderTable = std::shared_ptr<const std::vector<models::Provider>>;

// A provider found by FindProvider: a read-only view of the table entry that keeps its whole
// table alive. It stays valid, and unchanged, after any later Refresh. Nobody may change it;
// a caller that needs to adjust fields copies the record (`models::Provider p = *ref;`).
using ProviderRef = std::shared_ptr<const models::Provider>;

class Router {
 public:
  // An empty table that loads from `store`; the store must outlive the router.
  explicit Router(db::Store& store);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Loads every provider from the store and installs the list as the new table. A store error
  // is returned unchanged and the installed table keeps serving.
  Result<void> Refresh();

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

  // The installed table (never null; empty until the first successful Refresh).
  ProviderTable Table() const;

 private:
  db::Store& store_;
  mutable std::shared_mutex mu_;  // guards providers_ (the pointer, not the list)
  ProviderTable providers_;
};

std::unique_ptr<Router> NewRouter(db::Store& store);

// The error of a lookup that finds no provider.
Error NoProviderError(std::string_view model);

}  // namespace corvane::proxy
