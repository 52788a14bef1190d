// The registry from provider type to adapter, and what the adapters share.

#include <algorithm>
#include <iterator>

#include "common/text.hpp"
#include "proxy/providers/answer_json.hpp"
#include "proxy/providers/anthropic.hpp"
#include "proxy/providers/gemini.hpp"
#include "proxy/providers/openai_compatible.hpp"
#include "proxy/providers/provider_adapter.hpp"
#include "proxy/sse_inspector.hpp"

namespace corvane::proxy {

namespace {

// An OpenAI chunk stream: the last usage event's counts; without one, the prompt estimated
// from the request and the completion from the delta texts' bytes. No summary.
class OpenAIStreamTally final : public StreamTally {
 public:
  void Feed(std::string_view chunk) override { inspector_.Feed(chunk); }
  Tokens Counts(std::string_view request_body) const override {
    return StreamCounts(ParseTokens(inspector_.last_usage()), request_body,
                        inspector_.content_bytes());
  }
  std::optional<std::string> Summary() const override { return std::nullopt; }

 private:
  SSEInspector inspector_;
};

// One object of each adapter serves every request. All methods of ProviderAdapter are const, so
// callers can share these objects, and the references AdapterFor hands out stay usable until the
// program ends.
const OpenAICompatible kOpenAI;
const Anthropic kAnthropic;
const Gemini kGemini;

// Provider type -> adapter. Types are compared exactly (case-sensitive); any other type is
// OpenAI-compatible.
struct Registered {
  std::string_view type;
  // Points to one of the adapter objects above and does not own it.
  const ProviderAdapter* adapter;
};
// Can be constexpr because the addresses of objects with static storage are constants. The type
// "openai" needs no row: the fallback in AdapterFor already gives it kOpenAI.
constexpr Registered kRegistry[] = {
    {"anthropic", &kAnthropic},
    {"gemini", &kGemini},
};

}  // namespace

// Never fails, so callers have no missing adapter to check for: "gemini" matches a row, while
// "openai", "Gemini" and an empty type run through the table and get kOpenAI.
const ProviderAdapter& AdapterFor(std::string_view provider_type) {
  for (const Registered& r : kRegistry) {
    if (r.type == provider_type) return *r.adapter;
  }
  return kOpenAI;
}

const ProviderAdapter& OpenAICompatibleAdapter() { return kOpenAI; }

std::optional<std::vector<models::ModelConfig>> ParseModelList(std::string_view body) {
  // The casts give both pointers one common type, without which the braced list would not compile.
  // The Anthropic adapter is not asked.
  for (const ProviderAdapter* a : {static_cast<const ProviderAdapter*>(&kOpenAI),
                                   static_cast<const ProviderAdapter*>(&kGemini)}) {
    // ParseModels yields nullopt for a list without entries, so an empty OpenAI list does not end
    // the search; the Gemini reading still gets its turn.
    if (auto list = a->ParseModels(body)) return list;
  }
  return std::nullopt;
}

// Strips every trailing slash, not just one, and adds none, so `path` must bring its own:
// "host/v1//" with "/models" gives "host/v1/models". Only the local view shrinks; the caller's
// string stays as it is.
std::string upstreamURL(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url;
  url.reserve(base_url.size() + path.size());
  url.append(base_url).append(path);
  return url;
}

// --- what most provider types share ----------------------------------------------------------

std::string ProviderAdapter::ChatURL(std::string_view base_url, std::string_view, std::string_view,
                                     bool) const {
  return upstreamURL(base_url, "/chat/completions");
}

bool ProviderAdapter::PassesClientHeader(std::string_view name) const {
  // Compared as whole names and without regard to case, as HTTP header names are: "user-agent"
  // passes, "Accept-Language" does not.
  static constexpr std::string_view kCommon[] = {"Accept", "User-Agent", "Idempotency-Key"};
  return std::any_of(std::begin(kCommon), std::end(kCommon),
                     [&](std::string_view h) { return common::EqualsIgnoreCase(name, h); });
}

std::string ProviderAdapter::ModelsURL(std::string_view base_url, std::string_view) const {
  return upstreamURL(base_url, "/models");
}

// This copy, the one in ChatAnswer and the nullptr of ChatStream belong with TranslatesChat()
// being false. An adapter that returns true there has to override all three.
Result<std::string> ProviderAdapter::ChatRequest(std::string_view openai_body) const {
  return std::string(openai_body);
}

std::string ProviderAdapter::ChatAnswer(std::string_view body, std::string_view) const {
  return std::string(body);
}

std::unique_ptr<ChatReframer> ProviderAdapter::ChatStream(std::string) const { return nullptr; }

AnswerFacts ProviderAdapter::PassedAnswer(std::string_view, std::string_view request_body,
                                          std::string_view answer) const {
  AnswerFacts facts = ReadAnswer(answer);
  // Estimates step in only when no count at all was reported. An answer reporting 12 prompt and 0
  // completion tokens keeps both numbers. The completion estimate is made from the whole answer
  // body, not from its text alone.
  if (facts.tokens == Tokens{}) {
    facts.tokens.prompt = estimatePromptTokens(request_body);
    facts.tokens.completion = estimateCompletionTokens(answer);
  }
  return facts;
}

std::unique_ptr<StreamTally> ProviderAdapter::PassedStream(std::string_view) const {
  return std::make_unique<OpenAIStreamTally>();
}

http::UpstreamRequest ProviderAdapter::ProbeRequest(std::string_view base_url,
                                                    std::string_view model,
                                                    std::string_view key) const {
  http::UpstreamRequest up;
  up.method = "POST";
  // ChatURL and AddCredentials are virtual, so a derived adapter gets its own URL and headers here
  // without overriding the probe. The body is built directly and does not pass through
  // ChatRequest.
  up.url = ChatURL(base_url, model, key, /*stream=*/false);
  up.headers.emplace_back("Content-Type", "application/json");
  AddCredentials(up.headers, key);
  up.body = answer_json::userMessageBody(model, "hi", 5, /*stream=*/false);
  return up;
}

}  // namespace corvane::proxy
