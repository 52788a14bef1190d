/*
 * Runs KeySpend and BudgetCheck against a real SQLite store in a temporary directory, with a clock
 * the test sets by hand. Log rows go into the store, Refresh() reads them into KeySpend, and
 * Exhausted() then weighs the figure held against the budget on the key it is given. The first
 * test follows this through changes of budget, period and date; the second sends requests through
 * an engine and checks the 429 answers and the refusal counter.
 */
#include "middleware/budget.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/json_reader.hpp"
#include "common/metrics.hpp"
#include "db/sqlite_store.hpp"
#include "db/wait.hpp"
#include "fixtures/run_coroutine.hpp"
#include "fixtures/temp_dir.hpp"
#include "models/request_facts.hpp"

namespace corvane::middleware {
namespace {

using http::Awaitable;
using http::Request;
using http::RequestContext;
using http::ResponseWriter;

common::Time at(const char* rfc3339) { return common::ParseRFC3339(rfc3339).value(); }

class BudgetTest : public ::testing::Test {
 protected:
  BudgetTest() : logger_([](std::string_view) {}, false) {
    auto s = db::New((dir_ / "budget.db").string());
    EXPECT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
    // The clock reads now_ at each call, so a test moves time by assigning now_ and keeps the same
    // KeySpend.
    spend_ = std::make_unique<KeySpend>(*store_, logger_, [this] { return now_; });
  }
  ~BudgetTest() override {
    // The database is closed before its directory is removed. Members are destroyed after this
    // body, spend_ before the store it was built on.
    store_->Close();
    std::filesystem::remove_all(dir_);
  }

  models::ApiKey key(std::string name, double budget, std::string period) {
    models::ApiKeyLimits limits;
    limits.budget_usd = budget;
    limits.budget_period = std::move(period);
    auto k = db::Wait(store_->CreateApiKey(name, 0, limits));
    EXPECT_TRUE(k) << k.error().message;
    return k.value_or(models::ApiKey{});
  }

  // Writes a log row straight to the store, so a test must call Refresh() before the new cost
  // shows in KeySpend. A failed ASSERT_TRUE leaves just this helper, not the calling test.
  void spend(const models::ApiKey& k, double usd, const char* when) {
    models::RequestLog r;
    r.request_id = "r";
    r.api_key_id = k.id;
    r.model = "m";
    r.cost_usd = usd;
    r.created_at = at(when);
    auto done = db::Wait(store_->InsertRequestLog(r));
    ASSERT_TRUE(done) << done.error().message;
  }

  std::filesystem::path dir_ = fixtures::MakeTempDir("budget");
  common::Logger logger_;
  std::unique_ptr<db::SQLiteStore> store_;
  // Noon on the last day of a month: the step to the next date starts a new day and a new month
  // together.
  common::Time now_ = at("2025-03-31T12:00:00Z");
  std::unique_ptr<KeySpend> spend_;
};

TEST_F(BudgetTest, SpendInTheCurrentCalendarPeriodReachesTheBudget) {
  const auto daily = key("daily", 0.25, "daily");
  const auto monthly = key("monthly", 0.5, "monthly");
  const auto total = key("total", 0.9, "total");
  const auto unlimited = key("unlimited", 0, "monthly");
  for (const auto& k : {daily, monthly, total, unlimited}) {
    spend(k, 0.4, "2025-02-28T23:59:59Z");  // last month
    spend(k, 0.1, "2025-03-30T23:30:00Z");  // yesterday
    spend(k, 0.2, "2025-03-31T00:00:00Z");  // today, from its first second
  }
  ASSERT_TRUE(spend_->Refresh());
  // The -1 fallback makes a missing figure fail here instead of passing for a small spend. Sums of
  // doubles are compared with a tolerance: monthly is 0.1 + 0.2, total adds February's 0.4.
  EXPECT_NEAR(spend_->SpendOf(daily.id, "daily").value_or(-1), 0.2, 1e-12);
  EXPECT_NEAR(spend_->SpendOf(monthly.id, "monthly").value_or(-1), 0.3, 1e-12);
  EXPECT_NEAR(spend_->SpendOf(total.id, "total").value_or(-1), 0.7, 1e-12);
  EXPECT_FALSE(spend_->SpendOf(unlimited.id, "monthly"));  // no budget: not read
  for (const auto& k : {daily, monthly, total, unlimited}) EXPECT_FALSE(spend_->Exhausted(k));

  // Reaching the budget exactly stops the key.
  spend(daily, 0.05, "2025-03-31T11:00:00Z");
  // Monthly goes from 0.3 to 0.5 and total from 0.7 to 0.9, each landing on its budget, as daily
  // does with 0.2 + 0.05.
  spend(monthly, 0.2, "2025-03-31T11:00:00Z");
  spend(total, 0.2, "2025-03-31T11:00:00Z");
  ASSERT_TRUE(spend_->Refresh());
  for (const auto& k : {daily, monthly, total}) EXPECT_TRUE(spend_->Exhausted(k)) << k.name;
  EXPECT_FALSE(spend_->Exhausted(unlimited));

  // A raised budget counts at once, as the key check sees the key's new figure.
  models::ApiKey raised = daily;
  // No Refresh() comes between: the 0.25 already read is now held against 1.
  raised.budget_usd = 1;
  EXPECT_FALSE(spend_->Exhausted(raised));
  // So does another period: the figure read was for the old one.
  models::ApiKey moved = daily;
  // All rows of this key add up to 0.75, far over 0.25, yet it is not stopped, because that total
  // has not been read.
  moved.budget_period = "total";
  EXPECT_FALSE(spend_->Exhausted(moved));

  // A new day, before and after the next read: the daily key spends again, the others not.
  now_ = at("2025-04-01T00:00:00Z");
  // The figure held is still 0.25, but it belongs to March 31, so it must not count on April 1
  // even before the next read.
  EXPECT_FALSE(spend_->Exhausted(daily));
  ASSERT_TRUE(spend_->Refresh());
  EXPECT_FALSE(spend_->Exhausted(daily));
  EXPECT_FALSE(spend_->Exhausted(monthly));  // a new month too
  EXPECT_TRUE(spend_->Exhausted(total));
  EXPECT_NEAR(spend_->SpendOf(total.id, "total").value_or(-1), 0.9, 1e-12);
}

TEST_F(BudgetTest, RefusalInEachDialectsShape) {
  const auto k = key("spent", 0.001, "daily");
  spend(k, 0.002, "2025-03-31T08:00:00Z");
  ASSERT_TRUE(spend_->Refresh());
  common::Metrics metrics;
  http::Engine engine;
  // The key check's place: the caller is `k`.
  const http::Middleware caller = http::HeadCheck(
      [&k](Request&, RequestContext& ctx, ResponseWriter&, http::Next next) -> Awaitable<void> {
        // BudgetCheck takes the key from the request's facts, so this middleware has to stand
        // before it in the route's list.
        models::FactsOf(ctx).api_key = k;
        co_await next();
      });
  struct Case {
    std::string path, type, code;
  };
  const Case cases[] = {
      {"/v1/chat/completions", "insufficient_quota", "insufficient_quota"},
      {"/v1/embeddings", "insufficient_quota", "insufficient_quota"},
      {"/v1/responses", "insufficient_quota", "insufficient_quota"},
      {"/v1/messages", "rate_limit_error", ""},
  };
  for (const auto& c : cases) {
    // The handler would answer 200, so a 429 below shows that the request was stopped before
    // reaching it.
    engine.POST(c.path,
                [](Request&, RequestContext&, ResponseWriter& w) -> Awaitable<void> {
                  w.Json(200, "{}");
                  co_return;
                },
                {caller, BudgetCheck(*spend_, &metrics)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.method = "POST";
    req.path = req.target = c.path;
    RequestContext ctx;
    http::RecordingResponseWriter w;
    fixtures::Run(engine.Serve(req, ctx, w));
    EXPECT_EQ(w.status(), 429);
    auto doc = json::Document::Parse(w.Output());
    ASSERT_TRUE(doc) << w.Output();
    auto root = doc->Root().AsObject().value();
    auto error = root.GetObject("error").value().value();
    EXPECT_EQ(error.GetString("type").value().value_or(""), c.type);
    EXPECT_EQ(error.GetString("message").value().value_or(""),
              "this key has used its budget of 0.001 USD today");
    // An empty code marks the route whose error has a top-level "type" in place of a "code".
    if (c.code.empty()) {
      EXPECT_EQ(root.GetString("type").value().value_or(""), "error");  // Anthropic's envelope
    } else {
      EXPECT_EQ(error.GetString("code").value().value_or(""), c.code);
    }
  }
  // The four routes share one metrics object, so one refusal per case adds up to 4.
  EXPECT_NE(metrics.Render({}).find("corvane_key_refusals_total{reason=\"budget\"} 4"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::middleware
