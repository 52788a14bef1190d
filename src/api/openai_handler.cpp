/*
 * Builds the model list from the provider store, and sends chat and embeddings bodies on to the
 * provider that their model name resolves to. The POST handlers run as a chain of read, route and
 * forward. The routing helpers and the chat reader write their own answer before returning empty,
 * so a handler that gets nothing back just returns. Chat has one extra fork: a provider whose
 * format differs goes through the attached bridge, if there is one.
 */
#include "api/openai_handler.hpp"

#include <utility>

#include "api/dialects.hpp"
#include "api/model_route.hpp"
#include "api/provider_route.hpp"
#include "common/json.hpp"
#include "models/request_facts.hpp"
#include "proxy/admission.hpp"
#include "proxy/providers/provider_adapter.hpp"

namespace corvane::api {
namespace {

// Paths on the provider's side, without the /v1 of the client endpoints.
constexpr std::string_view kChatPath = "/chat/completions";
constexpr std::string_view kEmbeddingsPath = "/embeddings";

}  // namespace

void writeModel(json::Writer& w, const models::Provider& provider,
                const models::ModelConfig& entry) {
  std::string id;
  id.reserve(provider.name.size() + 1 + entry.display_name.size());
  id.append(provider.name).append(".").append(entry.display_name);
  w.BeginObject();
  w.Key("id").String(id);
  w.Key("object").String("model");
  w.Key("created").Int(kModelCreated);
  w.Key("owned_by").String(provider.name);
  // The id is built from the display name. Provider "acme" with name "m-1" and display name "Fast"
  // gives id "acme.Fast" plus this member; with both names "m-1" it gives "acme.m-1" and no
  // member.
  if (!entry.display_name.empty() && entry.display_name != entry.name) {
    w.Key("display_name").String(entry.display_name);
  }
  if (entry.max_tokens > 0) w.Key("max_tokens").Int(entry.max_tokens);
  if (entry.max_input_tokens > 0) w.Key("max_input_tokens").Int(entry.max_input_tokens);
  // A zero price is left out, so a free model looks the same as one with no price set. NaN
  // compares false and is left out too.
  if (entry.input_price > 0) w.Key("input_price").Double(entry.input_price);
  if (entry.output_price > 0) w.Key("output_price").Double(entry.output_price);
  if (entry.input_cache_price > 0) w.Key("input_cache_price").Double(entry.input_cache_price);
  w.EndObject();
}

std::string modelListJSON(const std::vector<models::Provider>& providers,
                          const std::vector<std::string>& allowed) {
  json::Writer w;
  w.BeginObject().Key("data");
  bool any = false;
  for (const models::Provider& p : providers) {
    if (!p.models) continue;
    for (const models::ModelConfig& m : *p.models) {
      if (!proxy::ModelAllowed(allowed, p.name, {m.name, m.display_name})) continue;
      // Opened only at the first entry that passes the filter, because an array once begun could
      // no longer become null.
      if (!any) w.BeginArray();
      any = true;
      writeModel(w, p, m);
    }
  }
  if (any) {
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("object").String("list").EndObject();
  // Only a price that JSON cannot hold (NaN, infinity) fails; the writer has put null there.
  if (!w.ok()) return w.str();
  // Finish() is dereferenced unchecked, which relies on the ok() test above.
  return std::move(*w.Finish());
}

OpenAIHandler::OpenAIHandler(proxy::Forwarder& forwarder, const proxy::Router& router,
                             common::Logger& logger, db::Store& store)
    : forwarder_(forwarder), router_(router), logger_(logger), store_(store) {}

http::Awaitable<void> OpenAIHandler::ListModels(http::Request&, http::RequestContext& ctx,
                                                http::ResponseWriter& w) {
  auto providers = co_await store_.ListProviders();
  if (!providers) {
    // The store's error goes to the log only; the client gets a fixed text.
    logger_.Error("list providers", {{"error", providers.error()}});
    w.Json(500, json::ErrorBody("failed to list providers"));
    co_return;
  }
  const auto* facts = models::FindFactsOf(ctx);
  // Gives the reference below something lasting to bind to when the request has no API key. Being
  // empty, it filters nothing.
  static const std::vector<std::string> kEveryModel;
  const auto& allowed =
      facts != nullptr && facts->api_key ? facts->api_key->allowed_models : kEveryModel;
  w.Json(200, modelListJSON(*providers, allowed));
}

http::Awaitable<void> OpenAIHandler::ChatCompletions(http::Request& req, http::RequestContext& ctx,
                                                     http::ResponseWriter& w) {
  // Must stay alive until the handler ends, since the route views its model string across the
  // awaits.
  const auto fields = readChatModel(req.body, w);
  if (!fields) co_return;
  auto route = co_await routeToProvider(forwarder_, router_, req, ctx, w, *fields, kChatPath,
                                        kOpenAIDialect);
  // Empty also when a virtual model was already served, so this is not always a failure.
  if (!route) co_return;
  const proxy::ProviderAdapter& adapter = proxy::AdapterFor(route->provider->provider_type);
  if (adapter.TranslatesChat() && gemini_chat_) {
    const std::string model(route->upstream_name);
    // A request for "acme.Fast" that resolves to "m-1" gets "m-1" written into its body, while
    // `fields` keeps the client's name. If the rewrite yields nothing, the body stays as sent and
    // the bridge still receives `model` separately.
    if (model != fields->model) {
      if (auto rewritten = rewriteModel(req.body, model)) req.body = std::move(*rewritten);
    }
    co_await gemini_chat_(req, ctx, w, *fields, model, adapter);
    co_return;
  }
  co_await forwarder_.Forward(req, ctx, w, *route, kChatPath, *fields, proxy::ModelName::kUpstream,
                              kOpenAIDialect);
}

http::Awaitable<void> OpenAIHandler::Embeddings(http::Request& req, http::RequestContext& ctx,
                                                http::ResponseWriter& w) {
  const auto fields = readModelRequest(req.body, /*with_stream=*/false);
  // Unlike readChatModel, this reader writes no answer itself.
  if (!fields) {
    w.Json(400, json::ErrorBody("invalid request body"));
    co_return;
  }
  const auto route = resolveModel(router_, fields->model, ctx, w);
  if (!route) co_return;
  // The body goes on as sent: a qualified or display name reaches the upstream unchanged.
  co_await forwarder_.Forward(req, ctx, w, *route, kEmbeddingsPath, *fields,
                              proxy::ModelName::kAsSent, kOpenAIDialect);
}

std::unique_ptr<OpenAIHandler> NewOpenAIHandler(proxy::Forwarder& forwarder,
                                                const proxy::Router& router, common::Logger& logger,
                                                db::Store& store) {
  return std::make_unique<OpenAIHandler>(forwarder, router, logger, store);
}

}  // namespace corvane::api
