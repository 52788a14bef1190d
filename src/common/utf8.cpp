#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace corvane::utf8 {

namespace {

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the non-ASCII white-space character (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) that starts s, or 0.
std::size_t leadingWideSpace(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      (inRange(b(2), 0x80, 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;
  }
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

}  // namespace

std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const std::size_t left = s.size() - i;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (inRange(c, 0xC2, 0xDF)) return left >= 2 && inRange(b(1), 0x80, 0xBF) ? 2 : 0;
  if (inRange(c, 0xE0, 0xEF)) {
    if (left < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (c == 0xED) hi = 0x9F;  // UTF-16 surrogates
    return inRange(b(1), lo, hi) && inRange(b(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (inRange(c, 0xF0, 0xF4)) {
    if (left < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;  // overlong below U+10000
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    return inRange(b(1), lo, hi) && inRange(b(2), 0x80, 0xBF) && inRange(b(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

namespace {

// Bytes of the character at s[i]: an ASCII byte without a call, an invalid byte as one.
std::size_t step(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  const std::size_t len = SequenceLength(s, i);
  return len == 0 ? 1 : len;
}

}  // namespace

std::size_t CountChars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += step(s, i);
  return n;
}

std::size_t PrefixBytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (chars < n && i < s.size()) {
    // Runs of ASCII 32 or eight bytes at a time: each byte is one character.
    if (n - chars >= 32 && s.size() - i >= 32) {
      uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) == 0) {
        i += 32;
        chars += 32;
        continue;
      }
    }
    if (n - chars >= 8 && s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        chars += 8;
        continue;
      }
    }
    i += step(s, i);
    ++chars;
  }
  return i;
}

std::size_t PrefixWithin(std::string_view s, std::size_t max_bytes) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = step(s, i);
    if (i + len > max_bytes) break;
    i += len;
  }
  return i;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = SequenceLength(s, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  for (;;) {
    if (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (const std::size_t n = leadingWideSpace(s); n > 0) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
      continue;
    }
    // A wide space at the end is always a whole last character: its first byte is not a
    // continuation byte, so nothing before it can claim its bytes.
    bool trimmed = false;
    for (std::size_t n : {std::size_t{2}, std::size_t{3}}) {
      if (s.size() >= n && leadingWideSpace(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return s;
}

}  // namespace corvane::utf8
