/*
 * Builds OpenAI-style requests with a bearer key and reads the answers, stream events and model
 * lists that come back. The readers walk parsed JSON whose lookups have two layers: the outer one
 * fails on a wrong type, the inner one is empty when the member is absent. Whole answers and
 * stream events share one token counter, but only whole answers fall back to an estimate when
 * usage is absent. No method changes the adapter, so calls need no particular order.
 */
#include "common/text.hpp"
#include "proxy/providers/openai_compatible.hpp"

#include <utility>

#include "common/json.hpp"
#include "proxy/providers/answer_json.hpp"

namespace corvane::proxy {
namespace {

using answer_json::firstObject;
using answer_json::member;
using answer_json::positive;

// The completion tokens of an OpenAI "usage" member of `root` (completion tokens plus
// reasoning tokens): nullopt when it does not decode, an empty value when there is none.
std::optional<std::optional<int64_t>> usageTokens(const json::Object& root) {
  // An absent "usage" and a malformed one must stay apart, since callers treat the first as normal
  // and the second as a failure. An empty object still counts as usage: {} gives 0 tokens, not an
  // empty value.
  auto usage = root.GetObject("usage");
  if (!usage) return std::nullopt;
  if (!*usage) return std::optional<int64_t>();
  auto completion = (*usage)->GetInt("completion_tokens");
  auto details = (*usage)->GetObject("completion_tokens_details");
  if (!completion || !details) return std::nullopt;
  int64_t n = completion->value_or(0);
  if (*details) {
    auto reasoning = (*details)->GetInt("reasoning_tokens");
    if (!reasoning) return std::nullopt;
    n += reasoning->value_or(0);
  }
  return std::optional<int64_t>(n);
}

// An entry of an OpenAI-style list; nullopt when a member has the wrong type.
std::optional<models::ModelConfig> modelEntry(const json::Value& v) {
  models::ModelConfig m;
  // A null entry yields a default config with no name instead of nullopt.
  if (v.IsNull()) return m;
  auto obj = v.AsObject();
  if (!obj) return std::nullopt;
  auto id = obj->GetString("id");
  ANSWER_SHAPE_TRY(id);
  // These three are read for their type alone; their values are not kept.
  ANSWER_SHAPE_TRY(obj->GetString("object"));
  ANSWER_SHAPE_TRY(obj->GetString("owned_by"));
  ANSWER_SHAPE_TRY(obj->GetInt("created"));
  auto maxTokens = obj->GetInt("max_tokens");
  auto maxInput = obj->GetInt("max_input_tokens");
  auto window = obj->GetInt("context_window");
  auto inPrice = obj->GetDouble("input_price");
  auto outPrice = obj->GetDouble("output_price");
  auto cachePrice = obj->GetDouble("input_cache_price");
  ANSWER_SHAPE_TRY(maxTokens);
  ANSWER_SHAPE_TRY(maxInput);
  ANSWER_SHAPE_TRY(window);
  ANSWER_SHAPE_TRY(inPrice);
  ANSWER_SHAPE_TRY(outPrice);
  ANSWER_SHAPE_TRY(cachePrice);
  std::optional<double> prompt, completion, input, output, cacheInput;
  auto pricing = obj->GetObject("pricing");
  ANSWER_SHAPE_TRY(pricing);
  if (*pricing) {
    const json::Object& p = **pricing;
    // Returns false only for a wrong type; an absent price succeeds and leaves `out` empty, so the
    // fallbacks below can move on.
    auto read = [&p](std::string_view name, std::optional<double>& out) {
      auto r = p.GetDouble(name);
      if (!r) return false;
      out = *r;
      return true;
    };
    if (!read("prompt", prompt) || !read("completion", completion) || !read("input", input) ||
        !read("output", output) || !read("cache_input", cacheInput)) {
      return std::nullopt;
    }
  }
  m.name = std::string(id->value_or(""));
  m.display_name = m.name;
  m.max_tokens = positive(*maxTokens);
  m.max_input_tokens = positive(*maxInput);
  // From here on 0 means "not given": the flat member wins, then the nested ones in order. With no
  // "input_price", no pricing "input" and a pricing "prompt" of 0.5, the input price becomes 0.5.
  // An explicit 0 therefore also falls through to the next source.
  if (m.max_input_tokens == 0) m.max_input_tokens = positive(*window);
  m.input_price = positive(*inPrice);
  if (m.input_price == 0) m.input_price = positive(input);
  if (m.input_price == 0) m.input_price = positive(prompt);
  m.output_price = positive(*outPrice);
  if (m.output_price == 0) m.output_price = positive(output);
  if (m.output_price == 0) m.output_price = positive(completion);
  m.input_cache_price = positive(*cachePrice);
  if (m.input_cache_price == 0) m.input_cache_price = positive(cacheInput);
  return m;
}

}  // namespace

bool OpenAICompatible::PassesClientHeader(std::string_view name) const {
  static constexpr std::string_view kOwn[] = {"OpenAI-Beta"};
  // Header names match in any letter case; names not listed here are left to the base class to
  // decide.
  for (std::string_view h : kOwn) {
    if (common::EqualsIgnoreCase(name, h)) return true;
  }
  return ProviderAdapter::PassesClientHeader(name);
}

// Appends without looking for an existing entry, so calling it twice on one list leaves two
// Authorization headers.
void OpenAICompatible::AddCredentials(http::HeaderList& headers, std::string_view key) const {
  std::string bearer = "Bearer ";
  bearer.append(key);
  headers.emplace_back("Authorization", std::move(bearer));
}

http::UpstreamRequest OpenAICompatible::SpeedTestRequest(std::string_view base_url,
                                                         std::string_view model,
                                                         std::string_view message,
                                                         int64_t max_tokens,
                                                         std::string_view key) const {
  http::UpstreamRequest up;
  up.method = "POST";
  // The URL, the Accept header and the body all ask for a stream; change them together, or the
  // request contradicts itself.
  up.url = ChatURL(base_url, model, key, /*stream=*/true);
  up.headers.emplace_back("Content-Type", "application/json");
  up.headers.emplace_back("Accept", "text/event-stream");
  AddCredentials(up.headers, key);
  up.body = answer_json::userMessageBody(model, message, max_tokens, /*stream=*/true);
  return up;
}

ToolAnswer OpenAICompatible::ReadToolAnswer(std::string_view body) const {
  return answer_json::readToolAnswer(body, [](const json::Object& root, ToolAnswer& out) {
    if (auto choice = firstObject(root, "choices")) {
      if (auto message = member(*choice, "message")) {
        auto t = message->GetString("content");
        // Content that is absent or not a string leaves the answer's text as it was and does not
        // stop the token count below.
        if (t && *t) out.content = std::string(**t);
      }
    }
    auto usage = usageTokens(root);
    // Malformed usage ends the reading here, keeping the content already stored but making no
    // estimate.
    if (!usage) return;
    if (*usage) {
      out.tokens = **usage;
    } else {
      // Without usage: a quarter of the first choice's bytes.
      out.tokens = static_cast<int64_t>(out.content.size() / 4);
    }
  });
}

std::optional<ToolEvent> OpenAICompatible::ReadToolEvent(std::string_view payload) const {
  auto doc = json::Document::Parse(payload);
  if (!doc) return std::nullopt;
  auto root = doc->Root().AsObject();
  if (!root) return std::nullopt;
  ToolEvent p;
  auto choices = root->GetArray("choices");
  if (!choices) return std::nullopt;
  // Only the element at index 0 supplies text, yet the loop goes on to check the later ones: a
  // wrong type in any of them rejects the whole event.
  bool first = true;
  if (*choices) {
    for (const json::Value c : **choices) {
      if (c.IsNull()) {
        // A null still uses up the first place, so [null, {"delta": {"content": "hi"}}] gives
        // empty content.
        first = false;
        continue;
      }
      auto choice = c.AsObject();
      if (!choice) return std::nullopt;
      auto delta = choice->GetObject("delta");
      if (!delta) return std::nullopt;
      if (*delta) {
        auto content = (*delta)->GetString("content");
        auto reasoning = (*delta)->GetString("reasoning_content");
        if (!content || !reasoning) return std::nullopt;
        if (first) {
          p.content = std::string(content->value_or(""));
          p.reasoning = std::string(reasoning->value_or(""));
        }
      }
      first = false;
    }
  }
  // Read whether or not there were choices, so an event carrying only usage still reports its
  // tokens. Without usage the count stays empty, which lets the caller tell "not reported" from 0.
  auto usage = usageTokens(*root);
  if (!usage) return std::nullopt;
  p.tokens = *usage;
  return p;
}

std::optional<std::vector<models::ModelConfig>> OpenAICompatible::ParseModels(
    std::string_view body) const {
  return answer_json::modelList(body, "data", modelEntry);
}

}  // namespace corvane::proxy
