// The model speed test: one short prompt to each listed model's provider, one model after
// another, with text deltas, one result per model and a final done event streamed back as
// server-sent events.
//
// The test is tied to the caller: when the caller goes away the running upstream exchange is
// abandoned and no further model is tried.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin_common.hpp"
#include "admin/admin_handler.hpp"
#include "admin/admin_upstream.hpp"
#include "api/gemini.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"

namespace corvane::api {

namespace admin {
namespace {

std::optional<json::Object> rootObject(const json::Document& doc) {
  auto root = doc.Root().AsObject();
  if (!root) return std::nullopt;
  return *root;
}

// The first element of the list `name` of `o` as an object; nullopt when absent, empty, or of
// another type.
std::optional<json::Object> firstObject(const json::Object& o, std::string_view name) {
  auto list = o.GetArray(name);
  if (!list || !*list || (*list)->size() == 0) return std::nullopt;
  auto first = (*(*list)->begin()).AsObject();
  if (!first) return std::nullopt;
  return *first;
}

std::optional<json::Object> member(const json::Object& o, std::string_view name) {
  auto v = o.GetObject(name);
  if (!v || !*v) return std::nullopt;
  return **v;
}

}  // namespace

std::optional<std::optional<int64_t>> usageTokens(const json::Object& root) {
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

namespace {

int64_t openAITokens(const json::Object& root) {
  auto usage = usageTokens(root);
  if (!usage) return 0;
  if (*usage) return **usage;
  auto choice = firstObject(root, "choices");
  if (!choice) return 0;
  auto message = member(*choice, "message");
  if (!message) return 0;
  auto content = message->GetString("content");
  if (!content) return 0;
  return static_cast<int64_t>(content->value_or("").size() / 4);
}

// Code points of UTF-8 text: every byte that does not continue a character.
int64_t characters(std::string_view s) {
  int64_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

int64_t parseTokensFromBody(std::string_view body, std::string_view providerType) {
  if (body.empty()) return 0;
  auto doc = json::Document::Parse(body);
  if (!doc) return 0;
  auto root = rootObject(*doc);
  if (!root) return 0;
  if (providerType == "gemini") return parseGeminiUsage(body).completion;
  if (providerType == "anthropic") {
    auto usage = member(*root, "usage");
    if (!usage) return 0;
    auto out = usage->GetInt("output_tokens");
    return out ? out->value_or(0) : 0;
  }
  return openAITokens(*root);
}

std::string extractContentFromBody(std::string_view body, std::string_view providerType) {
  if (body.empty()) return {};
  auto doc = json::Document::Parse(body);
  if (!doc) return {};
  auto root = rootObject(*doc);
  if (!root) return {};
  if (providerType == "gemini") {
    auto candidate = firstObject(*root, "candidates");
    if (!candidate) return {};
    auto content = member(*candidate, "content");
    if (!content) return {};
    auto parts = content->GetArray("parts");
    if (!parts || !*parts) return {};
    std::string text;
    for (const json::Value p : **parts) {
      auto obj = p.AsObject();
      if (!obj) continue;
      auto t = obj->GetString("text");
      if (t && *t) text.append(**t);
    }
    return text;
  }
  std::optional<json::Object> holder;
  std::string_view textMember = "content";
  if (providerType == "anthropic") {
    holder = firstObject(*root, "content");
    textMember = "text";
  } else if (auto choice = firstObject(*root, "choices")) {
    holder = member(*choice, "message");
  }
  if (!holder) return {};
  auto t = holder->GetString(textMember);
  return t && *t ? std::string(**t) : std::string();
}

double tokensPerSec(int64_t tokens, int64_t latency_ms) {
  if (tokens < 1 || latency_ms < 1) return 0;
  return static_cast<double>(tokens) / (static_cast<double>(latency_ms) / 1000.0);
}

}  // namespace admin

namespace {

constexpr size_t kMaxModels = 20;
constexpr int64_t kDefaultTimeout = 30;
constexpr int64_t kMaxTimeout = 300;
constexpr std::string_view kDefaultMessage = "hi";
constexpr int64_t kMaxTokens = 200;
// An upstream line longer than this is skipped unread, as the forwarder's stream inspector
// does: an upstream that never sends a line feed must not grow the buffer without bound.
constexpr size_t kMaxLineBytes = size_t{1} << 20;
// The collected answer text stops growing here: every delta event repeats it whole.
constexpr size_t kMaxContentBytes = size_t{256} << 10;
// A whole (non-streamed) answer larger than this fails the model.
constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

struct TestRequest {
  std::vector<std::string> models;
  std::string message;
  int64_t timeout = 0;
};

Result<TestRequest> decodeTestRequest(std::string_view body) {
  auto obj = json::RawObject::Parse(body);
  if (!obj) return std::unexpected(obj.error());
  TestRequest t;
  if (auto raw = obj->Find("models"); raw && json::KindOf(*raw) != json::Kind::kNull) {
    auto items = json::SplitArray(*raw);
    if (!items) return std::unexpected(json::MemberError("models", items.error()));
    for (const auto item : *items) {
      auto name = json::DecodeString(item);
      if (!name) return std::unexpected(json::MemberError("models", name.error()));
      t.models.push_back(std::move(*name));
    }
  }
  if (auto r = obj->ReadString("message", t.message); !r) return std::unexpected(r.error());
  if (auto r = obj->ReadInt("timeout_seconds", t.timeout); !r) return std::unexpected(r.error());
  return t;
}

struct ModelResult {
  int64_t tokens = 0;
  std::string content;
  std::optional<std::string> error;
  int64_t latency = 0;
};

ModelResult failure(std::string error, int64_t latency = 0) {
  ModelResult r;
  r.error = std::move(error);
  r.latency = latency;
  return r;
}

// One payload of an OpenAI-style stream, decoded whole or not at all.
struct StreamPayload {
  std::string reasoning;  // of the first choice
  std::string content;    // of the first choice
  std::optional<int64_t> tokens;
};

std::optional<StreamPayload> decodePayload(std::string_view payload) {
  auto doc = json::Document::Parse(payload);
  if (!doc) return std::nullopt;
  auto root = doc->Root().AsObject();
  if (!root) return std::nullopt;
  StreamPayload p;
  auto choices = root->GetArray("choices");
  if (!choices) return std::nullopt;
  bool first = true;
  if (*choices) {
    for (const json::Value c : **choices) {
      if (c.IsNull()) {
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
  auto usage = admin::usageTokens(*root);
  if (!usage) return std::nullopt;
  p.tokens = *usage;
  return p;
}

std::string requestFailed(const Error& e, std::string_view key) {
  return admin::scrubKey("request failed: " + e.message, key);
}

// One running test: the caller's stream and the model under test.
class SpeedTest {
 public:
  SpeedTest(http::ResponseWriter& w, http::Cancellation& cancel) : w_(w), cancel_(cancel) {}

  bool gone() const { return gone_ || cancel_.IsCancelled(); }

  // Writes one event; false once the caller has gone.
  http::Awaitable<bool> event(json::Writer& ev) {
    std::string line = "data: ";
    line += std::move(ev.Finish()).value_or(std::string("{}"));
    line += "\n\n";
    if (gone() || !co_await w_.Write(line)) gone_ = true;
    co_return !gone_;
  }

  http::Awaitable<bool> result(std::string_view model, const ModelResult& r) {
    json::Writer ev;
    ev.BeginObject();
    ev.Key("completion_tokens").Int(r.tokens);
    ev.Key("content").String(r.error ? std::string_view() : std::string_view(r.content));
    if (r.error) ev.Key("error").String(*r.error);
    ev.Key("latency_ms").Int(r.latency);
    ev.Key("model").String(model);
    ev.Key("success").Bool(!r.error);
    ev.Key("tokens_per_sec").Double(admin::tokensPerSec(r.tokens, r.latency));
    ev.EndObject();
    co_return co_await event(ev);
  }

  // Appends a piece of answer text (up to the content cap) and sends it as a delta event.
  http::Awaitable<bool> delta(std::string_view model, std::string& content,
                              std::string_view piece) {
    if (content.size() >= kMaxContentBytes) co_return !gone();
    if (content.size() + piece.size() > kMaxContentBytes) {
      size_t cut = kMaxContentBytes - content.size();
      while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
      piece = piece.substr(0, cut);
    }
    if (piece.empty()) co_return !gone();
    content.append(piece);
    json::Writer ev;
    ev.BeginObject();
    ev.Key("content").String(content);
    ev.Key("delta").String(piece);
    ev.Key("model").String(model);
    ev.Key("stream").Bool(true);
    ev.EndObject();
    co_return co_await event(ev);
  }

  // Runs one model; nullopt when the caller went away meanwhile.
  http::Awaitable<std::optional<ModelResult>> run(const proxy::Router& router,
                                                  const std::string& model,
                                                  const std::string& message,
                                                  std::chrono::seconds timeout);

 private:
  http::Awaitable<std::optional<ModelResult>> readStream(
      const std::string& model, http::UpstreamResponse& resp, std::string first,
      std::chrono::steady_clock::time_point start, std::string_view key);

  http::ResponseWriter& w_;
  http::Cancellation& cancel_;
  bool gone_ = false;
};

http::UpstreamRequest buildRequest(const models::Provider& p, const std::string& model,
                                   const std::string& message) {
  const std::string base(admin::trimSlashes(p.base_url));
  http::UpstreamRequest up;
  up.method = "POST";
  up.headers.emplace_back("Content-Type", "application/json");
  json::Writer body;
  auto messages = [&] {
    body.Key("messages").BeginArray().BeginObject();
    body.Key("content").String(message).Key("role").String("user");
    body.EndObject().EndArray();
  };
  if (p.provider_type == "gemini") {
    up.url = geminiURL(base, model, p.api_key, /*stream=*/false);
    body.BeginObject().Key("contents").BeginArray().BeginObject();
    body.Key("parts").BeginArray().BeginObject().Key("text").String(message).EndObject().EndArray();
    body.Key("role").String("user").EndObject().EndArray();
    body.Key("generationConfig").BeginObject().Key("maxOutputTokens").Int(kMaxTokens).EndObject();
    body.EndObject();
  } else if (p.provider_type == "anthropic") {
    up.url = base + "/messages";
    up.headers.emplace_back("x-api-key", p.api_key);
    up.headers.emplace_back("anthropic-version", "2023-06-01");
    body.BeginObject().Key("max_tokens").Int(kMaxTokens);
    messages();
    body.Key("model").String(model).EndObject();
  } else {
    up.url = base + "/chat/completions";
    up.headers.emplace_back("Accept", "text/event-stream");
    up.headers.emplace_back("Authorization", "Bearer " + p.api_key);
    body.BeginObject().Key("max_tokens").Int(kMaxTokens);
    messages();
    body.Key("model").String(model).Key("stream").Bool(true).EndObject();
  }
  up.body = std::move(body.Finish()).value_or(std::string());
  return up;
}

http::Awaitable<std::optional<ModelResult>> SpeedTest::run(const proxy::Router& router,
                                                           const std::string& model,
                                                           const std::string& message,
                                                           std::chrono::seconds timeout) {
  auto found = router.FindProvider(model);
  if (!found) co_return failure("no provider found for model");
  const proxy::ProviderRef provider = std::move(*found);
  const std::string& key = provider->api_key;
  const std::string& type = provider->provider_type;

  const auto start = std::chrono::steady_clock::now();
  const http::Client client(http::ClientOptions{.timeout = timeout});
  auto resp = co_await client.Send(buildRequest(*provider, model, message), &cancel_);
  if (gone()) co_return std::nullopt;
  if (!resp) {
    if (resp.error().kind == ErrorKind::kInvalidInput) {
      co_return failure(admin::scrubKey("request creation failed: " + resp.error().message, key));
    }
    co_return failure(requestFailed(resp.error(), key), admin::millisSince(start));
  }

  const bool openai = type != "gemini" && type != "anthropic";
  if (!openai || resp->status >= 400) {
    auto body = co_await resp->body.ReadAll(kMaxAnswerBytes);
    const int64_t latency = admin::millisSince(start);
    if (gone()) co_return std::nullopt;
    if (!body) co_return failure(requestFailed(body.error(), key), latency);
    if (resp->status >= 400) {
      std::string error = "HTTP " + std::to_string(resp->status);
      if (openai) error += ": " + admin::echoBody(*body, key);
      co_return failure(std::move(error), latency);
    }
    ModelResult r;
    r.latency = latency;
    r.content = admin::extractContentFromBody(*body, type);
    r.tokens = admin::parseTokensFromBody(*body, type);
    if (type == "gemini" && r.tokens == 0 && !r.content.empty()) {
      r.tokens = admin::characters(r.content) / 2;
    }
    co_return r;
  }

  // OpenAI-compatible: a stream when it says so or looks like one.
  std::string first;
  bool stream = resp->Header("Content-Type").find("text/event-stream") != std::string_view::npos;
  if (!stream) {
    while (first.size() < 6) {
      auto chunk = co_await resp->body.Read();
      if (gone()) co_return std::nullopt;
      if (!chunk) co_return failure(requestFailed(chunk.error(), key), admin::millisSince(start));
      if (chunk->empty()) break;
      first += *chunk;
    }
    stream = first.starts_with("data: ");
  }
  if (stream) co_return co_await readStream(model, *resp, std::move(first), start, key);

  auto rest = co_await resp->body.ReadAll(kMaxAnswerBytes);
  const int64_t latency = admin::millisSince(start);
  if (gone()) co_return std::nullopt;
  if (!rest) co_return failure(requestFailed(rest.error(), key), latency);
  first += *rest;
  ModelResult r;
  r.latency = latency;
  r.tokens = admin::parseTokensFromBody(first, type);
  r.content = admin::extractContentFromBody(first, type);
  co_return r;
}

http::Awaitable<std::optional<ModelResult>> SpeedTest::readStream(
    const std::string& model, http::UpstreamResponse& resp, std::string first,
    std::chrono::steady_clock::time_point start, std::string_view key) {
  ModelResult r;
  std::string line;       // the start of a line whose line feed has not arrived yet
  bool skipping = false;  // inside an over-long line: drop bytes up to its line feed
  bool done = false;
  std::optional<Error> broken;
  std::string chunk = std::move(first);
  while (!done) {
    std::string_view rest = chunk;
    while (!done && !rest.empty()) {
      const size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        if (!skipping && line.size() + rest.size() > kMaxLineBytes) {
          line.clear();
          skipping = true;
        }
        if (!skipping) line.append(rest);
        break;
      }
      const std::string_view piece = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      if (skipping) {
        skipping = false;
        continue;
      }
      if (line.size() + piece.size() > kMaxLineBytes) {
        line.clear();
        continue;
      }
      line.append(piece);
      const std::string_view text = common::TrimSpace(line);
      if (text.starts_with("data: ")) {
        const std::string_view payload = text.substr(6);
        if (common::TrimSpace(payload) == "[DONE]") {
          done = true;
        } else if (auto p = decodePayload(payload)) {
          if (p->tokens) r.tokens = *p->tokens;
          if (!p->reasoning.empty() && !co_await delta(model, r.content, p->reasoning)) {
            co_return std::nullopt;
          }
          if (!p->content.empty() && !co_await delta(model, r.content, p->content)) {
            co_return std::nullopt;
          }
        }
      }
      line.clear();
    }
    if (done) break;
    auto next = co_await resp.body.Read();
    if (gone()) co_return std::nullopt;
    if (!next) {
      broken = std::move(next.error());
      break;
    }
    if (next->empty()) break;
    chunk = std::move(*next);
  }
  resp.body = http::BodyReader();  // stop an upstream that goes on after [DONE]
  r.latency = admin::millisSince(start);
  // A stream cut off by its time limit or a broken connection is a failed test, not a short
  // answer.
  if (broken) co_return failure(requestFailed(*broken, key), r.latency);
  if (r.tokens == 0) r.tokens = static_cast<int64_t>(r.content.size() / 4);
  co_return r;
}

}  // namespace

http::Awaitable<void> AdminHandler::TestModels(Request& req, Context& ctx, Writer& w) {
  auto body = decodeTestRequest(req.body);
  if (!body) {
    admin::answerError(w, 400, body.error().message);
    co_return;
  }
  if (body->models.empty()) {
    admin::answerError(w, 400, "models list is required");
    co_return;
  }
  if (body->models.size() > kMaxModels) {
    admin::answerError(w, 400, "too many models: at most 20 per test");
    co_return;
  }
  if (body->message.empty()) body->message = kDefaultMessage;
  int64_t seconds = body->timeout < 1 ? kDefaultTimeout : body->timeout;
  if (seconds > kMaxTimeout) seconds = kMaxTimeout;

  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  if (!co_await w.BeginStream(200)) co_return;

  SpeedTest test(w, ctx.cancellation);
  for (const auto& model : body->models) {
    auto r = co_await test.run(router_, model, body->message, std::chrono::seconds(seconds));
    if (!r || !co_await test.result(model, *r)) co_return;
  }
  json::Writer done;
  done.BeginObject().Key("done").Bool(true).EndObject();
  if (co_await test.event(done)) co_await w.End();
}

}  // namespace corvane::api
