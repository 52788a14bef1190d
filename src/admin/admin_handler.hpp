#pragma once
// AdminHandler: the administration API under "/admin/api" (providers with their models and
// keys, provider keys one by one, client API keys, statistics and request logs, upstream model
// discovery, provider probe, model speed test, activity timer) and the password-checked
// "/api/genToken".
//
// Every store call is awaited: the store does the work where it runs it and the handler resumes
// on its event loop to answer. Every successful provider or provider-key change is followed by a
// Refresh of the Router, so routing sees it on the very next request. Upstream keys are shown
// masked in every answer except the export; client API keys are shown in full.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.hpp"
#include "db/store.hpp"
#include "http/engine.hpp"
#include "models/records.hpp"
#include "proxy/router.hpp"

namespace corvane::auth {
class AuthManager;
}

namespace corvane::api {

// The masked form of an upstream key: a key longer than 8 bytes shows its first 4 bytes,
// "****" and its last 4 bytes; any shorter key, the empty one included, shows as "****".
std::string maskAPIKey(std::string_view key);
// A key counts as masked when it contains "****" anywhere.
bool isMaskedKey(std::string_view key);

class AdminHandler {
 public:
  using Request = http::Request;
  using Context = http::RequestContext;
  using Writer = http::ResponseWriter;
  using Task = http::Awaitable<void>;

  // Everything given must outlive the handler. `auth` is only used by GenToken; without it
  // every GenToken password is refused.
  AdminHandler(common::Logger& logger, proxy::Router& router, db::Store& store,
               const auth::AuthManager* auth);

  // Providers.
  Task ListProviders(Request& req, Context& ctx, Writer& w);
  Task GetProvider(Request& req, Context& ctx, Writer& w);
  Task CreateProvider(Request& req, Context& ctx, Writer& w);
  Task UpdateProvider(Request& req, Context& ctx, Writer& w);
  Task DeleteProvider(Request& req, Context& ctx, Writer& w);
  Task ExportProviders(Request& req, Context& ctx, Writer& w);
  Task ImportProviders(Request& req, Context& ctx, Writer& w);

  // Upstream keys of one provider.
  Task ListProviderKeys(Request& req, Context& ctx, Writer& w);
  Task GetProviderKey(Request& req, Context& ctx, Writer& w);
  Task CreateProviderKey(Request& req, Context& ctx, Writer& w);
  Task UpdateProviderKey(Request& req, Context& ctx, Writer& w);
  Task DeleteProviderKey(Request& req, Context& ctx, Writer& w);

  // Client API keys.
  Task ListApiKeys(Request& req, Context& ctx, Writer& w);
  Task CreateApiKey(Request& req, Context& ctx, Writer& w);
  Task UpdateApiKey(Request& req, Context& ctx, Writer& w);
  Task DeleteApiKey(Request& req, Context& ctx, Writer& w);
  // GET /keys/:id/usage?hours=N (1..8760, default 24): the key's requests, tokens and cost
  // per model over the last N hours.
  Task GetApiKeyUsage(Request& req, Context& ctx, Writer& w);
  Task GenToken(Request& req, Context& ctx, Writer& w);

  // Statistics and request logs.
  Task GetStats(Request& req, Context& ctx, Writer& w);
  Task GetModelLogs(Request& req, Context& ctx, Writer& w);

  // Upstream tools: a provider's model list from its upstream, and a one-request probe. Both
  // take {"base_url", "api_key" (possibly masked), "provider_type", "model"} and store nothing.
  Task FetchProviderModels(Request& req, Context& ctx, Writer& w);
  Task TestProvider(Request& req, Context& ctx, Writer& w);
  // The model speed test, streamed as server-sent events; tied to the caller's connection.
  Task TestModels(Request& req, Context& ctx, Writer& w);

  // The activity timer.
  Task TrainingStart(Request& req, Context& ctx, Writer& w);
  Task TrainingStop(Request& req, Context& ctx, Writer& w);
  Task TrainingStats(Request& req, Context& ctx, Writer& w);
  Task TrainingActive(Request& req, Context& ctx, Writer& w);

  // The stored key to use in place of a masked one: an unmasked key is returned as it is;
  // a masked one is replaced by the api_key of the first stored provider (store order) whose
  // base URL equals baseURL once trailing "/" are removed from both and whose type equals
  // providerType exactly. When the store can't be read or nothing matches, the masked key is
  // returned unchanged.
  http::Awaitable<std::string> resolveAPIKey(std::string baseURL, std::string providerType,
                                             std::string key);

  // The upstream the provider tools ask, from their body.
  struct ProbeTarget {
    std::string base_url;  // without trailing "/"; http or https
    std::string api_key;   // a masked key already replaced by the stored one
    std::string provider_type;
    std::string model;
  };

 private:
  // The body's target, or nullopt after answering 400 (a malformed body, a URL that is not
  // http or https).
  http::Awaitable<std::optional<ProbeTarget>> readProbeTarget(Request& req, Writer& w);

  // Logs `op` at error level with the field "error" and answers 500 {"error": <text>}.
  void storeFailure(Writer& w, std::string_view op, const Error& e);
  // Swaps in the providers as the store now holds them, after a change. A failure leaves the
  // previous table serving and is logged at error level: the change is stored but not yet in use.
  http::Awaitable<void> refreshRouter();
  // Writes a provider key's value and flag (an empty or masked value keeps the stored one,
  // looked up under the provider `hint` first, then everywhere) and refreshes the router.
  db::Task<void> updateProviderKey(int64_t key_id, std::string value, bool active,
                                   std::optional<int64_t> hint);

  common::Logger& logger_;
  proxy::Router& router_;
  db::Store& store_;
  const auth::AuthManager* auth_;
};

std::unique_ptr<AdminHandler> NewAdminHandler(common::Logger& logger, proxy::Router& router,
                                              db::Store& store, const auth::AuthManager* auth);

// Registers the handler's routes on the admin group (paths relative to "/admin/api"). Fixed
// segments ("/providers/export", "/providers/import") win over "/providers/:id".
void RegisterAdminRoutes(http::RouteGroup& group, AdminHandler& h);

// Registers POST "/api/genToken" (no checks: GenToken checks the admin password itself).
void RegisterGenTokenRoute(http::Engine& engine, AdminHandler& h,
                           std::vector<http::Middleware> checks = {});

}  // namespace corvane::api
