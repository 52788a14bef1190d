#pragma once
// The OpenAI-shaped client endpoints: the model list, chat completions and embeddings. The
// handlers translate nothing: they resolve the model to a provider, fix the model name the
// upstream will see, and hand the request to virtual-model forwarding, the Gemini bridge or the
// forwarder, which write the answer.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/logger.hpp"
#include "db/store.hpp"
#include "http/engine.hpp"
#include "models/records.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/providers/provider_adapter.hpp"
#include "proxy/router.hpp"

namespace corvane::api {

// Every model list element carries this creation time.
inline constexpr int64_t kModelCreated = 1700000000;

// One element of the model list for `entry` of `provider`: "id" (provider name, ".", display
// name), "object", "created", "owned_by", then "display_name" when it differs from the name and
// the limits and prices that are above zero.
void writeModel(json::Writer& w, const models::Provider& provider,
                const models::ModelConfig& entry);

// {"data": [...], "object": "list"} over every entry of every provider in the given order,
// virtual and wildcard entries included, and only those `allowed` lets a key use (empty:
// all); "data" is null when there is no entry at all.
std::string modelListJSON(const std::vector<models::Provider>& providers,
                          const std::vector<std::string>& allowed = {});

class OpenAIHandler {
 public:
  // All references are shared and must outlive the handler.
  OpenAIHandler(proxy::Forwarder& forwarder, const proxy::Router& router, common::Logger& logger,
                db::Store& store);
  OpenAIHandler(const OpenAIHandler&) = delete;
  OpenAIHandler& operator=(const OpenAIHandler&) = delete;

  // The Gemini bridge's chat operation (GeminiHandler::ChatCompletions): the request with its
  // rewritten body, the fields read from it, the upstream model name and the provider's
  // adapter.
  using ChatBridge = std::function<http::Awaitable<void>(
      http::Request&, http::RequestContext&, http::ResponseWriter&, const proxy::RequestFields&,
      const std::string&, const proxy::ProviderAdapter&)>;
  // Attaches the Gemini bridge: chat requests whose provider needs them translated go there
  // (with the rewritten body) instead of to the forwarder. Start-up only.
  void SetGeminiHandler(ChatBridge chat) { gemini_chat_ = std::move(chat); }

  // GET /v1/models: the providers as the store holds them now, not the router's table.
  http::Awaitable<void> ListModels(http::Request& req, http::RequestContext& ctx,
                                   http::ResponseWriter& w);
  // POST /v1/chat/completions.
  http::Awaitable<void> ChatCompletions(http::Request& req, http::RequestContext& ctx,
                                        http::ResponseWriter& w);
  // POST /v1/embeddings: no virtual models, no Gemini path and no model rewrite; an absent model
  // is looked up as the empty name.
  http::Awaitable<void> Embeddings(http::Request& req, http::RequestContext& ctx,
                                   http::ResponseWriter& w);

 private:
  proxy::Forwarder& forwarder_;
  const proxy::Router& router_;
  common::Logger& logger_;
  db::Store& store_;
  ChatBridge gemini_chat_;  // empty until the bridge is attached
};

std::unique_ptr<OpenAIHandler> NewOpenAIHandler(proxy::Forwarder& forwarder,
                                                const proxy::Router& router, common::Logger& logger,
                                                db::Store& store);

}  // namespace corvane::api
