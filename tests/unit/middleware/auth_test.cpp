#include "middleware/auth.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.hpp"
#include "common/time.hpp"
#include "db/sqlite_store.hpp"
#include "db/wait.hpp"
#include "fixtures/run_coroutine.hpp"
#include "fixtures/temp_dir.hpp"
#include "models/request_facts.hpp"

namespace corvane::middleware {
namespace {

// The scheme must be exactly "Bearer" plus one space, in that case, and what follows is returned
// untrimmed. "Bearer  sk-abc" with two spaces thus yields " sk-abc". An empty result stands for no
// token, whatever the cause.
TEST(ExtractBearerToken, Table) {
  struct Case {
    // nullopt adds no header at all, whereas "" adds one with an empty value.
    std::optional<std::string> header;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"Bearer", ""},
      {"Bearer ", ""},
      {"bearer sk-abc", ""},
      {"BEARER sk-abc", ""},
      {"Basic dXNlcjpwYXNz", ""},
      {"Bearer sk-abc", "sk-abc"},
      {"Bearer  sk-abc", " sk-abc"},
      {"Bearer sk-abc ", "sk-abc "},
      {"Bearer x", "x"},
  };
  for (const auto& c : cases) {
    http::Request req;
    if (c.header) req.headers.Add("Authorization", *c.header);
    EXPECT_EQ(extractBearerToken(req), c.want) << (c.header ? *c.header : "<no header>");
  }

  // Only the first Authorization header counts, and no other header is looked at.
  http::Request two;
  two.headers.Add("authorization", "Basic abc");
  two.headers.Add("Authorization", "Bearer sk-second");
  // The lower-case name counts as the same header, so "Basic abc" comes first, and the valid
  // second header is not used as a fallback.
  EXPECT_EQ(extractBearerToken(two), "");
  http::Request other;
  other.headers.Add("X-Api-Key", "sk-abc");
  other.headers.Add("Proxy-Authorization", "Bearer sk-abc");
  EXPECT_EQ(extractBearerToken(other), "");
}

// The handler and the logger callback write into this object through `this`. Tests read those
// members only after serve() has run the coroutine to its end.
class AuthMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixtures::MakeTempDir("auth");
    auto s = db::New(dir_ + "/corvane.db");
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);

    // The route is registered once and serves all of a test's requests, so state kept by the
    // store, such as its key cache, carries over from one serve() to the next.
    engine_.POST("/v1/chat/completions",
                 [this](http::Request&, http::RequestContext& ctx,
                        http::ResponseWriter& w) -> http::Awaitable<void> {
                   handler_thread_ = std::this_thread::get_id();
                   seen_ = models::FactsOf(ctx).api_key;
                   key_in_x_api_key_ = models::FactsOf(ctx).key_in_x_api_key;
                   w.Text(200, "ok");
                   co_return;
                 },
                 {AuthMiddleware(*store_, &logger_)});
  }

  void TearDown() override {
    // The store goes first, because its database file lies in the directory removed below. The
    // error_code overload keeps a failed removal from throwing.
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Serves one request on an event loop run by this thread.
  http::RecordingResponseWriter serve(std::optional<std::string> authorization,
                                      std::optional<std::string> x_api_key = std::nullopt) {
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/v1/chat/completions";
    if (authorization) req.headers.Add("Authorization", *authorization);
    if (x_api_key) req.headers.Add("x-api-key", *x_api_key);
    http::RequestContext ctx;
    http::RecordingResponseWriter w;
    // Cleared before each request, so an empty seen_ afterwards means the handler did not run for
    // this one. key_in_x_api_key_ is not cleared and is only meaningful after a 200.
    seen_.reset();
    handler_thread_.reset();
    fixtures::Run(engine_.Serve(req, ctx, w));
    return w;
  }

  std::string dir_;
  std::unique_ptr<db::SQLiteStore> store_;
  http::Engine engine_;
  std::optional<models::ApiKey> seen_;
  std::optional<std::thread::id> handler_thread_;
  bool key_in_x_api_key_ = false;
  std::vector<std::string> log_lines_;
  common::Logger logger_{[this](std::string_view line) { log_lines_.emplace_back(line); }, false};
};

constexpr std::string_view kMissing = R"({"error":"missing or invalid authorization header"})";
constexpr std::string_view kInvalid = R"({"error":"invalid api key"})";

TEST_F(AuthMiddlewareTest, RefusesRequestsWithoutAnAcceptedKey) {
  auto key = db::Wait(store_->CreateApiKey("client", 0));
  ASSERT_TRUE(key);
  ASSERT_TRUE(db::Wait(store_->UpdateApiKey(key->id, "client", false, 0)));

  struct Case {
    std::optional<std::string> authorization;
    std::string_view body;
  };
  const Case cases[] = {
      {std::nullopt, kMissing},
      {"Bearer ", kMissing},
      {"bearer " + key->key_value, kMissing},
      {"Bearer sk-unknown", kInvalid},
      {"Bearer  " + key->key_value, kInvalid},
      {"Bearer " + key->key_value, kInvalid},  // inactive
  };
  for (const auto& c : cases) {
    auto w = serve(c.authorization);
    EXPECT_EQ(w.status(), 401) << c.authorization.value_or("<none>");
    EXPECT_EQ(w.body(), c.body) << c.authorization.value_or("<none>");
    EXPECT_EQ(w.headers().Get("Content-Type"), http::kContentTypeJSON);
    EXPECT_FALSE(seen_.has_value()) << "handler ran";
  }
}

TEST_F(AuthMiddlewareTest, AcceptedKeyReachesTheHandlerOnTheCallersThread) {
  auto key = db::Wait(store_->CreateApiKey("client", 60));
  ASSERT_TRUE(key);

  // First request misses the cache and waits for the store thread; the second is answered
  // from memory. Both resume on this thread, the event loop's.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(store_->VerifyApiKeyCached(key->key_value).has_value(), round == 1);
    auto w = serve("Bearer " + key->key_value);
    EXPECT_EQ(w.status(), 200);
    ASSERT_TRUE(seen_.has_value());
    EXPECT_EQ(seen_->id, key->id);
    EXPECT_EQ(seen_->name, "client");
    EXPECT_EQ(seen_->rate_limit_rpm, 60);
    EXPECT_EQ(handler_thread_, std::this_thread::get_id());
  }

  // Deactivation is seen by the very next request.
  ASSERT_TRUE(db::Wait(store_->UpdateApiKey(key->id, "client", false, 60)));
  EXPECT_EQ(serve("Bearer " + key->key_value).body(), kInvalid);
}

// An expired key is refused like an unknown one, from the store and from the cache alike; moving
// its expiry into the future lets it in again at once.
TEST_F(AuthMiddlewareTest, ExpiredKeyIsRefusedLikeAnInvalidOne) {
  models::ApiKeyLimits limits;
  const common::Time now = common::Now();
  limits.expires_at = common::Time{now.unix_sec + 3600, 0, 0};
  auto key = db::Wait(store_->CreateApiKey("client", 0, limits));
  ASSERT_TRUE(key);
  EXPECT_EQ(serve("Bearer " + key->key_value).status(), 200);  // cached now

  models::ApiKeyLimitsChange past;
  past.expires_at = common::Time{now.unix_sec - 1, 0, 0};
  ASSERT_TRUE(db::Wait(store_->UpdateApiKey(key->id, "client", true, 0, past)));
  for (int round = 0; round < 2; ++round) {  // read from the store, then from the cache
    seen_.reset();
    auto w = serve("Bearer " + key->key_value);
    EXPECT_FALSE(seen_.has_value()) << "handler ran";
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.body(), kInvalid);
    EXPECT_TRUE(store_->VerifyApiKeyCached(key->key_value).has_value());
  }

  models::ApiKeyLimitsChange never;
  never.expires_at = std::optional<common::Time>();
  ASSERT_TRUE(db::Wait(store_->UpdateApiKey(key->id, "client", true, 0, never)));
  EXPECT_EQ(serve("Bearer " + key->key_value).status(), 200);
}

// A failing database is not a bad key: 500 (503 while the store is closing), logged.
TEST_F(AuthMiddlewareTest, StoreFailureIsAServerErrorNotAnInvalidKey) {
  auto key = db::Wait(store_->CreateApiKey("client", 0));
  ASSERT_TRUE(key);
  auto broken = store_->Run([](db::Connection& c) { return c.Exec("DROP TABLE api_keys"); });
  ASSERT_TRUE(broken) << broken.error().message;
  auto w = serve("Bearer sk-never-cached");
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(w.body().find("verify api key"), std::string::npos) << w.body();
  ASSERT_EQ(log_lines_.size(), 1u);
  EXPECT_NE(log_lines_[0].find(R"("level":"error")"), std::string::npos) << log_lines_[0];
  EXPECT_NE(log_lines_[0].find(R"("msg":"verify api key")"), std::string::npos) << log_lines_[0];

  store_->Close();
  w = serve("Bearer sk-never-cached-either");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), R"({"error":"sql: database is closed"})");
  EXPECT_FALSE(seen_.has_value());
}

TEST_F(AuthMiddlewareTest, TheKeyMayComeInXApiKeyWhenThereIsNoAuthorization) {
  auto key = db::Wait(store_->CreateApiKey("client", 0));
  ASSERT_TRUE(key);
  EXPECT_EQ(serve(std::nullopt, key->key_value).status(), 200);
  ASSERT_TRUE(seen_.has_value());
  EXPECT_TRUE(key_in_x_api_key_);
  EXPECT_EQ(serve("Bearer " + key->key_value, "sk-other").status(), 200);
  EXPECT_FALSE(key_in_x_api_key_);  // the client's own x-api-key goes upstream then
  EXPECT_EQ(serve("Basic eDp5", key->key_value).body(), kMissing);
  EXPECT_EQ(serve(std::nullopt, "sk-unknown").body(), kInvalid);
}

}  // namespace
}  // namespace corvane::middleware
