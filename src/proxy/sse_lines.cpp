/*
 * Picks the payload out of a stream line as a view into the caller's bytes, without copying.
 */
#include "proxy/sse_lines.hpp"

#include "common/utf8.hpp"

namespace corvane::proxy {

std::optional<std::string_view> EventPayload(std::string_view line) {
  constexpr std::string_view kData = "data: ";
  line = utf8::TrimSpace(line);
  // The trim comes first, so "data: " with nothing after it is already "data:" here and gives
  // nullopt.
  if (!line.starts_with(kData)) return std::nullopt;
  return utf8::TrimSpace(line.substr(kData.size()));
}

}  // namespace corvane::proxy
