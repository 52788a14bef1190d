/*
 * Connects the gateway's OpenAI-style chat to Gemini's generateContent API. A chat request is
 * translated by ChatRequest and sent to ChatURL; the reply comes back through ChatAnswer, or
 * through the Reframer that ChatStream makes. A Reframer keeps the state of one stream in its
 * GeminiStreamReader, so each stream needs its own, with Finish called after the last Feed. The
 * probe and the speed test skip the translation and write their small body with generateBody.
 */
#include "proxy/providers/gemini.hpp"

#include <utility>

#include "common/json.hpp"
#include "proxy/providers/answer_json.hpp"
#include "proxy/providers/gemini_wire.hpp"

namespace corvane::proxy {
namespace {

// An entry of a Gemini model list; nullopt when a member has the wrong type.
std::optional<models::ModelConfig> modelEntry(const json::Value& v) {
  models::ModelConfig m;
  // A null entry gives a model with default members; nullopt here would make modelList reject the
  // whole list.
  if (v.IsNull()) return m;
  auto obj = v.AsObject();
  if (!obj) return std::nullopt;
  auto name = obj->GetString("name");
  ANSWER_SHAPE_TRY(name);
  // Read for its type only.
  ANSWER_SHAPE_TRY(obj->GetString("version"));
  auto inPrice = obj->GetDouble("input_price");
  auto outPrice = obj->GetDouble("output_price");
  ANSWER_SHAPE_TRY(inPrice);
  ANSWER_SHAPE_TRY(outPrice);
  constexpr std::string_view kPrefix = "models/";
  std::string_view n = name->value_or("");
  // Strictly longer than the prefix, so that a bare "models/" does not turn into an empty name:
  // "models/abc" becomes "abc".
  if (n.size() > kPrefix.size() && n.starts_with(kPrefix)) n.remove_prefix(kPrefix.size());
  m.name = std::string(n);
  m.display_name = m.name;
  // An absent, zero or negative price becomes 0.
  m.input_price = answer_json::positive(*inPrice);
  m.output_price = answer_json::positive(*outPrice);
  return m;
}

class Reframer : public ChatReframer {
 public:
  explicit Reframer(std::string model) : reader_(std::move(model)) {}
  void Feed(std::string_view bytes, std::string& out) override { reader_.Feed(bytes, out); }
  void Finish(std::string& out) override { reader_.Finish(out); }
  // Parsed anew at each call from the last event that named usage, so a later event's counts
  // replace earlier ones and are not added to them.
  Tokens usage() const override { return parseGeminiUsage(reader_.last_usage()); }
  const std::string& content() const override { return reader_.content(); }

 private:
  GeminiStreamReader reader_;
};

// A generateContent request of one user text with an output limit.
std::string generateBody(std::string_view text, int64_t max_tokens) {
  json::Writer body;
  body.BeginObject().Key("contents").BeginArray().BeginObject();
  body.Key("parts").BeginArray().BeginObject().Key("text").String(text).EndObject().EndArray();
  body.Key("role").String("user").EndObject().EndArray();
  body.Key("generationConfig").BeginObject().Key("maxOutputTokens").Int(max_tokens).EndObject();
  body.EndObject();
  // A body that cannot be written becomes an empty text, not an error.
  return std::move(body.Finish()).value_or(std::string());
}

}  // namespace

std::string Gemini::ChatURL(std::string_view base_url, std::string_view model, std::string_view key,
                            bool stream) const {
  return geminiURL(base_url, model, key, stream);
}

std::string Gemini::ModelsURL(std::string_view base_url, std::string_view key) const {
  std::string url = upstreamURL(base_url, "/models?key=");
  // Escaped because it lands in a query: a key "a&b" would otherwise end at the "&", and goes out
  // as "a%26b".
  url.append(percentEscape(key));
  return url;
}

Result<std::string> Gemini::ChatRequest(std::string_view openai_body) const {
  auto translated = translateOpenAIToGemini(openai_body);
  if (!translated) return std::unexpected(translated.error());
  // The translated model name is not needed here, as ChatURL takes the model separately.
  return std::move(translated->body);
}

std::string Gemini::ChatAnswer(std::string_view body, std::string_view model) const {
  return translateGeminiToOpenAI(body, model);
}

std::unique_ptr<ChatReframer> Gemini::ChatStream(std::string model) const {
  return std::make_unique<Reframer>(std::move(model));
}

Tokens Gemini::ChatUsage(std::string_view body) const { return parseGeminiUsage(body); }

http::UpstreamRequest Gemini::ProbeRequest(std::string_view base_url, std::string_view model,
                                           std::string_view key) const {
  // The limit of 5 output tokens keeps the probe short.
  return http::UpstreamRequest("POST", ChatURL(base_url, model, key, /*stream=*/false),
                               {{"Content-Type", "application/json"}}, generateBody("hi", 5));
}

http::UpstreamRequest Gemini::SpeedTestRequest(std::string_view base_url, std::string_view model,
                                               std::string_view message, int64_t max_tokens,
                                               std::string_view key) const {
  return http::UpstreamRequest("POST", ChatURL(base_url, model, key, /*stream=*/false),
                               {{"Content-Type", "application/json"}},
                               generateBody(message, max_tokens));
}

ToolAnswer Gemini::ReadToolAnswer(std::string_view body) const {
  return answer_json::readToolAnswer(body, [body](const json::Object& root, ToolAnswer& out) {
    // Set before the early returns below, so the count survives an answer without text.
    out.tokens = parseGeminiUsage(body).completion;
    auto candidate = answer_json::firstObject(root, "candidates");
    if (!candidate) return;
    auto content = answer_json::member(*candidate, "content");
    if (!content) return;
    auto parts = content->GetArray("parts");
    if (!parts || !*parts) return;
    for (const json::Value p : **parts) {
      auto obj = p.AsObject();
      // Parts that are not objects or have no text are passed over, and the other texts are joined
      // with nothing between them.
      if (!obj) continue;
      auto t = obj->GetString("text");
      if (t && *t) out.content.append(**t);
    }
  });
}

int64_t Gemini::EstimateToolTokens(std::string_view content) const {
  // Code points of UTF-8 text: every byte that does not continue a character.
  int64_t n = 0;
  // Continuation bytes have 10 as their top bits. A two-byte character such as C3 A9 counts once,
  // for C3; five characters give an estimate of 2.
  for (const char c : content) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n / 2;
}

std::optional<std::vector<models::ModelConfig>> Gemini::ParseModels(std::string_view body) const {
  return answer_json::modelList(body, "models", modelEntry);
}

}  // namespace corvane::proxy
