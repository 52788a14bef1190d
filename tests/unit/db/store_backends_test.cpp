// The store's records, operations and error rules, run as one table over both backends: the
// embedded SQLite store and the shared PostgreSQL store (on a private server; skipped with the
// reason when its binaries are missing). Then what only a shared store does: several instances
// on one database.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/time.hpp"
#include "db/posted.hpp"
#include "db/postgres_store.hpp"
#include "db/sqlite_store.hpp"
#include "db/wait.hpp"
#include "db_test_util.hpp"
#include "fixtures/postgres_server.hpp"

namespace corvane::db {
namespace {

using fixtures::PostgresServer;
using namespace std::chrono_literals;

// A fresh database of the backend; the test skips when the backend cannot run here.
struct Backend {
  std::string name;
  std::unique_ptr<testing::TempDir> tmp;
  std::unique_ptr<Store> store;
  std::string pg_url;  // the postgres database, for a second instance on it
};

// Opens one instance on url. The 100 ms poll lets a change made by another instance show up well
// inside the two seconds that eventually() allows. A failed open is a non-fatal failure and
// returns null, because a fatal assertion can't be used in a function that returns a value, so the
// caller must check the pointer.
std::unique_ptr<PostgresStore> openPostgres(const std::string& url) {
  PostgresOptions opts;
  opts.url = url;
  opts.pool_size = 2;
  opts.poll_interval = 100ms;
  auto s = NewPostgres(opts);
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

models::ModelConfig model(std::string name) {
  models::ModelConfig m;
  m.name = std::move(name);
  return m;
}

// An id of 0 stands for a key the store has not numbered yet. UpdateProvider matches keys by id,
// so passing an existing id replaces the value of that key instead of adding one.
models::ProviderKey key(std::string value, int64_t id = 0) {
  models::ProviderKey k;
  k.id = id;
  k.key_value = std::move(value);
  return k;
}

// The parameter is the backend's name, and every test gets its own fixture object with its own
// database. tmp_ is declared before store_, so the store is destroyed before the directory that
// holds its file.
class StoreBackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      tmp_ = std::make_unique<testing::TempDir>();
      auto s = New(tmp_->Path("corvane.db"));
      ASSERT_TRUE(s) << s.error().message;
      store_ = std::move(*s);
      return;
    }
    std::string why;
    PostgresServer* pg = PostgresServer::Shared(&why);
    // A skip in SetUp also keeps the test body from running, so no body meets a null store_.
    if (pg == nullptr) GTEST_SKIP() << why;
    url_ = pg->NewDatabase();
    ASSERT_FALSE(url_.empty());
    store_ = openPostgres(url_);
    ASSERT_TRUE(store_);
  }

  // Builds a chat row with 10 prompt and 5 completion tokens, so expected token sums are 15 per
  // row. An error row differs only in its status 500 and the flag. The timestamp is dereferenced
  // unchecked, so it must be one that parses. Ids count up from r-1 within a test.
  models::RequestLog row(std::string model, int64_t latency, std::string_view at,
                         bool error = false) {
    models::RequestLog r;
    r.request_id = "r-" + std::to_string(++rows_);
    r.model = std::move(model);
    r.request_type = "chat";
    r.prompt_tokens = 10;
    r.completion_tokens = 5;
    r.latency_ms = latency;
    r.status_code = error ? 500 : 200;
    r.is_error = error;
    r.created_at = *common::ParseStoredTimestamp(at);
    return r;
  }

  std::unique_ptr<testing::TempDir> tmp_;
  std::unique_ptr<Store> store_;
  std::string url_;
  int rows_ = 0;
};

// The generator turns the parameter into the test's suffix, as in
// Backends/StoreBackendTest.ProvidersWithKeys/sqlite. GoogleTest accepts only letters, digits and
// underscores there, which a new backend's name must respect.
INSTANTIATE_TEST_SUITE_P(Backends, StoreBackendTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(StoreBackendTest, ProvidersWithKeys) {
  models::Provider p;
  p.name = "alpha";
  p.provider_type = "openai";
  p.base_url = "http://127.0.0.1:1/v1";
  p.models = std::vector<models::ModelConfig>{model("m1"), model("m2")};
  p.keys = std::vector<models::ProviderKey>{key("k1"), key("k2")};
  auto id = db::Wait(store_->CreateProvider(p));
  ASSERT_TRUE(id) << id.error().message;

  auto got = db::Wait(store_->GetProvider(*id));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->name, "alpha");
  // CreateProvider was given no api_key, so this value is derived from the key list.
  EXPECT_EQ(got->api_key, "k1");  // the first key stands for the provider
  ASSERT_TRUE(got->keys && got->models);
  ASSERT_EQ(got->keys->size(), 2u);
  EXPECT_EQ(got->models->size(), 2u);
  EXPECT_FALSE(got->created_at.IsZero());

  // Update keeps k2 (by id), drops k1, adds k3.
  models::Provider u = *got;
  u.priority = 3;
  // The first entry carries k2's id with a changed value, the second has id 0 and is inserted. The
  // other fields, the models among them, go back as they were read.
  u.keys = std::vector<models::ProviderKey>{key("k2b", (*got->keys)[1].id), key("k3")};
  ASSERT_TRUE(db::Wait(store_->UpdateProvider(u)));
  auto keys = db::Wait(store_->ListProviderKeys(*id));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].key_value, "k2b");
  EXPECT_EQ((*keys)[1].key_value, "k3");

  auto listed = db::Wait(store_->ListProviders());
  ASSERT_TRUE(listed);
  // Still one provider: the update changed the row in place.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].priority, 3);
  // k1 is gone, so the value that stands for the provider moves on to the first remaining key.
  EXPECT_EQ((*listed)[0].api_key, "k2b");
  EXPECT_TRUE(db::Wait(store_->FindProviderByName("alpha")));

  // Deleting the provider takes its keys with it; lookups then find nothing.
  ASSERT_TRUE(db::Wait(store_->DeleteProvider(*id)));
  auto keys_after = db::Wait(store_->ListProviderKeys(*id));
  ASSERT_TRUE(keys_after);
  EXPECT_TRUE(keys_after->empty());
  for (auto missing :
       {db::Wait(store_->GetProvider(*id)), db::Wait(store_->FindProviderByName("alpha"))}) {
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
    // Both backends must give this same text, so a PostgreSQL error can't be passed through in its
    // own words.
    EXPECT_EQ(missing.error().message, "sql: no rows in result set");
  }
}

TEST_P(StoreBackendTest, ClientKeysVerifyAndErrors) {
  auto a = db::Wait(store_->CreateApiKey("alpha", 30));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->key_value.size(), 43u);
  // Only the first 12 of the 43 characters form the prefix.
  EXPECT_EQ(a->key_prefix, a->key_value.substr(0, 12));
  EXPECT_FALSE(a->created_at.IsZero());

  auto dup = db::Wait(store_->CreateApiKey("alpha", 0));
  ASSERT_FALSE(dup);
  // SQLite's wording for a duplicate name, which the PostgreSQL store has to reproduce.
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: api_keys.name");

  // This successful check has to come before the key is switched off below: it leaves the cached
  // answer that the update must overrule.
  auto v = db::Wait(store_->VerifyApiKey(a->key_value));
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->id, a->id);
  EXPECT_EQ(v->rate_limit_rpm, 30);

  // Inactive: refused at once, although the answer was cached.
  ASSERT_TRUE(db::Wait(store_->UpdateApiKey(a->id, "alpha", false, 30)));
  auto refused = db::Wait(store_->VerifyApiKey(a->key_value));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid api key");
  EXPECT_FALSE(db::Wait(store_->VerifyApiKey("sk-nothing")));

  // A new value replaces the old one.
  ASSERT_TRUE(db::Wait(store_->UpdateApiKey(a->id, "alpha", true, 30)));
  // Three characters of "sk-" and 40 hex digits give 43, the same length as a generated value.
  const std::string fresh = "sk-0123456789abcdef0123456789abcdef01234567";
  ASSERT_TRUE(db::Wait(store_->UpdateApiKeyValue(a->id, fresh)));
  EXPECT_FALSE(db::Wait(store_->VerifyApiKey(a->key_value)));
  EXPECT_TRUE(db::Wait(store_->VerifyApiKey(fresh)));
  auto by_name = db::Wait(store_->GetApiKeyByName("alpha"));
  ASSERT_TRUE(by_name);
  // The prefix has to be derived again when the value changes, otherwise key lists would go on
  // showing the old one.
  EXPECT_EQ(by_name->key_prefix, fresh.substr(0, 12));

  // call_count counts only rows with the key's id.
  auto r = row("m", 100, "2025-03-01T08:00:00Z");
  r.api_key_id = a->id;
  ASSERT_TRUE(db::Wait(store_->InsertRequestLog(r)));
  // Same model and nearly the same time, but no key id, so the count below must stay at 1.
  ASSERT_TRUE(db::Wait(store_->InsertRequestLog(row("m", 100, "2025-03-01T08:00:01Z"))));
  auto listed = db::Wait(store_->ListApiKeys());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].call_count, 1);

  ASSERT_TRUE(db::Wait(store_->DeleteApiKey(a->id)));
  // The value passed the check a few lines up, so the deletion has to reach the cached answer as
  // well as the row.
  EXPECT_FALSE(db::Wait(store_->VerifyApiKey(fresh)));
  auto gone = db::Wait(store_->GetApiKeyByName("alpha"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "api key not found: alpha");
}

// Limits must come back alike from creation, key check, lookup by name and list, since each of
// these may build its ApiKey in its own way. The second half changes the limits in parts and
// checks that fields left unset keep their values.
TEST_P(StoreBackendTest, ClientKeyLimitsEveryReadAndPartialUpdates) {
  models::ApiKeyLimits limits;
  limits.rate_limit_tpm = 5000;
  limits.allowed_models = {"gpt-4o", "openai.gpt-4o-mini", "claude-*"};
  // Given with an offset of two hours: 04:05:06+02:00 is 02:05:06 in UTC, the form compared below.
  limits.expires_at = common::ParseRFC3339("2031-02-03T04:05:06+02:00");
  limits.budget_usd = 12.5;
  limits.budget_period = "daily";
  auto made = db::Wait(store_->CreateApiKey("limited", 10, limits));
  ASSERT_TRUE(made) << made.error().message;
  // Created without limits to pin the defaults: no token limit, no model list, no expiry, budget 0
  // and the period "monthly".
  auto plain = db::Wait(store_->CreateApiKey("plain", 0));
  ASSERT_TRUE(plain) << plain.error().message;

  // Compares the limits of one key, with its name in the trace. The fatal assertion leaves only
  // this lambda, not the test, and guards the dereference of expires_at after it.
  const auto expect =
      [](const models::ApiKey& k, int64_t tpm, const std::vector<std::string>& models,
         const std::optional<std::string>& expires, double budget, std::string_view period) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.rate_limit_tpm, tpm);
        EXPECT_EQ(k.allowed_models, models);
        ASSERT_EQ(k.expires_at.has_value(), expires.has_value());
        if (expires) {
          EXPECT_EQ(common::FormatUTCTimestamp(*k.expires_at), *expires);
        }
        // Exact comparison works because the amounts used here, 12.5, 0.25 and 0, have exact
        // binary forms.
        EXPECT_EQ(k.budget_usd, budget);
        EXPECT_EQ(k.budget_period, period);
      };
  const std::vector<std::string> all_three = {"gpt-4o", "openai.gpt-4o-mini", "claude-*"};
  const std::string when = "2031-02-03T02:05:06Z";
  expect(*made, 5000, all_three, when, 12.5, "daily");
  expect(*plain, 0, {}, std::nullopt, 0, "monthly");
  expect(db::Wait(store_->VerifyApiKey(made->key_value)).value(), 5000, all_three, when, 12.5,
         "daily");
  expect(db::Wait(store_->GetApiKeyByName("limited")).value(), 5000, all_three, when, 12.5,
         "daily");
  auto listed = db::Wait(store_->ListApiKeys());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& k : *listed) {
    if (k.name == "plain") {
      expect(k, 0, {}, std::nullopt, 0, "monthly");
    }
  }

  // An update without limits keeps them; one naming some changes only those. The cached
  // answer of the key check follows at once.
  ASSERT_TRUE(db::Wait(store_->UpdateApiKey(made->id, "limited", true, 20)));
  expect(db::Wait(store_->VerifyApiKey(made->key_value)).value(), 5000, all_three, when, 12.5,
         "daily");
  // budget_usd is left unset on purpose: it must still be 12.5 afterwards, while 0 for the token
  // limit and an empty model list are real values that replace the old ones.
  models::ApiKeyLimitsChange change;
  change.rate_limit_tpm = 0;
  change.allowed_models = std::vector<std::string>{};
  // An empty time inside a set field clears the expiry. Leaving the field itself unset would keep
  // the old expiry.
  change.expires_at = std::optional<common::Time>();
  change.budget_period = "total";
  ASSERT_TRUE(db::Wait(store_->UpdateApiKey(made->id, "limited", true, 20, change)));
  auto after = db::Wait(store_->VerifyApiKey(made->key_value));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->rate_limit_rpm, 20);
  expect(*after, 0, {}, std::nullopt, 12.5, "total");
  // Names only expiry and budget, so the token limit 0, the empty model list and the period
  // "total" from the change before must survive.
  models::ApiKeyLimitsChange again;
  again.expires_at = common::ParseRFC3339(when);
  again.budget_usd = 0.25;
  ASSERT_TRUE(db::Wait(store_->UpdateApiKey(made->id, "limited", true, 20, again)));
  expect(db::Wait(store_->GetApiKeyByName("limited")).value(), 0, {}, when, 0.25, "total");
}

TEST_P(StoreBackendTest, FirstKeyIsMadeOnce) {
  auto first = db::Wait(store_->CreateFirstApiKey("admin"));
  ASSERT_TRUE(first) << first.error().message;
  // Two levels: the outer result tells whether the call failed, the inner one whether this call
  // made the key.
  ASSERT_TRUE(first->has_value());
  auto second = db::Wait(store_->CreateFirstApiKey("admin"));
  // With a key already there the call succeeds and gives nothing. Although the name is the same,
  // it is not the duplicate error that CreateApiKey returns.
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
}

TEST_P(StoreBackendTest, StatisticsAndLogs) {
  // Whole hours (08, 09) come from the rollups, the edges from raw rows: the answer must not
  // show which.
  const std::vector<models::RequestLog> rows = {
      row("m", 100, "2025-03-01T07:30:00Z"),       row("m", 200, "2025-03-01T08:10:00Z"),
      row("m", 300, "2025-03-01T08:59:59.5Z"),     row("m", 400, "2025-03-01T09:20:00Z"),
      row("m", 900, "2025-03-01T09:30:00Z", true), row("n", 50, "2025-03-01T10:05:00Z"),
      row("", 10, "2025-03-01T10:06:00Z"),
  };
  for (const auto& r : rows) ASSERT_TRUE(db::Wait(store_->InsertRequestLog(r)));

  const auto start = *common::ParseStoredTimestamp("2025-03-01T07:00:00Z");
  const auto end = *common::ParseStoredTimestamp("2025-03-01T11:00:00Z");
  auto stats = db::Wait(store_->GetStats(start, end, ""));
  ASSERT_TRUE(stats) << stats.error().message;
  // Five rows of m, the failed one included, and one of n.
  EXPECT_EQ(stats->total_requests, 6);  // the row without a model counts nowhere
  EXPECT_EQ(stats->model_breakdown.at("m"), 5);
  ASSERT_TRUE(stats->model_stats);
  const auto& m = (*stats->model_stats)[0];
  EXPECT_EQ(m.model, "m");
  EXPECT_EQ(m.error_count, 1);
  // In percent: 1 failed row of 5.
  EXPECT_DOUBLE_EQ(m.error_rate, 20);
  // Latency covers successful rows only: (100 + 200 + 300 + 400) / 4 = 250. With the failed row's
  // 900 it would be 380.
  EXPECT_DOUBLE_EQ(m.avg_latency_ms, 250);
  // The median of the four successful rows, taken as the second of them, is 200. A histogram can
  // only name the bucket, hence the range up to 225.
  EXPECT_GE(m.p50_latency_ms, 200);
  EXPECT_LE(m.p50_latency_ms, 225);  // exact or its histogram bucket
  ASSERT_TRUE(stats->hourly_requests);
  // One entry for each hour from 07:00 to 10:00, oldest first, so index 1 is 08:00 and index 2 is
  // 09:00.
  ASSERT_EQ(stats->hourly_requests->size(), 4u);
  EXPECT_EQ((*stats->hourly_requests)[1].hour, "2025-03-01 08:00");
  // The rows at 08:10:00 and 08:59:59.5: the half second must not be rounded up into the next
  // hour.
  EXPECT_EQ((*stats->hourly_requests)[1].count, 2);
  EXPECT_EQ((*stats->hourly_requests)[2].errors, 1);

  auto filtered = db::Wait(store_->GetStats(start, end, "n"));
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->total_requests, 1);
  EXPECT_EQ(filtered->model_breakdown.size(), 1u);

  // A window whose start equals its end is valid and empty. It gives zero requests and leaves
  // model_stats unset, which callers must check before use.
  auto empty = db::Wait(store_->GetStats(start, start, ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total_requests, 0);
  EXPECT_FALSE(empty->model_stats);

  // An empty model name means no filter here, and the limit of 2 cuts the seven rows down to the
  // newest.
  auto logs = db::Wait(store_->GetModelLogs("", start, end, 2));
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].model, "");  // the newest, rows without a model included
  auto of_m = db::Wait(store_->GetModelLogs("m", start, end, 100));
  ASSERT_TRUE(of_m);
  // The failed request is among the five.
  EXPECT_EQ(of_m->size(), 5u);
}

// Texts of a row come from clients and upstreams: bytes that are not UTF-8, or a NUL byte,
// must neither lose that row nor the others written with it.
TEST_P(StoreBackendTest, RowsWithMalformedTextsAreKept) {
  auto bad = row(std::string("m\xff\xfe", 3), 100, "2025-03-01T08:10:00Z");
  // The length is passed because a plain C string would end at the NUL: 5 + 1 + 5 + 1 + 1 = 13
  // bytes. The last one, 0xC3, opens a two-byte UTF-8 sequence that never continues.
  bad.request_summary = std::string("hello\0world \xc3", 13);
  bad.response_summary = "\xe2\x82";  // a sequence cut short
  bad.api_key_name = std::string("k\0", 2);
  const auto good = row("m", 200, "2025-03-01T08:20:00Z");
  ASSERT_TRUE(db::Wait(store_->InsertRequestLog(bad)));
  ASSERT_TRUE(db::Wait(store_->InsertRequestLog(good)));

  const auto start = *common::ParseStoredTimestamp("2025-03-01T08:00:00Z");
  const auto end = *common::ParseStoredTimestamp("2025-03-01T09:00:00Z");
  auto logs = db::Wait(store_->GetModelLogs("", start, end, 10));
  ASSERT_TRUE(logs) << logs.error().message;
  ASSERT_EQ(logs->size(), 2u);
  // Newest first, so the malformed row from 08:10 is the second. Only the part before the NUL is
  // compared, which leaves open how a backend stores the bad bytes.
  EXPECT_EQ((*logs)[1].request_summary.substr(0, 5), "hello");
  auto stats = db::Wait(store_->GetStats(start, end, ""));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->total_requests, 2);
}

// The same costs are read through four paths, statistics, key usage, key list and logs, and have
// to agree whether they come from rollups or raw rows.
TEST_P(StoreBackendTest, CostsInStatisticsKeyUsageAndKeyList) {
  auto a = db::Wait(store_->CreateApiKey("a", 0));
  auto b = db::Wait(store_->CreateApiKey("b", 0));
  ASSERT_TRUE(a && b);
  // Takes the row by value and puts a key and a price on it. Either may be absent: a row without a
  // key counts for no key, one without a price adds no cost.
  const auto with = [&](models::RequestLog r, std::optional<int64_t> key,
                        std::optional<double> cost) {
    r.api_key_id = key;
    r.cost_usd = cost;
    return r;
  };
  // 08:00 and 09:00 are whole hours of the window (rollups), 10:00 its edge (raw rows).
  const std::vector<models::RequestLog> rows = {
      with(row("m", 100, "2025-03-01T08:10:00Z"), a->id, 0.0105),
      with(row("m", 100, "2025-03-01T09:20:00Z"), a->id, 0.00942),
      with(row("n", 100, "2025-03-01T10:05:00Z"), a->id, std::nullopt),
      with(row("m", 100, "2025-03-01T09:30:00Z", true), b->id, 0.002),
      with(row("n", 100, "2025-03-01T09:40:00Z"), std::nullopt, 0.5),
  };
  for (const auto& r : rows) ASSERT_TRUE(db::Wait(store_->InsertRequestLog(r)));
  const auto start = *common::ParseStoredTimestamp("2025-03-01T07:00:00Z");
  const auto end = *common::ParseStoredTimestamp("2025-03-01T10:30:00Z");

  auto stats = db::Wait(store_->GetStats(start, end, ""));
  ASSERT_TRUE(stats) << stats.error().message;
  // The sum is 0.52192: the failed request's 0.002 counts, the unpriced row adds nothing. The
  // tolerance is for rounding, as the parts may be added in a different order.
  EXPECT_NEAR(stats->total_cost_usd, 0.0105 + 0.00942 + 0.002 + 0.5, 1e-12);
  ASSERT_TRUE(stats->model_stats);
  for (const auto& m : *stats->model_stats) {
    EXPECT_NEAR(m.cost_usd, m.model == "m" ? 0.0105 + 0.00942 + 0.002 : 0.5, 1e-12) << m.model;
  }

  auto usage = db::Wait(store_->GetKeyUsage(a->id, start, end));
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_EQ(usage->name, "a");
  EXPECT_EQ(usage->requests, 3);
  // Three rows of 15 tokens each; the row without a price still counts its tokens.
  EXPECT_EQ(usage->total_tokens, 45);
  EXPECT_NEAR(usage->cost_usd, 0.0105 + 0.00942, 1e-12);
  ASSERT_EQ(usage->models.size(), 2u);
  EXPECT_EQ(usage->models[0].model, "m");  // most requests first
  EXPECT_EQ(usage->models[0].requests, 2);
  EXPECT_EQ(usage->models[1].model, "n");
  EXPECT_DOUBLE_EQ(usage->models[1].cost_usd, 0);  // no price: no cost
  // Starting at 09:00 leaves out the 08:10 row, so 09:20 and 10:05 remain.
  auto narrow = db::Wait(
      store_->GetKeyUsage(a->id, *common::ParseStoredTimestamp("2025-03-01T09:00:00Z"), end));
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->requests, 2);
  // The sum of both ids plus 100 is above either of them, so no key has this id.
  auto missing = db::Wait(store_->GetKeyUsage(a->id + b->id + 100, start, end));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);

  auto keys = db::Wait(store_->ListApiKeys());
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  for (const auto& k : *keys) {
    // Key a has three rows and b one, which is its failed request. The row without a key shows up
    // under neither.
    EXPECT_EQ(k.call_count, k.id == a->id ? 3 : 1) << k.name;
    EXPECT_NEAR(k.total_cost_usd, k.id == a->id ? 0.0105 + 0.00942 : 0.002, 1e-12) << k.name;
  }

  auto logs = db::Wait(store_->GetModelLogs("n", start, end, 10));
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 2u);
  // A single row keeps the difference between no price and a price of 0, which the sums above do
  // not show.
  EXPECT_FALSE((*logs)[0].cost_usd);  // 10:05, no price
  ASSERT_TRUE((*logs)[1].cost_usd);
  EXPECT_DOUBLE_EQ(*(*logs)[1].cost_usd, 0.5);
}

// Every key gets the same three rows, so the results differ only by the period. The times sit on
// the edges: the last second of February, the evening of 30 March and the very start of 31 March,
// all in UTC.
TEST_P(StoreBackendTest, BudgetSpendInEachKeysCalendarPeriod) {
  const auto budgeted = [&](const char* name, double usd, const char* period) {
    models::ApiKeyLimits limits;
    limits.budget_usd = usd;
    limits.budget_period = period;
    auto k = db::Wait(store_->CreateApiKey(name, 0, limits));
    EXPECT_TRUE(k) << k.error().message;
    return k.value_or(models::ApiKey{});
  };
  const auto daily = budgeted("daily", 1, "daily");
  const auto monthly = budgeted("monthly", 1, "monthly");
  const auto total = budgeted("total", 1, "total");
  // A budget of 0 counts as no budget: this key has the same rows but must be missing from the
  // answer.
  const auto none = budgeted("none", 0, "monthly");
  for (const auto& k : {daily, monthly, total, none}) {
    for (const auto& [at, usd] :
         {std::pair{"2025-02-28T23:59:59Z", 0.4}, std::pair{"2025-03-30T23:30:00Z", 0.1},
          std::pair{"2025-03-31T00:00:00Z", 0.2}}) {
      auto r = row("m", 10, at);
      r.api_key_id = k.id;
      r.cost_usd = usd;
      ASSERT_TRUE(db::Wait(store_->InsertRequestLog(r)));
    }
  }
  // Gives the spend by key id for the periods that contain now. The time is an argument of
  // GetBudgetSpend, so period changes can be tested without waiting for them.
  const auto spends = [&](const char* now) {
    auto got = db::Wait(store_->GetBudgetSpend(*common::ParseStoredTimestamp(now)));
    EXPECT_TRUE(got) << got.error().message;
    std::map<int64_t, double> by_key;
    for (const auto& s : got.value_or(std::vector<KeyPeriodSpend>{})) {
      by_key[s.api_key_id] = s.spend_usd;
    }
    return by_key;
  };
  auto mid = spends("2025-03-31T12:00:00Z");
  EXPECT_EQ(mid.size(), 3u);  // only keys with a budget
  // The day holds only the row at 00:00:00, so a period includes its first instant. The month adds
  // the 0.1 of the day before, and the total also February's 0.4.
  EXPECT_NEAR(mid[daily.id], 0.2, 1e-12);
  EXPECT_NEAR(mid[monthly.id], 0.3, 1e-12);
  EXPECT_NEAR(mid[total.id], 0.7, 1e-12);
  // The next month: daily and monthly start again, total does not.
  auto next = spends("2025-04-01T00:00:00Z");
  // Reading a missing id from the map gives 0, so this holds whether the store reports a zero for
  // the key or leaves it out.
  EXPECT_NEAR(next[daily.id], 0, 1e-12);
  EXPECT_NEAR(next[monthly.id], 0, 1e-12);
  EXPECT_NEAR(next[total.id], 0.7, 1e-12);
  // The key list shows each key's spend in its current period (these rows are long past, so
  // only the total's stays).
  auto keys = db::Wait(store_->ListApiKeys());
  ASSERT_TRUE(keys);
  for (const auto& k : *keys) {
    EXPECT_NEAR(k.spend_usd, k.id == total.id ? 0.7 : 0, 1e-12) << k.name;
  }
}

TEST_P(StoreBackendTest, ActivityTimer) {
  auto id = db::Wait(store_->StartTraining("tool"));
  ASSERT_TRUE(id);
  // The fallback of -1 keeps a failed call apart from both a real id and the 0 that means no timer
  // is running.
  EXPECT_EQ(db::Wait(store_->GetActiveTraining("tool")).value_or(-1), *id);
  ASSERT_TRUE(db::Wait(store_->StopTraining(*id)));
  EXPECT_EQ(db::Wait(store_->GetActiveTraining("tool")).value_or(-1), 0);
  auto stats = db::Wait(store_->GetTrainingStats("tool", 3));
  ASSERT_TRUE(stats);
  // One entry for each day asked for, although only one session was recorded. The newest day comes
  // last and holds it.
  ASSERT_EQ(stats->dates.size(), 3u);
  EXPECT_TRUE(stats->dates.back().sessions);
  auto missing = db::Wait(store_->StopTraining(*id + 100));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

// The backend's own queue, where its awaited operations hand their work; none for the shared
// store, whose operations run on the caller's event loop.
std::function<bool(std::function<void()>)> queueOf(Store& s) {
  // The returned function keeps a plain pointer to the store, so it must not be used after the
  // store is gone.
  if (auto* lite = dynamic_cast<SQLiteStore*>(&s)) {
    return [lite](std::function<void()> w) { return lite->Post(std::move(w)); };
  }
  // Becomes an empty std::function, which is false in a condition, so callers can test it before
  // use.
  return nullptr;
}

TEST_P(StoreBackendTest, AwaitedOperationsResumeOnTheCallersExecutor) {
  namespace asio = boost::asio;
  // Two threads run the loop; the caller is a strand on it, and must be resumed there, not on
  // whichever thread of the store or of the loop happens to be free.
  asio::io_context loop;
  auto strand = asio::make_strand(loop);
  models::Provider p;
  p.name = "exec";
  p.provider_type = "openai";
  p.base_url = "http://127.0.0.1:1/v1";
  const common::Time end = common::Now();
  // A window of the last hour, so that GetStats has a real range to read.
  const common::Time start{end.unix_sec - 3600, 0, 0};
  std::vector<std::string> off_strand;
  bool done = false;
  // The coroutine is one sequence of steps that refers to the test's locals. They are read again
  // only after both run() calls have returned and the second thread is joined, so done and
  // off_strand need no lock.
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        // Must be called right after each co_await, the point where the coroutine could come back
        // on a wrong thread. It notes the operation by name instead of stopping, so that the later
        // ones are checked too.
        auto check = [&](const char* op, bool ok) {
          EXPECT_TRUE(ok) << op;
          if (!strand.running_in_this_thread()) off_strand.emplace_back(op);
        };
        auto id = co_await store_->CreateProvider(p);  // the writer
        check("CreateProvider", id.has_value());
        auto listed = co_await store_->ListProviders();
        check("ListProviders", listed && listed->size() == 1);
        auto stats = co_await store_->GetStats(start, end, "");  // the reader
        check("GetStats", stats.has_value());
        auto spend = co_await store_->GetBudgetSpend(end);
        check("GetBudgetSpend", spend.has_value());
        // An answer that is an error has to return to the strand just like a result.
        auto none = co_await store_->GetProvider(*id + 1000);
        check("GetProvider (missing)", !none && none.error().kind == ErrorKind::kNotFound);
        done = true;
      },
      asio::detached);
  std::thread second([&] { loop.run(); });
  loop.run();
  second.join();
  // With detached, an exception that ends the coroutine early would go unnoticed. This flag shows
  // that it got to its last step.
  EXPECT_TRUE(done);
  // The message is evaluated only when the check fails, and then the list has a first entry.
  EXPECT_TRUE(off_strand.empty()) << "resumed elsewhere after " << off_strand.front();
}

TEST_P(StoreBackendTest, AFaultInStoreWorkIsAnErrorAndAClosedStoreAnswersAtOnce) {
  // Work that throws on the store's own thread: the caller gets an error, not a hang, and the
  // thread goes on serving.
  if (auto queue = queueOf(*store_)) {
    // For an exception derived from std::exception, its what() text becomes the message of the
    // error.
    auto faulty = Wait(
        detail::RunPosted(queue, []() -> Result<int64_t> { throw std::runtime_error("bad row"); }));
    ASSERT_FALSE(faulty);
    EXPECT_EQ(faulty.error().message, "bad row");
    // An int carries no text, so a fixed message takes its place. The exception must be caught all
    // the same, or the waiting caller would get no answer.
    auto odd = Wait(detail::RunPosted(queue, []() -> Result<void> { throw 7; }));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "store task failed");
  }
  // After the faults above, this shows that the queue still takes work.
  EXPECT_TRUE(Wait(store_->ListProviders()));

  // The fixture destroys the store later, so destruction must cope with a store that is already
  // closed.
  store_->Close();
  auto closed = Wait(store_->ListApiKeys());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ErrorKind::kUnavailable);
  auto stats = Wait(store_->GetStats(common::Now(), common::Now(), ""));
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().kind, ErrorKind::kUnavailable);
}

// ---- several instances on one PostgreSQL database

class SharedStoreTest : public fixtures::PostgresDatabaseTest {};

// Waits for cond, checking every 20 ms, for at most `limit`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 2000ms) {
  // The steady clock is not moved by changes to the system time, so the limit holds.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the limit, for a condition that came true during the final sleep. The
  // whole wait can therefore run slightly longer than the limit.
  return cond();
}

TEST_F(SharedStoreTest, FirstKeyRaceMakesOneKey) {
  // Instances starting together on the empty database: migrations and the first key once.
  std::vector<std::future<std::unique_ptr<PostgresStore>>> opening;
  for (int i = 0; i < 4; ++i) {
    // The async policy forces a thread for each open. The default policy might run them one after
    // another inside get(), and there would be no race.
    opening.push_back(std::async(std::launch::async, [&] { return openPostgres(url_); }));
  }
  std::vector<std::unique_ptr<PostgresStore>> stores;
  for (auto& f : opening) stores.push_back(f.get());
  for (auto& s : stores) ASSERT_TRUE(s);
  std::vector<std::future<bool>> made;
  for (auto& s : stores) {
    made.push_back(std::async(std::launch::async, [&s] {
      auto k = db::Wait(s->CreateFirstApiKey("admin"));
      // An instance that loses the race gives false here, so the sum below is the number of keys
      // really made.
      return k && k->has_value();
    }));
  }
  int count = 0;
  for (auto& f : made) count += f.get() ? 1 : 0;
  EXPECT_EQ(count, 1);
  auto keys = Wait(stores[0]->ListApiKeys());
  ASSERT_TRUE(keys);
  // Read from the table itself: no losing instance left a second key behind.
  EXPECT_EQ(keys->size(), 1u);
}

TEST_F(SharedStoreTest, ChangesReachTheOtherInstance) {
  auto a = openPostgres(url_);
  auto b = openPostgres(url_);
  ASSERT_TRUE(a && b);
  std::atomic<int> changes{0};
  std::mutex mu;
  std::vector<models::AdminSession> sessions;
  // From here on b reports what it learns from the database: a bare signal for configuration
  // changes, and the sessions themselves as a list that may hold several at once.
  b->FollowChanges({.config_changed = [&] { ++changes; },
                    .sessions =
                        [&](std::vector<models::AdminSession> s) {
                          std::lock_guard lock(mu);
                          sessions.insert(sessions.end(), s.begin(), s.end());
                        }});

  auto key = db::Wait(a->CreateApiKey("client", 0));
  ASSERT_TRUE(key);
  // b must have taken in the creation before its answer is cached below. The notice drops cached
  // keys, so a late one could empty the cache before the check of VerifyApiKeyCached.
  ASSERT_TRUE(eventually([&] { return changes.load() >= 1; }));
  ASSERT_TRUE(db::Wait(b->VerifyApiKey(key->key_value)));  // now cached at b
  ASSERT_TRUE(b->VerifyApiKeyCached(key->key_value));

  // Revoked through a: b refuses it within the poll, without being told directly.
  ASSERT_TRUE(db::Wait(a->UpdateApiKey(key->id, "client", false, 0)));
  EXPECT_TRUE(eventually([&] { return !db::Wait(b->VerifyApiKey(key->key_value)); }));

  models::Provider p;
  p.name = "added-at-a";
  p.base_url = "http://127.0.0.1:1";
  p.provider_type = "openai";
  // Read before the write, so the signal for the new provider can't slip in ahead of the
  // comparison value.
  const int before = changes.load();
  ASSERT_TRUE(db::Wait(a->CreateProvider(p)));
  EXPECT_TRUE(eventually([&] { return changes.load() > before; }));

  a->SaveSession({"abc123", common::Now().unix_sec + 60, false});
  // The same token hash again, now revoked. Entries are collected in order of arrival, so the
  // revoked one must end up last, whether b delivers both together or one by one.
  a->SaveSession({"abc123", common::Now().unix_sec + 60, true});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !sessions.empty() && sessions.back().revoked;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(sessions.front().token_hash, "abc123");
}

TEST_F(SharedStoreTest, RetentionDropsDayPartitions) {
  auto s = openPostgres(url_);
  ASSERT_TRUE(s);
  models::RequestLog old_row, new_row;
  old_row.request_id = "old";
  old_row.model = "m";
  old_row.created_at = *common::ParseStoredTimestamp("2025-03-01T08:00:00Z");
  new_row = old_row;
  new_row.request_id = "new";
  new_row.created_at = *common::ParseStoredTimestamp("2025-03-03T08:00:00Z");
  ASSERT_TRUE(s->InsertRequestLogBatch(std::vector<models::RequestLog>{old_row, new_row}));

  // The cutoff is noon on 2 March. The partition of 1 March lies wholly before it and that of 3
  // March after it, so one is dropped, and the result is that count.
  auto dropped = s->DropPartitionsBefore(*common::ParseStoredTimestamp("2025-03-02T12:00:00Z"));
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_EQ(*dropped, 1);
  const auto from = *common::ParseStoredTimestamp("2025-02-28T00:00:00Z");
  const auto to = *common::ParseStoredTimestamp("2025-03-05T00:00:00Z");
  auto stats = db::Wait(s->GetStats(from, to, ""));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->total_requests, 1);  // rollups went with the rows
  auto logs = db::Wait(s->GetModelLogs("", from, to, 10));
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].request_id, "new");
  // The dropped day can be written again: its partition is made anew.
  ASSERT_TRUE(db::Wait(s->InsertRequestLog(old_row)));
}

TEST_F(SharedStoreTest, UpgradeRollsUpEachKeysEarlierRows) {
  int64_t key_id = 0;
  {
    // The scope closes this store before the schema is changed below.
    auto s = openPostgres(url_);
    ASSERT_TRUE(s);
    auto k = db::Wait(s->CreateApiKey("old", 0));
    ASSERT_TRUE(k);
    key_id = k->id;
    models::RequestLog r;
    r.request_id = "r";
    r.model = "m";
    r.api_key_id = key_id;
    r.prompt_tokens = 7;
    r.created_at = *common::ParseStoredTimestamp("2025-03-01T08:00:00Z");
    // The same row twice, with the same request_id: both are kept, which makes two requests and 2
    // * 7 = 14 prompt tokens.
    ASSERT_TRUE(s->InsertRequestLogBatch(std::vector<models::RequestLog>{r, r}));
  }
  // Back to the first schema with its rows, as the previous release left the database.
  auto c = pg::Connection::Open(url_, 5000ms);
  ASSERT_TRUE(c) << c.error().message;
  // Removes what migration 3 added together with its entry in schema_migrations, so the next open
  // runs it again. The rows of request_logs stay and are the only source left for the per-key
  // counts.
  auto down = (*c)->Script(
      "DROP TABLE request_log_key_hourly; DROP TABLE request_log_key_totals; ALTER TABLE "
      "request_logs DROP COLUMN cost_usd; ALTER TABLE request_log_hourly DROP COLUMN cost_usd; "
      "DELETE FROM schema_migrations WHERE version = 3");
  ASSERT_TRUE(down) << down.error().message;

  auto s = openPostgres(url_);
  ASSERT_TRUE(s);
  auto keys = db::Wait(s->ListApiKeys());
  ASSERT_TRUE(keys) << keys.error().message;
  ASSERT_EQ(keys->size(), 1u);
  // Nothing was written after the reopen, so a count of 2 can only come from rolling up the
  // earlier rows.
  EXPECT_EQ((*keys)[0].call_count, 2);
  auto usage =
      db::Wait(s->GetKeyUsage(key_id, *common::ParseStoredTimestamp("2025-03-01T00:00:00Z"),
                              *common::ParseStoredTimestamp("2025-03-02T00:00:00Z")));
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_EQ(usage->requests, 2);
  EXPECT_EQ(usage->prompt_tokens, 14);
}

TEST_F(SharedStoreTest, OutageIsUnavailableThenRecovers) {
  auto s = openPostgres(url_);
  ASSERT_TRUE(s);
  std::atomic<int> changes{0};
  s->FollowChanges({.config_changed = [&] { ++changes; }, .sessions = nullptr});
  auto key = db::Wait(s->CreateApiKey("client", 0));
  ASSERT_TRUE(key);
  // The store hears of its own change too (and drops its cached keys): cache after that.
  ASSERT_TRUE(eventually([&] { return changes.load() >= 1; }));
  // Puts the key into the cache while the server is still up; the check during the outage depends
  // on it.
  ASSERT_TRUE(db::Wait(s->VerifyApiKey(key->key_value)));

  ASSERT_TRUE(server_->Stop());
  auto during = db::Wait(s->CreateApiKey("other", 0));
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().kind, ErrorKind::kUnavailable) << during.error().message;
  // Keys already seen keep working from memory.
  EXPECT_TRUE(db::Wait(s->VerifyApiKey(key->key_value)));
  // A log batch waits for the database instead of failing at once.
  auto sink = PostgresLogSink(*s);
  models::RequestLog r;
  r.request_id = "during-outage";
  r.model = "m";
  r.created_at = common::Now();
  // Runs on its own thread because the call blocks until the batch is written. The span only
  // points at r, which has to stay unchanged until get() returns.
  auto writing = std::async(std::launch::async,
                            [&] { return sink(std::span<const models::RequestLog>(&r, 1)); });
  // Leaves the sink time to meet the stopped server before it comes back.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(server_->Start());
  auto written = writing.get();
  ASSERT_TRUE(written) << written.error().message;
  // The same instance works again without being reopened. The name is still free, so the attempt
  // during the outage left no row.
  EXPECT_TRUE(db::Wait(s->CreateApiKey("other", 0)));

  auto unreachable =
      NewPostgres({.url = "postgresql://postgres@127.0.0.1:1/x", .connect_timeout = 2000ms});
  ASSERT_FALSE(unreachable);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(unreachable.error().message.rfind("open db: ", 0), 0u);
}

TEST(PostgresURL, PasswordIsRedacted) {
  // Five x whatever the password, so its length doesn't show either.
  EXPECT_EQ(pg::RedactURL("postgresql://u:secret@h:5432/db"), "postgresql://u:xxxxx@h:5432/db");
  EXPECT_EQ(pg::RedactURL("postgresql://u@h/db"), "postgresql://u@h/db");
  // The @ here belongs to the query, not to a user part, so the text must come back unchanged.
  EXPECT_EQ(pg::RedactURL("postgresql://h/db?x=a@b"), "postgresql://h/db?x=a@b");
}

}  // namespace
}  // namespace corvane::db
