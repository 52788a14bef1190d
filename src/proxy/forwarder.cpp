#include "proxy/forwarder.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "models/request_facts.hpp"
#include "proxy/admission.hpp"
#include "proxy/attempts.hpp"
#include "proxy/forwarder_impl.hpp"
#include "proxy/pipeline.hpp"
#include "proxy/usage.hpp"

namespace corvane::proxy {

namespace {

// With no target set, RunKeyAttempts hands a 429 from the last key back as an ordinary answer;
// with no create_failed text it logs nothing when a request cannot be built.
constexpr AttemptLogs kLogs{
    .rate_limited = "rate limited (429), switching to next key",
    .unavailable = "service unavailable (503), retrying",
    .send_failed = "upstream request failed",
};

// One member of a request body's root for ReadRequestFields; false when "model" is neither
// text nor null.
bool requestField(std::string_view key, json::Element v, std::string_view& model, bool& stream,
                  bool& stream_valid) {
  if (json::KeyIs(key, "model")) return json::ReadText(v, model);
  if (json::KeyIs(key, "stream")) {
    // Anything but true counts as false: a "stream" of the wrong type must not make the body
    // look undecodable and so switch off the model's limits and extra body.
    bool value = false;
    const bool is_bool = v.get_bool().get(value) == simdjson::SUCCESS;
    stream_valid = is_bool || v.is_null();
    stream = is_bool && value;
  }
  return true;
}

}  // namespace

// --- pure helpers --------------------------------------------------------------------------

http::Client NewHTTPClient(std::chrono::seconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  return http::Client(options);
}

std::string MergeExtraBody(std::string_view body,
                           const std::map<std::string, std::string>& extraBody) {
  if (extraBody.empty()) return std::string(body);
  auto obj = corvane::json::RawObject::Parse(body);
  if (!obj) return std::string(body);
  // Values are raw JSON, so a text value must carry its own quotes. Body {"model":"a","n":1} with
  // n set to 2 becomes {"model":"a","n":2}.
  for (const auto& [name, raw] : extraBody) {
    (void)obj->Set(name, raw);  // a value that is not valid JSON is skipped
  }
  return obj->Serialize();
}

RequestFields ReadRequestFields(std::string_view body) {
  RequestFields out;
  std::optional<std::string> summary;
  // Set before the document is read: whether the body had bytes that are not UTF-8. Such a
  // body is refused like any other malformed body; the log's summary still reads it, each such
  // byte as U+FFFD.
  bool replaced = false;
  json::WithDocument(
      body,
      [&](json::Element root) {
        const bool object = root.is_object();
        if (!object && !root.is_null()) return true;  // no fields, no summary of members
        // The summary's read and the fields' read in one walk of the members: each stops where
        // it would have failed on its own.
        RequestSummaryReader summary_reader;
        bool fields_ok = !replaced;
        std::string_view model;
        bool stream = false;
        bool stream_valid = true;
        if (object) {
          const simdjson::dom::object members = root.get_object().value_unsafe();
          for (const auto field : members) {
            if (summary_reader.ok()) summary_reader.Member(field.key, field.value);
            if (fields_ok)
              fields_ok = requestField(field.key, field.value, model, stream, stream_valid);
            if (!summary_reader.ok() && !fields_ok) break;
          }
        }
        summary = summary_reader.Finish();
        if (fields_ok) {
          out.ok = true;
          out.object = object;
          out.model = model;
          out.stream = stream;
          out.stream_valid = stream_valid;
        }
        return true;
      },
      json::InvalidUtf8::kReplace, &replaced);
  out.summary = summary ? std::move(*summary) : Truncate(body, kSummaryChars);
  return out;
}

// Cancellation is looked up when the failure is logged, so a client leaving just after an
// unrelated upstream error also turns the entry into a warning.
void logSendFailure(common::Logger& logger, std::string_view msg, const http::RequestContext& ctx,
                    const Error& error) {
  // A client that left is not an upstream fault: no error entry (and stack) for it.
  if (ctx.cancellation.IsCancelled()) {
    logger.Warn(msg, {{"error", error}});
  } else {
    logger.Error(msg, {{"error", error}});
  }
}

// --- Forwarder -------------------------------------------------------------------------------

Forwarder::Forwarder(common::Logger& logger) : Forwarder(logger, ForwarderOptions{}) {}

Forwarder::Forwarder(common::Logger& logger, ForwarderOptions options)
    : impl_(std::make_unique<Impl>(logger, std::move(options))) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Forwarder::~Forwarder() = default;

int Forwarder::GetCurrentKeyIndex(int64_t provider_id) const {
  return impl_->keys.GetCurrentKeyIndex(provider_id);
}

int Forwarder::AdvanceKey(int64_t provider_id, int key_count) {
  return impl_->keys.AdvanceKey(provider_id, key_count);
}

int Forwarder::getVirtualModelIndex(int64_t provider_id, std::string_view model) const {
  return impl_->virtual_starts.getVirtualModelIndex(provider_id, model);
}

const http::Client& Forwarder::client() const { return impl_->client; }

// RunKeyAttempts doubles this for each retry: the default 500 ms gives waits of 500, 1000 and 2000
// ms on one key before its 503 is passed on.
std::chrono::milliseconds Forwarder::retry_delay() const { return impl_->retry_delay; }

common::Metrics* Forwarder::metrics() const { return impl_->metrics; }

SharedState* Forwarder::shared() const { return impl_->shared ? &*impl_->shared : nullptr; }

Limiter& Forwarder::limiter() const { return *impl_->limiter; }

// The reference and view arguments are used across suspensions, so the caller must keep them alive
// until the awaitable finishes.
http::Awaitable<void> Forwarder::Forward(http::Request& req, http::RequestContext& ctx,
                                         http::ResponseWriter& w, const Route& route,
                                         std::string_view path, const RequestFields& fields,
                                         ModelName model_name, const Dialect& dialect) {
  const models::Provider& provider = *route.provider;
  models::FactsOf(ctx).request_summary = fields.summary;
  std::optional<std::string_view> rename;
  if (model_name == ModelName::kUpstream) rename = route.upstream_name;
  // Comes before admission because the rpm entry checked there is taken from the result. Admission
  // still gets the client's own body, while the send and the relay use the prepared one.
  const PreparedBody prepared = PrepareBody(route.entry, fields, req.body, rename);
  const AdmitArgs admit{.route = &route, .rpm_entry = prepared.entry, .body = req.body};
  const auto admitted = co_await AdmitRequest(*this, ctx, w, admit, dialect);
  if (!admitted) co_return;
  const Outgoing out{.method = req.method,
                     .path = path,
                     .stream = fields.stream,
                     .body = prepared.body,
                     .client_headers = &req.headers,
                     .skip_x_api_key = models::FactsOf(ctx).key_in_x_api_key};
  const ProviderAdapter& adapter = AdapterFor(provider.provider_type);
  auto sent =
      co_await SendToProvider(*this, impl_->logger, ctx, w, provider, adapter, out, kLogs, dialect);
  if (!sent) co_return;
  co_await RelayAsIs(*this, ctx, w, *sent->response, adapter, path, prepared.body, fields.stream,
                     dialect);
}

}  // namespace corvane::proxy
