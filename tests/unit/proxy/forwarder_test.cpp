#include "proxy/forwarder.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "proxy/forwarder_impl.hpp"
#include "proxy/pipeline.hpp"
#include "proxy/usage.hpp"

namespace corvane::proxy {
namespace {

// The list is taken by value so its strings can be moved out. Repeated names are added one after
// another, which the test with two Accept fields relies on.
http::Headers headersOf(std::vector<std::pair<std::string, std::string>> fields) {
  http::Headers h;
  for (auto& [n, v] : fields) h.Add(std::move(n), std::move(v));
  return h;
}

const std::pair<std::string, std::string> kJson{"Content-Type", "application/json"};
// Expected for each provider type, even when the client offers gzip: the upstream is asked for an
// answer without compression.
const std::pair<std::string, std::string> kIdentity{"Accept-Encoding", "identity"};

// With no client headers (null) only the forwarder's own remain, credentials first. The gemini
// type gets no credential header at all, and a type that is not recognised is treated like openai.
TEST(UpstreamHeaders, CredentialsFollowTheProviderType) {
  struct Case {
    std::string type;
    http::HeaderList expected;
  };
  const std::vector<Case> cases = {
      {"openai", {{"Authorization", "Bearer k1"}, kJson, kIdentity}},
      {"anything-else", {{"Authorization", "Bearer k1"}, kJson, kIdentity}},
      // Exact comparison: a differently cased type is "any other".
      {"Anthropic", {{"Authorization", "Bearer k1"}, kJson, kIdentity}},
      {"anthropic", {{"x-api-key", "k1"}, {"anthropic-version", "2023-06-01"}, kJson, kIdentity}},
      {"gemini", {kJson, kIdentity}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(UpstreamHeaders(AdapterFor(c.type), "k1", nullptr), c.expected);
  }
  // An empty key is sent as it is.
  EXPECT_EQ(UpstreamHeaders(AdapterFor("openai"), "", nullptr)[0].second, "Bearer ");
  // For anthropic the key is the bare value with no "Bearer " prefix, so an empty key gives an
  // empty value.
  EXPECT_EQ(UpstreamHeaders(AdapterFor("anthropic"), "", nullptr)[0].second, "");
}

TEST(UpstreamHeaders, OnlyTheProvidersOwnAndCommonClientHeadersCross) {
  // Names are deliberately cased in different ways, since HTTP header names match regardless of
  // case. Idempotency-Key is listed in Connection, which marks it as meant for this hop only, and
  // Accept appears twice to show which value is kept.
  const http::Headers client = headersOf({
      {"authorization", "Bearer gateway-key"},
      {"CONTENT-TYPE", "text/plain"},
      {"Anthropic-Version", "2024-01-01"},
      {"anthropic-beta", "tools-1"},
      {"OpenAI-Beta", "assistants=v2"},
      {"OpenAI-Organization", "org-x"},
      {"OpenAI-Project", "proj-x"},
      {"Accept-Encoding", "gzip"},
      {"Accept", "text/event-stream"},
      {"accept", "application/json"},
      {"X-Trace", "first"},
      {"X-Forwarded-For", "10.0.0.1"},
      {"Forwarded", "for=10.0.0.1"},
      {"Host", "gateway:8080"},
      {"Content-Length", "12"},
      {"Transfer-Encoding", "chunked"},
      {"Connection", "keep-alive, Idempotency-Key"},
      {"Idempotency-Key", "named by Connection"},
      {"Keep-Alive", "timeout=5"},
      {"Upgrade", "h2c"},
      {"TE", "trailers"},
      {"Cookie", "session=s"},
      {"Proxy-Authorization", "Basic x"},
      {"User-Agent", "sdk/1.0"},
  });
  struct Case {
    std::string type;
    http::HeaderList expected;
  };
  // The forwarder's own headers come first, then the client's accepted ones in the client's order
  // and spelling. The client's Content-Type of text/plain gives way to application/json, and its
  // gateway Authorization never appears. Beta headers go only to the provider they belong to,
  // while the OpenAI organization and project headers are dropped even for openai.
  const std::vector<Case> cases = {
      {"anthropic",
       {{"x-api-key", "k0"},
        kJson,
        kIdentity,
        {"Anthropic-Version", "2024-01-01"},  // the client's own version wins
        {"anthropic-beta", "tools-1"},
        {"Accept", "text/event-stream"},  // first value only
        {"User-Agent", "sdk/1.0"}}},
      {"openai",
       {{"Authorization", "Bearer k0"},
        kJson,
        kIdentity,
        {"OpenAI-Beta", "assistants=v2"},
        {"Accept", "text/event-stream"},
        {"User-Agent", "sdk/1.0"}}},
      {"gemini", {kJson, kIdentity, {"Accept", "text/event-stream"}, {"User-Agent", "sdk/1.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(UpstreamHeaders(AdapterFor(c.type), "k0", &client), c.expected);
  }

  // A client's x-api-key replaces the forwarder's; Authorization never does.
  const http::Headers own = headersOf({{"X-Api-Key", "own"}, {"Authorization", "Bearer x"}});
  // The client's key takes the place of "k0", so the upstream sees one key and not two. It moves
  // from the front to the end of the list, among the client's headers, and keeps the client's
  // spelling.
  const auto h = UpstreamHeaders(AdapterFor("anthropic"), "k0", &own);
  const http::HeaderList expected_own = {
      {"anthropic-version", "2023-06-01"}, kJson, kIdentity, {"X-Api-Key", "own"}};
  EXPECT_EQ(h, expected_own);
  // Not when it carried the gateway key.
  EXPECT_EQ(UpstreamHeaders(AdapterFor("anthropic"), "k0", &own, /*skip_x_api_key=*/true)[0],
            (std::pair<std::string, std::string>{"x-api-key", "k0"}));
  // The same header to an OpenAI-compatible upstream does not cross.
  EXPECT_EQ(UpstreamHeaders(AdapterFor("openai"), "k0", &own).size(), 3u);
}

TEST(UpstreamURL, TrailingSlashesGoQueryNeverComes) {
  struct Case {
    std::string base, path, expected;
  };
  // All trailing slashes of the base are removed, not just one, because the path brings its own
  // leading slash. An empty base leaves the path alone.
  const std::vector<Case> cases = {
      {"http://h/v1", "/chat/completions", "http://h/v1/chat/completions"},
      {"http://h/v1//", "/chat/completions", "http://h/v1/chat/completions"},
      {"http://h/", "/messages", "http://h/messages"},
      {"", "/embeddings", "/embeddings"},
  };
  for (const auto& c : cases) EXPECT_EQ(upstreamURL(c.base, c.path), c.expected) << c.base;
}

TEST(MergeExtraBody, ExtraMembersWinAndMembersComeOutSorted) {
  // Values are raw JSON text, not plain strings: "0" is merged as the number 0. A string value
  // would need its own quotes inside the text.
  const std::map<std::string, std::string> extra = {{"temperature", "0"}, {"max_tokens", "100"}};
  struct Case {
    std::string name, body, expected;
  };
  // In the first case temperature changes from 1 to 0, max_tokens is added, and the members come
  // out in name order. Numbers that are not overridden keep their digits, so 1.50 does not become
  // 1.5. A body that is not a JSON object has nowhere to put the members and is returned
  // unchanged.
  const std::vector<Case> cases = {
      {"overrides and adds", R"({"temperature": 1, "model": "m", "messages": []})",
       R"({"max_tokens":100,"messages":[],"model":"m","temperature":0})"},
      {"client values keep their meaning, html escaped",
       R"({"z": {"a": "<b>&", "n": 1.50}, "temperature": 2})",
       R"({"max_tokens":100,"temperature":0,"z":{"a":"\u003cb\u003e\u0026","n":1.50}})"},
      {"not an object", "[1, 2]", "[1, 2]"},
      {"not json", "temperature=1", "temperature=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeExtraBody(c.body, extra), c.expected) << c.name;

  // Nothing to merge: the body is left byte for byte.
  EXPECT_EQ(MergeExtraBody(R"({ "b": 1, "a": 2 })", {}), R"({ "b": 1, "a": 2 })");
  // No deep merge: a nested object is replaced whole; an unusable value is skipped.
  EXPECT_EQ(MergeExtraBody(R"({"o":{"x":1,"y":2}})", {{"o", R"({"x":3})"}, {"bad", "{"}}),
            R"({"o":{"x":3}})");
}

TEST(ReadRequestFields, ReadsModelAndStreamOrNothing) {
  struct Case {
    std::string body;
    bool ok;
    std::string model;
    bool stream;
  };
  const std::vector<Case> cases = {
      {R"({"model":"gpt-4o","stream":true})", true, "gpt-4o", true},
      {R"({"MODEL":"m","Stream":false,"other":[1]})", true, "m", false},
      {R"({"model":null,"stream":null})", true, "", false},
      {R"({"model":"m"})", true, "m", false},
      // A "stream" that is not a boolean counts as false; any other member of the wrong type
      // spoils the whole read.
      {R"({"model":"m","stream":"yes"})", true, "m", false},
      {R"({"model":"m","stream":1})", true, "m", false},
      {R"({"model":5,"stream":true})", false, "", false},
      {"[]", false, "", false},
      {"null", false, "", false},
      {"", false, "", false},
      {R"({"model":"m")", false, "", false},
      // Bytes that are not UTF-8 refuse the body (the summary still reads it).
      {"{\"model\":\"m\xff\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}", false, "",
       false},
      // The fields and the summary are read independently from the one parse.
      {R"({"model":"m","messages":5})", true, "m", false},
      {R"({"model":"m","stream":"yes","messages":[{"role":"user","content":"hi"}]})", true, "m",
       false},
      {R"({"messages":[{"role":"user","content":"hi"}],"model":"m","stream":true})", true, "m",
       true},
      // A repeated member is read again; a bad repeat spoils the read like a bad first one.
      {R"({"model":"a","stream":true,"model":"b","stream":false})", true, "b", false},
      {R"({"model":"a","model":5})", false, "", false},
      {R"({"messages":5,"model":5,"stream":true})", false, "", false},
      // Unknown members of any shape and depth are skipped; a number past 64 bits anywhere
      // makes the body unreadable.
      {R"({"x":[[[{"a":[[{}]]}]]],"n":-1.5e300,"model":"m","stream":true})", true, "m", true},
      {R"({"n":123456789012345678901234567890,"model":"m","stream":true})", false, "", false},
      {R"("model")", false, "", false},
      {R"({"model":"m\u00e9\"","messages":[{"role":"user","content":"a\"\\\u00e9"}]})", true,
       "m\xC3\xA9\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const RequestFields f = ReadRequestFields(c.body);
    EXPECT_EQ(f.ok && f.object, c.ok);
    EXPECT_EQ(f.model, c.model);
    EXPECT_EQ(f.stream, c.stream);
    EXPECT_EQ(f.summary, ExtractRequestSummary(c.body));
  }

  // "stream" of another type, also as a repeat, marks the body for the checked read.
  EXPECT_FALSE(ReadRequestFields(R"({"model":"m","stream":true,"stream":"x"})").stream_valid);
  EXPECT_TRUE(ReadRequestFields(R"({"model":"m","stream":"x","stream":null})").stream_valid);
  // The summary: escapes read, the user text cut at 200 characters; a body that is no object
  // is its own summary.
  EXPECT_EQ(
      ReadRequestFields(R"({"messages":[{"role":"user","content":"a\"\\\u00e9\n"}]})").summary,
      "a\"\\\xC3\xA9\n");
  const std::string long_text(300, 'x');
  EXPECT_EQ(ReadRequestFields(R"({"model":5,"messages":[{"role":"user","content":")" + long_text +
                              R"("}]})")
                .summary,
            std::string(200, 'x') + "...");
  EXPECT_EQ(ReadRequestFields(R"(["model","m"])").summary, R"(["model","m"])");
}

TEST(ErrorBodies, AreSortedEscapedObjects) {
  EXPECT_EQ(corvane::json::ErrorBody("upstream request failed: <x>"),
            R"({"error":"upstream request failed: \u003cx\u003e"})");
}

}  // namespace
}  // namespace corvane::proxy
