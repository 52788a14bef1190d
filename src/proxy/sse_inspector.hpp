#pragma once
// Watches a streamed (server-sent events) answer as it is relayed, without touching the
// bytes: keeps the last event payload that reports usage and collects the delta texts of an
// OpenAI-style stream, for the token counts of the request log.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::proxy {

class SSEInspector {
 public:
  // A line longer than this is dropped unread: an upstream that never sends a line feed
  // must not grow the buffer without bound. Its bytes still reach the client.
  static constexpr std::size_t kMaxLineBytes = 1 << 20;

  SSEInspector() { buf_.reserve(4096); }

  // Inspects the next piece of the stream. Lines are examined once their line feed has
  // arrived; a last line without one is never examined.
  void Feed(std::string_view chunk);

  // The payload of the latest "data: " event containing "usage" in double quotes, even one
  // with "usage": null; empty until one is seen.
  const std::string& last_usage() const { return last_usage_; }

  // Every non-empty "content" of the "delta" of every choice seen so far, in order.
  const std::string& content() const { return content_; }

 private:
  void inspectLine(std::string_view line);

  std::string buf_;        // the start of a line whose line feed has not arrived yet
  bool skipping_ = false;  // inside an over-long line: drop bytes up to its line feed
  std::string last_usage_;
  std::string content_;
  std::vector<std::string_view> scratch_;  // delta texts of one event; reused between events
};

}  // namespace corvane::proxy
