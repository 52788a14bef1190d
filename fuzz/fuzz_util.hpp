#pragma once
// What the fuzz targets share: splitting one input into a stream cut at chosen places, and the
// checks of what the readers and translators emit (JSON that parses, server-sent events that
// frame). A failed check aborts with the reason, which libFuzzer reports with the input.

#include <fuzzer/FuzzedDataProvider.h>
#include <simdjson.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fuzz {

[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    const size_t n = std::min<size_t>(detail.size(), 2000);
    std::fputs("  in: ", stderr);
    std::fwrite(detail.data(), 1, n, stderr);  // NUL bytes and all
    std::fputs("\n", stderr);
  }
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

namespace detail {

// A recursive-descent reader of the JSON grammar (RFC 8259) over `s` from `i`; true when a value
// was read (i then past it). Depth is bounded so hostile nesting cannot exhaust the stack.
class GrammarReader {
 public:
  explicit GrammarReader(std::string_view s) : s_(s) {}

  bool Document() {
    space();
    if (!value(0)) return false;
    space();
    return i_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 1024;

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool digits() {
    const size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }
  // Numbers by the grammar alone: any magnitude and precision is JSON.
  bool number() {
    eat('-');
    if (eat('0')) {
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  // Strings by the grammar: escapes of any code unit (a lone surrogate included) are JSON;
  // control characters must be escaped.
  bool string() {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool value(int depth) {
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': {
        ++i_;
        space();
        if (eat('}')) return true;
        do {
          space();
          if (!string()) return false;
          space();
          if (!eat(':')) return false;
          space();
          if (!value(depth + 1)) return false;
          space();
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        ++i_;
        space();
        if (eat(']')) return true;
        do {
          space();
          if (!value(depth + 1)) return false;
          space();
        } while (eat(','));
        return eat(']');
      }
      case '"':
        return string();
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

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace detail

// `text` is one JSON document by the grammar, in valid UTF-8. simdjson (the gateway's reader)
// refuses some grammatical JSON (integers past 64 bits, numbers past a double's range, escaped
// lone surrogates) that the gateway may pass on as it came; only what simdjson refuses is read
// again by the grammar alone.
inline bool IsJSON(std::string_view text) {
  static simdjson::dom::parser parser;
  const simdjson::padded_string copy(text);
  simdjson::dom::element e;
  if (parser.parse(copy).get(e) == simdjson::SUCCESS) return true;
  return simdjson::validate_utf8(text.data(), text.size()) && detail::GrammarReader(text).Document();
}

// `body` cut into pieces at places the input chooses (each piece a view into `body`).
inline std::vector<std::string_view> CutAt(FuzzedDataProvider& fdp, std::string_view body) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t n = fdp.remaining_bytes() == 0
                         ? body.size() - pos
                         : fdp.ConsumeIntegralInRange<size_t>(1, body.size() - pos);
    pieces.push_back(body.substr(pos, n));
    pos += n;
  }
  return pieces;
}

// Server-sent events as the gateway writes them: events end in an empty line; each line is
// "event: <name>" or "data: <payload>" (or a ": comment"), with no carriage return anywhere;
// each data payload parses as JSON or is "[DONE]". `raw_ok` accepts payloads passed through
// unchanged from upstream that are not JSON.
inline void CheckSSE(std::string_view out, bool raw_ok = false) {
  Check(out.find('\r') == std::string_view::npos, "carriage return in an event", out);
  Check(out.empty() || out.ends_with("\n\n"), "event stream does not end with an event", out);
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    const std::string_view line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line.starts_with(':') || line.starts_with("event: ")) continue;
    Check(line.starts_with("data: "), "line is neither event nor data", line);
    const std::string_view payload = line.substr(6);
    if (payload == "[DONE]" || raw_ok) continue;
    Check(IsJSON(payload), "event payload is not JSON", payload);
  }
}

// `s` with every "call_" id (random per run) replaced by "call_X", for comparing two runs.
inline std::string WithoutCallIDs(std::string_view s) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = s.find("call_", pos);
    if (at == std::string_view::npos) break;
    size_t end = at + 5;
    while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end]))) ++end;
    out.append(s.substr(pos, at - pos)).append("call_X");
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace corvane::fuzz
