#include "common/text.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace corvane::common {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t kOnes = 0x0101010101010101ULL;

uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Each ASCII upper-case letter of the eight bytes in `w` made lower-case; other bytes as they
// are.
uint64_t lower8(uint64_t w) {
  const uint64_t ascii = ~w & kHighBits;
  const uint64_t low7 = w & ~kHighBits;
  const uint64_t ge_a = (low7 + (0x80 - 'A') * kOnes) & kHighBits;  // byte >= 'A'
  const uint64_t gt_z = (low7 + (0x7F - 'Z') * kOnes) & kHighBits;  // byte > 'Z'
  const uint64_t upper = ascii & ge_a & ~gt_z;
  return w | (upper >> 2);  // 0x80 >> 2 is 0x20, the case bit
}

char lower1(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsIgnoreCaseN(const char* a, const char* b, size_t n) {
  size_t i = 0;
  // Eight bytes at a time: header names and JSON member names are mostly longer than that.
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = load8(a + i);
    const uint64_t y = load8(b + i);
    if (x != y && lower8(x) != lower8(y)) return false;
  }
  for (; i < n; ++i) {
    if (lower1(a[i]) != lower1(b[i])) return false;
  }
  return true;
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control bytes
  // below.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Two digits from the high and low half: 0x1b becomes \x1b.
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Returns a view into the caller's text, which must outlive it; blank input gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  // " ab " has begin 1 and last 2, hence length 2.
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace corvane::common
