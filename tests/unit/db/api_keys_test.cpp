#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/time.hpp"
#include "db/api_key_cache.hpp"
#include "db/sqlite_store.hpp"
#include "db/wait.hpp"
#include "db_test_util.hpp"
#include "fixtures/run_coroutine.hpp"

namespace corvane::db {
namespace {

using testing::Rows;
using testing::Scalar;
using testing::TempDir;

class ApiKeyStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use store_ without
  // checking it for null.
  void SetUp() override {
    auto s = New(tmp_.Path("corvane.db"));
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  models::ApiKey create(const std::string& name, int64_t rpm = 0) {
    auto k = db::Wait(store_->CreateApiKey(name, rpm));
    EXPECT_TRUE(k) << k.error().message;
    return k ? *k : models::ApiKey{};
  }

  // Runs SQL on the store's connection without going through a key operation, so the cache is not
  // told of the change.
  void exec(const std::string& sql) {
    auto r = store_->Run([&](Connection& c) { return c.ExecScript(sql); });
    ASSERT_TRUE(r) << r.error().message;
  }

  void expectRefused(std::string_view value) {
    auto v = db::Wait(store_->VerifyApiKey(std::string(value)));
    ASSERT_FALSE(v) << "accepted " << value;
    EXPECT_EQ(v.error().message, "invalid api key");
  }

  // Whether the check in front of a request accepts the value from memory alone.
  bool cachedAccepts(std::string_view value) {
    auto cached = store_->VerifyApiKeyCached(value);
    return cached && *cached;
  }

  int64_t verifiedId(std::string_view value) {
    auto v = db::Wait(store_->VerifyApiKey(std::string(value)));
    EXPECT_TRUE(v) << v.error().message;
    return v ? v->id : -1;
  }

  // Declared before store_ and so destroyed after it: the store goes first, while the directory
  // object still exists.
  TempDir tmp_;
  std::unique_ptr<SQLiteStore> store_;
};

// An empty text passes as well, so callers have to check the length themselves.
bool isLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(ApiKeyValues, GeneratedValueShapeAndHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto v = GenerateKeyValue();
    ASSERT_TRUE(v);
    // 43 characters are "sk-" plus 40 hex digits, which is 20 bytes of key material.
    ASSERT_EQ(v->size(), 43u);
    EXPECT_EQ(v->substr(0, 3), "sk-");
    EXPECT_TRUE(isLowerHex(v->substr(3))) << *v;
    EXPECT_TRUE(seen.insert(*v).second) << "repeated " << *v;
  }
  // The known SHA-256 result for "abc", in lowercase hex. It pins the hash as unsalted, so equal
  // values give equal hashes and a key can be looked up by its hash.
  EXPECT_EQ(*HashKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ApiKeyStoreTest, CreateStoresValuePrefixHashAndRealTime) {
  const auto before = common::Now();
  const auto a = create("alpha", 30);
  const auto b = create("beta");

  EXPECT_GT(a.id, 0);
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.key_value, b.key_value);
  EXPECT_EQ(a.key_value.size(), 43u);
  EXPECT_EQ(a.key_prefix, a.key_value.substr(0, 12));
  EXPECT_EQ(a.name, "alpha");
  EXPECT_TRUE(a.is_active);
  EXPECT_EQ(a.rate_limit_rpm, 30);
  EXPECT_EQ(a.call_count, 0);
  EXPECT_TRUE(a.key_hash.empty());
  EXPECT_FALSE(a.created_at.IsZero());
  EXPECT_LE(before.unix_sec, a.created_at.unix_sec);
  EXPECT_LE(a.created_at.unix_sec, common::Now().unix_sec + 1);

  const auto row = Rows(*store_,
                        "SELECT name, key_prefix, key_value, key_hash, is_active, rate_limit_rpm "
                        "FROM api_keys WHERE id = " +
                            std::to_string(a.id));
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (std::vector<std::string>{"alpha", a.key_prefix, a.key_value,
                                              *HashKey(a.key_value), "1", "30"}));

  // The answer's time is what a later read gives.
  auto listed = db::Wait(store_->GetApiKeyByName("alpha"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->created_at, a.created_at);
}

TEST_F(ApiKeyStoreTest, DuplicateNameIsRefusedByTheDatabase) {
  create("dup");
  auto again = db::Wait(store_->CreateApiKey("dup", 0));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("UNIQUE constraint failed"), std::string::npos)
      << again.error().message;
  EXPECT_EQ(Scalar(*store_, "SELECT COUNT(*) FROM api_keys"), "1");
}

TEST_F(ApiKeyStoreTest, GetByName) {
  const auto k = create("someone", 5);
  auto got = db::Wait(store_->GetApiKeyByName("someone"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, k.id);
  EXPECT_EQ(got->key_value, k.key_value);
  EXPECT_EQ(got->key_hash, *HashKey(k.key_value));
  EXPECT_EQ(got->rate_limit_rpm, 5);

  auto missing = db::Wait(store_->GetApiKeyByName("nobody"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "api key not found: nobody");
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

TEST_F(ApiKeyStoreTest, ListCountsOnlyEachKeysOwnRequestsNewestFirst) {
  auto empty = db::Wait(store_->ListApiKeys());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const auto older = create("older");
  const auto newer = create("newer");
  const auto idle = create("idle");
  // Through the store's own insert: the counts come from the per-key totals kept with the rows.
  const auto logged = [&](std::optional<int64_t> key) {
    models::RequestLog r;
    r.request_id = "r";
    r.api_key_id = key;
    r.created_at = common::Now();
    auto done = db::Wait(store_->InsertRequestLog(r));
    ASSERT_TRUE(done) << done.error().message;
  };
  for (int i = 0; i < 3; ++i) logged(older.id);
  logged(newer.id);
  logged(std::nullopt);

  auto list = db::Wait(store_->ListApiKeys());
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "idle");
  EXPECT_EQ((*list)[1].name, "newer");
  EXPECT_EQ((*list)[2].name, "older");
  EXPECT_EQ((*list)[0].call_count, 0);
  EXPECT_EQ((*list)[1].call_count, 1);
  EXPECT_EQ((*list)[2].call_count, 3);
  EXPECT_EQ((*list)[2].key_value, older.key_value);
  EXPECT_EQ((*list)[2].key_hash, *HashKey(older.key_value));
  EXPECT_EQ((*list)[2].created_at, older.created_at);
  (void)idle;

  // Deleting a key leaves its logged requests alone.
  ASSERT_TRUE(db::Wait(store_->DeleteApiKey(older.id)));
  EXPECT_EQ(Scalar(*store_, "SELECT COUNT(*) FROM request_logs WHERE api_key_id = " +
                                std::to_string(older.id)),
            "3");
}

TEST_F(ApiKeyStoreTest, VerifyAcceptsOnlyActiveKnownValues) {
  const auto k = create("client");
  auto v = db::Wait(store_->VerifyApiKey(k.key_value));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->id, k.id);
  EXPECT_EQ(v->name, "client");
  EXPECT_EQ(v->key_value, k.key_value);
  EXPECT_EQ(v->key_hash, *HashKey(k.key_value));

  for (std::string_view other :
       {std::string_view(""), std::string_view("sk-nope"),
        std::string_view(k.key_value).substr(0, 42), std::string_view(k.key_prefix)}) {
    expectRefused(other);
  }

  // Deactivation, then reactivation, each take effect on the next check.
  ASSERT_TRUE(db::Wait(store_->UpdateApiKey(k.id, "client", false, 0)));
  expectRefused(k.key_value);
  ASSERT_TRUE(db::Wait(store_->UpdateApiKey(k.id, "renamed", true, 7)));
  auto back = db::Wait(store_->VerifyApiKey(k.key_value));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "renamed");
  EXPECT_EQ(back->rate_limit_rpm, 7);

  // An id that matches nothing is not a failure.
  EXPECT_TRUE(db::Wait(store_->UpdateApiKey(999, "ghost", true, 0)));
}

TEST_F(ApiKeyStoreTest, ValueChangeSwapsWhichValueVerifies) {
  const auto k = create("rotating");
  ASSERT_EQ(verifiedId(k.key_value), k.id);  // cached now

  const std::string fresh = "sk-0123456789abcdef0123456789abcdef01234567";
  ASSERT_TRUE(db::Wait(store_->UpdateApiKeyValue(k.id, fresh)));
  expectRefused(k.key_value);
  EXPECT_EQ(verifiedId(fresh), k.id);
  EXPECT_EQ(Scalar(*store_, "SELECT key_prefix FROM api_keys"), "sk-012345678");
  EXPECT_EQ(Scalar(*store_, "SELECT key_value FROM api_keys"), fresh);

  // A value shorter than a prefix is stored whole as its own prefix.
  ASSERT_TRUE(db::Wait(store_->UpdateApiKeyValue(k.id, "short")));
  EXPECT_EQ(Scalar(*store_, "SELECT key_prefix FROM api_keys"), "short");
  EXPECT_EQ(verifiedId("short"), k.id);
}

TEST_F(ApiKeyStoreTest, CacheAnswersWithoutTheDatabaseOnceFilled) {
  const auto k = create("hot");
  // Creating a key does not put it in the cache. The first full check does.
  EXPECT_FALSE(store_->VerifyApiKeyCached(k.key_value).has_value());
  ASSERT_EQ(verifiedId(k.key_value), k.id);

  // A change made behind the store's back (no store operation) is not seen: the answer comes
  // from memory, not from a database read.
  exec("UPDATE api_keys SET is_active = 0");
  auto cached = store_->VerifyApiKeyCached(k.key_value);
  ASSERT_TRUE(cached.has_value());
  // There are two layers: the optional says whether the cache has an answer, and the result inside
  // says whether the key is accepted.
  ASSERT_TRUE(*cached);
  EXPECT_EQ((*cached)->id, k.id);
  // The full check asks the cache first too, so it still accepts a key whose row is now inactive.
  EXPECT_EQ(verifiedId(k.key_value), k.id);
}

TEST_F(ApiKeyStoreTest, EveryKeyChangeIsSeenByTheNextCheck) {
  const auto a = create("a");
  const auto b = create("b");
  ASSERT_EQ(verifiedId(a.key_value), a.id);
  ASSERT_EQ(verifiedId(b.key_value), b.id);
  // Checked again from memory, so that the values themselves are remembered.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(cachedAccepts(a.key_value) && cachedAccepts(b.key_value));

  // Deactivating or deleting one key leaves the other cached.
  ASSERT_TRUE(db::Wait(store_->UpdateApiKey(a.id, "a", false, 0)));
  EXPECT_FALSE(cachedAccepts(a.key_value));
  expectRefused(a.key_value);
  EXPECT_TRUE(cachedAccepts(b.key_value));
  ASSERT_TRUE(db::Wait(store_->DeleteApiKey(b.id)));
  EXPECT_FALSE(cachedAccepts(b.key_value));
  expectRefused(b.key_value);

  // A refusal is remembered, but giving that very value to a key is seen at once.
  const std::string chosen = "my-chosen-key-value";
  expectRefused(chosen);
  ASSERT_TRUE(store_->VerifyApiKeyCached(chosen).has_value());
  ASSERT_TRUE(db::Wait(store_->UpdateApiKey(a.id, "a", true, 0)));
  ASSERT_TRUE(db::Wait(store_->UpdateApiKeyValue(a.id, chosen)));
  EXPECT_EQ(verifiedId(chosen), a.id);
  EXPECT_EQ(store_->api_key_cache().KeyCount(), 1u);
  // A key's old value goes with the change of value.
  EXPECT_TRUE(cachedAccepts(chosen));
  EXPECT_FALSE(cachedAccepts(a.key_value));
  EXPECT_EQ(store_->api_key_cache().ValueCount(), 1u);
}

TEST_F(ApiKeyStoreTest, UnknownTokensDoNotGrowTheCacheWithoutBound) {
  const auto k = create("real");
  ASSERT_EQ(verifiedId(k.key_value), k.id);
  // Three times the cap plus 7, so the limit is passed several times and the loop does not stop on
  // a multiple of it.
  const size_t tries = ApiKeyCache::kDefaultMaxRefusals * 3 + 7;
  for (size_t i = 0; i < tries; ++i) expectRefused("sk-guess-" + std::to_string(i));
  EXPECT_LE(store_->api_key_cache().RefusalCount(), ApiKeyCache::kDefaultMaxRefusals);
  // Refusals are limited apart from keys, so a flood of unknown values must not push out the real
  // one.
  EXPECT_EQ(store_->api_key_cache().KeyCount(), 1u);
  EXPECT_EQ(verifiedId(k.key_value), k.id);
}

TEST_F(ApiKeyStoreTest, AwaitedVerifyResumesOnTheCallersLoopAndTheCacheAnswersAfter) {
  const auto k = create("async");
  EXPECT_FALSE(store_->VerifyApiKeyCached(k.key_value).has_value());  // not looked up yet
  db::Store& store = *store_;  // through the interface, as the middleware sees it
  boost::asio::io_context loop;
  auto [result, on_loop] = fixtures::RunOn(
      loop, [&]() -> boost::asio::awaitable<std::pair<Result<models::ApiKey>, bool>> {
        auto r = co_await store.VerifyApiKey(k.key_value);
        co_return std::pair{std::move(r), loop.get_executor().running_in_this_thread()};
      }());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->id, k.id);
  EXPECT_TRUE(on_loop);
  auto cached = store.VerifyApiKeyCached(k.key_value);
  ASSERT_TRUE(cached.has_value());
  ASSERT_TRUE(*cached);
  EXPECT_EQ((*cached)->id, k.id);

  store_->Close();
  auto closed = db::Wait(store.VerifyApiKey("sk-other"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ErrorKind::kUnavailable);
}

TEST(ApiKeyCacheTest, ValuesSeenForARememberedKeySkipTheHash) {
  static int hashes = 0;
  const auto hash = [](std::string_view v) -> Result<std::string> {
    ++hashes;
    return "h-" + std::string(v);
  };
  ApiKeyCache cache;
  EXPECT_FALSE(cache.FindValue("v", hash).has_value());  // nothing known: the database's turn
  models::ApiKey key;
  key.id = 7;
  key.key_hash = "h-v";
  cache.RememberKey(key);
  for (int i = 0; i < 3; ++i) {
    auto found = cache.FindValue("v", hash);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, 7);
  }
  EXPECT_EQ(hashes, 2);  // the miss and the first hit
  EXPECT_EQ(cache.ValueCount(), 1u);

  // Refused or unknown values are hashed every time and never remembered.
  cache.RememberRefusal("h-w");
  auto refused = cache.FindValue("w", hash);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(cache.FindValue("vv", hash).has_value());
  EXPECT_EQ(cache.ValueCount(), 1u);

  // A changed key is asked about again at once; its values go with it.
  cache.ForgetKey(7);
  EXPECT_FALSE(cache.FindValue("v", hash).has_value());
  EXPECT_EQ(cache.ValueCount(), 0u);
  cache.RememberKey(key);
  ASSERT_TRUE(cache.FindValue("v", hash).has_value());
  EXPECT_EQ(cache.ValueCount(), 1u);
  cache.ForgetAll();
  EXPECT_FALSE(cache.FindValue("v", hash).has_value());
  EXPECT_EQ(cache.ValueCount(), 0u);
}

TEST(ApiKeyCacheTest, ChangesWhileLoopsReadAreSeenByEachLoopsNextCheck) {
  // The key's name only grows (n1, n2, ...): a reader that sees it go back was answered from a
  // stale copy of its own. Once the key is forgotten, every reader's next check misses.
  const auto hash = [](std::string_view v) -> Result<std::string> { return "h-" + std::string(v); };
  ApiKeyCache cache;
  models::ApiKey key;
  key.id = 5;
  key.key_hash = "h-v";
  key.name = "0";
  cache.RememberKey(key);
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> loops;
  for (int t = 0; t < 3; ++t) {
    loops.emplace_back([&] {
      int last = 0;
      while (!stop.load()) {
        auto found = cache.FindValue("v", hash);
        if (!found || !*found) continue;  // between a ForgetKey and the next RememberKey
        const int n = std::stoi((*found)->name);
        if (n < last) faults.fetch_add(1);
        last = n;
      }
      if (cache.FindValue("v", hash).has_value()) faults.fetch_add(1);
    });
  }
  for (int i = 1; i <= 3000; ++i) {
    if (i % 100 == 0) cache.ForgetKey(5);
    key.name = std::to_string(i);
    cache.RememberKey(key);
  }
  cache.ForgetKey(5);
  stop.store(true);
  for (auto& l : loops) l.join();
  EXPECT_EQ(faults.load(), 0);
}

TEST(ApiKeyCacheTest, RefusalsExpireAndStayCapped) {
  // With a lifetime of zero a refusal is out of date at once, so Find must report nothing known.
  ApiKeyCache expired(4, std::chrono::seconds(0));
  expired.RememberRefusal("h");
  EXPECT_FALSE(expired.Find("h").has_value());

  // An hour keeps expiry out of this part, leaving the cap of 4 as the only limit. It is checked
  // after each of the 20 additions, not just at the end.
  ApiKeyCache cache(4, std::chrono::hours(1));
  for (int i = 0; i < 20; ++i) {
    cache.RememberRefusal("h" + std::to_string(i));
    EXPECT_LE(cache.RefusalCount(), 4u);
  }
  // Whatever is thrown out to make room, the newest refusal has to stay.
  auto last = cache.Find("h19");
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(*last);

  // A key found later replaces its refusal.
  models::ApiKey key;
  key.id = 3;
  // Entries are found by hash, so using the refusal's own text here makes both compete for one
  // lookup.
  key.key_hash = "h19";
  cache.RememberKey(key);
  ASSERT_TRUE(cache.Find("h19").has_value());
  EXPECT_TRUE(*cache.Find("h19"));
  // Forgetting goes by id, although lookups go by hash.
  cache.ForgetKey(3);
  EXPECT_FALSE(cache.Find("h19").has_value());
  // The count covers all refusals, not just the one for h19, so none of the twenty may be left by
  // now.
  EXPECT_EQ(cache.RefusalCount(), 0u);
}

}  // namespace
}  // namespace corvane::db
