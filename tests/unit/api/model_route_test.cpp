/*
 * Tables of request bodies and expected results pin down how the model name is read from a JSON
 * body, how it is replaced, and how an error message is escaped. The first two tests walk their
 * rows in a loop and share no state, so a row can be added on its own. A refusal is written as
 * nullopt, which keeps it apart from a body that is accepted but names no model.
 */
#include "api/model_route.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::api {
namespace {

using Want = std::pair<std::string, bool>;  // model, stream

TEST(ReadModelRequest, ReadsModelAndStreamLikeARecord) {
  struct Case {
    std::string body;
    bool with_stream;
    std::optional<Want> want;  // model and stream; nullopt: refused
  };
  // Member names match in any letter case and the last one wins, but a null leaves the earlier
  // value alone: "model":"a" followed by "Model":null still reads as "a".
  const std::vector<Case> cases = {
      {R"({"model":"m","stream":true})", true, Want{"m", true}},
      {R"({"messages":[{"role":"user","content":"hi"}],"model":"m"})", true, Want{"m", false}},
      {R"({"MODEL":"m","Stream":true})", true, Want{"m", true}},
      {R"({"model":"a","model":"b"})", true, Want{"b", false}},
      {R"({"model":"a","Model":null,"stream":null})", true, Want{"a", false}},
      {R"({})", true, Want{"", false}},
      {"null", true, Want{"", false}},
      // Only the members asked for are type-checked.
      {R"({"model":"m","stream":"yes"})", true, std::nullopt},
      {R"({"model":"m","stream":"yes"})", false, Want{"m", false}},
      {R"({"model":5})", false, std::nullopt},
      {R"({"model":["m"]})", true, std::nullopt},
      {"[1]", true, std::nullopt},
      {R"("m")", true, std::nullopt},
      {"", true, std::nullopt},
      {"not json", true, std::nullopt},
      {R"({"model":"m"} {"model":"n"})", true, std::nullopt},
      {R"({"model":"m",)", true, std::nullopt},
      {"{\"model\":\"m\xff\"}", false, std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = readModelRequest(c.body, c.with_stream);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // The values are dereferenced below, so a refused body has to end the test here.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->model, c.want->first);
    EXPECT_EQ(got->stream, c.want->second);
  }
}

TEST(RewriteModel, SetsModelAndWritesMembersSortedAndCompact) {
  struct Case {
    std::string body;
    std::string model;
    std::optional<std::string> want;
  };
  // Numbers keep their source text, so 1.50 does not become 1.5. Sorting is by byte, which puts
  // "Model" before "model".
  const std::vector<Case> cases = {
      {R"({ "stream": true, "model": "GPT 4o", "messages": [ {"role": "user"} ] })", "gpt-4o",
       R"({"messages":[{"role":"user"}],"model":"gpt-4o","stream":true})"},
      {R"({"temperature":1.50,"max_tokens":10})", "m",
       R"({"max_tokens":10,"model":"m","temperature":1.50})"},
      // Only the exact member is replaced, as a map keyed by name would.
      {R"({"Model":"x"})", "m", R"({"Model":"x","model":"m"})"},
      {R"({"model":"x"})", "a<b&c", R"({"model":"a\u003cb\u0026c"})"},
      {"[1,2]", "m", std::nullopt},
      {"not json", "m", std::nullopt},
      {"", "m", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(rewriteModel(c.body, c.model), c.want);
  }
}

TEST(ErrorJSON, EscapesTheMessage) {
  EXPECT_EQ(json::ErrorBody("model is required"), R"({"error":"model is required"})");
  // The raw literal keeps its backslashes, so \"q\" is the JSON escape itself.
  EXPECT_EQ(json::ErrorBody("no provider found for model: <x> \"q\""),
            R"({"error":"no provider found for model: \u003cx\u003e \"q\""})");
}

}  // namespace
}  // namespace corvane::api
