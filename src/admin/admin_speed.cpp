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
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "proxy/providers/provider_adapter.hpp"
#include "proxy/sse_lines.hpp"

namespace corvane::api {

namespace admin {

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
// The collected answer text (the result's "content") stops growing here.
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
    // The new piece only: the text so far is the caller's to join (and comes whole with the
    // result), so a long answer does not cost its square in events.
    json::Writer ev;
    ev.BeginObject();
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
      const std::string& model, const proxy::ProviderAdapter& adapter, http::UpstreamResponse& resp,
      std::string first, std::chrono::steady_clock::time_point start, std::string_view key);

  http::ResponseWriter& w_;
  http::Cancellation& cancel_;
  bool gone_ = false;
};

http::Awaitable<std::optional<ModelResult>> SpeedTest::run(const proxy::Router& router,
                                                           const std::string& model,
                                                           const std::string& message,
                                                           std::chrono::seconds timeout) {
  auto found = router.FindProvider(model);
  if (!found) co_return failure("no provider found for model");
  const proxy::ProviderRef provider = std::move(*found);
  const std::string& key = provider->api_key;
  const proxy::ProviderAdapter& adapter = proxy::AdapterFor(provider->provider_type);

  const auto start = std::chrono::steady_clock::now();
  const http::Client client(http::ClientOptions{.timeout = timeout});
  auto resp = co_await client.Send(adapter.SpeedTestRequest(admin::trimSlashes(provider->base_url),
                                                            model, message, kMaxTokens, key),
                                   &cancel_);
  if (gone()) co_return std::nullopt;
  if (!resp) {
    if (resp.error().kind == ErrorKind::kInvalidInput) {
      co_return failure(admin::scrubKey("request creation failed: " + resp.error().message, key));
    }
    co_return failure(requestFailed(resp.error(), key), admin::millisSince(start));
  }

  // Providers answering in the OpenAI form are asked for a stream; the others answer whole.
  const bool streams = adapter.SpeedTestStreams();
  if (!streams || resp->status >= 400) {
    auto body = co_await resp->body.ReadAll(kMaxAnswerBytes);
    const int64_t latency = admin::millisSince(start);
    if (gone()) co_return std::nullopt;
    if (!body) co_return failure(requestFailed(body.error(), key), latency);
    if (resp->status >= 400) {
      std::string error = "HTTP " + std::to_string(resp->status);
      if (adapter.EchoesErrorBodies()) error += ": " + admin::echoBody(*body, key);
      co_return failure(std::move(error), latency);
    }
    proxy::ToolAnswer answer = adapter.ReadToolAnswer(*body);
    ModelResult r;
    r.latency = latency;
    r.content = std::move(answer.content);
    r.tokens = answer.tokens;
    if (r.tokens == 0 && !r.content.empty()) r.tokens = adapter.EstimateToolTokens(r.content);
    co_return r;
  }

  // A stream when it says so or looks like one.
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
  if (stream) {
    co_return co_await readStream(model, adapter, *resp, std::move(first), start, key);
  }

  auto rest = co_await resp->body.ReadAll(kMaxAnswerBytes);
  const int64_t latency = admin::millisSince(start);
  if (gone()) co_return std::nullopt;
  if (!rest) co_return failure(requestFailed(rest.error(), key), latency);
  first += *rest;
  proxy::ToolAnswer answer = adapter.ReadToolAnswer(first);
  ModelResult r;
  r.latency = latency;
  r.tokens = answer.tokens;
  r.content = std::move(answer.content);
  co_return r;
}

http::Awaitable<std::optional<ModelResult>> SpeedTest::readStream(
    const std::string& model, const proxy::ProviderAdapter& adapter, http::UpstreamResponse& resp,
    std::string first, std::chrono::steady_clock::time_point start, std::string_view key) {
  ModelResult r;
  proxy::SSELineReader lines;
  bool done = false;
  bool left = false;  // the caller went away while an event was sent
  std::optional<Error> broken;
  // The events of one piece, taken out of the line reader before any is sent on.
  std::vector<proxy::ToolEvent> events;
  std::string chunk = std::move(first);
  while (!done) {
    events.clear();
    lines.Feed(chunk, [&](std::string_view line) {
      const auto payload = proxy::EventPayload(line);
      if (!payload) return true;
      if (*payload == "[DONE]") {
        done = true;
        return false;
      }
      if (auto event = adapter.ReadToolEvent(*payload)) events.push_back(std::move(*event));
      return true;
    });
    for (const proxy::ToolEvent& e : events) {
      if (e.tokens) r.tokens = *e.tokens;
      if (!e.reasoning.empty() && !co_await delta(model, r.content, e.reasoning)) left = true;
      if (!left && !e.content.empty() && !co_await delta(model, r.content, e.content)) {
        left = true;
      }
      if (left) co_return std::nullopt;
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
