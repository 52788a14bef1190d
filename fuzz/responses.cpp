// The Responses API over chat completions: the request reader and the chat body built from it,
// the Responses object made from a chat completion, and the streamed event writer fed an
// upstream chat-completions stream cut at chosen places. Everything written parses; the events
// are well-formed and the same whatever the cuts.

#include "api/responses.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"

using namespace corvane;
using corvane::fuzz::Check;
using corvane::fuzz::IsJSON;

namespace {

struct Written {
  std::string out;
  std::optional<std::string> error;
  std::string text;
  proxy::Tokens tokens;
};

Written write(const std::vector<std::string_view>& pieces) {
  api::ResponsesStreamWriter w("resp_0", "msg_0", "m", 1700000000);
  Written r;
  r.out = w.Begin();
  for (const std::string_view p : pieces) {
    r.error = w.Feed(p, r.out);
    if (r.error) break;
  }
  if (r.error) {
    r.out += w.Failed(*r.error);
  } else {
    w.FinishInput();
    r.out += w.Completed();
  }
  r.text = w.text();
  r.tokens = w.tokens();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string body = fdp.ConsumeRandomLengthString(size);
  const std::vector<std::string_view> cuts = fuzz::CutAt(fdp, body);

  if (auto req = api::readResponsesRequest(body)) {
    if (const auto chat = api::buildChatCompletionsBody(*req, "upstream-model")) {
      Check(IsJSON(*chat), "chat body is not JSON", *chat);
    }
    (void)api::extractResponsesSummary(*req);
    (void)api::unsupportedState(*req);
    (void)api::responsesInputToMessages(*req);
  }

  const std::string resp = api::chatCompletionsToResponses(body, "m", "resp_0", "msg_0");
  Check(resp == body || IsJSON(resp), "Responses object is not JSON", resp);
  Check(IsJSON(api::responsesErrorJSON("upstream_error", body)), "error answer is not JSON", body);
  (void)api::upstreamErrorMessage(500, body);

  const Written at_once = write({body});
  const Written in_pieces = write(cuts);
  fuzz::CheckSSE(at_once.out);
  Check(at_once.out == in_pieces.out, "the cuts changed the events", body);
  Check(at_once.error == in_pieces.error && at_once.text == in_pieces.text &&
            at_once.tokens == in_pieces.tokens,
        "the cuts changed the outcome", body);
  return 0;
}
