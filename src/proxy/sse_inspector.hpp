#pragma once
// Watches a streamed (server-sent events) answer as it is relayed, without touching the
// bytes: keeps the last event payload that reports usage and counts the bytes of the delta
// texts of an OpenAI-style stream, for the token counts of the request log.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/sse_lines.hpp"

namespace corvane::proxy {

class SSEInspector {
 public:
  // A line longer than this is skipped unread; its bytes still reach the client.
  static constexpr std::size_t kMaxLineBytes = SSELineReader::kMaxLineBytes;

  // Inspects the next piece of the stream. Lines are examined once their line feed has
  // arrived; a last line without one is never examined.
  void Feed(std::string_view chunk);

  // The payload of the latest "data: " event containing "usage" in double quotes, even one
  // with "usage": null; empty until one is seen.
  const std::string& last_usage() const { return last_usage_; }

  // The bytes of every "content" of the "delta" of every choice seen so far (the texts are
  // not kept: the estimate needs their length only).
  std::size_t content_bytes() const { return content_bytes_; }

  // Lines skipped for their length.
  std::size_t skipped_lines() const { return lines_.skipped(); }

 private:
  void inspectLine(std::string_view line);

  SSELineReader lines_;
  std::string last_usage_;
  std::size_t content_bytes_ = 0;
  std::vector<std::string_view> scratch_;  // delta texts of one event; reused between events
};

}  // namespace corvane::proxy
