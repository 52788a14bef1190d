// Who reaches the administration API, through the real server: loopback clients always, other
// clients only with a session from the login route. A second loopback address (127.0.0.2)
// stands in for a remote machine.

#include "middleware/admin_access.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth_manager.hpp"
#include "common/logger.hpp"
#include "db/sqlite_store.hpp"
#include "db/wait.hpp"
#include "fixtures/temp_dir.hpp"
#include "http/server.hpp"
#include "loopback_util.hpp"
#include "main/cert.hpp"
#include "main/routes.hpp"
#include "middleware/cors.hpp"
#include "middleware/login.hpp"

namespace corvane {
namespace {

using itest::AppendTo;
namespace fs = std::filesystem;

struct Answer {
  long status = 0;
  std::string body;
  std::vector<std::string> headers;  // "Name: value" lines

  // The first header of that name, compared without regard to case, with leading spaces and the
  // line end removed; nullopt when the answer has none.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& h : headers) {
      // The length check keeps the index in range, and the colon right after the name stops a
      // longer header name with the same beginning from matching.
      if (h.size() > name.size() && h[name.size()] == ':' &&
          strncasecmp(h.data(), name.data(), name.size()) == 0) {
        std::string v = h.substr(name.size() + 1);
        while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        return v;
      }
    }
    return std::nullopt;
  }
};

// One request: a GET /admin/api/keys from the "remote" address unless changed.
struct Call {
  std::string method = "GET";
  std::string path = "/admin/api/keys";
  std::string from = "127.0.0.2";  // the client's source address
  std::vector<std::string> headers;
  std::string body;

  // The setters change this object and return a copy of it. Tests that reuse a Call therefore
  // write Call(base).Path(...), which changes a temporary and leaves `base` as it was.
  Call Method(std::string v) {
    method = std::move(v);
    return *this;
  }
  Call Path(std::string v) {
    path = std::move(v);
    return *this;
  }
  Call From(std::string v) {
    from = std::move(v);
    return *this;
  }
  Call Header(std::string line) {
    headers.push_back(std::move(line));
    return *this;
  }
  Call Body(std::string v) {
    body = std::move(v);
    return *this;
  }
};

// libcurl calls this once per header line, with data that is not null-terminated. Returning
// anything but size * n would make it abort the transfer.
size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * n);
  return size * n;
}

class AdminAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvane::fixtures::MakeTempDir("admin");
    std::ofstream(dir_ / "password.txt") << "open sesame\n";
    auth::AuthManager::Options o;
    o.console = &console_;
    // Time stands still: sessions never expire and a wait after failed logins never ends.
    o.now = [t = std::chrono::steady_clock::now()] { return t; };
    auth_ = std::make_unique<auth::AuthManager>((dir_ / "password.txt").string(), o);
    auto s = db::New((dir_ / "corvane.db").string());
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
    auto key = db::Wait(store_->CreateApiKey("ops", 0));
    ASSERT_TRUE(key);
    api_key_ = key->key_value;
  }

  void TearDown() override {
    // The server stops before the store is released, since requests may still be using it. server_
    // is null when a test failed before it was created.
    if (server_) server_->Shutdown(std::chrono::seconds(5));
    server_.reset();
    store_.reset();
    std::error_code ec;
    // The error_code form does not throw, so a directory that cannot be removed does not fail the
    // test.
    fs::remove_all(dir_, ec);
  }

  // The engine as the gateway builds it for these routes, with a stand-in admin handler.
  void start(bool tls) {
    engine_.Use(http::Recovery());
    engine_.Use(middleware::CORS());
    http::RouteGroup admin = main::registerAdminAccess(engine_, *auth_, *store_, logger_);
    const auto ok = [](http::Request&, http::RequestContext&,
                       http::ResponseWriter& w) -> http::Awaitable<void> {
      // A body of "[]" tells a test that the handler itself was reached, as refusals carry an
      // error object.
      w.Json(200, "[]");
      co_return;
    };
    admin.GET("/keys", ok);
    admin.POST("/keys", ok);
    admin.GET("/providers/export", ok);
    engine_.GET("/v1/models", ok);
    engine_.GET("/admin/dashboard",
                [](http::Request&, http::RequestContext&,
                   http::ResponseWriter& w) -> http::Awaitable<void> {
                  w.Text(200, "dashboard");
                  co_return;
                },
                {middleware::LoginRequired(middleware::AdminAccess(auth_.get()))});

    http::ServerOptions opts;
    opts.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so parallel runs do not collide; send() asks the
    // server for the number.
    opts.port = 0;
    opts.workers = 1;
    opts.tls = tls;
    if (tls) {
      opts.cert_file = (dir_ / "cert.pem").string();
      opts.key_file = (dir_ / "key.pem").string();
      // The directory is new and holds no certificate, so the pair has to be made before the
      // server starts with these paths.
      main::ensureCert(opts.cert_file, opts.key_file, logger_);
    }
    scheme_ = tls ? "https" : "http";
    server_ = std::make_unique<http::Server>(engine_, opts);
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().message;
  }

  Answer send(const Call& c) {
    Answer a;
    CURL* h = curl_easy_init();
    const std::string url = scheme_ + "://127.0.0.1:" + std::to_string(server_->port()) + c.path;
    // The "host!" prefix makes libcurl take the rest as an address to bind to, not as the name of
    // a network interface. The server then sees that address as its peer.
    const std::string iface = "host!" + c.from;
    curl_slist* list = nullptr;
    for (const auto& hd : c.headers) list = curl_slist_append(list, hd.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_INTERFACE, iface.c_str());
    // Changes only the method word, which is enough for OPTIONS; a POST gets its body from the
    // options below.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    if (c.method == "POST") {
      // libcurl keeps the pointer without copying the data, so c.body has to stay unchanged until
      // the transfer is done. Unless a header says otherwise, it also sends a form Content-Type.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendTo);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    // Keeps a proxy set in the environment from taking over requests meant for loopback.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);  // the test's own self-signed certificate
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    const CURLcode rc = curl_easy_perform(h);
    // EXPECT rather than ASSERT: the function returns a value, and the handle and the list must
    // still be freed. After a failed connection the status stays 0.
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << c.method << " " << c.path;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return a;
  }

  // Logs in from a remote address; the session cookie's value.
  std::string login(std::string_view body = R"({"password":"open sesame"})",
                    std::string_view query = "") {
    const Answer a = send(Call()
                              .Method("POST")
                              .Path("/admin/api/login" + std::string(query))
                              .Header("Content-Type: application/json")
                              .Body(std::string(body)));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, R"({"success":true})");
    const auto cookie = a.Header("Set-Cookie");
    EXPECT_TRUE(cookie.has_value());
    last_cookie_ = cookie.value_or("");
    // Cuts out what lies between the first "=" and the first ";": in "session=abc; Path=/" these
    // are at 7 and 11, so 3 characters are taken from 8. With no cookie both are npos, the sums
    // wrap round to substr(0, npos), and the result is "" without an exception.
    const size_t eq = last_cookie_.find('='), semi = last_cookie_.find(';');
    return last_cookie_.substr(eq + 1, semi - eq - 1);
  }

  fs::path dir_;
  // auth_ holds a pointer to this stream, so it is declared first and destroyed last.
  std::ostringstream console_;
  common::Logger logger_{[](std::string_view) {}, false};
  std::unique_ptr<auth::AuthManager> auth_;
  std::unique_ptr<db::SQLiteStore> store_;
  std::string api_key_;
  http::Engine engine_;
  // Declared after the engine, the store and the auth manager, so that it is destroyed before them
  // even without TearDown.
  std::unique_ptr<http::Server> server_;
  std::string scheme_;
  std::string last_cookie_;
};

constexpr std::string_view kLoginRequired = R"({"error":"login required"})";

TEST_F(AdminAccessTest, RemoteClientsNeedASessionLoopbackDoesNot) {
  start(false);

  // Loopback needs nothing.
  EXPECT_EQ(send(Call().From("127.0.0.1")).status, 200);

  // Anything else needs a session: a valid API key or a forwarding header naming loopback
  // does not stand in for one.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"Authorization: Bearer " + api_key_},
      {"X-Forwarded-For: 127.0.0.1"},
      {"X-Real-IP: 127.0.0.1", "Forwarded: for=127.0.0.1"},
      {"Cookie: session=" + std::string(64, 'a')},
  };
  for (const auto& headers : refused) {
    SCOPED_TRACE(headers.empty() ? "<none>" : headers[0]);
    Call c;
    c.headers = headers;
    const Answer a = send(c);
    EXPECT_EQ(a.status, 401);
    // The exact body shows that the refusal comes from the session check, not from some other 401.
    EXPECT_EQ(a.body, kLoginRequired);
  }

  // A session from the login route opens the group and the session check.
  const std::string token = login();
  // Plain HTTP here: a browser would not send a Secure cookie back over it.
  // SessionCookieIsSecureOverTLS covers the other case.
  EXPECT_EQ(last_cookie_.find("Secure"), std::string::npos) << last_cookie_;
  const std::string cookie = "Cookie: session=" + token;
  const Answer keys = send(Call().Header(cookie));
  EXPECT_EQ(keys.status, 200);
  EXPECT_EQ(keys.body, "[]");
  const Answer check = send(Call().Path("/admin/api/session").Header(cookie));
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.body, R"({"authenticated":true})");

  // After logout the same cookie is refused again.
  const Answer out = send(Call().Method("POST").Path("/admin/api/logout").Header(cookie));
  // This POST names no Content-Type, so curl sends its form type; logout accepts that, unlike the
  // POST to /keys in the loopback test.
  EXPECT_EQ(out.status, 200);
  // Max-Age=0 makes a browser drop the cookie at once.
  EXPECT_EQ(out.Header("Set-Cookie"), "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  const Answer after = send(Call().Header(cookie));
  // The test sends the old cookie again on purpose: the session has to be ended on the server too,
  // not just forgotten by the browser.
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, kLoginRequired);
  EXPECT_EQ(send(Call().Path("/admin/api/session").Header(cookie)).status, 401);
}

TEST_F(AdminAccessTest, LoginAnswersThroughTheServer) {
  start(false);
  // The password in the query with a body that is not JSON, and "remember".
  login("password=wrong", "?password=open+sesame&remember=true");
  // 30 days of 86400 seconds make 2592000. The "+" in the query stands for a space, and the
  // query's password is used although the body says "password=wrong".
  EXPECT_NE(last_cookie_.find("; Max-Age=2592000;"), std::string::npos) << last_cookie_;

  // The trailing space makes this a different password: what the client sends is not trimmed.
  const Answer wrong = send(Call()
                                .Method("POST")
                                .Path("/admin/api/login")
                                .Header("Content-Type: application/json")
                                .Body(R"({"password":"open sesame "})"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"invalid password"})");
  EXPECT_FALSE(wrong.Header("Set-Cookie").has_value());

  const Answer empty = send(Call()
                                .Method("POST")
                                .Path("/admin/api/login")
                                .Header("Content-Type: application/json")
                                .Body("{}"));
  // A missing password is a bad request (400), kept apart from a wrong one (401).
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"password required"})");
}

TEST_F(AdminAccessTest, PagesRedirectToTheLoginPage) {
  start(false);
  const Answer page = send(Call().Path("/admin/dashboard").Header("Accept: text/html"));
  // The Accept header decides the form of the refusal: a browser asking for HTML is sent to the
  // login page, while a program asking for JSON gets the same 401 as on the API.
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.Header("Location"), "/admin/login");

  const Answer json = send(Call().Path("/admin/dashboard").Header("Accept: application/json"));
  EXPECT_EQ(json.status, 401);
  EXPECT_EQ(json.body, kLoginRequired);

  EXPECT_EQ(send(Call().Path("/admin/dashboard").From("127.0.0.1")).status, 200);
  const std::string token = login();
  EXPECT_EQ(send(Call().Path("/admin/dashboard").Header("Cookie: session=" + token)).status, 200);
}

TEST_F(AdminAccessTest, SessionCookieIsSecureOverTLS) {
  start(true);
  const std::string token = login();
  // Compared as a whole, so an added or missing attribute fails the test. There is no Max-Age
  // because "remember" was not asked for, which makes it a cookie for the browser session only.
  EXPECT_EQ(last_cookie_, "session=" + token + "; Path=/; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(send(Call().Header("Cookie: session=" + token)).status, 200);
}

// A page in a browser on the gateway's machine reaches it from a loopback peer too: only a
// loopback Host with no Origin, or the gateway's own, counts as a local program.
TEST_F(AdminAccessTest, LoopbackIsTrustedOnlyForLoopbackHostsWithoutForeignOrigins) {
  start(false);
  // Known only once start() has run, as the system chose it.
  const std::string port = std::to_string(server_->port());
  const std::string own = "http://127.0.0.1:" + port;
  struct Case {
    std::string name;
    std::string host;    // "" leaves curl's own (127.0.0.1:port)
    std::string origin;  // "" sends none
    long get_status;     // GET /admin/api/providers/export
    long text_post;      // POST /admin/api/keys with a text/plain body
    long json_post;      // POST /admin/api/keys with a JSON body
  };
  // The POST columns show the order of the checks. A foreign or null origin gives 403 whatever the
  // body type; next a type other than JSON gives 415; only then does a missing session give 401. A
  // GET skips the first two, so the same origins give it 401: it merely loses the loopback
  // exemption. In the row where host and origin agree on evil.example, the origin is not foreign,
  // but the host is not loopback, so a session is still needed.
  const std::vector<Case> cases = {
      {"loopback host, no origin", "", "", 200, 415, 200},
      {"localhost host, no origin", "localhost:" + port, "", 200, 415, 200},
      {"loopback host, own origin", "", own, 200, 415, 200},
      {"loopback host, foreign origin", "", "http://evil.example", 401, 403, 403},
      {"loopback host, null origin", "", "null", 401, 403, 403},
      {"rebinding host, no origin", "evil.example:" + port, "", 401, 415, 401},
      {"rebinding host, its own origin", "evil.example:" + port, "http://evil.example:" + port, 401,
       415, 401},
      {"rebinding host, foreign origin", "evil.example:" + port, "http://other.example", 401, 403,
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call base = Call().From("127.0.0.1");
    // A Host line in the header list replaces the one curl would send; the connection still goes
    // to 127.0.0.1.
    if (!c.host.empty()) base = base.Header("Host: " + c.host);
    if (!c.origin.empty()) base = base.Header("Origin: " + c.origin);

    const Answer get = send(Call(base).Path("/admin/api/providers/export"));
    EXPECT_EQ(get.status, c.get_status) << get.body;
    const Answer text =
        send(Call(base).Method("POST").Header("Content-Type: text/plain").Body(R"({"name":"x"})"));
    EXPECT_EQ(text.status, c.text_post) << text.body;
    // The charset parameter is there to show that the type is matched without its parameters.
    const Answer json = send(Call(base)
                                 .Method("POST")
                                 .Header("Content-Type: application/json; charset=utf-8")
                                 .Body(R"({"name":"x"})"));
    EXPECT_EQ(json.status, c.json_post) << json.body;
    for (const Answer* a : {&get, &text, &json}) {
      // Holds for accepted and refused requests alike, the gateway's own origin included.
      EXPECT_FALSE(a->Header("Access-Control-Allow-Origin").has_value());
    }
  }
  // The table checks statuses only; these two requests pin down the texts of the 415 and the 403.
  const Answer text =
      send(Call().From("127.0.0.1").Method("POST").Header("Content-Type: text/plain").Body("{}"));
  EXPECT_EQ(text.body, R"({"error":"content type must be application/json"})");
  const Answer cross = send(Call()
                                .From("127.0.0.1")
                                .Method("POST")
                                .Header("Origin: http://evil.example")
                                .Header("Content-Type: application/json")
                                .Body("{}"));
  EXPECT_EQ(cross.body, R"({"error":"cross-origin request refused"})");
}

TEST_F(AdminAccessTest, ASessionDoesNotLetAnotherSiteChangeAnything) {
  start(false);
  const std::string cookie = "Cookie: session=" + login();
  const Call post = Call()
                        .Method("POST")
                        .Header(cookie)
                        .Header("Content-Type: application/json")
                        .Body(R"({"name":"x"})");
  // The control: without an Origin the session is accepted, so the 403 that follows is due to the
  // Origin alone.
  EXPECT_EQ(send(Call(post)).status, 200);
  EXPECT_EQ(send(Call(post).Header("Origin: http://evil.example")).status, 403);
  // Login and logout are guarded the same way.
  EXPECT_EQ(send(Call()
                     .Method("POST")
                     .Path("/admin/api/login")
                     .Header("Origin: http://evil.example")
                     .Header("Content-Type: application/json")
                     .Body(R"({"password":"open sesame"})"))
                .status,
            403);
}

TEST_F(AdminAccessTest, NoCorsOnAdministrationPathsTheClientApiKeepsIt) {
  start(false);
  for (const std::string path : {"/admin/api/keys", "/admin/dashboard", "/admin/api/login"}) {
    SCOPED_TRACE(path);
    const Answer pre = send(Call()
                                .Method("OPTIONS")
                                .Path(path)
                                .Header("Origin: http://evil.example")
                                .Header("Access-Control-Request-Method: POST"));
    // The preflight itself is answered, but without the allow headers a browser will not go on to
    // send the real request.
    EXPECT_EQ(pre.status, 204);
    EXPECT_FALSE(pre.Header("Access-Control-Allow-Origin").has_value());
    EXPECT_FALSE(pre.Header("Access-Control-Allow-Methods").has_value());
  }
  // Only a GET route is registered for this path, so the 204 comes from the CORS middleware. "*"
  // is sent even though the request names no Origin.
  const Answer pre = send(Call().Method("OPTIONS").Path("/v1/models"));
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(send(Call().Path("/v1/models")).Header("Access-Control-Allow-Origin"), "*");
}

TEST_F(AdminAccessTest, RepeatedWrongPasswordsAreSlowedDown) {
  start(false);
  const Call wrong = Call()
                         .Method("POST")
                         .Path("/admin/api/login")
                         .Header("Content-Type: application/json")
                         .Body(R"({"password":"guess"})");
  // Five failures from one address are answered normally; the sixth attempt is the first to be
  // held back. The fixture's clock stands still, so the wait cannot run out during the test,
  // however slow the machine is.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send(wrong).status, 401) << i;
  const Answer blocked = send(wrong);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, R"({"error":"too many failed attempts"})");
  EXPECT_TRUE(blocked.Header("Retry-After").has_value());
  // Even the right password waits; another address does not.
  const Call right = Call(wrong).Body(R"({"password":"open sesame"})");
  EXPECT_EQ(send(right).status, 429);
  EXPECT_EQ(send(Call(right).From("127.0.0.3")).status, 200);
}

}  // namespace
}  // namespace corvane
