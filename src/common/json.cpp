/*
 * Reads and writes JSON in three ways that share one set of error texts. Scanner checks text
 * without building a tree and can copy it compacted and escaped; the raw decoders, SplitArray and
 * RawObject are built on it. Writer produces text piece by piece and remembers its first error
 * until Status or Finish. Document parses with simdjson and hands out Value, Object and Array
 * handles that point into its tape, so they are usable only while the Document lives. When
 * simdjson refuses a text, Scanner runs over it again to name the faulty character.
 */
#include "common/json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::json {

namespace {

// ---------------------------------------------------------------------------------------------
// Character classes and UTF-8

// 0: copied as is; 1: ASCII that needs an escape; 2: first byte of a multi-byte sequence (or
// an invalid byte).
constexpr std::array<uint8_t, 256> kStringClass = [] {
  std::array<uint8_t, 256> t{};
  // JSON does not allow these controls raw inside a string. DEL (0x7F) is allowed and stays in
  // class 0.
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// The first byte at or after p that is not copied as is inside a string (see kStringClass),
// or end. Strings are most of the bytes the gateway reads and writes, so this scans 16 bytes
// at a time where it can.
inline const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  // These tests must pick out the same bytes as kStringClass, since the table handles the last
  // bytes that do not fill a block of 16. A byte added to only one of them would be escaped or not
  // depending on its position.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: below 0x20 covers the controls and every byte >= 0x80.
    __m128i m = _mm_cmplt_epi8(v, space);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, lt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, gt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
    const int mask = _mm_movemask_epi8(m);
    // Bit i of the mask stands for byte i, so a mask of 0b1000 gives p + 3. The count of trailing
    // zeros is undefined for 0, hence the test.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kStringClass[*p] == 0) ++p;
  return p;
}

inline const char* skipPlain(const char* p, const char* end) {
  return reinterpret_cast<const char*>(skipPlain(reinterpret_cast<const unsigned char*>(p),
                                                 reinterpret_cast<const unsigned char*>(end)));
}

// Length of the valid UTF-8 sequence starting at p (its first byte >= 0x80), or 0 when the
// bytes there are not one: overlong forms, surrogates and values past U+10FFFF are invalid.
size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  // Checks the bounds as well as the bit pattern, so a sequence cut off by the end of the text
  // counts as invalid.
  auto cont = [&](size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; C2 80 is
  // U+0080, the first two-byte character.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 2) return 0;
    const unsigned char c1 = p[1];
    // E0 A0 80 is U+0800, the first character that needs three bytes; a smaller second byte would
    // be overlong. After 0xED, a second byte from 0xA0 up would encode the surrogates from U+D800.
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
    if (!cont(1) || !cont(2)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 2) return 0;
    const unsigned char c1 = p[1];
    // F0 90 80 80 is U+10000, the first character that needs four bytes, and F4 8F BF BF is
    // U+10FFFF, the last one there is.
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    return 4;
  }
  return 0;
}

// Reads three bytes without a bounds check, so callers first make sure that a valid three-byte
// sequence starts at p. E2 80 A8 is U+2028 and E2 80 A9 is U+2029.
bool isLineOrParagraphSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

void appendUnicodeEscape(std::string& out, unsigned c) {
  char buf[6] = {
      '\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
  out.append(buf, 6);
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default:
      appendUnicodeEscape(out, c);  // other controls and < > &
  }
}

// Handles the non-ASCII bytes at p: appends them (escaping U+2028/U+2029) or \ufffd for one
// invalid byte. Returns the number of bytes consumed.
size_t appendNonAscii(std::string& out, const unsigned char* p, const unsigned char* end) {
  const size_t n = utf8SequenceLength(p, end);
  if (n == 0) {
    out.append("\\ufffd", 6);
    // Only one byte is given up, so the following bytes are examined afresh: E2 followed by '('
    // yields one replacement and keeps the parenthesis.
    return 1;
  }
  if (n == 3 && isLineOrParagraphSeparator(p)) {
    out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
  } else {
    out.append(reinterpret_cast<const char*>(p), n);
  }
  return n;
}

void appendEscaped(std::string& out, std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* const end = p + s.size();
  auto* run = p;
  while (p < end) {
    p = skipPlain(p, end);
    if (p == end) break;
    const uint8_t cls = kStringClass[*p];
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (cls == 1) {
      appendAsciiEscape(out, *p);
      ++p;
    } else {
      p += appendNonAscii(out, p, end);
    }
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
}

// Expects a code point that is no surrogate and at most 0x10FFFF. For example 0xE9 gives C3 A9,
// and 0x1F600 gives F0 9F 98 80.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The -1 matters to Scanner::escape, which uses it to reject a digit; hex4 does not look for it.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p (known to be there and valid).
uint32_t hex4(const char* p) {
  return static_cast<uint32_t>(hexValue(p[0]) << 12 | hexValue(p[1]) << 8 | hexValue(p[2]) << 4 |
                               hexValue(p[3]));
}

// Decodes the contents of a validated string literal (without its quotes) into UTF-8. Lone
// surrogates and invalid bytes become U+FFFD.
void decodeStringBody(std::string_view body, std::string& out) {
  // A first estimate, not a bound: escapes shrink when decoded, but an invalid byte grows into the
  // three bytes of U+FFFD.
  out.reserve(out.size() + body.size());
  const char* p = body.data();
  const char* const end = p + body.size();
  while (p < end) {
    // Copy the run up to the next escape or non-ASCII byte in one go.
    const char* run = p;
    while (p < end && *p != '\\' && static_cast<unsigned char>(*p) < 0x80) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\\' && p + 1 < end) {
      const char e = p[1];
      p += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          // With fewer than four characters left, decoding ends here and what was already appended
          // stays.
          if (end - p < 4) return;
          uint32_t cp = hex4(p);
          p += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
              const uint32_t lo = hex4(p + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                p += 6;
                appendUtf8(out, cp);
                break;
              }
            }
            out.append(kReplacementUtf8);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            out.append(kReplacementUtf8);
          } else {
            appendUtf8(out, cp);
          }
          break;
        }
        default:  // " \ /
          out.push_back(e);
      }
      continue;
    }
    // Only a backslash that is the last byte of the body gets here, since other ASCII was copied
    // by the run above. It is kept as it is.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    auto* up = reinterpret_cast<const unsigned char*>(p);
    const size_t n = utf8SequenceLength(up, reinterpret_cast<const unsigned char*>(end));
    if (n == 0) {
      out.append(kReplacementUtf8);
      ++p;
    } else {
      out.append(p, n);
      p += n;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The scanner: validates one JSON value and, when given an output, appends it compacted and
// HTML-escaped. Iterative, with a depth limit, so hostile nesting cannot exhaust the stack.

constexpr int kMaxDepth = 1024;

// Names a single byte, not a character: text that goes wrong at an "é" in UTF-8 is reported as
// '\xc3'. A quote is escaped so that the message stays readable.
std::string describeChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', ch, '\''};
  std::string s = "'\\x";
  s.push_back(kHex[c >> 4]);
  s.push_back(kHex[c & 0xF]);
  s.push_back('\'');
  return s;
}

// A cursor over the text, with an optional output; a null out_ means checking only. Each parsing
// method starts at p_ and leaves it just behind what it read. On a syntax error p_ rests on the
// offending byte, which invalid() then names. Output written before a failure is not taken back
// here; AppendCompact does that.
class Scanner {
 public:
  Scanner(std::string_view text, std::string* out)
      : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool atEnd() const { return p_ == end_; }
  // Needs a byte to be left, so callers test atEnd first.
  char peek() const { return *p_; }
  const char* pos() const { return p_; }
  void advance() { ++p_; }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  Error eof() const { return Error::Invalid("unexpected end of JSON input"); }
  // Reads the byte at p_, so the end of the text must already have been ruled out with eof().
  Error invalid(std::string_view context) const {
    std::string m = "invalid character ";
    m.append(describeChar(*p_)).append(" ").append(context);
    return Error::Invalid(std::move(m));
  }

  void emit(char c) {
    if (out_) out_->push_back(c);
  }
  void emit(const char* from, const char* to) {
    if (out_) out_->append(from, static_cast<size_t>(to - from));
  }

  // At a '"': the whole string literal.
  Result<void> string() {
    emit('"');
    ++p_;
    // First byte not yet written. Accepted bytes are only stepped over and go out in one piece
    // when the string ends or a byte has to be replaced.
    const char* run = p_;
    for (;;) {
      // Plain bytes are the common case: skip them in as few steps as possible.
      p_ = skipPlain(p_, end_);
      if (p_ >= end_) return Fail(eof());
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        emit(run, p_);
        emit('"');
        ++p_;
        return Ok();
      }
      if (c == '\\') {
        if (auto r = escape(); !r) return r;
        // run is not moved, so the escape goes out exactly as it was spelled.
        continue;
      }
      if (c < 0x20) return Fail(invalid("in string literal"));
      if (c < 0x80) {  // < > &
        emit(run, p_);
        if (out_) appendUnicodeEscape(*out_, c);
        ++p_;
        run = p_;
        continue;
      }
      auto* up = reinterpret_cast<const unsigned char*>(p_);
      auto* uend = reinterpret_cast<const unsigned char*>(end_);
      const size_t n = utf8SequenceLength(up, uend);
      // An ordinary multi-byte character joins the run. Only the two line separators and invalid
      // bytes fall through to be rewritten.
      if (n != 0 && !(n == 3 && isLineOrParagraphSeparator(up))) {
        p_ += n;
        continue;
      }
      emit(run, p_);
      if (out_) {
        p_ += appendNonAscii(*out_, up, uend);
      } else {
        // Must move as far as appendNonAscii would, so that checking and copying accept the same
        // texts. An invalid byte is no error here; it is replaced in the output.
        p_ += n == 0 ? 1 : n;
      }
      run = p_;
    }
  }

  // At a backslash inside a string: checks the escape and steps over it (it is kept as is).
  Result<void> escape() {
    if (p_ + 1 >= end_) return Fail(eof());
    const char e = p_[1];
    if (e == 'u') {
      for (int i = 2; i < 6; ++i) {
        if (p_ + i >= end_) return Fail(eof());
        if (hexValue(p_[i]) < 0) {
          // Moves onto the bad digit so that the message names it and not the backslash.
          p_ += i;
          return Fail(invalid("in \\u hexadecimal character escape"));
        }
      }
      // Only the hex digits are checked. Unpaired surrogates pass and are dealt with when the
      // string is decoded.
      p_ += 6;
      return Ok();
    }
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
        e == 't') {
      p_ += 2;
      return Ok();
    }
    // Moves onto the character after the backslash, which is the one the message should name.
    ++p_;
    return Fail(invalid("in string escape code"));
  }

  // At a '"': validates the string literal without writing it; returns its text.
  Result<std::string_view> stringSpan() {
    std::string* saved = out_;
    // Switches the output off for the length of one string, so that RawObject::Parse can read a
    // key without putting it among the values. It is restored before the result is tested, so a
    // failure does not leave it off.
    out_ = nullptr;
    const char* start = p_;
    Result<void> r = string();
    out_ = saved;
    if (!r) return std::unexpected(r.error());
    // The view includes both quotes and points into the scanned text.
    return std::string_view(start, static_cast<size_t>(p_ - start));
  }

  Result<void> number() {
    const char* start = p_;
    auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (*p_ == '-') ++p_;
    if (p_ >= end_) return Fail(eof());
    if (*p_ == '0') {
      // A leading zero stands alone: in 01 the number ends after the 0, and the 1 is rejected by
      // whoever looks at what follows the value.
      ++p_;
    } else if (digit()) {
      while (digit()) ++p_;
    } else {
      return Fail(invalid("in numeric literal"));
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_) return Fail(eof());
      if (!digit()) return Fail(invalid("after decimal point in numeric literal"));
      while (digit()) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_) return Fail(eof());
      if (!digit()) return Fail(invalid("in exponent of numeric literal"));
      while (digit()) ++p_;
    }
    // Copied as spelled, without converting, so 1.0 and 1e2 keep their form and the size of the
    // number is not checked.
    emit(start, p_);
    return Ok();
  }

  Result<void> literal(std::string_view word) {
    // p_ moves along with i, so an error names the first wrong letter: trux gives "invalid
    // character 'x' in literal true (expecting 'e')". What follows the word is left to the caller.
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ >= end_) return Fail(eof());
      if (*p_ != word[i]) {
        std::string ctx = "in literal ";
        ctx.append(word).append(" (expecting '").push_back(word[i]);
        ctx.append("')");
        return Fail(invalid(ctx));
      }
    }
    if (out_) out_->append(word);
    return Ok();
  }

  // At an object key: the key string, white space and the colon.
  Result<void> key() {
    // Leading white space is the caller's to skip; white space before the colon is skipped below
    // and not written.
    if (p_ >= end_) return Fail(eof());
    if (*p_ != '"') return Fail(invalid("looking for beginning of object key string"));
    if (auto r = string(); !r) return r;
    skipSpace();
    if (p_ >= end_) return Fail(eof());
    if (*p_ != ':') return Fail(invalid("after object key"));
    emit(':');
    ++p_;
    return Ok();
  }

  // One whole value (leading white space skipped, trailing white space left).
  Result<void> value() {
    // Holds the opening bracket of each container still open. This takes the place of recursion,
    // so nesting uses a fixed amount of stack.
    char stack[kMaxDepth];
    int depth = 0;
    for (;;) {
      // Expecting a value.
      skipSpace();
      if (p_ >= end_) return Fail(eof());
      const char c = *p_;
      bool closed = false;
      if (c == '{' || c == '[') {
        // 1024 open containers are accepted; opening one more fails.
        if (depth == kMaxDepth) return Fail(Error::Invalid("exceeded max depth"));
        stack[depth++] = c;
        emit(c);
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          emit(*p_);
          ++p_;
          --depth;
          // An empty container is already a complete value, so control goes straight to the part
          // that handles what follows a value.
          closed = true;
        } else if (c == '{') {
          if (auto r = key(); !r) return r;
          // The key and its colon have been read, so the next round reads the member's value.
          continue;
        } else {
          continue;
        }
      }
      if (!closed) {
        Result<void> r;
        if (c == '"') {
          r = string();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          r = number();
        } else if (c == 't') {
          r = literal("true");
        } else if (c == 'f') {
          r = literal("false");
        } else if (c == 'n') {
          r = literal("null");
        } else {
          return Fail(invalid("looking for beginning of value"));
        }
        if (!r) return r;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        // Reached when the outermost value is complete. Trailing white space is left, because
        // SplitArray and RawObject::Parse go on reading from here.
        if (depth == 0) return Ok();
        skipSpace();
        if (p_ >= end_) return Fail(eof());
        const char top = stack[depth - 1];
        const char ch = *p_;
        if (ch == ',') {
          emit(',');
          ++p_;
          if (top == '{') {
            skipSpace();
            // A comma in an object must be followed by a key, so {"a":1,} fails here. In an array
            // the next round expects a value, so [1,] fails at the bracket.
            if (auto r = key(); !r) return r;
          }
          break;
        }
        if (ch == (top == '{' ? '}' : ']')) {
          emit(ch);
          ++p_;
          --depth;
          // The container just closed is itself a value of the one around it. In [[1],2] the first
          // ] returns to this loop at depth 1, where the comma is then handled.
          continue;
        }
        return Fail(invalid(top == '{' ? "after object key:value pair" : "after array element"));
      }
    }
  }

  // After the top-level value: only white space may follow.
  Result<void> finish() {
    skipSpace();
    if (p_ != end_) return Fail(invalid("after top-level value"));
    return Ok();
  }

 private:
  const char* p_;
  const char* end_;
  std::string* out_;
};

// Checks that the text is exactly one JSON value with nothing but white space around it, and
// builds nothing.
Result<void> validate(std::string_view text) {
  Scanner s(text, nullptr);
  if (auto r = s.value(); !r) return r;
  return s.finish();
}

Error typeError(std::string_view expected, Kind got) {
  std::string m = "expected ";
  m.append(expected).append(", got ").append(KindName(got));
  return Error::Invalid(std::move(m));
}

// Folds only A to Z. Other bytes, including those of non-ASCII letters, must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error outOfRange(std::string_view raw) {
  std::string m = "number ";
  m.append(raw).append(" out of range");
  return Error::Invalid(std::move(m));
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only by a value outside the enumerators.
  return "value";
}

// ---------------------------------------------------------------------------------------------
// Writing

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s);
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

bool AppendDouble(std::string& out, double v) {
  // Nothing has been appended yet when this refuses NaN or an infinity, so the caller can still
  // write something else; Writer::Double writes null.
  if (!std::isfinite(v)) return false;
  char buf[64];
  const double a = std::fabs(v);
  // From 1e-6 up to but not including 1e21 the number is written without an exponent, in the
  // fewest digits that read back as the same value: 100.0 gives 100 and 0.000001 stays as it is.
  // Such text has at most 21 digits before the point, so the buffer is large enough.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return true;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // Exponent with its leading zeros dropped: "1e-07" -> "1e-7"; "1e+21" stays.
  char* e = std::find(buf, r.ptr, 'e');
  out.append(buf, e);
  if (e == r.ptr) return true;
  out.push_back('e');
  char* d = e + 1;
  if (d < r.ptr && (*d == '+' || *d == '-')) out.push_back(*d++);
  while (d + 1 < r.ptr && *d == '0') ++d;
  out.append(d, r.ptr);
  return true;
}

Result<void> AppendCompact(std::string& out, std::string_view raw) {
  // The length to return to when raw turns out malformed, so that out ends up unchanged on
  // failure. raw must not point into out, whose buffer may move while it grows.
  const size_t mark = out.size();
  Scanner s(raw, &out);
  Result<void> r = s.value();
  if (r) r = s.finish();
  if (!r) out.resize(mark);
  return r;
}

Result<std::string> Compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  if (auto r = AppendCompact(out, raw); !r) return std::unexpected(r.error());
  return out;
}

// Puts the quoted member name in front, as in "port": expected integer, got string, and keeps the
// kind of the error.
Error MemberError(std::string_view name, const Error& e) { return e.Wrap(Quote(name)); }

// comma_ tells whether the next item needs a comma before it. Opening a container or writing a key
// clears it, and closing a container sets it. After the key "a" and an empty object as its value,
// the key "b" therefore starts with a comma. One flag is enough for any depth, because a closed
// container is always an item of the level around it.
Writer& Writer::BeginObject() {
  if (comma_) out_->push_back(',');
  out_->push_back('{');
  comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_->push_back('}');
  comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  if (comma_) out_->push_back(',');
  out_->push_back('[');
  comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_->push_back(']');
  comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  if (comma_) out_->push_back(',');
  AppendQuoted(*out_, name);
  out_->push_back(':');
  // The value belongs directly behind the colon, so it must not get a comma.
  comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view v) {
  beforeValue();
  AppendQuoted(*out_, v);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  beforeValue();
  if (!AppendDouble(*out_, v)) {
    // Stands in for the number so that the text stays well formed; the error is kept for Status or
    // Finish.
    out_->append("null");
    fail(Error(std::isnan(v) ? "unsupported value: NaN"
                             : (v > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf")));
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_->append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_->append("null");
  return *this;
}

Writer& Writer::Raw(std::string_view raw) {
  beforeValue();
  if (auto r = AppendCompact(*out_, raw); !r) {
    // AppendCompact has removed whatever it had written of the bad value, so null takes its place
    // cleanly.
    out_->append("null");
    fail(r.error().Wrap("invalid raw JSON value"));
  }
  return *this;
}

Writer& Writer::Time(const common::Time& t) {
  beforeValue();
  // Quoted directly instead of through AppendQuoted, as an RFC 3339 time has no character that
  // needs an escape.
  out_->push_back('"');
  common::AppendRFC3339(*out_, t);
  out_->push_back('"');
  return *this;
}

void Writer::fail(Error e) {
  // The first error is kept, being the one nearest to the cause. Writing goes on after it, so
  // calls can be chained without testing each one.
  if (!error_) error_ = std::move(e);
}

Result<void> Writer::Status() const {
  if (error_) return Fail(*error_);
  return Ok();
}

Result<std::string> Writer::Finish() {
  if (error_) return std::unexpected(*error_);
  // When the writer was given the caller's string, the text is already there and the result is
  // empty. Otherwise the writer's own buffer is moved out, so the writer is used up.
  if (out_ != &own_) return std::string();
  return std::move(own_);
}

// ---------------------------------------------------------------------------------------------
// Raw values

Kind KindOf(std::string_view raw) {
  // Looks at the first byte only and checks nothing else. raw must therefore start without white
  // space: a leading blank, like any byte not listed, would count as a number.
  if (raw.empty()) return Kind::kNull;
  switch (raw.front()) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

Result<std::string> DecodeString(std::string_view raw) {
  const Kind k = KindOf(raw);
  // The length test rules out a lone quote, for which stripping two quotes below would go wrong.
  if (k != Kind::kString || raw.size() < 2) return std::unexpected(typeError("string", k));
  std::string out;
  decodeStringBody(raw.substr(1, raw.size() - 2), out);
  return out;
}

Result<int64_t> DecodeInt(std::string_view raw) {
  const Kind k = KindOf(raw);
  if (k != Kind::kNumber) return std::unexpected(typeError("integer", k));
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // The whole text must be used up. For 1.0 the conversion stops at the point, which leads to
  // "expected integer, got 1.0", while 9223372036854775808 is one too large and is reported as out
  // of range.
  if (ec == std::errc() && ptr == raw.data() + raw.size()) return v;
  if (ec == std::errc::result_out_of_range) return std::unexpected(outOfRange(raw));
  std::string m = "expected integer, got ";
  m.append(raw);
  return std::unexpected(Error::Invalid(std::move(m)));
}

Result<double> DecodeDouble(std::string_view raw) {
  const Kind k = KindOf(raw);
  if (k != Kind::kNumber) return std::unexpected(typeError("number", k));
  double v = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec == std::errc() && ptr == raw.data() + raw.size()) return v;
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent reads as zero; too large is an error.
    const std::string copy(raw);
    const double d = std::strtod(copy.c_str(), nullptr);
    // from_chars gives the same code for too small and too large, and strtod tells them apart:
    // 1e-400 gives 0, 1e400 gives infinity. The copy above supplies the terminating zero that
    // strtod needs and a view lacks.
    if (std::isfinite(d)) return d;
    return std::unexpected(outOfRange(raw));
  }
  std::string m = "invalid number ";
  m.append(raw);
  return std::unexpected(Error::Invalid(std::move(m)));
}

Result<bool> DecodeBool(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return std::unexpected(typeError("boolean", KindOf(raw)));
}

Result<std::vector<std::string_view>> SplitArray(std::string_view raw) {
  // Checks the text but does not copy it. The items are views into raw, so raw has to outlive
  // them, and they keep any white space inside them.
  Scanner s(raw, nullptr);
  s.skipSpace();
  if (s.atEnd()) return std::unexpected(s.eof());
  if (s.peek() != '[') {
    // Malformed text is reported as such before a complaint about the type, so "array expected" is
    // said only of valid JSON.
    if (auto v = validate(raw); !v) return std::unexpected(v.error());
    // KindOf needs the value's first byte, so the leading white space is cut off.
    return std::unexpected(typeError("array", KindOf(raw.substr(s.pos() - raw.data()))));
  }
  s.advance();
  std::vector<std::string_view> items;
  s.skipSpace();
  if (!s.atEnd() && s.peek() == ']') {
    s.advance();
  } else {
    for (;;) {
      s.skipSpace();
      // Taken after the white space, so that an item starts with its first real byte; value()
      // stops right behind the last one.
      const char* start = s.pos();
      if (auto r = s.value(); !r) return std::unexpected(r.error());
      items.emplace_back(start, static_cast<size_t>(s.pos() - start));
      s.skipSpace();
      if (s.atEnd()) return std::unexpected(s.eof());
      if (s.peek() == ',') {
        s.advance();
        continue;
      }
      if (s.peek() == ']') {
        s.advance();
        break;
      }
      return std::unexpected(s.invalid("after array element"));
    }
  }
  if (auto r = s.finish(); !r) return std::unexpected(r.error());
  return items;
}

// ---------------------------------------------------------------------------------------------
// RawObject

Result<RawObject> RawObject::Parse(std::string_view text) {
  // A Slot stores its offset and length in 32 bits.
  if (text.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(Error::Invalid("JSON text too large"));
  }
  RawObject obj;
  obj.values_.reserve(text.size());
  obj.members_.reserve(16);
  // Values are written, compacted and escaped, one after another into values_, and each Slot
  // records where its own lies. For {"b":1,"a":22} the buffer is 122, with b at offset 0, length
  // 1, and a at offset 1, length 2.
  Scanner s(text, &obj.values_);
  s.skipSpace();
  if (s.atEnd()) return std::unexpected(s.eof());
  if (s.peek() != '{') {
    if (auto v = validate(text); !v) return std::unexpected(v.error());
    return std::unexpected(typeError("object", KindOf(text.substr(s.pos() - text.data()))));
  }
  s.advance();
  s.skipSpace();
  if (!s.atEnd() && s.peek() == '}') {
    s.advance();
  } else {
    for (;;) {
      s.skipSpace();
      if (s.atEnd()) return std::unexpected(s.eof());
      if (s.peek() != '"') {
        return std::unexpected(s.invalid("looking for beginning of object key string"));
      }
      auto key = s.stringSpan();
      if (!key) return std::unexpected(key.error());
      Slot slot;
      decodeStringBody(key->substr(1, key->size() - 2), slot.name);
      s.skipSpace();
      if (s.atEnd()) return std::unexpected(s.eof());
      if (s.peek() != ':') return std::unexpected(s.invalid("after object key"));
      s.advance();
      // The braces, commas and colons are passed with advance, which writes nothing, so the
      // buffer's length is exactly where the next value will start.
      const size_t off = obj.values_.size();
      if (auto r = s.value(); !r) return std::unexpected(r.error());
      slot.off = static_cast<uint32_t>(off);
      slot.len = static_cast<uint32_t>(obj.values_.size() - off);
      slot.seq = obj.next_seq_++;
      obj.members_.push_back(std::move(slot));
      s.skipSpace();
      if (s.atEnd()) return std::unexpected(s.eof());
      if (s.peek() == ',') {
        s.advance();
        continue;
      }
      if (s.peek() == '}') {
        s.advance();
        break;
      }
      return std::unexpected(s.invalid("after object key:value pair"));
    }
  }
  if (auto r = s.finish(); !r) return std::unexpected(r.error());

  // Sort by name, arrival order breaking ties, then keep the last of each name.
  auto& m = obj.members_;
  if (m.size() > 1) {
    std::sort(m.begin(), m.end(), [](const Slot& a, const Slot& b) {
      if (a.name != b.name) return a.name < b.name;
      // std::sort does not keep equal names in their order, so the sequence number has to.
      return a.seq < b.seq;
    });
    size_t w = 0;
    for (size_t i = 0; i < m.size(); ++i) {
      // Equal names are now neighbours with the latest last, so a slot followed by its own name is
      // dropped: a#0, a#2, b#1 becomes a#2, b#1. The dropped value's text remains in values_ but
      // nothing refers to it.
      if (i + 1 < m.size() && m[i + 1].name == m[i].name) continue;
      // Skips moving a slot onto itself, which could empty its name.
      if (w != i) m[w] = std::move(m[i]);
      ++w;
    }
    m.resize(w);
  }
  return obj;
}

// Members come out sorted by name, not in the order of the parsed text.
std::vector<RawObject::Member> RawObject::Members() const {
  std::vector<Member> out;
  out.reserve(members_.size());
  for (const Slot& s : members_) out.push_back(Member{s.name, valueOf(s)});
  return out;
}

// A binary search, which relies on members_ being sorted by name without duplicates. Parse sets
// this up, and put and Erase keep it so.
std::vector<RawObject::Slot>::const_iterator RawObject::lowerBound(std::string_view name) const {
  return std::lower_bound(members_.begin(), members_.end(), name,
                          [](const Slot& s, std::string_view n) { return s.name < n; });
}

std::optional<std::string_view> RawObject::Get(std::string_view name) const {
  auto it = lowerBound(name);
  if (it == members_.end() || it->name != name) return std::nullopt;
  return valueOf(*it);
}

std::optional<std::string_view> RawObject::Find(std::string_view name) const {
  if (auto v = Get(name)) return v;
  const Slot* best = nullptr;
  for (const Slot& s : members_) {
    // Without an exact match, the member written last among those differing only in case is taken:
    // with "Name" followed by "NAME", asking for "name" finds "NAME". Setting a member again makes
    // it the latest.
    if (equalFoldASCII(s.name, name) && (!best || s.seq > best->seq)) best = &s;
  }
  if (!best) return std::nullopt;
  return valueOf(*best);
}

void RawObject::put(std::string_view name, size_t off, size_t len) {
  // lowerBound gives a const iterator; insert position and slot changes need a mutable one for the
  // same place.
  auto it = members_.begin() + (lowerBound(name) - members_.cbegin());
  if (it != members_.end() && it->name == name) {
    // The slot is pointed at the new text and the old text stays behind in values_, so replacing a
    // member many times keeps enlarging the buffer.
    it->off = static_cast<uint32_t>(off);
    it->len = static_cast<uint32_t>(len);
    it->seq = next_seq_++;
    return;
  }
  Slot s;
  s.name.assign(name);
  s.off = static_cast<uint32_t>(off);
  s.len = static_cast<uint32_t>(len);
  s.seq = next_seq_++;
  // Inserting at the lower bound keeps the order that the search depends on.
  members_.insert(it, std::move(s));
}

Result<void> RawObject::Set(std::string_view name, std::string_view raw) {
  const size_t off = values_.size();
  // A malformed value leaves both values_ and the member as they were, because AppendCompact
  // undoes its output and put has not run yet.
  if (auto r = AppendCompact(values_, raw); !r) return r;
  put(name, off, values_.size() - off);
  return Ok();
}

void RawObject::SetString(std::string_view name, std::string_view value) {
  const size_t off = values_.size();
  AppendQuoted(values_, value);
  put(name, off, values_.size() - off);
}

bool RawObject::Erase(std::string_view name) {
  auto it = lowerBound(name);
  if (it == members_.end() || it->name != name) return false;
  // Only the slot goes. The text in values_ stays in place, so the offsets of the other members
  // remain right.
  members_.erase(it);
  return true;
}

std::string RawObject::Serialize() const {
  std::string out;
  SerializeTo(out);
  return out;
}

void RawObject::SerializeTo(std::string& out) const {
  size_t need = 2;
  // Four for two quotes, a colon and a comma, on top of the two braces. Names that need escapes
  // take more, and the string then grows by itself.
  for (const Slot& s : members_) need += s.name.size() + s.len + 4;
  out.reserve(out.size() + need);
  out.push_back('{');
  bool first = true;
  for (const Slot& s : members_) {
    if (!first) out.push_back(',');
    first = false;
    AppendQuoted(out, s.name);
    out.push_back(':');
    // Stored values were compacted and escaped on their way in, so they are copied without another
    // scan.
    out.append(valueOf(s));
  }
  out.push_back('}');
}

namespace {

// Shared by the Read methods. An absent member and a null one both give false and leave out alone,
// so the caller can fill it with a default beforehand. A value of the wrong type is an error that
// names the member, also without touching out.
template <class T, class Decode>
Result<bool> readMember(const RawObject& obj, std::string_view name, T& out, Decode decode) {
  auto raw = obj.Find(name);
  if (!raw || *raw == "null") return false;
  auto v = decode(*raw);
  if (!v) return std::unexpected(MemberError(name, v.error()));
  out = std::move(*v);
  return true;
}

}  // namespace

Result<bool> RawObject::ReadString(std::string_view name, std::string& out) const {
  return readMember(*this, name, out, DecodeString);
}
Result<bool> RawObject::ReadInt(std::string_view name, int64_t& out) const {
  return readMember(*this, name, out, DecodeInt);
}
Result<bool> RawObject::ReadDouble(std::string_view name, double& out) const {
  return readMember(*this, name, out, DecodeDouble);
}
Result<bool> RawObject::ReadBool(std::string_view name, bool& out) const {
  return readMember(*this, name, out, DecodeBool);
}

// ---------------------------------------------------------------------------------------------
// Document over simdjson's DOM. Handles keep (document, tape index) pairs; the tape layout is
// simdjson's: an object or array starts at its index and its members follow, each element's
// successor found with after_element().

namespace dom = simdjson::dom;
using simdjson::internal::tape_ref;

// elementOf builds an element from raw bytes, and this stops the build when the size no longer
// fits or the type cannot be copied that way. It does not check the order of the fields.
static_assert(sizeof(dom::element) == sizeof(const void*) + sizeof(size_t) &&
              std::is_trivially_copyable_v<dom::element>);

namespace {

tape_ref tapeOf(const void* doc, size_t index) {
  return tape_ref(static_cast<const dom::document*>(doc), index);
}

dom::element elementOf(const void* doc, size_t index) {
  // dom::element is exactly a tape_ref; it has no public constructor from one.
  struct Raw {
    // The order has to match that of tape_ref: the document first, then the index.
    const void* doc;
    size_t index;
  };
  return std::bit_cast<dom::element>(Raw{doc, index});
}

Kind kindOfElement(const dom::element& e) {
  switch (e.type()) {
    case dom::element_type::ARRAY:
      return Kind::kArray;
    case dom::element_type::OBJECT:
      return Kind::kObject;
    // simdjson has three number types, which count as one kind here; Int tells them apart again.
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return Kind::kNumber;
    case dom::element_type::STRING:
      return Kind::kString;
    case dom::element_type::BOOL:
      return Kind::kBool;
    case dom::element_type::NULL_VALUE:
      return Kind::kNull;
  }
  return Kind::kNull;
}

}  // namespace

Kind Value::kind() const {
  // A Value without a document reads as null. The typed getters ask kind() first, so this also
  // keeps them from following a null pointer.
  if (!ref_.doc) return Kind::kNull;
  return kindOfElement(elementOf(ref_.doc, ref_.index));
}

Result<std::string_view> Value::String() const {
  const Kind k = kind();
  if (k != Kind::kString) return std::unexpected(typeError("string", k));
  // The view points into the document's string buffer and is good only as long as the document is.
  return tapeOf(ref_.doc, ref_.index).get_string_view();
}

Result<int64_t> Value::Int() const {
  const Kind k = kind();
  if (k != Kind::kNumber) return std::unexpected(typeError("integer", k));
  const dom::element e = elementOf(ref_.doc, ref_.index);
  switch (e.type()) {
    case dom::element_type::INT64:
      return e.get_int64().value_unsafe();
    // simdjson uses the unsigned type only for numbers above the largest int64, so such a number
    // is always out of range here.
    case dom::element_type::UINT64:
      return std::unexpected(outOfRange(std::to_string(e.get_uint64().value_unsafe())));
    default: {
      std::string m = "expected integer, got ";
      // A number with a fraction or an exponent was parsed as a double and is refused whatever its
      // value.
      AppendDouble(m, e.get_double().value_unsafe());
      return std::unexpected(Error::Invalid(std::move(m)));
    }
  }
}

Result<double> Value::Double() const {
  const Kind k = kind();
  if (k != Kind::kNumber) return std::unexpected(typeError("number", k));
  // simdjson converts both integer types to double here, so 3 is accepted as 3.0; integers beyond
  // 2^53 may be rounded.
  return elementOf(ref_.doc, ref_.index).get_double().value_unsafe();
}

Result<bool> Value::Bool() const {
  const Kind k = kind();
  if (k != Kind::kBool) return std::unexpected(typeError("boolean", k));
  return elementOf(ref_.doc, ref_.index).get_bool().value_unsafe();
}

Result<Object> Value::AsObject() const {
  const Kind k = kind();
  if (k != Kind::kObject) return std::unexpected(typeError("object", k));
  // The handle is just the same reference under another type; no members are copied.
  return Object(ref_);
}

Result<Array> Value::AsArray() const {
  const Kind k = kind();
  if (k != Kind::kArray) return std::unexpected(typeError("array", k));
  return Array(ref_);
}

// Calls itself once for each level of nesting, which the parser's depth limit bounds. The text is
// rebuilt from the parsed values, so a double written as 1.0 comes out as 1, while members keep
// their order in the document, duplicates included.
void Value::WriteTo(Writer& w) const {
  if (!ref_.doc) {
    w.Null();
    return;
  }
  const dom::element e = elementOf(ref_.doc, ref_.index);
  switch (e.type()) {
    case dom::element_type::ARRAY:
      w.BeginArray();
      for (Value v : Array(ref_)) v.WriteTo(w);
      w.EndArray();
      return;
    case dom::element_type::OBJECT:
      w.BeginObject();
      for (const Object::Member m : Object(ref_)) {
        w.Key(m.name);
        m.value.WriteTo(w);
      }
      w.EndObject();
      return;
    case dom::element_type::INT64:
      w.Int(e.get_int64().value_unsafe());
      return;
    case dom::element_type::UINT64:
      w.Uint(e.get_uint64().value_unsafe());
      return;
    case dom::element_type::DOUBLE:
      w.Double(e.get_double().value_unsafe());
      return;
    case dom::element_type::STRING:
      w.String(tapeOf(ref_.doc, ref_.index).get_string_view());
      return;
    case dom::element_type::BOOL:
      w.Bool(e.get_bool().value_unsafe());
      return;
    case dom::element_type::NULL_VALUE:
      w.Null();
      return;
  }
}

std::string Value::ToJSON() const {
  std::string out;
  Writer w(out);
  WriteTo(w);
  return out;
}

Object::Member Object::Iterator::operator*() const {
  // The iterator stands on a member's key. A key takes one tape entry, so the value starts at the
  // next.
  return Member{tapeOf(ref_.doc, ref_.index).get_string_view(),
                Value(Value::Ref{ref_.doc, ref_.index + 1})};
}

Object::Iterator& Object::Iterator::operator++() {
  // Steps over the whole value, however large. With the key at i + 1 and an integer, which takes
  // two entries, at i + 2, the next key is at i + 4.
  ref_.index = tapeOf(ref_.doc, ref_.index + 1).after_element();
  return *this;
}

Object::Iterator Object::begin() const { return Iterator(Value::Ref{ref_.doc, ref_.index + 1}); }

Object::Iterator Object::end() const {
  // Without a document there is no tape to read, so the range is made empty.
  if (!ref_.doc) return begin();
  // after_element gives the entry behind the closing brace; one less is the brace itself, where
  // the iterator arrives after the last member.
  return Iterator(Value::Ref{ref_.doc, tapeOf(ref_.doc, ref_.index).after_element() - 1});
}

size_t Object::size() const {
  if (!ref_.doc) return 0;
  size_t n = 0;
  // The members are counted by walking over them, so the cost grows with their number.
  for (auto it = begin(), e = end(); !(it == e); ++it) ++n;
  return n;
}

std::optional<Value> Object::Find(std::string_view name) const {
  if (!ref_.doc) return std::nullopt;
  std::optional<Value> exact;
  std::optional<Value> folded;
  for (const Member m : *this) {
    // Later matches overwrite earlier ones, so the last duplicate wins, as in RawObject. With
    // "Name":1, "name":2, "NAME":3, asking for "name" gives 2: the exact match takes precedence
    // and the later spelling is ignored.
    if (m.name == name) {
      exact = m.value;
    } else if (!exact && equalFoldASCII(m.name, name)) {
      folded = m.value;
    }
  }
  return exact ? exact : folded;
}

namespace {

// Shared by the typed getters: an absent or null member gives an empty optional, a wrong type
// gives an error naming the member. Callers thus have to test the result first and the optional
// second.
template <class T, class Get>
Result<std::optional<T>> getMember(const Object& obj, std::string_view name, Get get) {
  auto v = obj.Find(name);
  if (!v || v->IsNull()) return std::optional<T>();
  auto r = get(*v);
  if (!r) return std::unexpected(MemberError(name, r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

Result<std::optional<std::string_view>> Object::GetString(std::string_view name) const {
  return getMember<std::string_view>(*this, name, [](const Value& v) { return v.String(); });
}
Result<std::optional<int64_t>> Object::GetInt(std::string_view name) const {
  return getMember<int64_t>(*this, name, [](const Value& v) { return v.Int(); });
}
Result<std::optional<double>> Object::GetDouble(std::string_view name) const {
  return getMember<double>(*this, name, [](const Value& v) { return v.Double(); });
}
Result<std::optional<bool>> Object::GetBool(std::string_view name) const {
  return getMember<bool>(*this, name, [](const Value& v) { return v.Bool(); });
}
Result<std::optional<Object>> Object::GetObject(std::string_view name) const {
  return getMember<Object>(*this, name, [](const Value& v) { return v.AsObject(); });
}
Result<std::optional<Array>> Object::GetArray(std::string_view name) const {
  return getMember<Array>(*this, name, [](const Value& v) { return v.AsArray(); });
}

Array::Iterator& Array::Iterator::operator++() {
  // Array elements have no keys between them, so the entry behind one element is the next element,
  // or the closing bracket.
  ref_.index = tapeOf(ref_.doc, ref_.index).after_element();
  return *this;
}

Array::Iterator Array::begin() const { return Iterator(Value::Ref{ref_.doc, ref_.index + 1}); }

Array::Iterator Array::end() const {
  if (!ref_.doc) return begin();
  return Iterator(Value::Ref{ref_.doc, tapeOf(ref_.doc, ref_.index).after_element() - 1});
}

size_t Array::size() const {
  if (!ref_.doc) return 0;
  size_t n = 0;
  for (auto it = begin(), e = end(); !(it == e); ++it) ++n;
  return n;
}

// Kept behind a pointer so that moving a Document leaves the simdjson document at its address;
// handles made before the move still point to it.
struct Document::Impl {
  dom::document doc;
  size_t root = 0;
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// The handle holds the address of the parsed document, so it must not be used after the Document
// is gone.
Value Document::Root() const { return Value(Value::Ref{&impl_->doc, impl_->root}); }

Result<Document> Document::Parse(std::string_view text) {
  // The parser's buffers are reused per thread; very large documents get a parser of their
  // own so a thread does not keep their buffers for good.
  constexpr size_t kReuseLimit = 1 << 20;
  thread_local dom::parser shared;
  auto impl = std::make_unique<Impl>();
  simdjson::error_code err;
  // A text of exactly 1,048,576 bytes still uses the shared parser. The result goes into impl->doc
  // and not into the parser, so a later parse on this thread does not disturb earlier documents.
  if (text.size() <= kReuseLimit) {
    err = shared.parse_into_document(impl->doc, text.data(), text.size()).error();
  } else {
    dom::parser own;
    err = own.parse_into_document(impl->doc, text.data(), text.size()).error();
  }
  if (err != simdjson::SUCCESS) {
    // Our scanner names the faulty character; what it accepts but simdjson does not is a
    // number out of range or invalid UTF-8.
    if (auto r = validate(text); !r) return std::unexpected(r.error());
    // Only texts that Scanner accepts get this far.
    switch (err) {
      case simdjson::NUMBER_ERROR:
        return std::unexpected(Error::Invalid("number out of range"));
      case simdjson::UTF8_ERROR:
        return std::unexpected(Error::Invalid("invalid UTF-8 in JSON text"));
      default:
        return std::unexpected(
            Error::Invalid(std::string("invalid JSON: ") + simdjson::error_message(err)));
    }
  }
  // The root element is the first entry after the tape's root marker.
  impl->root = 1;
  return Document(std::move(impl));
}

// The message may hold any bytes: quotes and controls are escaped and invalid UTF-8 is replaced,
// so the body is valid JSON. The fallback keeps it so should Finish report an error.
std::string ErrorBody(std::string_view message) {
  Writer w;
  w.BeginObject().Key("error").String(message).EndObject();
  return w.Finish().value_or(std::string(R"({"error":""})"));
}

}  // namespace corvane::json
