#include "proxy/usage.hpp"

#include <optional>
#include <vector>

#include "common/json_reader.hpp"
#include "common/utf8.hpp"

namespace corvane::proxy {

namespace {

using json::Element;
using json::KeyIs;
using json::ReadInt;
using json::ReadList;
using json::ReadObject;
using json::ReadText;

// Reads a member that is absent until seen and dropped again by null ("usage": null means
// no usage, an empty details object still counts as present).
template <class T, class F>
bool readOptional(Element e, std::optional<T>& out, F&& read) {
  if (e.is_null()) {
    out.reset();
    return true;
  }
  // Created only when absent: if the same key comes twice, the second object is read over the
  // first one's values instead of starting from zeros.
  if (!out) out.emplace();
  return read(e, *out);
}

// The characters of s, counted on text that the JSON reader has already made valid UTF-8:
// every byte that is not a continuation byte starts one.
int64_t countValidChars(std::string_view s) {
  int64_t n = 0;
  // "é" is the bytes C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, so the result
  // is 1.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

int64_t quarterOfBytes(std::string_view body) { return static_cast<int64_t>(body.size() / 4); }

// 9 characters give 2 and 3 give 1. Zero would give 1 as well, so callers check for chars > 0
// first.
int64_t quarterAtLeastOne(int64_t chars) { return chars / 4 > 0 ? chars / 4 : 1; }

// --- usage ----------------------------------------------------------------------------------

struct UsageShape {
  int64_t prompt = 0;
  int64_t completion = 0;
  std::optional<int64_t> cached;     // "prompt_tokens_details"."cached_tokens"
  std::optional<int64_t> reasoning;  // "completion_tokens_details"."reasoning_tokens"
  int64_t cache_creation = 0;
  int64_t cache_read = 0;
};

// Leaves `out` alone when the member is missing; readOptional has just set it to 0 in that case,
// so an empty details object reads as 0.
bool readDetail(Element e, int64_t& out, std::string_view name) {
  return ReadObject(e, [&](std::string_view key, Element v) {
    return KeyIs(key, name) ? ReadInt(v, out) : true;
  });
}

bool readUsage(Element e, UsageShape& u) {
  return ReadObject(e, [&](std::string_view key, Element v) {
    if (KeyIs(key, "prompt_tokens")) return ReadInt(v, u.prompt);
    if (KeyIs(key, "completion_tokens")) return ReadInt(v, u.completion);
    if (KeyIs(key, "cache_creation_input_tokens")) return ReadInt(v, u.cache_creation);
    if (KeyIs(key, "cache_read_input_tokens")) return ReadInt(v, u.cache_read);
    if (KeyIs(key, "prompt_tokens_details")) {
      return readOptional(
          v, u.cached, [](Element d, int64_t& out) { return readDetail(d, out, "cached_tokens"); });
    }
    if (KeyIs(key, "completion_tokens_details")) {
      return readOptional(v, u.reasoning, [](Element d, int64_t& out) {
        return readDetail(d, out, "reasoning_tokens");
      });
    }
    return true;
  });
}

// --- messages and choices -------------------------------------------------------------------

using MessageShape = RequestSummaryReader::Message;

// Stricter than readContentOnly: here the role has to be readable too, as the summaries choose a
// message by it.
bool readMessage(Element e, MessageShape& m) {
  return ReadObject(e, [&](std::string_view key, Element v) {
    if (KeyIs(key, "role")) return ReadText(v, m.role);
    if (KeyIs(key, "content")) return ReadText(v, m.content);
    return true;
  });
}

// Only "content" is part of the shape: a message with any other odd member still counts.
bool readContentOnly(Element e, std::string_view& content) {
  return ReadObject(e, [&](std::string_view key, Element v) {
    return KeyIs(key, "content") ? ReadText(v, content) : true;
  });
}

// The three places a choice may carry its text; estimateCompletionTokens takes the first that is
// not empty, in this order.
struct ChoiceShape {
  std::string_view message;  // "message"."content"
  std::string_view delta;    // "delta"."content"
  std::string_view text;     // "text"
};

bool readChoice(Element e, ChoiceShape& c) {
  return ReadObject(e, [&](std::string_view key, Element v) {
    if (KeyIs(key, "message")) return readContentOnly(v, c.message);
    if (KeyIs(key, "delta")) return readContentOnly(v, c.delta);
    if (KeyIs(key, "text")) return ReadText(v, c.text);
    return true;
  });
}

bool readMessageChoice(Element e, std::string_view& content) {
  return ReadObject(e, [&](std::string_view key, Element v) {
    return KeyIs(key, "message") ? readContentOnly(v, content) : true;
  });
}

// The summary of a Responses API "input", or nullopt when it is neither a text nor a list of
// role/content items with something to show.
std::optional<std::string> inputSummary(Element input) {
  std::string_view text;
  // null is read as a text too, and so never reaches the list branch below.
  if (input.is_null() || input.is_string()) {
    if (!ReadText(input, text)) return std::nullopt;
    return Truncate(text, kSummaryChars);
  }
  std::vector<MessageShape> items;
  if (!ReadList(input, items, readMessage)) return std::nullopt;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->role == "user") return Truncate(it->content, kSummaryChars);
  }
  // No item from the user: the first item stands in, whatever its role.
  if (!items.empty()) return Truncate(items.front().content, kSummaryChars);
  return std::nullopt;
}

// One root member as TokensIn reads it; false when it makes the read fail.
bool usageMember(std::string_view key, Element v, std::optional<UsageShape>& usage) {
  return KeyIs(key, "usage") ? readOptional(v, usage, readUsage) : true;
}

// One root member as ResponseSummaryIn reads it; false when it makes the read fail.
bool choicesMember(std::string_view key, Element v, std::vector<std::string_view>& contents) {
  return KeyIs(key, "choices") ? ReadList(v, contents, readMessageChoice) : true;
}

Tokens tokensOf(const std::optional<UsageShape>& usage) {
  if (!usage) return {};
  Tokens t;
  t.prompt = usage->prompt;
  t.completion = usage->completion;
  if (usage->reasoning && *usage->reasoning > 0) t.completion += *usage->reasoning;
  if (usage->cached) t.cache = *usage->cached;
  if (t.cache == 0 && usage->cache_read > 0) t.cache = usage->cache_read;
  if (t.cache == 0 && usage->cache_creation > 0) t.cache = usage->cache_creation;
  return t;
}

}  // namespace

Tokens TokensIn(Element root) {
  std::optional<UsageShape> usage;
  const bool ok =
      ReadObject(root, [&](std::string_view key, Element v) { return usageMember(key, v, usage); });
  return ok ? tokensOf(usage) : Tokens{};
}

Tokens ParseTokens(std::string_view body) {
  if (body.empty()) return {};
  Tokens t;
  json::WithDocument(
      body,
      [&](Element root) {
        t = TokensIn(root);
        return true;
      },
      json::InvalidUtf8::kReplace);
  return t;
}

int64_t estimatePromptTokens(std::string_view body) {
  int64_t chars = 0;
  std::vector<std::string_view> contents;
  const bool ok = json::WithDocument(
      body,
      [&](Element root) {
        const bool read = ReadObject(root, [&](std::string_view key, Element v) {
          return KeyIs(key, "messages") ? ReadList(v, contents, readContentOnly) : true;
        });
        if (read) {
          for (const auto c : contents) chars += countValidChars(c);
        }
        return read;
      },
      json::InvalidUtf8::kReplace);
  if (ok && chars > 0) return quarterAtLeastOne(chars);
  return quarterOfBytes(body);
}

Tokens StreamCounts(Tokens reported, std::string_view request_body, std::size_t text_bytes) {
  Tokens t = reported;
  // Only a report with all three counts at zero has its prompt estimated; a reported cache or
  // completion count alone keeps the prompt as it came.
  if (t == Tokens{}) t.prompt = estimatePromptTokens(request_body);
  // Checked apart from the prompt: prompt 12 and completion 0 reported with 40 bytes of text gives
  // 12 and 10.
  if (t.completion == 0) t.completion = static_cast<int64_t>(text_bytes / 4);
  return t;
}

int64_t estimateCompletionTokens(std::string_view respBody) {
  int64_t chars = 0;
  std::vector<ChoiceShape> choices;
  const bool ok = json::WithDocument(
      respBody,
      [&](Element root) {
        const bool read = ReadObject(root, [&](std::string_view key, Element v) {
          return KeyIs(key, "choices") ? ReadList(v, choices, readChoice) : true;
        });
        if (!read) return false;
        for (const auto& c : choices) {
          const std::string_view text =
              !c.message.empty() ? c.message : (!c.delta.empty() ? c.delta : c.text);
          if (!text.empty()) {
            chars = countValidChars(text);
            break;
          }
        }
        return true;
      },
      json::InvalidUtf8::kReplace);
  if (ok && chars > 0) return quarterAtLeastOne(chars);
  return quarterOfBytes(respBody);
}

RequestSummaryReader::RequestSummaryReader() = default;
RequestSummaryReader::~RequestSummaryReader() = default;

void RequestSummaryReader::Member(std::string_view key, Element v) {
  if (KeyIs(key, "messages")) {
    ok_ = ReadList(v, messages_, readMessage);
  } else if (KeyIs(key, "input")) {
    input_ = v;
  }
}

std::optional<std::string> RequestSummaryReader::Finish() const {
  if (!ok_) return std::nullopt;
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->role == "user" || (it->role == "system" && messages_.size() == 1)) {
      return Truncate(it->content, kSummaryChars);
    }
  }
  if (input_) return inputSummary(*input_);
  return std::nullopt;
}

std::optional<std::string> RequestSummaryIn(Element root) {
  RequestSummaryReader reader;
  const bool read = ReadObject(root, [&](std::string_view key, Element v) {
    reader.Member(key, v);
    return reader.ok();
  });
  if (!read) return std::nullopt;
  return reader.Finish();
}

std::string ExtractRequestSummary(std::string_view body) {
  std::optional<std::string> summary;
  json::WithDocument(
      body,
      [&](Element root) {
        summary = RequestSummaryIn(root);
        return true;
      },
      json::InvalidUtf8::kReplace);
  if (summary) return std::move(*summary);
  return Truncate(body, kSummaryChars);
}

std::string ResponseSummaryIn(Element root) {
  std::vector<std::string_view> contents;
  const bool read = ReadObject(
      root, [&](std::string_view key, Element v) { return choicesMember(key, v, contents); });
  if (read && !contents.empty()) return Truncate(contents.front(), kSummaryChars);
  return std::string();
}

std::string ExtractResponseSummary(std::string_view body) {
  std::string summary;
  json::WithDocument(
      body,
      [&](Element root) {
        summary = ResponseSummaryIn(root);
        return true;
      },
      json::InvalidUtf8::kReplace);
  return summary;
}

AnswerFacts ReadAnswer(std::string_view body) {
  AnswerFacts out;
  if (body.empty()) return out;
  json::WithDocument(
      body,
      [&](Element root) {
        // TokensIn and ResponseSummaryIn in one walk of the members: each read stops where it
        // would have failed on its own.
        std::optional<UsageShape> usage;
        std::vector<std::string_view> contents;
        bool tokens_ok = true;
        bool summary_ok = true;
        const bool shaped = ReadObject(root, [&](std::string_view key, Element v) {
          if (tokens_ok) tokens_ok = usageMember(key, v, usage);
          if (summary_ok) summary_ok = choicesMember(key, v, contents);
          return tokens_ok || summary_ok;
        });
        if (shaped && tokens_ok) out.tokens = tokensOf(usage);
        if (shaped && summary_ok && !contents.empty()) {
          out.summary = Truncate(contents.front(), kSummaryChars);
        }
        return true;
      },
      json::InvalidUtf8::kReplace);
  return out;
}

std::string Truncate(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);  // never more characters than bytes
  const std::size_t cut = utf8::PrefixBytes(s, n);
  // More bytes than n need not mean more characters: "éé" with n = 3 has 4 bytes but 2 characters,
  // so it comes back whole, while "abcd" becomes "abc...".
  if (cut == s.size()) return std::string(s);
  std::string out;
  out.reserve(cut + 3);
  out.append(s.substr(0, cut)).append("...");
  return out;
}

}  // namespace corvane::proxy
