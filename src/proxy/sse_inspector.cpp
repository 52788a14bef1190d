/*
 * Feeds relayed chunks to the line reader, which calls back once per finished line; each event
 * payload is then searched for usage as raw text and parsed for its delta texts. The totals add up
 * over the object's life, so one inspector serves one stream.
 */
#include "proxy/sse_inspector.hpp"

#include "common/json_reader.hpp"

namespace corvane::proxy {

namespace {

using json::Element;
using json::KeyIs;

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
  lines_.Feed(chunk, [this](std::string_view line) {
    inspectLine(line);
    return true;
  });
}

void SSEInspector::inspectLine(std::string_view line) {
  const auto event = EventPayload(line);
  if (!event || *event == "[DONE]") return;
  const std::string_view payload = *event;
  // A plain text search before the parse, so a payload is kept even when it then fails to parse.
  if (payload.find(kUsageMarker) != std::string_view::npos) last_usage_.assign(payload);

  json::WithDocument(
      payload,
      [&](Element root) {
        scratch_.clear();
        const bool read = json::ReadObject(root, [&](std::string_view key, Element v) {
          return KeyIs(key, "choices") ? json::ReadList(v, scratch_, readChoice) : true;
        });
        // One misread member drops the whole event's texts from the count, since nothing has been
        // added yet.
        if (!read) return false;
        for (const auto c : scratch_) content_bytes_ += c.size();
        return true;
      },
      json::InvalidUtf8::kReplace);
}

}  // namespace corvane::proxy
