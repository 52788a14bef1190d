#pragma once
// Splits a server-sent event stream, fed in pieces as it arrives, into lines. Every reader of an
// upstream stream (the relay's inspector, the Gemini re-framer, the Responses writer, the speed
// test) goes through it, so all of them treat line ends, white space and over-long lines alike.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::proxy {

class SSELineReader {
 public:
  // A line longer than this is skipped unread and counted, and the stream goes on: an upstream
  // that never sends a line feed must not grow the buffer without bound.
  static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

  // Nothing reserved: a line that arrives whole is handed on in place, and only one split
  // between pieces is gathered here, so thousands of streams waiting between events hold no
  // line buffer.
  SSELineReader() = default;

  // Calls `on_line(line)` for every line `bytes` completes, without its line feed (a carriage
  // return before it stays; EventPayload trims it). A line split between pieces is handed on
  // once its line feed has arrived. `on_line` returns false to stop: the rest of `bytes` is
  // then dropped and Feed returns false.
  template <class OnLine>
  bool Feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        if (skipping_) return true;
        if (buf_.size() + bytes.size() > kMaxLineBytes) {
          buf_.clear();
          skipping_ = true;
          ++skipped_;
          return true;
        }
        buf_.append(bytes);
        return true;
      }
      const std::string_view piece = bytes.substr(0, nl);
      bytes.remove_prefix(nl + 1);
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      bool go_on = true;
      if (buf_.empty()) {
        // The whole line is inside this piece: handed on in place.
        if (piece.size() <= kMaxLineBytes) {
          go_on = on_line(piece);
        } else {
          ++skipped_;
        }
      } else {
        if (buf_.size() + piece.size() <= kMaxLineBytes) {
          buf_.append(piece);
          go_on = on_line(std::string_view(buf_));
        } else {
          ++skipped_;
        }
        buf_.clear();
      }
      if (!go_on) return false;
    }
    return true;
  }

  // At the stream's end: the last line when it came without a line feed ("" when none). It is
  // taken out of the reader.
  std::string TakeRest() {
    std::string rest;
    if (!skipping_) rest.swap(buf_);
    buf_.clear();
    return rest;
  }

  // Lines skipped for their length so far.
  std::size_t skipped() const { return skipped_; }

 private:
  std::string buf_;        // the start of a line whose line feed has not arrived yet
  bool skipping_ = false;  // inside an over-long line: drop bytes up to its line feed
  std::size_t skipped_ = 0;
};

// The payload of a "data: " event line, white space trimmed at both ends of the line and of
// the payload; nullopt for every other line.
std::optional<std::string_view> EventPayload(std::string_view line);

}  // namespace corvane::proxy
