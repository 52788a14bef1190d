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

http::Headers headersOf(std::vector<std::pair<std::string, std::string>> fields) {
  http::Headers h;
  for (auto& [n, v] : fields) h.Add(std::move(n), std::move(v));
  return h;
}

TEST(UpstreamHeaders, CredentialsFollowTheProviderType) {
  struct Case {
    std::string type;
    http::HeaderList expected;
  };
  const std::vector<Case> cases = {
      {"openai", {{"Authorization", "Bearer k1"}, {"Content-Type", "application/json"}}},
      {"anything-else", {{"Authorization", "Bearer k1"}, {"Content-Type", "application/json"}}},
      // Exact comparison: a differently cased type is "any other".
      {"Anthropic", {{"Authorization", "Bearer k1"}, {"Content-Type", "application/json"}}},
      {"anthropic",
       {{"x-api-key", "k1"},
        {"anthropic-version", "2023-06-01"},
        {"Content-Type", "application/json"}}},
      {"gemini", {{"Content-Type", "application/json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(UpstreamHeaders(AdapterFor(c.type), "k1", nullptr), c.expected);
  }
  // An empty key is sent as it is.
  EXPECT_EQ(UpstreamHeaders(AdapterFor("openai"), "", nullptr)[0].second, "Bearer ");
  EXPECT_EQ(UpstreamHeaders(AdapterFor("anthropic"), "", nullptr)[0].second, "");
}

TEST(UpstreamHeaders, CopiesClientHeadersExceptCredentialsAndFraming) {
  const http::Headers client = headersOf({
      {"authorization", "Bearer gateway-key"},
      {"CONTENT-TYPE", "text/plain"},
      {"Anthropic-Version", "2024-01-01"},
      {"Accept-Encoding", "gzip"},
      {"X-Trace", "first"},
      {"x-trace", "second"},
      {"Host", "gateway:8080"},
      {"Content-Length", "12"},
      {"Transfer-Encoding", "chunked"},
      {"Trailer", "X"},
      {"Connection", "keep-alive"},
      {"Keep-Alive", "timeout=5"},
      {"Upgrade", "h2c"},
      {"TE", "trailers"},
      {"Proxy-Authorization", "Basic x"},
      {"proxy-connection", "keep-alive"},
      {"User-Agent", "sdk/1.0"},
  });
  const http::HeaderList expected = {
      {"x-api-key", "k0"},
      {"Content-Type", "application/json"},
      {"Anthropic-Version", "2024-01-01"},  // the client's own version wins
      {"Accept-Encoding", "gzip"},
      {"X-Trace", "first"},  // first value only
      {"User-Agent", "sdk/1.0"},
  };
  EXPECT_EQ(UpstreamHeaders(AdapterFor("anthropic"), "k0", &client), expected);

  // A client's x-api-key replaces the forwarder's; Authorization never does.
  const http::Headers own = headersOf({{"X-Api-Key", "own"}, {"Authorization", "Bearer x"}});
  const auto h = UpstreamHeaders(AdapterFor("anthropic"), "k0", &own);
  const http::HeaderList expected_own = {{"anthropic-version", "2023-06-01"},
                                         {"Content-Type", "application/json"},
                                         {"X-Api-Key", "own"}};
  EXPECT_EQ(h, expected_own);
}

TEST(UpstreamURL, TrailingSlashesGoQueryNeverComes) {
  struct Case {
    std::string base, path, expected;
  };
  const std::vector<Case> cases = {
      {"http://h/v1", "/chat/completions", "http://h/v1/chat/completions"},
      {"http://h/v1//", "/chat/completions", "http://h/v1/chat/completions"},
      {"http://h/", "/messages", "http://h/messages"},
      {"", "/embeddings", "/embeddings"},
  };
  for (const auto& c : cases) EXPECT_EQ(upstreamURL(c.base, c.path), c.expected) << c.base;
}

TEST(MergeExtraBody, ExtraMembersWinAndMembersComeOutSorted) {
  const std::map<std::string, std::string> extra = {{"temperature", "0"}, {"max_tokens", "100"}};
  struct Case {
    std::string name, body, expected;
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const RequestFields f = ReadRequestFields(c.body);
    EXPECT_EQ(f.ok && f.object, c.ok);
    EXPECT_EQ(f.model, c.model);
    EXPECT_EQ(f.stream, c.stream);
    EXPECT_EQ(f.summary, ExtractRequestSummary(c.body));
  }
}

TEST(ErrorBodies, AreSortedEscapedObjects) {
  EXPECT_EQ(corvane::json::ErrorBody("upstream request failed: <x>"),
            R"({"error":"upstream request failed: \u003cx\u003e"})");
}

}  // namespace
}  // namespace corvane::proxy
