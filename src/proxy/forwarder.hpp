#pragma once
// Forwarder: sends a client's request to the upstream of a chosen provider and passes the answer
// back, rotating upstream keys on 429, retrying 503 with backoff, enforcing per-model
// request-per-minute limits, and recording token counts and summaries on the request context.
// One per process, shared by every handler and reactor thread.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.hpp"
#include "common/metrics.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "models/records.hpp"
#include "proxy/forward_state.hpp"
#include "proxy/limits.hpp"
#include "proxy/router.hpp"

namespace corvane::proxy {

class Router;
struct Dialect;

// An upstream HTTP client whose time limit covers each whole exchange, reading of a streamed
// answer included.
http::Client NewHTTPClient(std::chrono::seconds timeout);

// `body` with every member of `extraBody` (member name -> raw JSON value) set over the client's
// members of the same name, written again compact with members in name order. The body comes
// back unchanged when there is nothing to merge or it is not a JSON object.
std::string MergeExtraBody(std::string_view body,
                           const std::map<std::string, std::string>& extraBody);

// A client's request body as its handler reads it, once, and passes it on: nothing after the
// handler parses the body again for these.
struct RequestFields {
  // The body is JSON null or one object whose "model" is text or null. Otherwise every field
  // below keeps its default.
  bool ok = false;
  bool object = false;       // one JSON object (not null)
  std::string model;         // "model" (member names match without regard to ASCII case)
  bool stream = false;       // "stream" is true
  bool stream_valid = true;  // "stream" is absent, null or a boolean
  std::string summary;       // the request log's summary of the body, whatever its shape
};
RequestFields ReadRequestFields(std::string_view body);

// Which "model" a forwarded body carries upstream.
enum class ModelName {
  kAsSent,    // the client's body goes with its own (embeddings)
  kUpstream,  // the name the upstream knows, when it differs (chat completions, Messages)
};

struct ForwarderOptions {
  http::ClientOptions client{};  // the 300-second limit by default
  // First wait before retrying a 503; each further retry waits twice as long.
  std::chrono::milliseconds retry_delay{500};
  // Monotonic clock of the local limiter.
  SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
  // The per-minute limits of models and client keys; nullptr: a LocalLimiter on `clock`.
  std::shared_ptr<Limiter> limiter = nullptr;
  // Upstream attempts, key rotations and streams are counted here when given.
  common::Metrics* metrics = nullptr;
};

class Forwarder {
 public:
  explicit Forwarder(common::Logger& logger);
  Forwarder(common::Logger& logger, ForwarderOptions options);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Forwards `req` to the routed provider's base URL + `path` ("/chat/completions",
  // "/embeddings", "/messages"). Writes exactly one answer to `w` and leaves provider_key_index,
  // token counts and summaries on the request's facts. The route's entry (none for a prefix or
  // wildcard match) gives the rpm and extra_body that apply; `fields` are the body's as the
  // client sent it. With ModelName::kUpstream the body's "model" becomes the route's upstream
  // name (written in the same pass as the extra body). Failures are answered in `dialect`.
  http::Awaitable<void> Forward(http::Request& req, http::RequestContext& ctx,
                                http::ResponseWriter& w, const Route& route, std::string_view path,
                                const RequestFields& fields, ModelName model_name,
                                const Dialect& dialect);

  // Spreads a request for a virtual model (`route.entry` is virtual) over its targets,
  // resolved through `router`, falling over to the next target when one is rate limited.
  // `req.body` is the client's body exactly as received. Writes exactly one answer.
  http::Awaitable<void> ForwardVirtual(http::Request& req, http::RequestContext& ctx,
                                       http::ResponseWriter& w, const Router& router,
                                       const Route& route, std::string_view path,
                                       const RequestFields& fields, const Dialect& dialect);

  // Shared key state, also used by the attempt loops of other dialects.
  int GetCurrentKeyIndex(int64_t provider_id) const;
  int AdvanceKey(int64_t provider_id, int key_count);

  // The per-minute limits of models and client keys.
  Limiter& limiter() const;

  // The target a virtual model starts with next time.
  int getVirtualModelIndex(int64_t provider_id, std::string_view model) const;

  // The upstream client, for handlers that run their own attempt loops.
  const http::Client& client() const;
  // The first wait before retrying a 503, for the same loops.
  std::chrono::milliseconds retry_delay() const;
  // Where attempts, rotations and streams are counted (nullptr: nowhere).
  common::Metrics* metrics() const;

 private:
  // Whether a virtual model's target `entry` is within its requests per minute (and then
  // counts the request).
  http::Awaitable<bool> modelAdmits(int64_t provider_id, const models::ModelConfig* entry);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::proxy
