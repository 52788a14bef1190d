#pragma once
// Forwarder: sends a client's request to the upstream of a chosen provider and passes the answer
// back, rotating upstream keys on 429, retrying 503 with backoff, enforcing per-model
// request-per-minute limits, and recording token counts and summaries on the request context.
// One per process, shared by every handler and reactor thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "models/records.hpp"

namespace corvane::proxy {

class Router;

class Forwarder {
 public:
  explicit Forwarder(common::Logger& logger);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Forwards `req` (its body as the handler left it) to `provider`'s base URL + `path`
  // ("/chat/completions", "/embeddings", "/messages"). Writes exactly one answer to `w` and
  // leaves provider_key_index, token counts and summaries on `ctx`.
  http::Awaitable<void> Forward(http::Request& req, http::RequestContext& ctx,
                                http::ResponseWriter& w, const models::Provider& provider,
                                std::string_view path);

  // Spreads a request for the virtual model `virtual_model` of `provider` over `targets`,
  // resolved through `router`, falling over to the next target when one is rate limited.
  // `body` is the client's body exactly as received. Writes exactly one answer.
  http::Awaitable<void> ForwardVirtual(http::Request& req, http::RequestContext& ctx,
                                       http::ResponseWriter& w, const Router& router,
                                       const models::Provider& provider,
                                       std::string_view virtual_model,
                                       const std::vector<std::string>& targets,
                                       std::string_view path, std::string_view body);

  // Shared key state, also used by the attempt loops of other dialects.
  int GetCurrentKeyIndex(int64_t provider_id) const;
  int AdvanceKey(int64_t provider_id, int key_count);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::proxy
