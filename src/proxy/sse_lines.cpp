#include "proxy/sse_lines.hpp"

#include "common/utf8.hpp"

namespace corvane::proxy {

namespace {

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// TrimSpace, without its look at both ends when they are plain ASCII: a wide space starts
// and ends with a byte above 0x7F.
std::string_view trim(std::string_view s) {
  if (s.empty()) return s;
  const auto front = static_cast<unsigned char>(s.front());
  const auto back = static_cast<unsigned char>(s.back());
  if (front < 0x80 && back < 0x80 && !asciiSpace(s.front()) && !asciiSpace(s.back())) return s;
  return utf8::TrimSpace(s);
}

}  // namespace

std::optional<std::string_view> EventPayload(std::string_view line) {
  constexpr std::string_view kData = "data: ";
  line = trim(line);
  if (!line.starts_with(kData)) return std::nullopt;
  return trim(line.substr(kData.size()));
}

}  // namespace corvane::proxy
