#include "proxy/sse_inspector.hpp"

#include "common/json_reader.hpp"
#include "common/utf8.hpp"

namespace corvane::proxy {

namespace {

using json::Element;
using json::KeyIs;

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kUsageMarker = "\"usage\"";

bool readDelta(Element e, std::string_view& content) {
  return json::ReadObject(e, [&](std::string_view key, Element v) {
    return KeyIs(key, "content") ? json::ReadText(v, content) : true;
  });
}

bool readChoice(Element e, std::string_view& content) {
  return json::ReadObject(e, [&](std::string_view key, Element v) {
    return KeyIs(key, "delta") ? readDelta(v, content) : true;
  });
}

}  // namespace

void SSEInspector::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const std::size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      if (skipping_) return;
      if (buf_.size() + chunk.size() > kMaxLineBytes) {
        buf_.clear();
        skipping_ = true;
        return;
      }
      buf_.append(chunk);
      return;
    }
    const std::string_view piece = chunk.substr(0, nl);
    chunk.remove_prefix(nl + 1);
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    if (buf_.empty()) {
      // The whole line is inside this chunk: inspect it in place.
      if (piece.size() <= kMaxLineBytes) inspectLine(piece);
      continue;
    }
    if (buf_.size() + piece.size() <= kMaxLineBytes) {
      buf_.append(piece);
      inspectLine(buf_);
    }
    buf_.clear();
  }
}

void SSEInspector::inspectLine(std::string_view line) {
  line = utf8::TrimSpace(line);
  if (!line.starts_with(kDataPrefix)) return;
  const std::string_view payload = utf8::TrimSpace(line.substr(kDataPrefix.size()));
  if (payload == "[DONE]") return;
  if (payload.find(kUsageMarker) != std::string_view::npos) last_usage_.assign(payload);

  json::WithDocument(payload, [&](Element root) {
    scratch_.clear();
    const bool read = json::ReadObject(root, [&](std::string_view key, Element v) {
      return KeyIs(key, "choices") ? json::ReadList(v, scratch_, readChoice) : true;
    });
    if (!read) return false;
    for (const auto c : scratch_) content_.append(c);
    return true;
  }, json::InvalidUtf8::kReplace);
}

}  // namespace corvane::proxy
