// ForwardVirtual through the real server against the fake upstream: the rotating start target,
// fall-over on rate limits, skipped targets, failures and the body each target receives.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/fake_upstream.hpp"
#include "forwarder_harness.hpp"

namespace corvane::itest {
namespace {

using namespace std::chrono_literals;
using fixtures::FakeUpstream;
using fixtures::Reply;

constexpr int64_t kVirtualProvider = 100;
const std::string kBody = R"({"model":"smart","messages":[{"role":"user","content":"hi"}]})";

models::ModelConfig Virtual(std::string name, std::vector<std::string> targets) {
  models::ModelConfig m = Model(std::move(name));
  m.virtual_targets = std::move(targets);
  return m;
}

class VirtualTest : public ::testing::Test {
 protected:
  VirtualTest() {
    proxy::ForwarderOptions o;
    o.retry_delay = 10ms;
    gw_ = std::make_unique<Gateway>(o);
  }

  // Providers "a" (two keys) and "b" (one key) serving gpt-4o under /a and /b of the fake
  // upstream, and "v" holding the virtual entries.
  void Install(std::vector<models::ModelConfig> virtual_entries,
               std::vector<models::Provider> more = {}) {
    std::vector<models::Provider> all = {
        Provider(1, "a", up_.url() + "/a", {"a0", "a1"}, {Model("gpt-4o")}),
        Provider(2, "b", up_.url() + "/b", {"b0"}, {Model("gpt-4o")}),
        Provider(kVirtualProvider, "v", up_.url() + "/v", {"v0"}, std::move(virtual_entries)),
    };
    for (auto& p : more) all.push_back(std::move(p));
    gw_->SetProviders(std::move(all));
  }

  void Script(std::string_view provider, std::vector<int> statuses, int then = 200) {
    const std::string path = "/" + std::string(provider) + "/chat/completions";
    for (int s : statuses) {
      up_.Enqueue({.method = "POST", .path = path}, Reply::Json(s, R"({"from":"queued"})"));
    }
    up_.Always({.method = "POST", .path = path},
               Reply::Json(then, R"({"from":")" + std::string(provider) + "\"}"));
  }

  Answer Ask(std::string_view model, const std::string& body = kBody) {
    return Post(gw_->url() + "/virtual/v/" + std::string(model), body);
  }

  int Start(std::string_view model) {
    return gw_->forwarder().getVirtualModelIndex(kVirtualProvider, model);
  }

  // Upstream paths in the order they were asked.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : up_.requests()) out.push_back(r.path.substr(0, 2));
    return out;
  }

  FakeUpstream up_;
  std::unique_ptr<Gateway> gw_;
};

TEST_F(VirtualTest, StartsWithTheTargetThatLastAnswered) {
  Install({Virtual("smart", {"a.gpt-4o", "b.gpt-4o"})});
  Script("a", {});
  Script("b", {});

  EXPECT_EQ(Ask("smart").body, R"({"from":"a"})");
  EXPECT_EQ(Start("smart"), 0);
  EXPECT_EQ(Ask("smart").body, R"({"from":"a"})");

  // Both of a's keys rate limited: b answers and becomes the start.
  up_.Enqueue({.method = "POST", .path = "/a/chat/completions"}, Reply::Json(429, "{}"));
  up_.Enqueue({.method = "POST", .path = "/a/chat/completions"}, Reply::Json(429, "{}"));
  Answer a = Ask("smart");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"from":"b"})");
  EXPECT_EQ(Start("smart"), 1);
  EXPECT_EQ(Ask("smart").body, R"({"from":"b"})");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/a", "/a", "/a", "/a", "/b", "/b"}));

  ASSERT_TRUE(gw_->WaitSeen(4));
  const Seen third = gw_->seen()[2];
  EXPECT_EQ(third.provider_id, 2);
  EXPECT_EQ(third.provider_key_index, 0);
  EXPECT_EQ(third.log_model, "smart.b.gpt-4o");
  EXPECT_EQ(gw_->forwarder().GetCurrentKeyIndex(1), 1);  // a's rotation is shared state

  const std::vector<std::pair<std::string, std::string>> warnings = {
      {"virtual target rate limited (429), switching to next key",
       R"("target":"a.gpt-4o","from_key_index":0,"to_key_index":1)"},
      {"virtual target all keys rate limited, switching to next target", R"("target":"a.gpt-4o")"},
      {"virtual target exhausted, trying next",
       R"("target":"a.gpt-4o","target_index":0,"remaining_targets":1)"},
  };
  for (const auto& [msg, fields] : warnings) {
    const auto lines = gw_->LogsWith("\"msg\":\"" + msg + "\"," + fields);
    EXPECT_EQ(lines.size(), 1u) << msg;
  }
}

TEST_F(VirtualTest, WhenEveryTargetIsLimitedTheStartMovesOn) {
  Install({Virtual("smart", {"a.gpt-4o", "b.gpt-4o"})});
  Script("a", {}, 429);
  Script("b", {}, 429);

  Answer a = Ask("smart");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, R"({"error":"all virtual model targets returned 429"})");
  EXPECT_EQ(Start("smart"), 1);
  EXPECT_EQ(Ask("smart").status, 429);
  EXPECT_EQ(Start("smart"), 0);
  // a's two keys, b's one; then b first.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/a", "/a", "/b", "/b", "/a", "/a"}));
}

TEST_F(VirtualTest, AnErrorAnswerIsPassedOnWithoutFallingOver) {
  Install({Virtual("smart", {"a.gpt-4o", "b.gpt-4o"})});
  Script("a", {}, 429);
  Script("b", {}, 500);
  Answer a = Ask("smart");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"from":"b"})");
  EXPECT_EQ(Start("smart"), 1);
  EXPECT_EQ(Ask("smart").status, 500);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/a", "/a", "/b", "/b"}));
}

TEST_F(VirtualTest, SkipsUnknownNestedAndLimitedTargets) {
  auto tight = Model("tight");
  tight.rpm = 1;
  Install({Virtual("smart", {"nowhere-model", "v.inner", "c.tight", "b.gpt-4o"}),
           Virtual("inner", {"a.gpt-4o"}), Virtual("lonely", {"nowhere-model"})},
          {Provider(3, "c", up_.url() + "/c", {"c0"}, {tight})});
  Script("c", {});
  Script("b", {});

  EXPECT_EQ(Ask("smart").body, R"({"from":"c"})");  // c.tight's one request this minute
  EXPECT_EQ(Start("smart"), 2);
  EXPECT_EQ(Ask("smart").body, R"({"from":"b"})");  // c.tight limited now
  EXPECT_EQ(Start("smart"), 3);

  EXPECT_EQ(
      gw_->LogsWith(
             R"("msg":"virtual target provider not found, skipping","target":"nowhere-model")")
          .size(),
      1u);
  EXPECT_EQ(
      gw_->LogsWith(R"("msg":"virtual target is itself virtual, skipping","target":"v.inner")")
          .size(),
      1u);
  EXPECT_EQ(
      gw_->LogsWith(
             R"("msg":"virtual target model rate limited, trying next","target":"c.tight","rpm":1)")
          .size(),
      1u);

  // A lone unknown target: the 429, and a single target's start never moves.
  Answer a = Ask("lonely");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, R"({"error":"all virtual model targets returned 429"})");
  EXPECT_EQ(Start("lonely"), 0);
}

TEST_F(VirtualTest, TargetsGetTheirOwnModelNameAndExtraBody) {
  auto fast = Model("llama-3-70b", "Fast");
  fast.extra_body = {{"top_p", "0.5"}};
  Install({Virtual("smart", {"a.gpt-4o"}), Virtual("quick", {"g.Fast"})},
          {Provider(4, "g", up_.url() + "/g/", {"g0"}, {fast}, "gemini")});
  up_.Always({.method = "POST", .path = "/a/chat/completions"},
             Reply::Sse({{R"(data: {"choices":[{"delta":{"content":"abcdefgh"}}]})"
                          "\n\n"}}));
  Script("g", {});

  const std::string body =
      R"({"stream":true,"model":"smart","messages":[{"role":"user","content":"hi <there>"}]})";
  Answer a = Ask("smart", body);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "text/event-stream");
  ASSERT_EQ(up_.request_count(), 1u);
  EXPECT_EQ(up_.requests()[0].body,
            R"({"messages":[{"role":"user","content":"hi \u003cthere\u003e"}],"model":"gpt-4o",)"
            R"("stream":true})");
  ASSERT_TRUE(gw_->WaitSeen(1));
  EXPECT_EQ(gw_->seen()[0].log_model, "smart.a.gpt-4o");
  EXPECT_EQ(gw_->seen()[0].completion_tokens, 2);  // streamed: 8 delta bytes
  EXPECT_EQ(gw_->seen()[0].prompt_tokens, 2);

  // A display name maps to the upstream's name; a gemini target gets the client's dialect
  // at base_url + path, with no credentials.
  ASSERT_EQ(Ask("quick", R"({"model":"quick"})").status, 200);
  const auto g = up_.requests()[1];
  EXPECT_EQ(g.target, "/g/chat/completions");
  EXPECT_EQ(g.body, R"({"model":"llama-3-70b","top_p":0.5})");
  EXPECT_EQ(g.key, "");
  EXPECT_EQ(g.HeaderCount("Authorization"), 0u);
}

TEST_F(VirtualTest, AnswersOfItsOwn) {
  uint16_t closed_port = 0;
  {
    FakeUpstream gone;
    closed_port = gone.port();
  }
  auto limited = Virtual("smart", {"a.gpt-4o"});
  limited.display_name = "Smart";
  limited.rpm = 1;
  Install({limited, Virtual("brittle", {"dead.gpt-4o", "a.gpt-4o"}), Model("empty")},
          {Provider(5, "dead", "http://127.0.0.1:" + std::to_string(closed_port), {"d0"},
                    {Model("gpt-4o")})});
  Script("a", {});

  EXPECT_EQ(Ask("smart").status, 200);
  Answer limit = Ask("smart");
  EXPECT_EQ(limit.status, 429);
  EXPECT_EQ(limit.body, R"({"error":"rate limit exceeded","model":"Smart"})");

  Answer refused = Ask("brittle");
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(refused.body.starts_with(R"({"error":"upstream request failed: )")) << refused.body;
  EXPECT_EQ(up_.request_count(), 1u);  // a was never tried after the connection error
  const auto errors = gw_->LogsWith(R"("msg":"virtual target: upstream request failed","error":")");
  EXPECT_EQ(errors.size(), 1u);

  Answer none = Ask("empty");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, R"({"error":"virtual model has no targets"})");
}

}  // namespace
}  // namespace corvane::itest
