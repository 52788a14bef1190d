// The client's pure URL and header helpers: splitting, checks, redirects, redaction.

#include "http/url.hpp"

#include <gtest/gtest.h>

#include "http/client.hpp"

namespace corvane::http {
namespace {

TEST(SplitUrl, GivesWhatAConnectionNeeds) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    bool ip;
    uint16_t port;
    std::string host_header, target, user_info, origin;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/v1/chat/completions", false, "127.0.0.1", true, 8080,
       "127.0.0.1:8080", "/v1/chat/completions", "", "http://127.0.0.1:8080"},
      {"https://API.Example.com/v1beta/models/m:generateContent?alt=sse&key=k#frag", true,
       "API.Example.com", false, 443, "API.Example.com",
       "/v1beta/models/m:generateContent?alt=sse&key=k", "", "https://api.example.com:443"},
      {"https://[::1]:8443", true, "::1", true, 8443, "[::1]:8443", "/", "",
       "https://[::1]:8443"},
      {"http://u%40x:p%3Aw@h.example/a?", false, "h.example", false, 80, "h.example", "/a?",
       "u@x:p:w", "http://h.example:80"},
      // Bytes a URL may not hold in its path or query go percent-encoded, as browsers send them.
      {"http://h/m/{a|b}?q=\"\xc3\xa9\"", false, "h", false, 80, "h", "/m/%7Ba%7Cb%7D?q=%22%C3%A9%22",
       "", "http://h:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = SplitUrl(c.url);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->host_is_ip, c.ip);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->host_header, c.host_header);
    EXPECT_EQ(t->target, c.target);
    EXPECT_EQ(t->user_info, c.user_info);
    EXPECT_EQ(t->Origin(), c.origin);
  }
}

TEST(SplitUrl, RefusesWhatCannotBeSentWithoutShowingTheQuery) {
  for (std::string url : {"http://exa mple.com/x?key=sekrit", "file:///etc/passwd?key=sekrit",
                          "ftp://h/x?key=sekrit", "http:///x?key=sekrit", "/relative?key=sekrit",
                          "http://h:0/x?key=sekrit", "http://h:99999/x?key=sekrit",
                          "http://h/a\r\nX: y?key=sekrit",
                          // a port followed by other text leaves a path without its "/"
                          "http://h:80,x/p?key=sekrit", "http://[::1]:808,/p?key=sekrit"}) {
    SCOPED_TRACE(url);
    auto t = SplitUrl(url);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(t.error().message.find("sekrit"), std::string::npos) << t.error().message;
  }
}

TEST(RequestChecks, TokensHeaderValuesAndKeyParams) {
  struct TokenCase {
    std::string s;
    bool token;
  };
  for (const auto& c : std::vector<TokenCase>{{"GET", true},
                                              {"x-api-key", true},
                                              {"", false},
                                              {"GE T", false},
                                              {"a:b", false},
                                              {"caf\xc3\xa9", false}}) {
    EXPECT_EQ(IsToken(c.s), c.token) << c.s;
  }
  EXPECT_TRUE(IsSafeHeaderValue("Bearer k; x=\"y\""));
  EXPECT_FALSE(IsSafeHeaderValue("a\r\nHost: other"));
  EXPECT_FALSE(IsSafeHeaderValue(std::string("a\0b", 3)));

  struct QueryCase {
    std::string query, want;
  };
  for (const auto& c : std::vector<QueryCase>{{"key=k", ""},
                                              {"alt=sse&key=k", "alt=sse"},
                                              {"key=k&key=j&x=1", "x=1"},
                                              {"keys=1&monkey=2", "keys=1&monkey=2"},
                                              {"a&&b=", "a&b="}}) {
    EXPECT_EQ(WithoutKeyParam(c.query), c.want) << c.query;
  }
}

TEST(FollowRedirect, CredentialsStayWithTheirOriginAndHttpsNeverDowngrades) {
  const HeaderList creds = {{"Authorization", "Bearer k"},
                            {"x-api-key", "k"},
                            {"X-Goog-Api-Key", "k"},
                            {"Content-Type", "application/json"},
                            {"X-Trace", "t"}};
  struct Case {
    std::string name, url, method;
    int status;
    std::string location;
    std::string want_url, want_method;  // want_url "": refused
    bool keeps_credentials, keeps_body;
  };
  const std::vector<Case> cases = {
      {"same origin, relative", "https://a.example/v1/x?key=k", "POST", 307, "/v2/x?key=k",
       "https://a.example/v2/x?key=k", "POST", true, true},
      {"same origin, explicit default port", "https://a.example/v1", "POST", 308,
       "https://A.example:443/v2", "https://A.example:443/v2", "POST", true, true},
      {"other host", "https://a.example/v1?key=k", "POST", 307,
       "https://b.example/v1?key=k&alt=sse", "https://b.example/v1?alt=sse", "POST", false, true},
      {"other port", "http://127.0.0.1:1/v1", "POST", 308, "http://127.0.0.1:2/v1",
       "http://127.0.0.1:2/v1", "POST", false, true},
      {"same origin keeps user info", "https://u:p@a.example/v1", "GET", 302, "/v2",
       "https://u:p@a.example/v2", "GET", true, true},
      {"other host loses user info", "https://a.example/v1", "GET", 302,
       "https://u:p@b.example/v1?key=k", "https://b.example/v1", "GET", false, true},
      {"http to https upgrades", "http://a.example/v1", "GET", 301, "https://a.example/v1",
       "https://a.example/v1", "GET", false, true},
      {"https to http refused", "https://a.example/v1", "POST", 307, "http://a.example/v1", "",
       "", false, false},
      {"303 becomes a GET", "https://a.example/v1", "POST", 303, "/done", "https://a.example/done",
       "GET", true, false},
      {"302 after POST becomes a GET", "https://a.example/v1", "POST", 302, "/done",
       "https://a.example/done", "GET", true, false},
      {"unsupported scheme", "https://a.example/v1", "GET", 302, "file:///etc/passwd", "", "",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = FollowRedirect(UpstreamRequest(c.method, c.url, creds, "{}"), c.status, c.location);
    if (c.want_url.empty()) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().kind, ErrorKind::kUnavailable);
      EXPECT_EQ(next.error().message.find("key="), std::string::npos);
      continue;
    }
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->url, c.want_url);
    EXPECT_EQ(next->method, c.want_method);
    EXPECT_EQ(next->body.empty(), !c.keeps_body);
    size_t credentials = 0;
    bool trace = false;
    for (const auto& [n, v] : next->headers) {
      credentials += n == "Authorization" || n == "x-api-key" || n == "X-Goog-Api-Key";
      trace |= n == "X-Trace";
    }
    EXPECT_EQ(credentials, c.keeps_credentials ? 3u : 0u);
    EXPECT_TRUE(trace);
  }
}

TEST(RedactUrlsTest, DropsQueriesAndUserInfo) {
  struct Case {
    std::string text, url, want;
  };
  const std::vector<Case> cases = {
      {R"(GET "https://u:p@h.example/v1/m?key=abc#frag": refused)", "",
       R"(GET "https://h.example/v1/m": refused)"},
      {"Failed for host h?key=abc and key=abc", "https://h/x?key=abc", "Failed for host h and "},
      {"no urls here", "", "no urls here"},
      {"see http://a/b?x=1 and https://c/d?y=2", "", "see http://a/b and https://c/d"},
      {"mail@host http://h/p@x", "", "mail@host http://h/p@x"},  // '@' in the path is no user info
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrls(c.text, c.url), c.want) << c.text;
}

}  // namespace
}  // namespace corvane::http
