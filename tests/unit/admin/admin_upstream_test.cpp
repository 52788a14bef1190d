// Model-list discovery and the provider probe against the fake upstream.

#include "admin/admin_upstream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "admin_test_util.hpp"
#include "db/wait.hpp"
#include "fixtures/fake_upstream.hpp"

namespace corvane::api {
namespace {

using fixtures::FakeUpstream;
using fixtures::Reply;
using testing::Bench;
using testing::Body;

// The address of an upstream that has just gone away: connections to it are refused.
std::string deadURL() {
  // The return value is built before `gone` is destroyed, so callers get the address of a server
  // that has already stopped listening.
  FakeUpstream gone;
  return gone.url();
}

TEST(UpstreamURLs, OnlyHTTPIsAccepted) {
  for (std::string_view ok : {"http://h", "HTTPS://h:1/v1", "http://127.0.0.1:8/x"}) {
    EXPECT_TRUE(admin::isHTTPURL(ok)) << ok;
  }
  for (std::string_view bad : {"", "h/v1", "ftp://h", "file:///etc/passwd", "http://", "http:///x",
                               "gopher://h", "javascript:alert(1)"}) {
    EXPECT_FALSE(admin::isHTTPURL(bad)) << bad;
  }
}

TEST(UpstreamEcho, BoundedAndKeyMasked) {
  // Masking keeps the first and last four characters around four asterisks: `sk-secret-123456`
  // becomes `sk-s****3456`. The words around the key stay as they are.
  EXPECT_EQ(admin::echoBody("bad key sk-secret-123456 given", "sk-secret-123456"),
            "bad key sk-s****3456 given");
  const std::string big(5000, 'x');
  EXPECT_EQ(admin::echoBody(big, "k").size(), admin::kMaxEchoBytes);
  // Never cut inside a character.
  const std::string wide = std::string(2047, 'a') + "\xC3\xA9";
  // The text is 2049 bytes and its last character takes two, at offsets 2047 and 2048. A cut after
  // 2048 bytes would keep half of it, so the whole character goes and 2047 bytes remain.
  EXPECT_EQ(admin::echoBody(wide, ""), std::string(2047, 'a'));
}

struct ListCase {
  std::string type;
  std::string want_target;  // path and query the upstream saw
  // An empty value expects that the upstream saw nothing under that name; the gemini row uses this
  // to show that the key does not travel in Authorization as well.
  std::vector<std::pair<std::string, std::string>> want_headers;
};

TEST(FetchProviderModels, AsksEachProviderTypeItsOwnWay) {
  // The `&` in the key matters for the gemini row: in a query it would end the `key` parameter, so
  // it has to arrive as `%26`. In a header it goes out unchanged.
  const ListCase cases[] = {
      {"openai", "/v1/models", {{"Authorization", "Bearer sk-abc&1"}}},
      {"", "/v1/models", {{"Authorization", "Bearer sk-abc&1"}}},
      {"anthropic", "/v1/models", {{"x-api-key", "sk-abc&1"}, {"anthropic-version", "2023-06-01"}}},
      {"gemini", "/v1/models?key=sk-abc%261", {{"Authorization", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    FakeUpstream up;
    // The rule matches on the path without the query, so gemini's `/v1/models?key=...` gets the
    // same answer as the others.
    up.Always({.method = "GET", .path = "/v1/models"},
              Reply::Json(200, R"({"data":[{"id":"m1"}]})"));
    Bench b;
    // Trailing slashes make no difference.
    const std::string body = R"({"base_url":")" + up.url() +
                             R"(/v1//","api_key":"sk-abc&1","provider_type":")" + c.type + "\"}";
    EXPECT_EQ(b.Call("POST", "/admin/api/providers/fetch-models", body, 200),
              R"({"models":[{"name":"m1","display_name":"m1"}]})");
    ASSERT_EQ(up.request_count(), 1u);
    const auto seen = up.requests()[0];
    EXPECT_EQ(seen.target, c.want_target);
    for (const auto& [name, value] : c.want_headers) EXPECT_EQ(seen.Header(name), value) << name;
    // The gemini key is part of the request target, so a log line with the URL would reveal it.
    // Searching for the part before `&` finds the raw and the percent-encoded form alike.
    EXPECT_EQ(b.Log().find("sk-abc"), std::string::npos) << b.Log();
  }
}

// A usable model list is passed on even when it comes with a 401. Without one, a 200 becomes an
// empty list with a note, and the error statuses here become a 502 that quotes the upstream's
// status and text.
TEST(FetchProviderModels, AnswersByWhatTheUpstreamSaid) {
  struct Case {
    std::string name;
    Reply reply;
    int want_status;
    std::string want_body;
  };
  // 10 + 3000 + 2 = 3012 bytes, well past the 2048 that are echoed, so the cut falls inside the
  // run of `e` and the closing quote and brace are lost.
  const std::string longError = R"({"error":")" + std::string(3000, 'e') + "\"}";
  const Case cases[] = {
      {"gemini list", Reply::Json(200, R"({"models":[{"name":"models/gemini-pro"}]})"), 200,
       R"({"models":[{"name":"gemini-pro","display_name":"gemini-pro"}]})"},
      {"a list wins over a 401", Reply::Json(401, R"({"data":[{"id":"m"}]})"), 200,
       R"({"models":[{"name":"m","display_name":"m"}]})"},
      {"unparsable 200", Reply::Json(200, R"({"data":[{"id":"m","pricing":{"prompt":"1"}}]})"), 200,
       R"({"models":[],"note":"could not parse model list"})"},
      {"empty 200", Reply::Json(200, R"({"data":[]})"), 200,
       R"({"models":[],"note":"could not parse model list"})"},
      {"401 with its text", Reply::Json(401, R"({"error":"bad key sk-abc-12345678"})"), 502,
       R"({"error":"upstream returned 401: {\"error\":\"bad key sk-a****5678\"}"})"},
      {"long error body cut", Reply::Json(500, longError), 502,
       R"({"error":"upstream returned 500: )" + longError.substr(0, 2048 - 0) + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up;
    up.Always({.method = "GET", .path = "/models"}, c.reply);
    Bench b;
    const std::string body =
        R"({"base_url":")" + up.url() + R"(","api_key":"sk-abc-12345678","provider_type":"x"})";
    auto w = b.Serve("POST", "/admin/api/providers/fetch-models", body);
    EXPECT_EQ(w.status(), c.want_status);
    // The echoed text contains quotes, which are escaped in the raw answer but not in this row's
    // `want_body`. The answer is therefore parsed and the decoded string compared, and `continue`
    // skips the raw comparison.
    if (c.name == "long error body cut") {
      // The echoed text is the first 2 KiB of the body, JSON-escaped.
      Body got(w.body());
      const std::string error = testing::Str(got.Obj(), "error");
      EXPECT_EQ(error, "upstream returned 500: " + longError.substr(0, 2048));
      continue;
    }
    EXPECT_EQ(w.body(), c.want_body);
  }
}

TEST(FetchProviderModels, RefusedRequestsAndFailedSends) {
  Bench b;
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"", 400, R"({"error":"unexpected end of JSON input"})"},
      {R"({"base_url":5})", 400, R"({"error":"\"base_url\": expected string, got number"})"},
      {R"({"base_url":"ftp://127.0.0.1/","api_key":"k"})", 400, R"({"error":"invalid url"})"},
      {R"({"base_url":"","api_key":"k"})", 400, R"({"error":"invalid url"})"},
      {R"({"base_url":"127.0.0.1:1","api_key":"k"})", 400, R"({"error":"invalid url"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = b.Serve("POST", "/admin/api/providers/fetch-models", c.body);
    EXPECT_EQ(w.status(), c.status);
    if (c.body.empty()) {
      EXPECT_NE(w.body().find(R"("error":)"), std::string::npos) << w.body();
    } else {
      EXPECT_EQ(w.body(), c.want);
    }
  }

  // Nobody listens there: the send fails, and the key in the query stays out of the text.
  const std::string url = deadURL();
  auto w = b.Serve(
      "POST", "/admin/api/providers/fetch-models",
      R"({"base_url":")" + url + R"(","api_key":"sk-secret-777","provider_type":"gemini"})");
  EXPECT_EQ(w.status(), 502);
  EXPECT_NE(w.body().find(R"({"error":"request failed: )"), std::string::npos) << w.body();
  EXPECT_EQ(w.body().find("sk-secret"), std::string::npos) << w.body();
  // Looking for `key=` too catches a URL that was printed with its key masked.
  EXPECT_EQ(w.body().find("key="), std::string::npos) << w.body();
}

TEST(UpstreamTools, MaskedKeyIsResolvedFromTheStoredProvider) {
  FakeUpstream up;
  up.Always({.method = "GET", .path = "/v1/models"}, Reply::Json(200, R"({"data":[{"id":"m"}]})"));
  up.Always({.method = "POST", .path = "/v1/chat/completions"}, Reply::Json(200, "{}"));
  Bench b;
  models::Provider p;
  p.name = "stored";
  p.provider_type = "openai";
  p.base_url = up.url() + "/v1";
  p.api_key = "sk-stored-key-0001";
  ASSERT_TRUE(db::Wait(b.sqlite->CreateProvider(p)));

  const std::string masked = maskAPIKey(p.api_key);
  struct Case {
    std::string base, type, want_key;
  };
  const Case cases[] = {
      {up.url() + "/v1/", "openai", "sk-stored-key-0001"},
      // Another type, or another base: the masked text itself goes out.
      {up.url() + "/v1", "anthropic", masked},
      {up.url() + "/v2", "openai", masked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.type);
    const std::string body = R"({"base_url":")" + c.base + R"(","api_key":")" + masked +
                             R"(","provider_type":")" + c.type + "\"}";
    const size_t before = up.request_count();
    b.Serve("POST", "/admin/api/providers/fetch-models", body);
    b.Serve("POST", "/admin/api/providers/test", body);
    const auto seen = up.requests();
    ASSERT_GE(seen.size(), before + 1);
    for (size_t i = before; i < seen.size(); ++i)
      EXPECT_EQ(seen[i].key, c.want_key) << seen[i].target;
  }
}

TEST(TestProvider, SendsOneTinyRequestAndReportsTheAnswer) {
  struct Case {
    std::string type, model;
    std::string want_target, want_body;
  };
  // The bodies are compared byte for byte, which includes their alphabetical field order. A gemini
  // probe names the model in the path, not in the body. The anthropic row is sent to
  // `/chat/completions` just like openai.
  const Case cases[] = {
      {"openai", "", "/chat/completions",
       R"({"max_tokens":5,"messages":[{"content":"hi","role":"user"}],"model":"gpt-3.5-turbo","stream":false})"},
      {"anthropic", "claude-x", "/chat/completions",
       R"({"max_tokens":5,"messages":[{"content":"hi","role":"user"}],"model":"claude-x","stream":false})"},
      {"gemini", "", "/models/gpt-3.5-turbo:generateContent?key=sk-p",
       R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":5}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    FakeUpstream up;
    // With no path in the rule, a POST to a wrong target is still answered and then shows up in
    // the target comparison.
    up.Always({.method = "POST"}, Reply::Json(200, R"({"ok":true})"));
    Bench b;
    const std::string body = R"({"base_url":")" + up.url() +
                             R"(/","api_key":"sk-p","provider_type":")" + c.type +
                             R"(","model":")" + c.model + "\"}";
    const auto before = std::chrono::steady_clock::now();
    Body got(b.Call("POST", "/admin/api/providers/test", body, 200));
    const int64_t elapsed = admin::millisSince(before);
    EXPECT_EQ(got.Root().ToJSON().find(R"("success":true)") != std::string::npos, true)
        << got.Root().ToJSON();
    // The exchange's own time, within the call's.
    EXPECT_LE(testing::Int(got.Obj(), "latency_ms"), elapsed);
    ASSERT_EQ(up.request_count(), 1u);
    EXPECT_EQ(up.requests()[0].target, c.want_target);
    EXPECT_EQ(up.requests()[0].body, c.want_body);
    EXPECT_EQ(up.requests()[0].Header("Content-Type"), "application/json");
  }
}

// An upstream that answers with an error makes a 200 with `success` false, since the probe itself
// got its answer; a failed send makes a 502, and a bad URL a 400.
TEST(TestProvider, FailuresAnswerWithLatencyAndNoKey) {
  FakeUpstream up;
  up.Always({.method = "POST"},
            Reply::Json(404, R"({"error":{"message":"model gpt-3.5-turbo not found"}})"));
  Bench b;
  Body refused(b.Call(
      "POST", "/admin/api/providers/test",
      R"({"base_url":")" + up.url() + R"(","api_key":"sk-gem-123456","provider_type":"gemini"})",
      200));
  EXPECT_EQ(testing::Str(refused.Obj(), "error"),
            R"(upstream returned 404: {"error":{"message":"model gpt-3.5-turbo not found"}})");
  EXPECT_EQ(refused.Obj().GetBool("success").value(), false);
  EXPECT_EQ(refused.Root().ToJSON().find("sk-gem"), std::string::npos);

  const std::string url = deadURL();
  const auto before = std::chrono::steady_clock::now();
  auto w = b.Serve(
      "POST", "/admin/api/providers/test",
      R"({"base_url":")" + url + R"(","api_key":"sk-gem-123456","provider_type":"gemini"})");
  const int64_t elapsed = admin::millisSince(before);
  EXPECT_EQ(w.status(), 502);
  Body failed(w.body());
  EXPECT_TRUE(testing::Str(failed.Obj(), "error").starts_with("request failed: ")) << w.body();
  EXPECT_LE(testing::Int(failed.Obj(), "latency_ms"), elapsed);
  EXPECT_EQ(failed.Obj().GetBool("success").value(), false);
  EXPECT_EQ(w.body().find("sk-gem"), std::string::npos) << w.body();
  // A refused URL gets a bare error, with neither `success` nor `latency_ms`.
  EXPECT_EQ(b.Call("POST", "/admin/api/providers/test", R"({"base_url":"file:///x"})", 400),
            R"({"error":"invalid url"})");
}

}  // namespace
}  // namespace corvane::api
