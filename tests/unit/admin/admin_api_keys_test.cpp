/*
 * Sends admin key requests through a test bench and checks the status and JSON of the answers,
 * then looks at what the bench's SQLite store holds. Every test builds its own Bench, so keys and
 * log rows made in one test are not seen by another. Some keys and rows are written straight into
 * the store to set up states before the endpoints are called. Store calls go through db::Wait, so
 * a write has finished before the next request relies on it. The last argument of Call is the
 * status the request is expected to get.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "admin_test_util.hpp"
#include "db/wait.hpp"

namespace corvane::api {
namespace {

using testing::Bench;
using testing::Body;
using testing::Int;
using testing::Str;

// Reads the row from the store instead of from an API answer, so a test sees what was really
// written. A missing id records a failure and returns a default key; the calling test runs on, and
// its later checks then compare against defaults.
models::ApiKey storedKey(Bench& b, int64_t id) {
  const auto keys = db::Wait(b.sqlite->ListApiKeys()).value();
  for (const auto& k : keys) {
    if (k.id == id) return k;
  }
  ADD_FAILURE() << "no key " << id;
  return {};
}

TEST(AdminApiKeys, CreatedKeysAreShownInFull) {
  Bench b;
  EXPECT_EQ(b.Call("GET", "/admin/api/keys", "", 200), "[]");
  Body created(b.Call("POST", "/admin/api/keys", R"({"name":"ci","rate_limit_rpm":30})", 201));
  const std::string value = Str(created.Obj(), "key_value");
  EXPECT_EQ(value.size(), 43u);
  EXPECT_EQ(Int(created.Obj(), "rate_limit_rpm"), 30);
  // The value shown in the answer must be one the store accepts, not just a string of the right
  // length.
  EXPECT_TRUE(db::Wait(b.sqlite->VerifyApiKey(value)));

  Body list(b.Call("GET", "/admin/api/keys", "", 200));
  ASSERT_EQ(list.Arr().size(), 1u);
  EXPECT_EQ(Str((*list.Arr().begin()).AsObject().value(), "key_value"), value);

  // The name is the store's to judge: a repeated one is refused there.
  b.Call("POST", "/admin/api/keys", R"({"name":"ci"})", 500);
}

TEST(AdminApiKeys, UpdateWritesEveryValueAndUnknownIdsSucceed) {
  Bench b;
  auto key = db::Wait(b.sqlite->CreateApiKey("svc", 60));
  ASSERT_TRUE(key);
  // Starts the key inactive with a limit of 60, both different from what a name-only update leaves
  // (active, 0), so the reset below is visible.
  ASSERT_TRUE(db::Wait(b.sqlite->UpdateApiKey(key->id, "svc", false, 60)));
  const std::string path = "/admin/api/keys/" + std::to_string(key->id);

  // Only a name: the key is active again and its limit back to 0.
  EXPECT_EQ(b.Call("PUT", path, R"({"name":"x"})", 200), R"({"message":"updated"})");
  auto k = storedKey(b, key->id);
  EXPECT_EQ(k.name, "x");
  EXPECT_TRUE(k.is_active);
  EXPECT_EQ(k.rate_limit_rpm, 0);

  b.Call("PUT", path, R"({"name":"x","is_active":false,"rate_limit_rpm":5})", 200);
  k = storedKey(b, key->id);
  EXPECT_FALSE(k.is_active);
  EXPECT_EQ(k.rate_limit_rpm, 5);
  // Uses the value from creation: the row still exists here, but an inactive key no longer
  // verifies.
  EXPECT_FALSE(db::Wait(b.sqlite->VerifyApiKey(key->key_value)));

  // Neither update nor delete reports a missing row: an id that matches nothing gets the same
  // answer as one that does.
  EXPECT_EQ(b.Call("PUT", "/admin/api/keys/999", "{}", 200), R"({"message":"updated"})");
  EXPECT_EQ(b.Call("DELETE", "/admin/api/keys/999", "", 200), R"({"message":"deleted"})");
  EXPECT_EQ(b.Call("DELETE", path, "", 200), R"({"message":"deleted"})");
  EXPECT_EQ(b.Call("GET", "/admin/api/keys", "", 200), "[]");
}

TEST(AdminApiKeys, BadIdsAndBodies) {
  Bench b;
  struct Case {
    std::string method, target, body, error;
  };
  // Ids must be numeric to the end, so "1x" is refused instead of being read as 1. The last case
  // names a key that does not exist, yet the wrong type in its body still gives 400.
  const Case cases[] = {
      {"PUT", "/admin/api/keys/abc", "{}", "invalid id"},
      {"DELETE", "/admin/api/keys/1x", "", "invalid id"},
      {"POST", "/admin/api/keys", "", "unexpected end of JSON input"},
      {"POST", "/admin/api/keys", "[]", "expected object, got array"},
      {"POST", "/admin/api/keys", R"({"rate_limit_rpm":"10"})",
       R"("rate_limit_rpm": expected integer, got string)"},
      {"PUT", "/admin/api/keys/1", R"({"is_active":1})",
       R"("is_active": expected boolean, got number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Body answer(b.Call(c.method, c.target, c.body, 400));
    EXPECT_EQ(Str(answer.Obj(), "error"), c.error);
  }
  EXPECT_EQ(b.Call("GET", "/admin/api/keys", "", 200), "[]");
}

TEST(AdminApiKeys, UsageOfOneKey) {
  Bench b;
  auto key = db::Wait(b.sqlite->CreateApiKey("svc", 0));
  ASSERT_TRUE(key);
  models::RequestLog row;
  // Both rows below carry this request id, and the week's count of 2 relies on the store keeping
  // them both.
  row.request_id = "r";
  row.api_key_id = key->id;
  row.model = "m";
  row.prompt_tokens = 100;
  row.completion_tokens = 20;
  row.cost_usd = 0.25;
  row.created_at = common::Now();
  ASSERT_TRUE(db::Wait(b.sqlite->InsertRequestLog(row)));
  // Moves the second row back 172800 seconds, outside the window used when no hours are given but
  // well inside the 168 hours asked for later.
  row.created_at = common::Time{row.created_at.unix_sec - 48 * 3600, 0, 0};  // two days ago
  ASSERT_TRUE(db::Wait(b.sqlite->InsertRequestLog(row)));
  const std::string path = "/admin/api/keys/" + std::to_string(key->id) + "/usage";

  // Only the recent row counts here: one request, 100 + 20 = 120 tokens, cost 0.25.
  Body day(b.Call("GET", path, "", 200));
  EXPECT_EQ(Str(day.Obj(), "name"), "svc");
  EXPECT_EQ(Int(day.Obj(), "requests"), 1);
  EXPECT_EQ(Int(day.Obj(), "total_tokens"), 120);
  // A failed read and an absent member both become an empty optional, which fails the comparison
  // without throwing. 0.25 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(day.Obj().GetDouble("cost_usd").value_or(std::nullopt), 0.25);
  auto models = day.Obj().GetArray("models");
  ASSERT_TRUE(models && *models);
  EXPECT_EQ((*models)->size(), 1u);
  Body week(b.Call("GET", path + "?hours=168", "", 200));
  EXPECT_EQ(Int(week.Obj(), "requests"), 2);

  // 0 and 8761 sit just outside the accepted range. An empty value is refused too and does not
  // fall back to the default window.
  for (const char* bad : {"?hours=0", "?hours=8761", "?hours=abc", "?hours=-1", "?hours="}) {
    Body answer(b.Call("GET", path + bad, "", 400));
    EXPECT_EQ(Str(answer.Obj(), "error"), "hours must be a whole number from 1 to 8760") << bad;
  }
  // Unlike update and delete, usage does tell an unknown id apart.
  Body unknown(b.Call("GET", "/admin/api/keys/999/usage", "", 404));
  EXPECT_EQ(Str(unknown.Obj(), "error"), "api key not found");
  b.Call("GET", "/admin/api/keys/x/usage", "", 400);
}

TEST(AdminApiKeys, LimitsAreValidatedOnCreateAndUpdate) {
  Bench b;
  auto key = db::Wait(b.sqlite->CreateApiKey("svc", 0));
  ASSERT_TRUE(key);
  const std::string put = "/admin/api/keys/" + std::to_string(key->id);
  struct Case {
    std::string body, error;
  };
  // Positions in allowed_models messages count from 0, so the empty second name is reported as
  // [1].
  const Case cases[] = {
      {R"({"rate_limit_rpm":-1})", "rate_limit_rpm must not be negative"},
      {R"({"rate_limit_tpm":-5})", "rate_limit_tpm must not be negative"},
      {R"({"rate_limit_tpm":1.5})", R"("rate_limit_tpm": expected integer, got 1.5)"},
      {R"({"budget_usd":-0.01})", "budget_usd must not be negative"},
      {R"({"budget_usd":"5"})", R"("budget_usd": expected number, got string)"},
      {R"({"budget_period":"weekly"})", R"(budget_period must be "daily", "monthly" or "total")"},
      {R"({"allowed_models":"gpt-4o"})", R"("allowed_models": expected array, got string)"},
      {R"({"allowed_models":["gpt-4o",""]})", "allowed_models[1]: empty model name"},
      {"{\"allowed_models\":[\"a\\u0007b\"]}",
       "allowed_models[0]: control character in model name"},
      {R"({"allowed_models":["*-mini"]})", "allowed_models[0]: '*' may only end a pattern"},
      {R"({"allowed_models":[3]})", R"("allowed_models[0]": expected string, got number)"},
      {R"({"expires_at":"tomorrow"})",
       R"(expires_at must be an RFC 3339 time or null, got "tomorrow")"},
      {R"({"expires_at":1767225600})", R"("expires_at": expected string, got number)"},
  };
  for (const auto& c : cases) {
    // Create and update must refuse each body with the same message. The first entry spells out
    // the pair type because the bare braces of the second give the compiler nothing to deduce it
    // from.
    for (const auto& [method, target] :
         {std::pair<std::string, std::string>{"POST", "/admin/api/keys"}, {"PUT", put}}) {
      SCOPED_TRACE(method + " " + c.body);
      Body answer(b.Call(method, target, c.body, 400));
      EXPECT_EQ(Str(answer.Obj(), "error"), c.error);
    }
  }
  // Nothing refused was written.
  auto k = storedKey(b, key->id);
  EXPECT_EQ(k.name, "svc");
  // One key is the one made directly in the store, so no refused POST added another.
  EXPECT_EQ(db::Wait(b.sqlite->ListApiKeys()).value().size(), 1u);
}

TEST(AdminApiKeys, LimitsAreShownAndKeptWhenAnUpdateLeavesThemOut) {
  Bench b;
  Body created(
      b.Call("POST", "/admin/api/keys",
             R"({"name":"ci","rate_limit_tpm":1000,"allowed_models":["gpt-4o","claude-*"],)"
             R"("expires_at":"2030-01-01T01:00:00+01:00","budget_usd":2.5,)"
             R"("budget_period":"daily"})",
             201));
  EXPECT_EQ(Int(created.Obj(), "rate_limit_tpm"), 1000);
  // 01:00 at offset +01:00 is 00:00 UTC, and the answer gives the time in UTC.
  EXPECT_EQ(Str(created.Obj(), "expires_at"), "2030-01-01T00:00:00Z");
  EXPECT_EQ(Str(created.Obj(), "budget_period"), "daily");
  const int64_t id = Int(created.Obj(), "id");
  const std::string path = "/admin/api/keys/" + std::to_string(id);

  // A toggle that knows nothing of limits keeps them.
  b.Call("PUT", path, R"({"name":"ci","is_active":false})", 200);
  // The token limit, models, expiry and budget survive being left out, whereas is_active and
  // rate_limit_rpm go back to true and 0 in the update test above.
  auto k = storedKey(b, id);
  EXPECT_FALSE(k.is_active);
  EXPECT_EQ(k.rate_limit_tpm, 1000);
  EXPECT_EQ(k.allowed_models, (std::vector<std::string>{"gpt-4o", "claude-*"}));
  ASSERT_TRUE(k.expires_at);
  EXPECT_EQ(k.budget_usd, 2.5);

  // Named members change; null clears the expiry and the model list.
  b.Call("PUT", path, R"({"name":"ci","allowed_models":null,"expires_at":null,"rate_limit_tpm":0})",
         200);
  k = storedKey(b, id);
  // A 0 that is sent is stored, which differs from leaving the member out.
  EXPECT_EQ(k.rate_limit_tpm, 0);
  EXPECT_TRUE(k.allowed_models.empty());
  EXPECT_FALSE(k.expires_at);
  // Neither update named the budget period, so it still has its value from creation.
  EXPECT_EQ(k.budget_period, "daily");

  Body list(b.Call("GET", "/admin/api/keys", "", 200));
  const auto first = (*list.Arr().begin()).AsObject().value();
  EXPECT_EQ(Str(first, "budget_period"), "daily");
}

}  // namespace
}  // namespace corvane::api
