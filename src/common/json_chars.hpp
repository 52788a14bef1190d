#pragma once
// Character classes, escaping and string-literal decoding shared by the JSON writer and the
// scanner of raw values. Internal to the JSON files of this package.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::json {

enum class Kind : uint8_t;
std::string_view KindName(Kind k);

namespace detail {

// ---------------------------------------------------------------------------------------------
// Character classes and UTF-8

// 0: copied as is; 1: ASCII that needs an escape; 2: first byte of a multi-byte sequence (or
// an invalid byte).
constexpr std::array<uint8_t, 256> kStringClass = [] {
  std::array<uint8_t, 256> t{};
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
inline size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [&](size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 2) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
    if (!cont(1) || !cont(2)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 2) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    return 4;
  }
  return 0;
}

inline bool isLineOrParagraphSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

inline void appendUnicodeEscape(std::string& out, unsigned c) {
  char buf[6] = {
      '\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
  out.append(buf, 6);
}

inline void appendAsciiEscape(std::string& out, unsigned char c) {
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
inline size_t appendNonAscii(std::string& out, const unsigned char* p, const unsigned char* end) {
  const size_t n = utf8SequenceLength(p, end);
  if (n == 0) {
    out.append("\\ufffd", 6);
    return 1;
  }
  if (n == 3 && isLineOrParagraphSeparator(p)) {
    out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
  } else {
    out.append(reinterpret_cast<const char*>(p), n);
  }
  return n;
}

inline void appendEscaped(std::string& out, std::string_view s) {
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

inline void appendUtf8(std::string& out, uint32_t cp) {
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

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p (known to be there and valid).
inline uint32_t hex4(const char* p) {
  return static_cast<uint32_t>(hexValue(p[0]) << 12 | hexValue(p[1]) << 8 | hexValue(p[2]) << 4 |
                               hexValue(p[3]));
}

// Decodes the contents of a validated string literal (without its quotes) into UTF-8. Lone
// surrogates and invalid bytes become U+FFFD.
inline void decodeStringBody(std::string_view body, std::string& out) {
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


inline Error typeError(std::string_view expected, Kind got) {
  std::string m = "expected ";
  m.append(expected).append(", got ").append(KindName(got));
  return Error::Invalid(std::move(m));
}

inline Error outOfRange(std::string_view raw) {
  std::string m = "number ";
  m.append(raw).append(" out of range");
  return Error::Invalid(std::move(m));
}


}  // namespace detail
}  // namespace corvane::json
