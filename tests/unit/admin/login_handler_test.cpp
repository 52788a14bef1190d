/*
 * Calls the login, logout and session-check coroutines directly, without a server, against a real
 * AuthManager whose password comes from a scratch file. Requests are built by hand, and the
 * recorded status, body and headers are compared with exact text. A test's sessions live in its
 * one AuthManager, so a token cut from a login's Set-Cookie can be sent back in a Cookie header or
 * checked with ValidateSession, and table rows that log in or out change what later checks see.
 */
#include "admin/login_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "fixtures/run_coroutine.hpp"
#include "unit/auth/auth_test_util.hpp"

namespace corvane::api {
namespace {

using auth::AuthManager;
using auth::testing::ScratchDir;

constexpr std::string_view kPassword = "correct horse";

class LoginHandlerTest : public ::testing::Test {
 protected:
  // The file ends in a line break that the password sent by the tests does not have, so these
  // logins work only if the break is dropped on loading. A break sent by the client is not
  // dropped: that row of LoginAnswers gets a 401.
  LoginHandlerTest()
      : auth_(dir_.Write("password.txt", std::string(kPassword) + "\n"), options()),
        logger_([this](std::string_view line) { log_.append(line); }, false),
        handler_(auth_, logger_) {}

  // Called while `auth_` is being built, so it may touch only members declared before `auth_`;
  // `console_` is one.
  AuthManager::Options options() {
    AuthManager::Options o;
    o.console = &console_;
    o.cleanup_interval = std::chrono::milliseconds(0);
    return o;
  }

  using Route = http::Awaitable<void> (LoginHandler::*)(http::Request&, http::RequestContext&,
                                                        http::ResponseWriter&);

  // The coroutine holds references to the locals `ctx` and `w`, so it has to be finished before
  // this returns. A new context and writer per call keep headers of one answer out of the next.
  http::RecordingResponseWriter run(Route route, http::Request& req) {
    http::RequestContext ctx;
    http::RecordingResponseWriter w;
    fixtures::Run((handler_.*route)(req, ctx, w));
    return w;
  }

  static http::Request post(std::string path, std::string query, std::string body) {
    http::Request req;
    req.method = "POST";
    req.path = std::move(path);
    req.raw_query = std::move(query);
    // Built from the fields of `req`, because the parameters have been moved from by now.
    // `/admin/api/login` with `password=nope` gives `/admin/api/login?password=nope`; without a
    // query no `?` is added.
    req.target = req.path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
    req.body = std::move(body);
    return req;
  }

  // The session token of a successful login.
  std::string login(bool remember) {
    auto req = post("/admin/api/login", "",
                    R"({"password":"correct horse","remember":)" +
                        std::string(remember ? "true" : "false") + "}");
    auto w = run(&LoginHandler::Login, req);
    EXPECT_EQ(w.status(), 200);
    const std::string cookie(w.headers().Get("Set-Cookie"));
    // In `session=<64 characters>; Path=/...` the first `=` is at 7 and the first `;` at 72, so
    // the token is the 72 - 7 - 1 = 64 characters from offset 8.
    const size_t eq = cookie.find('='), semi = cookie.find(';');
    return cookie.substr(eq + 1, semi - eq - 1);
  }

  // Members are built in this order, and the order matters: `auth_` needs the directory and the
  // console, `logger_` writes into `log_`, and `handler_` is given both `auth_` and `logger_`.
  ScratchDir dir_;
  std::ostringstream console_;
  AuthManager auth_;
  std::string log_;
  common::Logger logger_;
  LoginHandler handler_;
};

TEST_F(LoginHandlerTest, LoginAnswers) {
  struct Case {
    std::string name;
    std::string query;
    std::string body;
    int status;
    std::string answer;
    std::optional<bool> remember;  // set on success: whether the cookie carries Max-Age
  };
  // A JSON body with a password is enough by itself; otherwise the query is read, where `+` and
  // `%20` both mean a space. In the wrong-type row the body does hold a password, `x`, yet the
  // query's is used, so nothing of a body that fails to parse is kept. A missing or empty password
  // is a 400, a wrong one a 401, and `remember=yes` is a 400 although the password is right.
  const Case cases[] = {
      {"json", "", R"({"password":"correct horse"})", 200, R"({"success":true})", false},
      {"json remember", "", R"({"password":"correct horse","remember":true})", 200,
       R"({"success":true})", true},
      {"json names ignore case", "", R"({"Password":"correct horse","REMEMBER":true})", 200,
       R"({"success":true})", true},
      {"json null remember", "", R"({"password":"correct horse","remember":null})", 200,
       R"({"success":true})", false},
      {"query remember", "password=correct+horse&remember=true", "not json", 200,
       R"({"success":true})", true},
      {"query remember=T", "password=correct%20horse&remember=T", "", 200, R"({"success":true})",
       true},
      {"query remember=0", "password=correct+horse&remember=0", "", 200, R"({"success":true})",
       false},
      {"query empty remember", "password=correct+horse&remember=", "", 200, R"({"success":true})",
       false},
      // A body of the wrong shape falls back to the query.
      {"json wrong type", "password=correct+horse", R"({"password":"x","remember":"yes"})", 200,
       R"({"success":true})", false},
      {"query bad boolean", "password=correct+horse&remember=yes", "", 400,
       R"({"error":"invalid request"})", std::nullopt},
      {"not json and no query", "", "password=correct horse", 400,
       R"({"error":"password required"})", std::nullopt},
      {"empty json password", "", R"({"password":""})", 400, R"({"error":"password required"})",
       std::nullopt},
      {"no body", "", "", 400, R"({"error":"password required"})", std::nullopt},
      {"wrong", "", R"({"password":"correct horse "})", 401, R"({"error":"invalid password"})",
       std::nullopt},
      {"with line break", "", R"({"password":"correct horse\n"})", 401,
       R"({"error":"invalid password"})", std::nullopt},
      {"wrong in query", "password=nope", "", 401, R"({"error":"invalid password"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = post("/admin/api/login", c.query, c.body);
    auto w = run(&LoginHandler::Login, req);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.answer);
    EXPECT_EQ(w.headers().Get("Content-Type"), http::kContentTypeJSON);
    const auto cookies = w.headers().GetAll("Set-Cookie");
    if (!c.remember) {
      EXPECT_TRUE(cookies.empty());
      continue;
    }
    ASSERT_EQ(cookies.size(), 1u);
    const std::string_view cookie = cookies[0];
    // `session=` takes 8 characters and the token 64; what follows from offset 72 must be exactly
    // the attributes. Max-Age=2592000 is 30 days in seconds, and without it the cookie lasts for
    // the browser session.
    const std::string token(cookie.substr(8, 64));
    EXPECT_TRUE(auth_.ValidateSession(token));
    const std::string rest(cookie.substr(8 + 64));
    EXPECT_EQ(rest, *c.remember ? "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"
                                : "; Path=/; HttpOnly; SameSite=Lax");
    EXPECT_TRUE(cookie.starts_with("session="));
  }
  // Failed attempts leave no session behind.
  EXPECT_EQ(auth_.SessionCount(), 9u);
}

TEST_F(LoginHandlerTest, CookiesAreSecureOnlyOverTLS) {
  for (const bool tls : {false, true}) {
    auto req = post("/admin/api/login", "", R"({"password":"correct horse","remember":true})");
    req.tls = tls;
    auto in = run(&LoginHandler::Login, req);
    ASSERT_EQ(in.status(), 200);
    EXPECT_EQ(in.headers().Get("Set-Cookie").find("; Secure") != std::string_view::npos, tls);

    auto out_req = post("/admin/api/logout", "", "");
    out_req.tls = tls;
    auto out = run(&LoginHandler::Logout, out_req);
    // Max-Age=0 makes the browser drop the cookie, and Path=/ has to equal the one set at login,
    // or the browser would treat it as another cookie and keep the old one.
    EXPECT_EQ(out.headers().Get("Set-Cookie"),
              tls ? "session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"
                  : "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  }
}

TEST_F(LoginHandlerTest, LogoutRevokesAndAlwaysClears) {
  const std::string token = login(false);
  const std::string other = login(true);
  ASSERT_TRUE(auth_.ValidateSession(token));

  struct Case {
    std::string name;
    std::optional<std::string> cookie_header;
  };
  // The order counts: the fourth row ends the session, and the fifth sends the same token again to
  // show that a second logout gives the same answer. The fourth also has the session cookie behind
  // another one, so the header must be searched by name.
  const Case cases[] = {
      {"no cookie", std::nullopt},
      {"empty cookie", "session="},
      {"unknown session", "session=" + std::string(64, 'a')},
      {"live session", "theme=dark; session=" + token},
      {"same session again", "session=" + token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = post("/admin/api/logout", "", "");
    if (c.cookie_header) req.headers.Add("Cookie", *c.cookie_header);
    auto w = run(&LoginHandler::Logout, req);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), R"({"success":true})");
    EXPECT_EQ(w.headers().Get("Set-Cookie"), "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  }
  EXPECT_FALSE(auth_.ValidateSession(token));
  EXPECT_TRUE(auth_.ValidateSession(other)) << "only the named session ends";
}

TEST_F(LoginHandlerTest, CheckSession) {
  // This session stays live for the whole table, so the `Session=` row can fail only because of
  // the name's spelling.
  const std::string token = login(false);
  struct Case {
    std::optional<std::string> cookie_header;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, 401},
      {"session=", 401},
      {"session=" + std::string(64, 'b'), 401},
      {"Session=" + token, 401},  // cookie names are case-sensitive
      {"session=" + token, 200},
      {"a=1; session=" + token + "; b=2", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie_header.value_or("<none>"));
    http::Request req;
    req.method = "GET";
    req.path = req.target = "/admin/api/session";
    if (c.cookie_header) req.headers.Add("Cookie", *c.cookie_header);
    auto w = run(&LoginHandler::CheckSession, req);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(),
              c.status == 200 ? R"({"authenticated":true})" : R"({"authenticated":false})");
    EXPECT_EQ(w.headers().Get("Content-Type"), http::kContentTypeJSON);
  }
}

// With a password file of nothing but spaces and a line break, no login here succeeds. An empty
// password counts as missing and gets a 400, before any comparison could find it equal to an empty
// stored one. The fixture is not used because it writes a working password.
TEST(LoginHandlerEmptyPassword, WhitespaceOnlyFileRefusesEveryLogin) {
  ScratchDir dir;
  std::ostringstream console;
  AuthManager::Options o;
  o.console = &console;
  o.cleanup_interval = std::chrono::milliseconds(0);
  AuthManager auth(dir.Write("password.txt", "  \n"), o);
  common::Logger logger([](std::string_view) {}, false);
  LoginHandler handler(auth, logger);

  for (const auto& [body, status] : {std::pair<std::string, int>{R"({"password":""})", 400},
                                     {R"({"password":" "})", 401},
                                     {R"({"password":"anything"})", 401}}) {
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/admin/api/login";
    req.body = body;
    http::RequestContext ctx;
    http::RecordingResponseWriter w;
    fixtures::Run(handler.Login(req, ctx, w));
    EXPECT_EQ(w.status(), status) << body;
  }
  // Checked once after the loop, since the three attempts share one AuthManager.
  EXPECT_EQ(auth.SessionCount(), 0u);
}

}  // namespace
}  // namespace corvane::api
