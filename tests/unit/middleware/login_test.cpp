/*
 * Sends requests through engines guarded by LoginRequired, by AdminAuth, and by both in a row, and
 * checks who gets in and how the others are refused. A Call describes a request, serve() turns it
 * into headers and a peer address and runs it, and the handler notes that it was reached and which
 * API key it saw. Sessions come from a real AuthManager and keys from a real SQLite store, both
 * kept in a temporary directory.
 */
#include "middleware/login.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "db/sqlite_store.hpp"
#include "db/wait.hpp"
#include "fixtures/run_coroutine.hpp"
#include "fixtures/temp_dir.hpp"
#include "middleware/admin_auth.hpp"
#include "models/request_facts.hpp"

namespace corvane::middleware {
namespace {

TEST(IsLocalhost, OnlyTheTwoLoopbackTexts) {
  for (std::string_view a : {"127.0.0.1", "::1"}) EXPECT_TRUE(isLocalhost(a)) << a;
  for (std::string_view a : {"", "127.0.0.2", "127.0.0.1:80", "[::1]", "::ffff:127.0.0.1",
                             "0:0:0:0:0:0:0:1", "localhost", "192.168.1.20", "10.0.0.1"}) {
    EXPECT_FALSE(isLocalhost(a)) << a;
  }
}

// One request to the checks: a remote GET /admin/api/keys unless changed.
struct Call {
  std::string method = "GET";
  std::string path = "/admin/api/keys";
  // An address from a range reserved for documentation, so a Call counts as remote unless Peer()
  // changes it.
  std::string peer = "203.0.113.9";
  // Unset sends no Cookie header at all, while an empty string sends "session=" with nothing after
  // it; the cases tell the two apart.
  std::optional<std::string> cookie;  // the "session" cookie's value
  std::optional<std::string> accept;
  std::optional<std::string> authorization;
  std::optional<std::string> forwarded_for;
  // What a program on the gateway's machine sends; a loopback peer counts as local only with it.
  std::string host = "127.0.0.1:8080";

  // Each setter returns a changed copy and leaves its object alone, so calls chain from a
  // temporary and a shared Call can be reused as a base.
  Call Method(std::string v) const { return with(&Call::method, std::move(v)); }
  Call Path(std::string v) const { return with(&Call::path, std::move(v)); }
  Call Peer(std::string v) const { return with(&Call::peer, std::move(v)); }
  Call Cookie(std::string v) const { return withOpt(&Call::cookie, std::move(v)); }
  Call Accept(std::string v) const { return withOpt(&Call::accept, std::move(v)); }
  Call Auth(std::string v) const { return withOpt(&Call::authorization, std::move(v)); }
  Call Forwarded(std::string v) const { return withOpt(&Call::forwarded_for, std::move(v)); }
  Call Host(std::string v) const { return with(&Call::host, std::move(v)); }

 private:
  // The pointer to member picks the field to replace, which lets one helper serve all the plain
  // string fields.
  Call with(std::string Call::*m, std::string v) const {
    Call c = *this;
    c.*m = std::move(v);
    return c;
  }
  // Assigning a string always engages the optional, even when the string is empty, so Cookie("")
  // still sends its header.
  Call withOpt(std::optional<std::string> Call::*m, std::string v) const {
    Call c = *this;
    c.*m = std::move(v);
    return c;
  }
};

class AdminChecksTest : public ::testing::Test {
 protected:
  // The work is done here and not in a constructor because ASSERT_TRUE needs a function returning
  // void.
  void SetUp() override {
    dir_ = fixtures::MakeTempDir("login");
    // The temporary stream is flushed and closed at the end of this statement, so the password is
    // on disk before AuthManager is given the path.
    std::ofstream(dir_ + "/password.txt") << "pw\n";
    auth::AuthManager::Options o;
    // AuthManager keeps its console output in this stream; console_ is declared before auth_ and
    // therefore outlives it.
    o.console = &console_;
    o.cleanup_interval = std::chrono::milliseconds(0);
    auth_.emplace(dir_ + "/password.txt", o);
    auto s = db::New(dir_ + "/corvane.db");
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);

    // The shared handler records what got through the checks. It is the one place that sets
    // reached_ to true or fills seen_key_.
    auto ok = [this](http::Request&, http::RequestContext& ctx,
                     http::ResponseWriter& w) -> http::Awaitable<void> {
      reached_ = true;
      seen_key_ = models::FactsOf(ctx).api_key;
      w.Text(200, "ok");
      co_return;
    };
    // LoginRequired alone, as the admin pages would use it, and the admin API's pair.
    for (std::string_view p : {"/admin/login", "/admin/dashboard", "/admin/static/app.js"}) {
      // Login page, dashboard and static file get the same check with the same arguments, so the
      // differences in the cases come from the request's path and not from the route setup.
      pages_.GET(p, ok, {LoginRequired(AdminAccess(&*auth_))});
    }
    pages_.POST("/admin/api/login", ok, {LoginRequired(AdminAccess(&*auth_))});
    pages_.GET("/admin/api/keys", ok, {LoginRequired(AdminAccess(&*auth_))});
    adminOnly_.GET("/admin/api/keys", ok, {AdminAuth(*store_, AdminAccess(&*auth_))});
    // LoginRequired stands first, so it answers a caller that both checks would refuse;
    // BothChecksTogether relies on this order for the body it expects.
    full_
        .Group("/admin/api",
               {LoginRequired(AdminAccess(&*auth_)), AdminAuth(*store_, AdminAccess(&*auth_))})
        .GET("/keys", ok);
  }

  void TearDown() override {
    // The store goes first so that the database is no longer in use when its directory is deleted.
    // The error_code overload keeps a failed cleanup from throwing.
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs one request and returns the recorded answer. What the handler saw stays in reached_ and
  // seen_key_ until the next call, so read them before serving again.
  http::RecordingResponseWriter serve(http::Engine& engine, const Call& c) {
    http::Request req;
    req.method = c.method;
    req.path = req.target = c.path;
    req.peer_ip = c.peer;
    req.headers.Add("Host", c.host);
    if (c.cookie) req.headers.Add("Cookie", "session=" + *c.cookie);
    if (c.accept) req.headers.Add("Accept", *c.accept);
    if (c.authorization) req.headers.Add("Authorization", *c.authorization);
    if (c.forwarded_for) req.headers.Add("X-Forwarded-For", *c.forwarded_for);
    http::RequestContext ctx;
    http::RecordingResponseWriter w;
    // Both are cleared first, or a refused request would appear to have reached the handler with
    // the previous request's key.
    reached_ = false;
    seen_key_.reset();
    fixtures::Run(engine.Serve(req, ctx, w));
    // Holds for each case in the tables: a refusal must not run the handler, and a 200 must come
    // from it.
    EXPECT_EQ(reached_, w.status() == 200);
    return w;
  }

  std::string session() {
    auto t = auth_->CreateSession(false);
    EXPECT_TRUE(t);
    return t.value_or("");
  }

  // The engines' checks hold a pointer to the AuthManager in auth_, and those of two engines also
  // refer to the store.
  std::string dir_;
  std::ostringstream console_;
  std::optional<auth::AuthManager> auth_;
  std::unique_ptr<db::SQLiteStore> store_;
  http::Engine pages_, adminOnly_, full_;
  bool reached_ = false;
  std::optional<models::ApiKey> seen_key_;
};

// The two checks refuse with different bodies, which is how a test tells which of them answered.
constexpr std::string_view kLoginRequired = R"({"error":"login required"})";
constexpr std::string_view kRemote = R"({"error":"authentication required for remote access"})";

TEST_F(AdminChecksTest, LoginRequired) {
  const std::string valid = session();
  const std::string revoked = session();
  // The token was real until now, so its case covers a session that has ended and not just an
  // unknown string.
  auth_->RevokeSession(revoked);

  struct Case {
    std::string name;
    Call call;
    int status;
    std::string_view body;  // for 401; the Location for 302
  };
  // A refused page gets a redirect to the login page, while an API path gets a 401 with JSON. An
  // Accept header that names application/json turns a page's redirect into the 401 too, even when
  // text/html comes first. A loopback peer passes without a session just as long as its Host
  // header is local as well.
  const Case cases[] = {
      {"login page is open", Call().Path("/admin/login"), 200, ""},
      {"login route is open", Call().Method("POST").Path("/admin/api/login"), 200, ""},
      {"static files are open", Call().Path("/admin/static/app.js"), 200, ""},
      {"ipv4 loopback", Call().Path("/admin/dashboard").Peer("127.0.0.1"), 200, ""},
      {"ipv6 loopback", Call().Peer("::1"), 200, ""},
      {"valid session", Call().Path("/admin/dashboard").Cookie(valid), 200, ""},
      {"page without session", Call().Path("/admin/dashboard"), 302, "/admin/login"},
      {"page, revoked session", Call().Path("/admin/dashboard").Cookie(revoked), 302,
       "/admin/login"},
      {"page, empty cookie", Call().Path("/admin/dashboard").Cookie(""), 302, "/admin/login"},
      {"page wanting json",
       Call().Path("/admin/dashboard").Accept("text/html, application/json;q=0.9"), 401,
       kLoginRequired},
      {"api path", Call(), 401, kLoginRequired},
      {"api path, private network", Call().Peer("192.168.1.20"), 401, kLoginRequired},
      {"api path, other loopback", Call().Peer("127.0.0.2"), 401, kLoginRequired},
      {"forwarding header is ignored", Call().Forwarded("127.0.0.1"), 401, kLoginRequired},
      {"loopback peer, foreign host", Call().Peer("127.0.0.1").Host("evil.example:8080"), 401,
       kLoginRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = serve(pages_, c.call);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 401) {
      EXPECT_EQ(w.body(), c.body);
    }
    if (c.status == 302) {
      EXPECT_EQ(w.headers().Get("Location"), c.body);
      EXPECT_EQ(w.body(), "");
    }
  }
}

TEST_F(AdminChecksTest, AdminAuth) {
  auto key = db::Wait(store_->CreateApiKey("ops", 0));
  ASSERT_TRUE(key);
  auto inactive = db::Wait(store_->CreateApiKey("old", 0));
  ASSERT_TRUE(inactive);
  // The key is created active and then switched off, leaving a stored key whose value matches but
  // which must not count.
  ASSERT_TRUE(db::Wait(store_->UpdateApiKey(inactive->id, "old", false, 0)));
  const std::string valid = session();

  struct Case {
    std::string name;
    Call call;
    int status;
    // Whether the handler found a key in the request's facts. It is false for each 401, as the
    // handler never ran.
    bool key_recorded;
  };
  const Case cases[] = {
      // A key is recorded for the handler but opens nothing by itself.
      {"api key", Call().Auth("Bearer " + key->key_value), 401, false},
      {"api key and session", Call().Cookie(valid).Auth("Bearer " + key->key_value), 200, true},
      {"session", Call().Cookie(valid), 200, false},
      {"unknown key, session", Call().Cookie(valid).Auth("Bearer sk-nope"), 200, false},
      {"loopback", Call().Peer("127.0.0.1"), 200, false},
      {"ipv6 loopback", Call().Peer("::1"), 200, false},
      {"192.168. is not local", Call().Peer("192.168.1.20"), 401, false},
      {"10. is not local", Call().Peer("10.1.2.3"), 401, false},
      {"remote", Call(), 401, false},
      {"remote, inactive key", Call().Auth("Bearer " + inactive->key_value), 401, false},
      {"remote, unknown key", Call().Auth("Bearer sk-nope"), 401, false},
      {"172.16. is not private here", Call().Peer("172.16.0.1"), 401, false},
      {"lookalike prefix", Call().Peer("100.1.2.3"), 401, false},
      {"remote, forwarded", Call().Forwarded("127.0.0.1"), 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = serve(adminOnly_, c.call);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 401) {
      EXPECT_EQ(w.body(), kRemote);
    }
    EXPECT_EQ(seen_key_.has_value(), c.key_recorded);
    // EXPECT_EQ above does not end the test, so seen_key_ is tested again before it is
    // dereferenced.
    if (c.key_recorded && seen_key_) {
      EXPECT_EQ(seen_key_->id, key->id);
    }
  }
}

TEST_F(AdminChecksTest, BothChecksTogether) {
  auto key = db::Wait(store_->CreateApiKey("ops", 0));
  ASSERT_TRUE(key);
  const std::string valid = session();
  const std::string bearer = "Bearer " + key->key_value;

  struct Case {
    std::string name;
    Call call;
    int status;
  };
  const Case cases[] = {
      {"loopback, nothing else", Call().Peer("127.0.0.1"), 200},
      {"remote with session", Call().Cookie(valid), 200},
      {"remote with key only", Call().Auth(bearer), 401},
      {"private network without session", Call().Peer("192.168.1.20"), 401},
      {"remote with forwarding header", Call().Forwarded("127.0.0.1"), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = serve(full_, c.call);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 401) {
      // AdminAuth would have answered with kRemote, so this body shows that LoginRequired refused
      // first.
      EXPECT_EQ(w.body(), kLoginRequired);
    }
  }

  // A key sent alongside a session is still recorded for the handler.
  const Call both = Call().Cookie(valid).Auth(bearer);
  EXPECT_EQ(serve(full_, both).status(), 200);
  // Filled by the request just served. ASSERT stops the test here if it is empty, before the next
  // line dereferences it.
  ASSERT_TRUE(seen_key_.has_value());
  EXPECT_EQ(seen_key_->id, key->id);
}

}  // namespace
}  // namespace corvane::middleware
