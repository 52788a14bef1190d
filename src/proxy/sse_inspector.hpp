#pragma once
// Watches a streamed (server-sent events) answer as it is relayed, without touching the
// bytes: keeps the last event payload that reports usage and counts the bytes of the delta
// texts of an OpenAI-style stream, for the token counts of the request log.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/sse_lines.hpp"

namespace corvane::proxy {

namespace sse_detail {

// The bytes of the delta texts of one event payload as the JSON document reader reads them (0
// when the payload is not a JSON object or a choice, delta or content has the wrong type).
// `scratch` is reused between calls.
std::size_t FullDeltaBytes(std::string_view payload, std::vector<std::string_view>& scratch);

// The same without building a document, for the shape chunk streams send. Events of one stream
// mostly repeat the same bytes up to their first choice's delta: the reader keeps those bytes
// of the last payload it read from the start, and reads a payload that begins with them on
// from there.
class QuickEventReader {
 public:
  // The delta texts' bytes, or nullopt when the payload is not one the reader is sure of (then
  // FullDeltaBytes decides). When it answers, `usage_marker` tells whether the payload
  // contains the quoted word "usage".
  std::optional<std::size_t> Read(std::string_view payload, bool& usage_marker);

  // What the bytes after the first delta added when a read on from the checkpoint last read
  // them: from there on the reader is always in the same place (after the first choice's
  // delta), so the same bytes add the same again and are not read twice.
  struct Tail {
    std::string bytes;
    std::size_t content = 0;
    bool marker = false;
  };

 private:
  std::string prefix_;  // the payload's bytes before its first delta's value
  std::size_t prefix_content_ = 0;
  bool prefix_marker_ = false;
  Tail tail_;
};

}  // namespace sse_detail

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
  sse_detail::QuickEventReader quick_;
  std::vector<std::string_view> scratch_;  // delta texts of one event; reused between events
};

}  // namespace corvane::proxy
