#pragma once
// What the gateway knows about one provider type, in one place: the URLs of its operations, its
// credential and version headers, the translation of an OpenAI chat request into its own form
// and of its answers and streams back, reading usage and answer texts, and parsing its model
// list. Every caller that talks to a provider (the forwarding pipeline for client requests, the
// administration tools with the provider's own key) asks the adapter of the provider's type;
// nothing else looks at the type.
//
// Adding a provider type: one file here with its adapter, one line in the registry
// (registry.cpp), and its rows in the adapter table test.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "http/client.hpp"
#include "models/records.hpp"
#include "proxy/usage.hpp"

namespace corvane::proxy {

// Turns a provider's own chat event stream, fed in pieces as it arrives, into an OpenAI
// chat-completions chunk stream ("data: {...}\n\n" events).
class ChatReframer {
 public:
  virtual ~ChatReframer() = default;
  // Appends to `out` the events of every line `bytes` completes.
  virtual void Feed(std::string_view bytes, std::string& out) = 0;
  // At the upstream's end: translates a last line that came without its line feed.
  virtual void Finish(std::string& out) = 0;
  // The usage last reported, zero when none was.
  virtual Tokens usage() const = 0;
  // Every delta text written so far, joined.
  virtual const std::string& content() const = 0;
};

// Watches an answer stream passed on to the client as it is, fed in pieces as they arrive, for
// the request log. Lines are examined once their line feed has arrived.
class StreamTally {
 public:
  virtual ~StreamTally() = default;
  virtual void Feed(std::string_view chunk) = 0;
  // The token counts for the log once the stream has ended: the usage it reported, with
  // estimates where it reported none (the prompt from `request_body`).
  virtual Tokens Counts(std::string_view request_body) const = 0;
  // The response summary; nullopt when this stream's texts are not read for one.
  virtual std::optional<std::string> Summary() const = 0;
};

// A complete answer to a speed test's prompt: its text and completion tokens.
struct ToolAnswer {
  std::string content;
  int64_t tokens = 0;
};

// One event of a streamed answer to a speed test: the first choice's texts and the completion
// tokens when the event reports usage.
struct ToolEvent {
  std::string reasoning;
  std::string content;
  std::optional<int64_t> tokens;
};

class ProviderAdapter {
 public:
  virtual ~ProviderAdapter() = default;

  // The chat endpoint of `model` under `base_url` (trailing "/" removed): where the Gemini
  // bridge, the Responses path and the probe send a chat. `key` goes into the URL only for a
  // provider that carries it there, percent-escaped.
  virtual std::string ChatURL(std::string_view base_url, std::string_view model,
                              std::string_view key, bool stream) const;
  // The model list under `base_url` (trailing "/" removed).
  virtual std::string ModelsURL(std::string_view base_url, std::string_view key) const;
  // The credential and version headers for `key` (an empty key is sent as it is).
  virtual void AddCredentials(http::HeaderList& headers, std::string_view key) const = 0;
  // Whether a client's header of this name may go upstream: what every provider reads (Accept,
  // User-Agent, Idempotency-Key) plus the provider's own version and beta headers. Nothing
  // else crosses: no forwarding headers, no organisation or project that would choose what
  // the operator's key bills.
  virtual bool PassesClientHeader(std::string_view name) const;

  // Whether an OpenAI chat request must be translated for this provider (and its answers
  // back). When false, the request goes as it is and the answer comes back as it is.
  virtual bool TranslatesChat() const { return false; }
  // An OpenAI chat-completions body in the provider's own form.
  virtual Result<std::string> ChatRequest(std::string_view openai_body) const;
  // A whole chat answer of the provider as an OpenAI `chat.completion` for `model`.
  virtual std::string ChatAnswer(std::string_view body, std::string_view model) const;
  // A re-framer of the provider's chat stream into OpenAI chunks for `model`; nullptr when the
  // stream is in OpenAI form already.
  virtual std::unique_ptr<ChatReframer> ChatStream(std::string model) const;
  // Token counts of a whole chat answer in the provider's form.
  virtual Tokens ChatUsage(std::string_view body) const { return ParseTokens(body); }

  // What the request log keeps of an answer from `path` under the base URL ("/messages",
  // "/chat/completions", ...) passed on untranslated: the token counts (the usage reported,
  // else estimates, the prompt from `request_body`) and the response summary. By default the
  // answer is read as an OpenAI one.
  virtual AnswerFacts PassedAnswer(std::string_view path, std::string_view request_body,
                                   std::string_view answer) const;
  // The watcher of such an answer when it streams.
  virtual std::unique_ptr<StreamTally> PassedStream(std::string_view path) const;

  // The administration tools' requests, with the provider's own key.
  // The probe: a five-token chat with "hi" to `model`.
  virtual http::UpstreamRequest ProbeRequest(std::string_view base_url, std::string_view model,
                                             std::string_view key) const;
  // The speed test: `message` to `model`, at most `max_tokens` tokens; streamed when the
  // provider's answer can be read as an OpenAI chunk stream (SpeedTestStreams).
  virtual http::UpstreamRequest SpeedTestRequest(std::string_view base_url, std::string_view model,
                                                 std::string_view message, int64_t max_tokens,
                                                 std::string_view key) const = 0;
  virtual bool SpeedTestStreams() const { return false; }
  // The text and completion tokens of a complete answer to a speed test or probe.
  virtual ToolAnswer ReadToolAnswer(std::string_view body) const = 0;
  // One event payload of a streamed speed-test answer; nullopt when it does not decode whole.
  virtual std::optional<ToolEvent> ReadToolEvent(std::string_view /*payload*/) const {
    return std::nullopt;
  }
  // Completion tokens for an answer text whose answer reported none (0: no estimate).
  virtual int64_t EstimateToolTokens(std::string_view /*content*/) const { return 0; }
  // Error bodies of failed speed tests are shown (masked) only for providers whose errors are
  // known not to echo the request.
  virtual bool EchoesErrorBodies() const { return false; }

  // The entries of a model list in the provider's shape; nullopt when the body is not one or
  // has no entries.
  virtual std::optional<std::vector<models::ModelConfig>> ParseModels(
      std::string_view body) const = 0;
};

// The adapter of `provider_type`; any unknown type is OpenAI-compatible.
const ProviderAdapter& AdapterFor(std::string_view provider_type);
// The OpenAI-compatible adapter, for callers that speak that form to every provider.
const ProviderAdapter& OpenAICompatibleAdapter();
// A model list answer of any provider turned into model entries: each known shape in turn
// (the OpenAI shape {"data": [...]} first), the first that decodes whole with at least one entry.
std::optional<std::vector<models::ModelConfig>> ParseModelList(std::string_view body);

// base_url without its trailing "/" followed by path.
std::string upstreamURL(std::string_view base_url, std::string_view path);

}  // namespace corvane::proxy
