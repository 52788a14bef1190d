#pragma once
// Admission of a client request by its key and model: the key's model list, then every
// per-minute limit that applies (the model's requests, the key's requests and tokens) in one
// limiter call. A token charge is made from an estimate and settled with the request's real
// counts when the admission ends.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "models/records.hpp"
#include "models/request_facts.hpp"
#include "proxy/limits.hpp"
#include "proxy/router.hpp"

namespace corvane::proxy {

class Forwarder;
struct Dialect;

// Whether `name` matches one pattern of a key's model list: the same text, or for a pattern
// ending in '*' a name that starts with what comes before it.
bool PatternMatches(std::string_view pattern, std::string_view name);

// Whether a key whose model list is `allowed` (empty: every model) may use a model of
// `provider` known by `names` (its name, display name, the name a request used). A name
// matches every pattern; its qualified form "<provider>.<name>" only patterns that begin with
// "<provider>.", so that a plain prefix pattern never matches by a provider's name.
bool ModelAllowed(const std::vector<std::string>& allowed, std::string_view provider,
                  std::initializer_list<std::string_view> names);

// The tokens a request may use, estimated before it is sent: the prompt estimate plus the
// largest answer it asks for ("max_tokens", "max_completion_tokens" or "max_output_tokens").
int64_t EstimateRequestTokens(std::string_view body);

// An admitted request. On destruction the key's token charge is settled with the tokens the
// request recorded (none recorded, no answer: the charge is released).
class Admission {
 public:
  Admission() = default;
  Admission(Limiter& limiter, LimitAsk tokens, int64_t charged_at_ms,
            const models::RequestFacts& facts);
  Admission(Admission&& o) noexcept;
  Admission& operator=(Admission&& o) noexcept;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission();

 private:
  void settle();

  Limiter* limiter_ = nullptr;  // nullptr: nothing to settle
  LimitAsk tokens_;
  int64_t charged_at_ms_ = 0;
  const models::RequestFacts* facts_ = nullptr;
};

// What a request asks of the limits.
struct AdmitArgs {
  const Route* route = nullptr;
  // The model entry whose requests per minute apply (nullptr: none; a body that is not an
  // object is not limited by its model).
  const models::ModelConfig* rpm_entry = nullptr;
  std::string_view body;  // the client's body, for the token estimate
};

// Admits the request of `ctx` (its key is the verified caller's, when there is one). Refusals
// are answered in `dialect` and give nullopt: 403 for a model the key may not use, 429 with
// Retry-After for a used-up limit.
http::Awaitable<std::optional<Admission>> AdmitRequest(Forwarder& forwarder,
                                                       http::RequestContext& ctx,
                                                       http::ResponseWriter& w,
                                                       const AdmitArgs& args,
                                                       const Dialect& dialect);

}  // namespace corvane::proxy
