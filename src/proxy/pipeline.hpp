#pragma once
// The one road of a client request to a provider and back, which every client endpoint takes
// (chat completions, embeddings, Messages, Responses, the Gemini bridge, virtual models):
// route -> admission (the key's model list, the model's and the key's per-minute limits: see
// proxy/admission.hpp) -> body preparation (model rewrite, extra_body, translation for the
// provider) -> the attempt loop with the provider's adapter -> relay (whole or streamed,
// through the adapter's re-framer) -> usage and log fields.
// Each endpoint passes the options its dialect needs; each client dialect supplies only how it
// answers a failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/logger.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "models/records.hpp"
#include "proxy/attempts.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/providers/provider_adapter.hpp"
#include "proxy/router.hpp"
#include "proxy/usage.hpp"

namespace corvane::proxy {

// A non-streamed upstream answer larger than this is refused rather than held in memory.
inline constexpr size_t kMaxUpstreamBodyBytes = size_t{64} << 20;
// Streamed answers are relayed as they are read, in pieces of at most this many bytes (an
// upstream read's most), each flushed at once.
inline constexpr size_t kRelayChunkBytes = 64 * 1024;

// What ended a request before an upstream answer could be passed on.
struct Failure {
  enum class Kind {
    kModelRateLimited,       // the model's per-minute limit is used up; `detail` names the model
    kKeyRateLimited,         // the key's per-minute limit is used up; `detail` names which
    kModelNotAllowed,        // the key's model list does not name the model
    kCreateFailed,           // the upstream request could not be built
    kSendFailed,             // connection error, time-out or cancellation; `detail` is the error
    kTranslateFailed,        // the body could not be put in the provider's form; `detail` says why
    kReadFailed,             // the upstream's answer could not be read whole
    kNoTargets,              // a virtual model without targets
    kAllTargetsRateLimited,  // every target of a virtual model was rate limited
  };
  Kind kind = Kind::kCreateFailed;
  std::string detail = {};
  // For a used-up limit: whole seconds until it could admit the request (the Retry-After
  // header); 0: none sent.
  int64_t retry_after_seconds = 0;
};

// A client dialect's answer to each failure: its status and error-body shape.
struct Dialect {
  void (*answer_failure)(http::ResponseWriter& w, const Failure& failure);
};

// One request to send with the provider's keys in turn.
struct Outgoing {
  std::string_view method = "POST";
  // A path under the base URL the request goes to as it is ("/chat/completions",
  // "/embeddings", "/messages"); empty: the adapter's chat URL for `model`.
  std::string_view path = {};
  std::string_view model = {};
  bool stream = false;
  std::string_view body = {};
  // The client's headers to pass on after the credentials (see UpstreamHeaders); nullptr:
  // only the credentials and Content-Type.
  const http::Headers* client_headers = nullptr;
  bool skip_x_api_key = false;  // the client's "x-api-key" held its gateway key
};

// The headers sent upstream: the adapter's credentials with `key`, Content-Type,
// "Accept-Encoding: identity", then the client's headers that the adapter lets through
// (first value each, none that the client's Connection header names), without "x-api-key"
// when `skip_x_api_key` (it carried the gateway key); a copied header replaces the gateway's
// own of the same name.
http::HeaderList UpstreamHeaders(const ProviderAdapter& adapter, std::string_view key,
                                 const http::Headers* client, bool skip_x_api_key = false);

// The model entry whose limit and extra body apply to a body (none when the body is not an
// object) and the body as it goes upstream: the client's, with "model" set to `rename` when that
// is given and differs from the body's, and the entry's extra body merged, in one parse and one
// writing (members in name order, compact).
struct PreparedBody {
  const models::ModelConfig* entry = nullptr;
  std::string rewritten;  // empty when the client's body goes as it is
  std::string_view body;
};
PreparedBody PrepareBody(const models::ModelConfig* entry, const RequestFields& fields,
                         std::string_view body, std::optional<std::string_view> rename = {});

// Runs the attempt loop for `out` on `provider` through `adapter`. Gives the answer to relay
// (with provider_key_index set on ctx), or a virtual target's kAllRateLimited; nullopt after
// answering a failure in `dialect`.
http::Awaitable<std::optional<KeyAttempt>> SendToProvider(
    Forwarder& forwarder, common::Logger& logger, http::RequestContext& ctx,
    http::ResponseWriter& w, const models::Provider& provider, const ProviderAdapter& adapter,
    const Outgoing& out, const AttemptLogs& logs, const Dialect& dialect);

// Sets the three token counts on ctx unless all are zero (absent counts are logged as zero).
void RecordTokens(http::RequestContext& ctx, const Tokens& t);

// Records where the request went: the provider and the prices of the entry it is charged at.
void RecordRoute(http::RequestContext& ctx, const Route& route);

// Passes an upstream answer on unchanged (headers and bytes, streamed when `stream` or the
// upstream says so) and records token counts and the response summary as `adapter` reads an
// answer from `path` (see ProviderAdapter::PassedAnswer). `original_body` feeds the prompt
// estimate.
http::Awaitable<void> RelayAsIs(Forwarder& forwarder, http::RequestContext& ctx,
                                http::ResponseWriter& w, http::UpstreamResponse& resp,
                                const ProviderAdapter& adapter, std::string_view path,
                                std::string_view original_body, bool stream,
                                const Dialect& dialect);

// Passes a chat answer of a translating provider on as OpenAI chat completions for `model`:
// whole, or re-framed event by event (ending with "data: [DONE]" after a success status) when
// `stream` or the upstream sends an event stream. Records token counts and the summary.
http::Awaitable<void> RelayTranslated(http::RequestContext& ctx, http::ResponseWriter& w,
                                      http::UpstreamResponse& resp, const ProviderAdapter& adapter,
                                      const std::string& model, std::string_view request_body,
                                      bool stream, const Dialect& dialect);

}  // namespace corvane::proxy
