#include "proxy/sse_inspector.hpp"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace corvane::proxy {

namespace {

using json::Element;
using json::KeyIs;

constexpr std::string_view kUsageMarker = "\"usage\"";

bool readDelta(Element e, std::string_view& content) {
  return json::ReadObject(e, [&](std::string_view key, Element v) {
    return KeyIs(key, "content") ? json::ReadText(v, content) : true;
  });
}

bool readChoice(Element e, std::string_view& content) {
  return json::ReadObject(e, [&](std::string_view key, Element v) {
    return KeyIs(key, "delta") ? readDelta(v, content) : true;
  });
}

// String bytes that need no second look: printable ASCII other than the quote and backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// The first byte from `p` on that is a quote, a backslash, a control character or not ASCII
// (`end` when none is).
inline const char* nextSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, bytes from 0x80 up are below 0x20 too.
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && kPlainStringByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// A strict single-pass reader of one event payload in the shape chunk streams send, giving the
// same delta-text bytes as the document reader but without building a document. It answers
// only where it is sure the document reader would read the payload whole and the same way:
// anything it does not handle (invalid JSON or UTF-8, escapes in member names, a surrogate
// escape, exponents and long numbers, repeated or oddly typed choices/delta/content, deep
// nesting) makes it give up, and the document reader decides.
class QuickEvent {
 public:
  // Where the first choice's delta starts and what the reader knew there: all of it follows
  // from the bytes before that point.
  struct Checkpoint {
    std::size_t at = 0;
    std::size_t content = 0;
    bool marker = false;
  };

  explicit QuickEvent(std::string_view s)
      : begin_(s.data()), p_(s.data()), end_(s.data() + s.size()) {}

  std::optional<std::size_t> Read() {
    ws();
    if (!at('{')) return std::nullopt;
    bool seen = false;
    auto member = [&](std::string_view name) { return rootMember(name, seen); };
    if (!members(member)) return std::nullopt;
    return end();
  }

  using Tail = sse_detail::QuickEventReader::Tail;

  // Reads on from `c`, a checkpoint of a payload whose bytes before it this one shares; `tail`
  // is what the last such read met after the delta, and is updated.
  std::optional<std::size_t> ReadFrom(const Checkpoint& c, Tail& tail) {
    p_ = begin_ + c.at;
    content_ = c.content;
    marker_ = c.marker;
    if (!deltaValue()) return std::nullopt;
    const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    if (!tail.bytes.empty() && rest == tail.bytes) {
      marker_ = marker_ || tail.marker;
      return content_ + tail.content;
    }
    const std::size_t content_before = content_;
    const bool marker_before = marker_;
    marker_ = false;
    bool choice_seen = true, root_seen = true;
    auto choice_member = [&](std::string_view name) { return choiceMember(name, choice_seen); };
    auto element = [&] { return choiceElement(); };
    auto root_member = [&](std::string_view name) { return rootMember(name, root_seen); };
    if (!restOfMembers(choice_member) || !restOfElements(element) || !restOfMembers(root_member) ||
        !end()) {
      return std::nullopt;
    }
    tail.bytes.assign(rest);
    tail.content = content_ - content_before;
    tail.marker = marker_;
    marker_ = marker_ || marker_before;
    return content_;
  }

  // The payload holds the quoted word "usage": only meaningful after a read answered.
  bool usage_marker() const { return marker_; }
  // Where the last read met the first delta, if it did.
  const std::optional<Checkpoint>& checkpoint() const { return checkpoint_; }

 private:
  static constexpr int kMaxDepth = 64;

  bool at(char c) const { return p_ != end_ && *p_ == c; }
  void ws() {
    const char* p = p_;
    while (p != end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    p_ = p;
  }

  // At a '"': the string's length once unescaped, and whether it had escapes; nullopt when it
  // is not one the reader is sure of.
  struct Text {
    std::string_view raw;  // between the quotes
    std::size_t decoded = 0;
    bool escaped = false;
  };
  bool string(Text& t) {
    const char* p = p_ + 1;
    const char* const start = p;
    const char* const end = end_;
    std::size_t removed = 0;                 // bytes the escapes take beyond what they stand for
    const char* quote_escape_end = nullptr;  // where the last \" escape ends
    while (true) {
      p = nextSpecial(p, end);
      if (p == end) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n =
            utf8::SequenceLength(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
        if (n == 0) return false;
        p += n;
        continue;
      }
      // A backslash.
      t.escaped = true;
      if (end - p < 2) return false;
      const char e = p[1];
      if (e == 'u') {
        if (end - p < 6) return false;
        uint32_t cp = 0;
        for (int k = 2; k < 6; ++k) {
          const char h = p[k];
          uint32_t v;
          if (h >= '0' && h <= '9') {
            v = static_cast<uint32_t>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            v = static_cast<uint32_t>(h - 'a' + 10);
          } else if (h >= 'A' && h <= 'F') {
            v = static_cast<uint32_t>(h - 'A' + 10);
          } else {
            return false;
          }
          cp = cp << 4 | v;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // surrogates: the full reader's rules
        removed += 6 - (cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3);
        p += 6;
        continue;
      }
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        default:
          return false;
      }
      removed += 1;
      p += 2;
      if (e == '"') quote_escape_end = p;
    }
    t.raw = std::string_view(start, static_cast<std::size_t>(p - start));
    t.decoded = t.raw.size() - removed;
    p_ = p + 1;  // past the closing quote
    // The quoted word appears in the bytes as a whole string or after an escaped quote at the
    // end of one; a quote can appear nowhere else in a valid document.
    constexpr std::string_view kWord = "usage";
    if (t.raw.size() >= kWord.size() && t.raw.ends_with(kWord)) {
      const char* word_at = p - kWord.size();
      if (word_at == start || word_at == quote_escape_end) marker_ = true;
    }
    return true;
  }

  bool skipString() {
    Text t;
    return string(t);
  }

  // A member name: false for one with escapes too (KeyIs compares the decoded name).
  bool key(std::string_view& name) {
    Text t;
    if (!at('"') || !string(t) || t.escaped) return false;
    name = t.raw;
    ws();
    if (!at(':')) return false;
    ++p_;
    ws();
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Integers of up to 15 digits with an optional fraction: what the full reader always takes.
  bool number() {
    const char* p = p_;
    const auto digit = [&] { return p != end_ && *p >= '0' && *p <= '9'; };
    if (p != end_ && *p == '-') ++p;
    const char* const int_start = p;
    if (p != end_ && *p == '0') {
      ++p;
    } else {
      while (digit()) ++p;
    }
    const auto digits = p - int_start;
    if (digits == 0 || digits > 15) return false;
    if (p != end_ && *p == '.') {
      const char* const frac_start = ++p;
      while (digit()) ++p;
      if (p == frac_start || p - frac_start > 30) return false;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) return false;
    p_ = p;
    return true;
  }

  bool skipValue(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        return skipString();
      case '{': {
        if (depth >= kMaxDepth) return false;
        auto member = [&](std::string_view) { return skipValue(depth + 1); };
        return members(member);
      }
      case '[': {
        if (depth >= kMaxDepth) return false;
        auto element = [&] { return skipValue(depth + 1); };
        return elements(element);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // At a '{': member(name) reads each value.
  template <class F>
  bool members(F& member) {
    ++p_;
    ws();
    if (at('}')) {
      ++p_;
      return true;
    }
    std::string_view name;
    if (!key(name) || !member(name)) return false;
    return restOfMembers(member);
  }

  // After a member's value: the members after it and the object's end.
  template <class F>
  bool restOfMembers(F& member) {
    while (true) {
      ws();
      if (at('}')) {
        ++p_;
        return true;
      }
      if (!at(',')) return false;
      ++p_;
      ws();
      std::string_view name;
      if (!key(name) || !member(name)) return false;
    }
  }

  // At a '[': element() reads each.
  template <class F>
  bool elements(F& element) {
    ++p_;
    ws();
    if (at(']')) {
      ++p_;
      return true;
    }
    if (!element()) return false;
    return restOfElements(element);
  }

  // After an element: the elements after it and the array's end.
  template <class F>
  bool restOfElements(F& element) {
    while (true) {
      ws();
      if (at(']')) {
        ++p_;
        return true;
      }
      if (!at(',')) return false;
      ++p_;
      ws();
      if (!element()) return false;
    }
  }

  std::optional<std::size_t> end() {
    ws();
    if (p_ != end_) return std::nullopt;
    return content_;
  }

  bool rootMember(std::string_view name, bool& seen) {
    if (!KeyIs(name, "choices")) return skipValue(1);
    if (seen) return false;
    seen = true;
    if (at('n')) return literal("null");
    if (!at('[')) return false;
    auto element = [&] { return choiceElement(); };
    return elements(element);
  }

  bool choiceElement() {
    if (at('n')) return literal("null");
    if (!at('{')) return false;
    bool seen = false;
    auto member = [&](std::string_view name) { return choiceMember(name, seen); };
    return members(member);
  }

  bool choiceMember(std::string_view name, bool& seen) {
    if (!KeyIs(name, "delta")) return skipValue(3);
    if (seen) return false;
    seen = true;
    if (!checkpoint_) {
      checkpoint_ = Checkpoint{static_cast<std::size_t>(p_ - begin_), content_, marker_};
    }
    return deltaValue();
  }

  bool deltaValue() {
    if (at('n')) return literal("null");
    if (!at('{')) return false;
    bool content_seen = false;
    auto member = [&](std::string_view n) { return deltaMember(n, content_seen); };
    return members(member);
  }

  bool deltaMember(std::string_view name, bool& seen) {
    if (!KeyIs(name, "content")) return skipValue(4);
    if (seen) return false;
    seen = true;
    return contentValue();
  }

  bool contentValue() {
    if (at('n')) return literal("null");
    Text t;
    if (!at('"') || !string(t)) return false;
    content_ += t.decoded;
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::size_t content_ = 0;
  bool marker_ = false;
  std::optional<Checkpoint> checkpoint_;
};

}  // namespace

namespace sse_detail {

std::optional<std::size_t> QuickEventReader::Read(std::string_view payload, bool& usage_marker) {
  QuickEvent event(payload);
  std::optional<std::size_t> bytes;
  if (!prefix_.empty() && payload.starts_with(prefix_)) {
    bytes = event.ReadFrom({prefix_.size(), prefix_content_, prefix_marker_}, tail_);
  } else {
    bytes = event.Read();
    if (bytes && event.checkpoint()) {
      const auto& c = *event.checkpoint();
      prefix_.assign(payload.substr(0, c.at));
      tail_.bytes.clear();
      prefix_content_ = c.content;
      prefix_marker_ = c.marker;
    }
  }
  usage_marker = bytes && event.usage_marker();
  return bytes;
}

std::size_t FullDeltaBytes(std::string_view payload, std::vector<std::string_view>& scratch) {
  std::size_t bytes = 0;
  json::WithDocument(
      payload,
      [&](Element root) {
        scratch.clear();
        const bool read = json::ReadObject(root, [&](std::string_view key, Element v) {
          return KeyIs(key, "choices") ? json::ReadList(v, scratch, readChoice) : true;
        });
        if (!read) return false;
        for (const auto c : scratch) bytes += c.size();
        return true;
      },
      json::InvalidUtf8::kReplace);
  return bytes;
}

}  // namespace sse_detail

void SSEInspector::Feed(std::string_view chunk) {
  lines_.Feed(chunk, [this](std::string_view line) {
    inspectLine(line);
    return true;
  });
}

void SSEInspector::inspectLine(std::string_view line) {
  const auto event = EventPayload(line);
  if (!event || *event == "[DONE]") return;
  const std::string_view payload = *event;
  bool marker = false;
  if (const auto quick = quick_.Read(payload, marker)) {
    if (marker) last_usage_.assign(payload);
    content_bytes_ += *quick;
    return;
  }
  if (payload.find(kUsageMarker) != std::string_view::npos) last_usage_.assign(payload);
  content_bytes_ += sse_detail::FullDeltaBytes(payload, scratch_);
}

}  // namespace corvane::proxy
