#include "api/model_route.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::api {
namespace {

TEST(ReadModelRequest, ReadsModelAndStreamLikeARecord) {
  struct Case {
    std::string body;
    bool with_stream;
    std::optional<ModelRequest> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {R"({"model":"m","stream":true})", true, ModelRequest{"m", true}},
      {R"({"messages":[{"role":"user","content":"hi"}],"model":"m"})", true, ModelRequest{"m"}},
      {R"({"MODEL":"m","Stream":true})", true, ModelRequest{"m", true}},
      {R"({"model":"a","model":"b"})", true, ModelRequest{"b"}},
      {R"({"model":"a","Model":null,"stream":null})", true, ModelRequest{"a"}},
      {R"({})", true, ModelRequest{}},
      {"null", true, ModelRequest{}},
      // Only the members asked for are type-checked.
      {R"({"model":"m","stream":"yes"})", true, std::nullopt},
      {R"({"model":"m","stream":"yes"})", false, ModelRequest{"m"}},
      {R"({"model":5})", false, std::nullopt},
      {R"({"model":["m"]})", true, std::nullopt},
      {"[1]", true, std::nullopt},
      {R"("m")", true, std::nullopt},
      {"", true, std::nullopt},
      {"not json", true, std::nullopt},
      {R"({"model":"m"} {"model":"n"})", true, std::nullopt},
      {R"({"model":"m",)", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = readModelRequest(c.body, c.with_stream);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->model, c.want->model);
    EXPECT_EQ(got->stream, c.want->stream);
  }
}

models::ModelConfig Entry(std::string name, std::string display) {
  models::ModelConfig m;
  m.name = std::move(name);
  m.display_name = std::move(display);
  return m;
}

TEST(ShortModelName, DropsOnlyTheProvidersOwnQualifier) {
  models::Provider p;
  p.name = "p";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"p.gpt-4o", "gpt-4o"},
      {"p.GPT 4o", "GPT 4o"},
      {"gpt-4o", "gpt-4o"},
      {"pp.gpt-4o", "pp.gpt-4o"},
      {"p", "p"},
      {"p.", ""},
      {"q.p.x", "q.p.x"},
      {"p.p.x", "p.x"},
      {"", ""},
  };
  for (const auto& [model, want] : cases) {
    EXPECT_EQ(shortModelName(p, model), want) << model;
  }
}

TEST(UpstreamModelName, MapsADisplayNameToTheFirstEntryNamedOtherwise) {
  models::Provider p;
  p.name = "p";
  p.models = std::vector<models::ModelConfig>{
      Entry("gpt-4o", "GPT 4o"), Entry("m", "m"),         Entry("same", "dup"),
      Entry("first", "dup"),     Entry("second", "dup2"), Entry("dup2", "dup2"),
      Entry("self", "self"),     Entry("other", "self"),
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GPT 4o", "gpt-4o"},  // display name -> name
      {"gpt-4o", "gpt-4o"},  // the plain name stays
      {"m", "m"},
      {"unknown", "unknown"},  // prefix and wildcard matches keep the request's name
      {"dup", "same"},         // the first entry displayed so wins
      {"dup2", "second"},
      {"self", "other"},  // an entry displayed under its own name is passed over
      {"", ""},
  };
  for (const auto& [short_name, want] : cases) {
    EXPECT_EQ(upstreamModelName(p, short_name), want) << short_name;
  }

  models::Provider never_loaded;
  EXPECT_EQ(upstreamModelName(never_loaded, "x"), "x");
}

TEST(RewriteModel, SetsModelAndWritesMembersSortedAndCompact) {
  struct Case {
    std::string body;
    std::string model;
    std::optional<std::string> want;
  };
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
  EXPECT_EQ(json::ErrorBody("no provider found for model: <x> \"q\""),
            R"({"error":"no provider found for model: \u003cx\u003e \"q\""})");
}

}  // namespace
}  // namespace corvane::api
