// Model-list discovery and the provider probe: each builds its own upstream request from the
// administrator's base URL, key and provider type, without the forwarder.
//
// Keys travel in headers, or in the "key" query of a Gemini URL; neither reaches an answer or
// a log line: the upstream client's error texts carry no URL query, and echoed upstream bodies
// and error texts have the key masked.

#include "admin/admin_upstream.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "admin/admin_common.hpp"
#include "admin/admin_handler.hpp"
#include "api/gemini.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"

namespace corvane::api {

namespace admin {
namespace {

constexpr std::string_view kAnthropicVersion = "2023-06-01";
// A model list larger than this is cut there (and then fails to parse): no upstream needs it.
constexpr size_t kMaxListBytes = size_t{16} << 20;

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http::EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Runs the member reads of one shape; the first failure fails the shape.
#define SHAPE_TRY(expr)                    \
  do {                                     \
    auto shape_try_r = (expr);             \
    if (!shape_try_r) return std::nullopt; \
  } while (0)

double positive(std::optional<double> v) { return v && *v > 0 ? *v : 0; }
int64_t positive(std::optional<int64_t> v) { return v && *v > 0 ? *v : 0; }

// An entry of an OpenAI-style list; nullopt when a member has the wrong type.
std::optional<models::ModelConfig> openAIEntry(const json::Value& v) {
  models::ModelConfig m;
  if (v.IsNull()) return m;
  auto obj = v.AsObject();
  if (!obj) return std::nullopt;
  auto id = obj->GetString("id");
  SHAPE_TRY(id);
  SHAPE_TRY(obj->GetString("object"));
  SHAPE_TRY(obj->GetString("owned_by"));
  SHAPE_TRY(obj->GetInt("created"));
  auto maxTokens = obj->GetInt("max_tokens");
  auto maxInput = obj->GetInt("max_input_tokens");
  auto window = obj->GetInt("context_window");
  auto inPrice = obj->GetDouble("input_price");
  auto outPrice = obj->GetDouble("output_price");
  auto cachePrice = obj->GetDouble("input_cache_price");
  SHAPE_TRY(maxTokens);
  SHAPE_TRY(maxInput);
  SHAPE_TRY(window);
  SHAPE_TRY(inPrice);
  SHAPE_TRY(outPrice);
  SHAPE_TRY(cachePrice);
  std::optional<double> prompt, completion, input, output, cacheInput;
  auto pricing = obj->GetObject("pricing");
  SHAPE_TRY(pricing);
  if (*pricing) {
    const json::Object& p = **pricing;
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

// An entry of a Gemini-style list; nullopt when a member has the wrong type.
std::optional<models::ModelConfig> geminiEntry(const json::Value& v) {
  models::ModelConfig m;
  if (v.IsNull()) return m;
  auto obj = v.AsObject();
  if (!obj) return std::nullopt;
  auto name = obj->GetString("name");
  SHAPE_TRY(name);
  SHAPE_TRY(obj->GetString("version"));
  auto inPrice = obj->GetDouble("input_price");
  auto outPrice = obj->GetDouble("output_price");
  SHAPE_TRY(inPrice);
  SHAPE_TRY(outPrice);
  constexpr std::string_view kPrefix = "models/";
  std::string_view n = name->value_or("");
  if (n.size() > kPrefix.size() && n.starts_with(kPrefix)) n.remove_prefix(kPrefix.size());
  m.name = std::string(n);
  m.display_name = m.name;
  m.input_price = positive(*inPrice);
  m.output_price = positive(*outPrice);
  return m;
}

template <class Entry>
std::optional<std::vector<models::ModelConfig>> parseShape(const json::Object& root,
                                                           std::string_view member, Entry entry) {
  auto list = root.GetArray(member);
  if (!list || !*list) return std::nullopt;
  std::vector<models::ModelConfig> out;
  for (const json::Value v : **list) {
    auto m = entry(v);
    if (!m) return std::nullopt;
    out.push_back(std::move(*m));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

#undef SHAPE_TRY

}  // namespace

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool isHTTPURL(std::string_view url) {
  std::string_view rest;
  if (startsWithIgnoreCase(url, "http://")) {
    rest = url.substr(7);
  } else if (startsWithIgnoreCase(url, "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

std::string geminiModelsURL(std::string_view base, std::string_view key) {
  std::string url(base);
  url.append("/models?key=").append(percentEscape(key));
  return url;
}

std::optional<std::vector<models::ModelConfig>> parseUpstreamModels(std::string_view body) {
  auto doc = json::Document::Parse(body);
  if (!doc) return std::nullopt;
  auto root = doc->Root().AsObject();
  if (!root) return std::nullopt;
  if (auto list = parseShape(*root, "data", openAIEntry)) return list;
  return parseShape(*root, "models", geminiEntry);
}

std::string scrubKey(std::string text, std::string_view key) {
  if (key.empty() || isMaskedKey(key)) return text;
  const std::string masked = maskAPIKey(key);
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), masked);
    at += masked.size();
  }
  return text;
}

std::string echoBody(std::string_view body, std::string_view key) {
  std::string text = scrubKey(std::string(body), key);
  if (text.size() > kMaxEchoBytes) {
    size_t cut = kMaxEchoBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

boost::asio::awaitable<std::string> readUpTo(http::BodyReader& body, size_t limit) {
  std::string all;
  while (all.size() < limit) {
    auto chunk = co_await body.Read();
    if (!chunk || chunk->empty()) break;
    all.append(*chunk, 0, std::min(chunk->size(), limit - all.size()));
  }
  co_return all;
}

}  // namespace admin

namespace {

// The body of both tools: the upstream to ask and how.
Result<AdminHandler::ProbeTarget> decodeTarget(std::string_view body) {
  auto obj = json::RawObject::Parse(body);
  if (!obj) return std::unexpected(obj.error());
  AdminHandler::ProbeTarget t;
  for (auto [name, field] :
       {std::pair{"base_url", &t.base_url}, std::pair{"api_key", &t.api_key},
        std::pair{"provider_type", &t.provider_type}, std::pair{"model", &t.model}}) {
    if (auto r = obj->ReadString(name, *field); !r) return std::unexpected(r.error());
  }
  return t;
}

void addKeyHeaders(http::HeaderList& h, std::string_view type, const std::string& key) {
  if (type == "anthropic") {
    h.emplace_back("x-api-key", key);
    h.emplace_back("anthropic-version", std::string(admin::kAnthropicVersion));
  } else {
    h.emplace_back("Authorization", "Bearer " + key);
  }
}

constexpr std::chrono::seconds kListTimeout{15};
constexpr std::chrono::seconds kProbeTimeout{30};
// Only the start of an error body is echoed; more is not read.
constexpr size_t kMaxProbeBody = size_t{1} << 20;

}  // namespace

http::Awaitable<std::optional<AdminHandler::ProbeTarget>> AdminHandler::readProbeTarget(
    Request& req, Writer& w) {
  auto decoded = decodeTarget(req.body);
  if (!decoded) {
    admin::answerError(w, 400, decoded.error().message);
    co_return std::nullopt;
  }
  ProbeTarget t = std::move(*decoded);
  const std::string base(admin::trimSlashes(t.base_url));
  if (!admin::isHTTPURL(base)) {
    admin::answerError(w, 400, "invalid url");
    co_return std::nullopt;
  }
  t.api_key = co_await resolveAPIKey(t.base_url, t.provider_type, std::move(t.api_key));
  t.base_url = base;
  co_return t;
}

http::Awaitable<void> AdminHandler::FetchProviderModels(Request& req, Context&, Writer& w) {
  const auto target = co_await readProbeTarget(req, w);
  if (!target) co_return;
  const std::string& key = target->api_key;
  const std::string& base = target->base_url;

  http::UpstreamRequest up;
  up.method = "GET";
  if (target->provider_type == "gemini") {
    up.url = admin::geminiModelsURL(base, key);
  } else {
    up.url = base + "/models";
    addKeyHeaders(up.headers, target->provider_type, key);
  }
  const http::Client client(http::ClientOptions{.timeout = kListTimeout});
  auto resp = co_await client.Send(std::move(up));
  if (!resp) {
    if (resp.error().kind == ErrorKind::kInvalidInput) {
      admin::answerError(w, 400, "invalid url");
    } else {
      admin::answerError(w, 502, admin::scrubKey("request failed: " + resp.error().message, key));
    }
    co_return;
  }
  const std::string body = co_await admin::readUpTo(resp->body, admin::kMaxListBytes);
  resp->body = http::BodyReader();

  if (auto list = admin::parseUpstreamModels(body)) {
    json::Writer out;
    out.BeginObject().Key("models");
    models::WriteJSON(out, *list);
    out.EndObject();
    auto text = out.Finish();
    if (!text) {
      admin::answerError(w, 500, text.error().message);
      co_return;
    }
    w.Json(200, std::move(*text));
    co_return;
  }
  if (resp->status == 200) {
    w.Json(200, R"({"models":[],"note":"could not parse model list"})");
    co_return;
  }
  admin::answerError(
      w, 502,
      "upstream returned " + std::to_string(resp->status) + ": " + admin::echoBody(body, key));
}

http::Awaitable<void> AdminHandler::TestProvider(Request& req, Context&, Writer& w) {
  const auto target = co_await readProbeTarget(req, w);
  if (!target) co_return;
  const std::string& key = target->api_key;
  const std::string& base = target->base_url;
  const std::string model = target->model.empty() ? "gpt-3.5-turbo" : target->model;

  http::UpstreamRequest up;
  up.method = "POST";
  up.headers.emplace_back("Content-Type", "application/json");
  json::Writer body;
  if (target->provider_type == "gemini") {
    up.url = geminiURL(base, model, key, /*stream=*/false);
    body.BeginObject()
        .Key("contents")
        .BeginArray()
        .BeginObject()
        .Key("parts")
        .BeginArray()
        .BeginObject()
        .Key("text")
        .String("hi")
        .EndObject()
        .EndArray()
        .Key("role")
        .String("user")
        .EndObject()
        .EndArray()
        .Key("generationConfig")
        .BeginObject()
        .Key("maxOutputTokens")
        .Int(5)
        .EndObject()
        .EndObject();
  } else {
    up.url = base + "/chat/completions";
    addKeyHeaders(up.headers, target->provider_type, key);
    body.BeginObject()
        .Key("max_tokens")
        .Int(5)
        .Key("messages")
        .BeginArray()
        .BeginObject()
        .Key("content")
        .String("hi")
        .Key("role")
        .String("user")
        .EndObject()
        .EndArray()
        .Key("model")
        .String(model)
        .Key("stream")
        .Bool(false)
        .EndObject();
  }
  up.body = std::move(body.Finish()).value_or(std::string());

  const http::Client client(http::ClientOptions{.timeout = kProbeTimeout});
  const auto start = std::chrono::steady_clock::now();
  auto resp = co_await client.Send(std::move(up));
  const int64_t latency = admin::millisSince(start);
  if (!resp && resp.error().kind == ErrorKind::kInvalidInput) {
    admin::answerError(w, 400, "invalid url");
    co_return;
  }
  json::Writer out;
  out.BeginObject();
  if (!resp) {
    out.Key("error").String(admin::scrubKey("request failed: " + resp.error().message, key));
    out.Key("latency_ms").Int(latency).Key("success").Bool(false).EndObject();
    w.Json(502, std::move(out.Finish()).value_or(std::string()));
    co_return;
  }
  const std::string answer = co_await admin::readUpTo(resp->body, kMaxProbeBody);
  resp->body = http::BodyReader();
  const bool ok = resp->status < 400;
  if (!ok) {
    out.Key("error").String("upstream returned " + std::to_string(resp->status) + ": " +
                            admin::echoBody(answer, key));
  }
  out.Key("latency_ms").Int(latency).Key("success").Bool(ok).EndObject();
  w.Json(200, std::move(out.Finish()).value_or(std::string()));
}

}  // namespace corvane::api
