// The usage and summary readers: token counts and summaries of request and answer bodies
// (OpenAI and Anthropic Messages answers), and the stream readers fed an upstream event stream
// cut at chosen places (same usage, content and summary whatever the cuts).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.hpp"
#include "proxy/providers/anthropic.hpp"
#include "proxy/sse_inspector.hpp"
#include "proxy/usage.hpp"

using namespace corvane;
using corvane::fuzz::Check;

namespace {

// At most n code points plus "...".
void checkCut(std::string_view s, std::string_view in) {
  // A code point takes at most 4 bytes in UTF-8 and the dots add 3, so the bound is in bytes and
  // needs no decoding of the summary.
  Check(s.size() <= proxy::kSummaryChars * 4 + 3, "summary longer than its limit", in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string body = fdp.ConsumeRandomLengthString(size);
  const std::vector<std::string_view> cuts = fuzz::CutAt(fdp, body);

  const proxy::Tokens t = proxy::ParseTokens(body);
  const proxy::AnswerFacts facts = proxy::ReadAnswer(body);
  Check(facts.tokens == t, "ReadAnswer and ParseTokens disagree", body);
  Check(facts.summary == proxy::ExtractResponseSummary(body),
        "ReadAnswer and ExtractResponseSummary disagree", body);
  checkCut(facts.summary, body);
  checkCut(proxy::ExtractRequestSummary(body), body);
  Check(proxy::estimatePromptTokens(body) >= 0, "negative estimate", body);
  Check(proxy::estimateCompletionTokens(body) >= 0, "negative estimate", body);
  const std::string cut = proxy::Truncate(body, 7);
  Check(cut == body || cut.ends_with("..."), "Truncate", body);

  // The quick event reader, where it answers, reads a payload as the document reader does:
  // the body on its own, then the body again and its pieces as later events of one stream.
  std::vector<std::string_view> scratch;
  proxy::sse_detail::QuickEventReader reader;
  const auto checkQuick = [&](std::string_view payload) {
    bool marker = false;
    if (const auto quick = reader.Read(payload, marker)) {
      Check(*quick == proxy::sse_detail::FullDeltaBytes(payload, scratch),
            "quick and document readers disagree on the content", body);
      Check(marker == (payload.find("\"usage\"") != std::string_view::npos),
            "quick reader missed the usage marker", body);
    }
  };
  checkQuick(body);
  checkQuick(body);
  for (const std::string_view p : cuts) checkQuick(p);

  proxy::SSEInspector at_once, in_pieces;
  at_once.Feed(body);
  for (const std::string_view p : cuts) in_pieces.Feed(p);
  Check(at_once.last_usage() == in_pieces.last_usage(), "the cuts changed the usage", body);
  Check(at_once.content_bytes() == in_pieces.content_bytes(), "the cuts changed the content", body);
  if (!at_once.last_usage().empty()) (void)proxy::ParseTokens(at_once.last_usage());

  const proxy::AnswerFacts messages = proxy::ReadMessagesAnswer(body);
  checkCut(messages.summary, body);
  Check(
      messages.tokens.prompt >= 0 && messages.tokens.completion >= 0 && messages.tokens.cache >= 0,
      "negative Messages counts", body);
  proxy::MessagesStreamReader m_once, m_pieces;
  m_once.Feed(body);
  for (const std::string_view p : cuts) m_pieces.Feed(p);
  Check(m_once.usage() == m_pieces.usage(), "the cuts changed the Messages usage", body);
  Check(m_once.summary() == m_pieces.summary(), "the cuts changed the Messages summary", body);
  Check(m_once.text_bytes() == m_pieces.text_bytes(), "the cuts changed the Messages texts", body);
  checkCut(m_once.summary(), body);
  return 0;
}
