/*
 * Reads token counts and a short summary out of Messages answers and streams, and builds the
 * credentials and the speed test request for that API. A whole answer goes through
 * readMessagesAnswer, which parses the body once; a stream goes chunk by chunk through
 * MessagesStreamReader, which keeps the merged usage, the text size and the start of the text
 * between calls. Both rely on mergeUsage, readTextPart and appendHead, so the same rules hold for
 * either form. Paths other than kMessagesEndpoint are left to ProviderAdapter.
 */
#include "proxy/providers/anthropic.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "proxy/providers/answer_json.hpp"
#include "proxy/providers/provider_adapter.hpp"

namespace corvane::proxy {

namespace {

using json::Element;
using json::KeyIs;

// Counts are never negative, and an upstream's absurd ones must not overflow when added.
int64_t addCounts(int64_t a, int64_t b) {
  int64_t sum = 0;
  // With both terms raised to at least 0 the sum can overflow only upwards, so the maximum is the
  // right place to stop: -5 and 7 give 7, the maximum and 1 give the maximum.
  if (__builtin_add_overflow(std::max<int64_t>(a, 0), std::max<int64_t>(b, 0), &sum)) {
    return std::numeric_limits<int64_t>::max();
  }
  return sum;
}

// A "usage" object; false when a member has the wrong type.
bool readUsage(Element e, MessagesUsage& u) {
  return json::ReadObject(e, [&](std::string_view key, Element v) {
    if (KeyIs(key, "input_tokens")) return json::ReadInt(v, u.input);
    if (KeyIs(key, "output_tokens")) return json::ReadInt(v, u.output);
    if (KeyIs(key, "cache_creation_input_tokens")) return json::ReadInt(v, u.cache_creation);
    if (KeyIs(key, "cache_read_input_tokens")) return json::ReadInt(v, u.cache_read);
    // A member not named above is passed over with true, so usage members unknown here do not fail
    // the read.
    return true;
  });
}

// Reads `e` as a usage object into `into` (larger members win); one with a member of the wrong
// type is left out.
void mergeUsage(Element e, MessagesUsage& into) {
  // Read into a local first: a read that fails halfway must leave the counts already in `into` as
  // they were.
  MessagesUsage u;
  if (readUsage(e, u)) into.Merge(u);
}

// A content block or a stream delta: its "type" and "text".
struct TextPart {
  // Both are views, to be used while the document they were read from is still open.
  std::string_view type;
  std::string_view text;
};

bool readTextPart(Element e, TextPart& p) {
  return json::ReadObject(e, [&](std::string_view key, Element v) {
    if (KeyIs(key, "type")) return json::ReadText(v, p.type);
    if (KeyIs(key, "text")) return json::ReadText(v, p.text);
    return true;
  });
}

// Adds text to the start of an answer kept for its summary: up to one character past the
// summary's length, which is enough for Truncate to cut and mark it as it would the whole.
void appendHead(std::string& head, std::size_t& chars, std::string_view text) {
  // The guard also keeps the subtraction below from wrapping. If the limit were 10 and the head
  // held 8 characters, a text of 5 would give 3 more, making 11, and later texts would add
  // nothing.
  if (chars > kSummaryChars) return;
  const std::string_view part = text.substr(0, utf8::PrefixBytes(text, kSummaryChars + 1 - chars));
  head.append(part);
  chars += utf8::CountChars(part);
}

struct MessagesAnswer {
  MessagesUsage usage;
  std::string head;
  std::size_t head_chars = 0;
  std::size_t text_chars = 0;  // of all text blocks
};

// The parse result is not passed on: an unreadable body gives the same zeros and empty texts as
// one without usage or content.
MessagesAnswer readMessagesAnswer(std::string_view body) {
  MessagesAnswer out;
  if (body.empty()) return out;
  json::WithDocument(
      body,
      [&](Element root) {
        // The usage and the texts are read apart: a block of an odd shape must not lose the
        // counts.
        std::optional<Element> usage, content;
        if (!json::ReadObject(root, [&](std::string_view key, Element v) {
              if (KeyIs(key, "usage")) usage = v;
              if (KeyIs(key, "content")) content = v;
              return true;
            })) {
          return false;
        }
        if (usage) mergeUsage(*usage, out.usage);
        std::vector<TextPart> blocks;
        // The blocks are read as a whole before one is counted, so a block of the wrong shape
        // drops the texts together but not the usage merged above. Content that is not a list
        // counts as no text.
        if (content && content->is_array() && json::ReadList(*content, blocks, readTextPart)) {
          for (const TextPart& b : blocks) {
            if (b.type != "text") continue;
            // Counted over the full text, unlike the head, because PassedAnswer estimates the
            // completion from it.
            out.text_chars += utf8::CountChars(b.text);
            appendHead(out.head, out.head_chars, b.text);
          }
        }
        return true;
      },
      json::InvalidUtf8::kReplace);
  return out;
}

// A Messages stream passed on as it is: its events' usage, else the estimates of every stream.
class MessagesStreamTally final : public StreamTally {
 public:
  void Feed(std::string_view chunk) override { reader_.Feed(chunk); }
  Tokens Counts(std::string_view request_body) const override {
    // The text size goes along in bytes, not characters, for the case that the stream reports no
    // usage.
    return StreamCounts(reader_.usage(), request_body, reader_.text_bytes());
  }
  std::optional<std::string> Summary() const override { return reader_.summary(); }

 private:
  MessagesStreamReader reader_;
};

}  // namespace

void MessagesUsage::Merge(const MessagesUsage& other) {
  // A start event with input 20 and output 1, then a delta with output 35, ends as input 20 and
  // output 35, not 36.
  input = std::max(input, other.input);
  output = std::max(output, other.output);
  cache_creation = std::max(cache_creation, other.cache_creation);
  cache_read = std::max(cache_read, other.cache_read);
}

Tokens MessagesUsage::ToTokens() const {
  Tokens t;
  // Each addition stops at the maximum by itself, so three huge counts are still fine. Input 10,
  // cache read 100 and cache creation 5 give a prompt of 115.
  t.prompt = addCounts(addCounts(input, cache_read), cache_creation);
  t.completion = std::max<int64_t>(output, 0);
  // One count has to stand for both kinds of caching, and reads go first: with 100 read and 5
  // created, cache is 100.
  if (cache_read > 0) {
    t.cache = cache_read;
  } else if (cache_creation > 0) {
    t.cache = cache_creation;
  }
  return t;
}

AnswerFacts ReadMessagesAnswer(std::string_view body) {
  // Makes no estimate when usage is absent; PassedAnswer does that, since it has the request too.
  const MessagesAnswer read = readMessagesAnswer(body);
  return AnswerFacts{read.usage.ToTokens(), Truncate(read.head, kSummaryChars)};
}

void MessagesStreamReader::Feed(std::string_view chunk) {
  lines_.Feed(chunk, [this](std::string_view line) {
    inspectLine(line);
    return true;
  });
}

void MessagesStreamReader::inspectLine(std::string_view line) {
  const auto event = EventPayload(line);
  if (!event) return;
  json::WithDocument(
      *event,
      [&](Element root) {
        std::string_view type;
        std::optional<Element> message, usage, delta;
        // Members may come in any order, so they are set aside here and looked at once the type is
        // known. A "type" that is not a text fails the read and the event is ignored.
        if (!json::ReadObject(root, [&](std::string_view key, Element v) {
              if (KeyIs(key, "type")) return json::ReadText(v, type);
              if (KeyIs(key, "message")) message = v;
              if (KeyIs(key, "usage")) usage = v;
              if (KeyIs(key, "delta")) delta = v;
              return true;
            })) {
          return false;
        }
        // The start event nests its usage inside "message", while "message_delta" has it at the
        // top level.
        if (type == "message_start" && message) {
          std::optional<Element> start_usage;
          const bool read = json::ReadObject(*message, [&](std::string_view key, Element v) {
            if (KeyIs(key, "usage")) start_usage = v;
            return true;
          });
          if (read && start_usage) mergeUsage(*start_usage, usage_);
        } else if (type == "message_delta" && usage) {
          mergeUsage(*usage, usage_);
        } else if (type == "content_block_delta" && delta) {
          TextPart part;
          // Deltas of other types carry no answer text and count neither for the summary nor for
          // the estimate.
          if (readTextPart(*delta, part) && part.type == "text_delta") {
            text_bytes_ += part.text.size();
            appendHead(head_, head_chars_, part.text);
          }
        }
        return true;
      },
      json::InvalidUtf8::kReplace);
}

bool Anthropic::PassesClientHeader(std::string_view name) const {
  // Header names compare without case, so "Anthropic-Beta" matches as well; other names are
  // decided by the base class.
  static constexpr std::string_view kOwn[] = {"anthropic-version", "anthropic-beta", "x-api-key"};
  for (std::string_view h : kOwn) {
    if (common::EqualsIgnoreCase(name, h)) return true;
  }
  return ProviderAdapter::PassesClientHeader(name);
}

void Anthropic::AddCredentials(http::HeaderList& headers, std::string_view key) const {
  // Both headers are appended without a look at what the list already holds.
  headers.emplace_back("x-api-key", std::string(key));
  headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
}

http::UpstreamRequest Anthropic::SpeedTestRequest(std::string_view base_url, std::string_view model,
                                                  std::string_view message, int64_t max_tokens,
                                                  std::string_view key) const {
  http::UpstreamRequest up;
  up.method = "POST";
  up.url = upstreamURL(base_url, "/messages");
  up.headers.emplace_back("Content-Type", "application/json");
  AddCredentials(up.headers, key);
  // Without "stream" the answer comes back as one JSON object, the form ReadToolAnswer reads.
  up.body = answer_json::userMessageBody(model, message, max_tokens, std::nullopt);
  return up;
}

ToolAnswer Anthropic::ReadToolAnswer(std::string_view body) const {
  return answer_json::readToolAnswer(body, [](const json::Object& root, ToolAnswer& out) {
    // Only the first block is looked at; if it has no text, the content stays empty.
    if (auto block = answer_json::firstObject(root, "content")) {
      auto t = block->GetString("text");
      if (t && *t) out.content = std::string(**t);
    }
    if (auto usage = answer_json::member(root, "usage")) {
      auto n = usage->GetInt("output_tokens");
      // A count of the wrong type and an absent one both end as 0.
      out.tokens = n ? n->value_or(0) : 0;
    }
  });
}

AnswerFacts Anthropic::PassedAnswer(std::string_view path, std::string_view request_body,
                                    std::string_view answer) const {
  if (path != kMessagesEndpoint) return ProviderAdapter::PassedAnswer(path, request_body, answer);
  const MessagesAnswer read = readMessagesAnswer(answer);
  AnswerFacts facts{read.usage.ToTokens(), Truncate(read.head, kSummaryChars)};
  // All counts at zero is taken as no usage reported.
  if (facts.tokens == Tokens{}) {
    // No usage: the same estimates as for OpenAI answers, over the text blocks.
    facts.tokens.prompt = estimatePromptTokens(request_body);
    // 10 characters give 2 tokens, and 3 characters give 1 because some text is at least one
    // token. With no text at all, a quarter of the answer's bytes is used.
    facts.tokens.completion = read.text_chars > 0
                                  ? std::max<int64_t>(static_cast<int64_t>(read.text_chars / 4), 1)
                                  : static_cast<int64_t>(answer.size() / 4);
  }
  return facts;
}

std::unique_ptr<StreamTally> Anthropic::PassedStream(std::string_view path) const {
  if (path != kMessagesEndpoint) return ProviderAdapter::PassedStream(path);
  return std::make_unique<MessagesStreamTally>();
}

std::optional<std::vector<models::ModelConfig>> Anthropic::ParseModels(
    std::string_view body) const {
  // The list is read by a temporary adapter, so the result does not depend on this object.
  return OpenAICompatibleAdapter().ParseModels(body);
}

}  // namespace corvane::proxy
