/*
 * Answers a client when a request failed before an upstream answer could be relayed. The failure's
 * kind selects the status and the wording, and its detail supplies the variable part, such as a
 * model name or an error message. Two functions do this, one per error-body shape, and the
 * exported dialect constants carry them to the forwarding pipeline as function values. Both give
 * the same status for the same kind, so a change to a status in one normally belongs in the other
 * too.
 */
#include "api/dialects.hpp"

#include "api/responses.hpp"
#include "common/json.hpp"

namespace corvane::api {
namespace {

using Kind = proxy::Failure::Kind;

// Ends in a separator because the failure's detail is appended to it in both error shapes.
constexpr std::string_view kKeyRateLimited = "rate limit exceeded for this key: ";
constexpr std::string_view kModelNotAllowed = "model not allowed for this key";

// Whole seconds until a used-up limit could admit the request again.
void setRetryAfter(http::ResponseWriter& w, const proxy::Failure& f) {
  // Zero or less means no known wait and sends no header; 12 sends "Retry-After: 12".
  if (f.retry_after_seconds > 0) w.SetHeader("Retry-After", std::to_string(f.retry_after_seconds));
}

// The switch has no default, so a kind added without a case here would return with no body or
// status written.
void answerPlain(http::ResponseWriter& w, const proxy::Failure& f) {
  setRetryAfter(w, f);
  switch (f.kind) {
    case Kind::kModelRateLimited:
      // For this kind the detail is the bare model name, which becomes its own member rather than
      // part of the error text.
      w.Json(429, rateLimitBody(f.detail));
      return;
    case Kind::kKeyRateLimited:
      w.Json(429, json::ErrorBody(std::string(kKeyRateLimited) + f.detail));
      return;
    case Kind::kModelNotAllowed:
      w.Json(403, json::ErrorBody(kModelNotAllowed));
      return;
    case Kind::kCreateFailed:
      w.Json(500, json::ErrorBody("failed to create request"));
      return;
    case Kind::kSendFailed:
      w.Json(502, json::ErrorBody("upstream request failed: " + f.detail));
      return;
    case Kind::kTranslateFailed:
      // The detail is the entire client-visible text here, with no fixed prefix to introduce it.
      w.Json(500, json::ErrorBody(f.detail));
      return;
    case Kind::kReadFailed:
      w.Json(500, json::ErrorBody("failed to read response"));
      return;
    case Kind::kNoTargets:
      w.Json(500, json::ErrorBody("virtual model has no targets"));
      return;
    case Kind::kAllTargetsRateLimited:
      w.Json(429, json::ErrorBody("all virtual model targets returned 429"));
      return;
  }
}

void answerResponses(http::ResponseWriter& w, const proxy::Failure& f) {
  setRetryAfter(w, f);
  switch (f.kind) {
    case Kind::kModelRateLimited:
      w.Json(429, responsesErrorJSON("rate_limit_error", "rate limit exceeded: " + f.detail));
      return;
    case Kind::kKeyRateLimited:
      w.Json(429, responsesErrorJSON("rate_limit_error", std::string(kKeyRateLimited) + f.detail));
      return;
    case Kind::kModelNotAllowed:
      w.Json(403, responsesErrorJSON("permission_error", std::string(kModelNotAllowed)));
      return;
    case Kind::kCreateFailed:
      w.Json(500, responsesErrorJSON("server_error", "failed to create request"));
      return;
    case Kind::kSendFailed:
      w.Json(502, responsesErrorJSON("upstream_error", "upstream request failed: " + f.detail));
      return;
    case Kind::kTranslateFailed:
      w.Json(500, responsesErrorJSON("server_error", f.detail));
      return;
    case Kind::kReadFailed:
      w.Json(500, responsesErrorJSON("server_error", "failed to read response"));
      return;
    case Kind::kNoTargets:
      w.Json(500, responsesErrorJSON("server_error", "virtual model has no targets"));
      return;
    case Kind::kAllTargetsRateLimited:
      w.Json(429, responsesErrorJSON("rate_limit_error", "all virtual model targets returned 429"));
      return;
  }
}

}  // namespace

// A const at namespace scope is private to its source by default; the extern declarations in the
// included header are what let other code link to these three.
const proxy::Dialect kOpenAIDialect{answerPlain};
const proxy::Dialect kMessagesDialect{answerPlain};
const proxy::Dialect kResponsesDialect{answerResponses};

std::string rateLimitBody(std::string_view model) {
  json::Writer w;
  w.BeginObject().Key("error").String("rate limit exceeded").Key("model").String(model).EndObject();
  // A writer failure gives an empty string, so the caller still answers with its status but
  // without a body.
  return w.Finish().value_or(std::string());
}

}  // namespace corvane::api
