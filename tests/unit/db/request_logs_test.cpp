/*
 * Checks how request log rows are stored, read back and summed up, and how the queued writer hands
 * them to the database. The RequestLogsTest cases each open a fresh SQLite store, insert rows
 * built by row(), and compare the answers of GetStats and GetModelLogs with figures worked out by
 * hand. The writer cases put rows in through Enqueue, either in front of a real store or of a
 * callable that fails or stalls on demand, and read the captured log lines and counters. Rows pass
 * through a queue there, so Flush or Close has to come before anything is counted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.hpp"
#include "db/request_log_rollup.hpp"
#include "db/request_log_writer.hpp"
#include "db/sqlite_store.hpp"
#include "db/wait.hpp"
#include "db_test_util.hpp"
#include "models/json.hpp"

namespace corvane::db {
namespace {

using models::RequestLog;
using testing::ExecRaw;
using testing::Rows;
using testing::Scalar;
using testing::TempDir;
using Strings = std::vector<std::string>;

common::Time at(const std::string& rfc3339) {
  auto t = common::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(common::Time{});
}

// The defaults work together: the created time lies inside the default window of stats() and
// logs(), and the error flag follows from the status, 400 and above being errors.
RequestLog row(std::string model, int64_t latency_ms, int64_t status = 200,
               std::string created = "2025-03-01T10:00:00Z") {
  RequestLog r;
  // The id is built before the next line moves the model away. Rows of the same model share one
  // request id.
  r.request_id = "req-" + model;
  r.model = std::move(model);
  r.request_type = "chat";
  r.latency_ms = latency_ms;
  r.status_code = status;
  r.is_error = status >= 400;
  r.created_at = at(created);
  return r;
}

// The directory is declared before the store, so the store is destroyed first, while its file's
// directory still exists.
class RequestLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = New(tmp_.Path("logs.db"));
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  // Waits for the result, so the row is stored before the test reads anything.
  void insert(const RequestLog& r) {
    auto res = db::Wait(store_->InsertRequestLog(r));
    ASSERT_TRUE(res) << res.error().message;
  }

  // Runs SQL through the open store, for changes that its own methods do not offer, such as a key
  // with a chosen id or a badly typed row.
  void exec(const std::string& sql) {
    auto r = store_->Run([&](Connection& c) { return c.ExecScript(sql); });
    ASSERT_TRUE(r) << r.error().message;
  }

  // A failed query marks the test as failed and yields an empty response, so the checks that
  // follow still run without touching an absent value.
  models::StatsResponse stats(std::string_view model = "",
                              const std::string& start = "2025-03-01T00:00:00Z",
                              const std::string& end = "2025-03-02T00:00:00Z") {
    auto s = db::Wait(store_->GetStats(at(start), at(end), std::string(model)));
    EXPECT_TRUE(s) << s.error().message;
    return s.value_or(models::StatsResponse{});
  }

  std::vector<RequestLog> logs(std::string_view model, int64_t limit,
                               const std::string& start = "2025-03-01T00:00:00Z",
                               const std::string& end = "2025-03-02T00:00:00Z") {
    auto l = db::Wait(store_->GetModelLogs(std::string(model), at(start), at(end), limit));
    EXPECT_TRUE(l) << l.error().message;
    return l.value_or(std::vector<RequestLog>{});
  }

  TempDir tmp_;
  std::unique_ptr<SQLiteStore> store_;
};

TEST_F(RequestLogsTest, InsertStoresEveryColumnWithUTCTimeAndNullsForAbsentIds) {
  RequestLog full = row("gpt-4o", 1234, 502);
  full.api_key_id = 7;
  full.api_key_name = "team";
  full.provider_id = 3;
  full.provider_key_index = 2;
  full.request_type = "message";
  full.prompt_tokens = 11;
  full.completion_tokens = 22;
  full.input_cache_tokens = 5;
  full.request_summary = "hi";
  full.response_summary = "hello";
  // A local time is stored as the same instant in UTC.
  full.created_at = at("2025-03-01T16:15:30.250+08:00");
  insert(full);
  insert(row("bare", 1));

  // The full row shows 16:15:30.250 at +08:00 stored as 08:15:30.25Z, eight hours earlier and
  // without the trailing zero. The bare row shows that absent ids become NULL, while an unset key
  // index is 0 and unset texts are empty.
  EXPECT_EQ(
      Rows(*store_,
           "SELECT request_id, api_key_id, api_key_name, provider_id, provider_key_index, "
           "model, request_type, prompt_tokens, completion_tokens, input_cache_tokens, "
           "latency_ms, status_code, is_error, request_summary, response_summary, "
           "created_at FROM request_logs ORDER BY id"),
      (std::vector<Strings>{{"req-gpt-4o", "7", "team", "3", "2", "gpt-4o", "message", "11", "22",
                             "5", "1234", "502", "1", "hi", "hello", "2025-03-01T08:15:30.25Z"},
                            {"req-bare", "NULL", "", "NULL", "0", "bare", "chat", "0", "0", "0",
                             "1", "200", "0", "", "", "2025-03-01T10:00:00Z"}}));
}

TEST_F(RequestLogsTest, EmptyWindowGivesZerosAbsentListsAndEmptyBreakdown) {
  insert(row("gpt", 100, 200, "2025-02-01T10:00:00Z"));  // outside the window
  const auto s = stats();
  EXPECT_EQ(s.total_requests, 0);
  EXPECT_EQ(s.error_rate, 0);
  EXPECT_EQ(s.avg_latency_ms, 0);
  EXPECT_EQ(s.total_tokens, 0);
  EXPECT_TRUE(s.model_breakdown.empty());
  // Lists with nothing in them are absent and not empty, which the JSON below shows as null. The
  // breakdown is a map and appears as an empty object.
  EXPECT_FALSE(s.hourly_requests);
  EXPECT_FALSE(s.model_stats);
  EXPECT_FALSE(s.hourly_by_model);
  EXPECT_FALSE(s.hourly_tokens_by_model);
  EXPECT_TRUE(logs("", 10).empty());
  EXPECT_EQ(models::ToJSON(s).value_or(""),
            R"({"total_requests":0,"error_rate":0,"avg_latency_ms":0,"p50_latency_ms":0,)"
            R"("p95_latency_ms":0,"p99_latency_ms":0,"total_tokens":0,"total_cost_usd":0,)"
            R"("model_breakdown":{},)"
            R"("hourly_requests":null,"model_stats":null,"hourly_by_model":null,)"
            R"("hourly_tokens_by_model":null})");
}

TEST_F(RequestLogsTest, PercentilesAreNearestRankOverNonErrorLatencies) {
  struct Case {
    std::string model;
    std::vector<int64_t> latencies;  // inserted in this order
    double p50, p95, p99;
  };
  // The latencies go in from 100 down to 1, so a percentile taken in insertion order would come
  // out wrong.
  std::vector<int64_t> hundred;
  for (int64_t i = 100; i >= 1; --i) hundred.push_back(i);
  // Nearest rank takes the value at position p/100 times n, rounded up. Of four values, the 50th
  // percentile is the second, 200, and the 95th is at 3.8, so the fourth, 400. No value is
  // interpolated.
  const std::vector<Case> cases = {
      {"four", {300, 100, 400, 200}, 200, 400, 400},
      {"one", {250}, 250, 250, 250},
      {"hundred", hundred, 50, 95, 99},
  };
  for (const auto& c : cases) {
    for (int64_t l : c.latencies) insert(row(c.model, l));
    // An error's latency must not move the percentiles.
    insert(row(c.model, 999999, 500));
  }
  // A window without a whole hour is read row by row: exact nearest rank. A longer one takes
  // whole hours from the rollups: the same bucket of the latency histogram.
  const auto bucket = [](double v) { return LatencyHistogram::BucketOf(static_cast<int64_t>(v)); };
  for (const bool exact : {true, false}) {
    // The rows lie at 10:00. The window from 09:30 to 10:30 cuts into two hours and contains
    // neither whole, so it takes the exact path; the default window is a full day and takes the
    // rollups.
    const auto s = exact ? stats("", "2025-03-01T09:30:00Z", "2025-03-01T10:30:00Z") : stats();
    ASSERT_TRUE(s.model_stats);
    for (const auto& c : cases) {
      auto it = std::find_if(s.model_stats->begin(), s.model_stats->end(),
                             [&](const models::ModelStats& m) { return m.model == c.model; });
      ASSERT_NE(it, s.model_stats->end()) << c.model;
      if (exact) {
        EXPECT_EQ(it->p50_latency_ms, c.p50) << c.model;
        EXPECT_EQ(it->p95_latency_ms, c.p95) << c.model;
        EXPECT_EQ(it->p99_latency_ms, c.p99) << c.model;
      } else {
        EXPECT_EQ(bucket(it->p50_latency_ms), bucket(c.p50)) << c.model;
        EXPECT_EQ(bucket(it->p95_latency_ms), bucket(c.p95)) << c.model;
        EXPECT_EQ(bucket(it->p99_latency_ms), bucket(c.p99)) << c.model;
      }
    }
  }
  // Overall percentiles stay 0 even though each model has its own.
  const auto s = stats();
  // The overall percentiles are never computed.
  EXPECT_EQ(s.p50_latency_ms, 0);
  EXPECT_EQ(s.p95_latency_ms, 0);
  EXPECT_EQ(s.p99_latency_ms, 0);
}

TEST_F(RequestLogsTest, ErrorsAreCountedButLeftOutOfLatencyFigures) {
  for (int i = 0; i < 8; ++i) {
    RequestLog r = row("gpt", 100 + 100 * (i % 2));  // 100 and 200, mean 150
    r.prompt_tokens = 10;
    r.completion_tokens = 5;
    r.input_cache_tokens = 1;
    insert(r);
  }
  for (int i = 0; i < 2; ++i) {
    RequestLog r = row("gpt", 60000, 500);
    r.prompt_tokens = 10;
    insert(r);
  }
  const auto s = stats();
  EXPECT_EQ(s.total_requests, 10);
  // Rates are percentages: 2 errors in 10 requests give 20.
  EXPECT_EQ(s.error_rate, 20);
  // Four rows of 100 ms and four of 200 ms make 1200 / 8 = 150. The two errors of 60000 ms would
  // lift the average far above that if they counted.
  EXPECT_EQ(s.avg_latency_ms, 150);
  // The eight good rows bring 10 + 5 tokens each and the two errors 10 each, 140 in all. The cache
  // tokens are not part of it.
  EXPECT_EQ(s.total_tokens, 8 * 15 + 2 * 10);
  EXPECT_EQ(s.model_breakdown, (std::map<std::string, int64_t>{{"gpt", 10}}));
  ASSERT_TRUE(s.model_stats);
  ASSERT_EQ(s.model_stats->size(), 1u);
  const auto& m = s.model_stats->front();
  EXPECT_EQ(m.total_requests, 10);
  EXPECT_EQ(m.error_count, 2);
  EXPECT_EQ(m.error_rate, 20);
  EXPECT_EQ(m.avg_latency_ms, 150);
  // The value 200 shares a histogram bucket with everything from 192 to 207, but the result is
  // capped at the largest latency seen, so it comes out exact. The errors' 60000 must not raise
  // that cap.
  EXPECT_EQ(m.p99_latency_ms, 200);
  EXPECT_EQ(m.prompt_tokens, 100);  // token sums cover the errors too
  EXPECT_EQ(m.completion_tokens, 40);
  EXPECT_EQ(m.input_cache_tokens, 8);
  EXPECT_EQ(m.total_tokens, 140);
  ASSERT_TRUE(s.hourly_requests);
  ASSERT_EQ(s.hourly_requests->size(), 1u);
  EXPECT_EQ(s.hourly_requests->front().count, 10);
  EXPECT_EQ(s.hourly_requests->front().errors, 2);
}

TEST_F(RequestLogsTest, ThroughputCountsOutputTimeOnlyForRowsWithOutput) {
  RequestLog a = row("m", 1000);
  a.prompt_tokens = 10;
  RequestLog b = row("m", 3000);
  b.prompt_tokens = 10;
  b.completion_tokens = 40;
  RequestLog failed = row("m", 5000, 503);  // neither time nor tokens count for speed
  failed.completion_tokens = 100;
  insert(a);
  insert(b);
  insert(failed);
  const auto s = stats();
  ASSERT_TRUE(s.model_stats);
  // Both good rows count: 10 + 10 + 40 = 60 tokens in 1 + 3 = 4 seconds give 15 a second.
  EXPECT_EQ(s.model_stats->front().avg_tokens_per_sec, 15);
  // Output speed leaves out the first row's second, as that row produced no output: 40 tokens in 3
  // seconds.
  EXPECT_DOUBLE_EQ(s.model_stats->front().output_toks_per_sec, 40.0 / 3.0);
}

TEST_F(RequestLogsTest, RowsWithoutModelCountOnlyInLogs) {
  insert(row("gpt", 100));
  insert(row("", 100, 404));
  const auto s = stats();
  // The row without a model is a 404, so if it were counted it would show in the total and in the
  // error rate alike.
  EXPECT_EQ(s.total_requests, 1);
  EXPECT_EQ(s.error_rate, 0);
  EXPECT_EQ(s.model_breakdown.size(), 1u);
  ASSERT_TRUE(s.hourly_requests);
  EXPECT_EQ(s.hourly_requests->front().count, 1);
  EXPECT_EQ(logs("", 10).size(), 2u);
}

TEST_F(RequestLogsTest, ModelFilterRestrictsEveryFigure) {
  insert(row("a", 100));
  insert(row("a", 300, 500));
  insert(row("b", 200));
  insert(row("b", 200));
  insert(row("b", 200));
  const auto s = stats("a");
  EXPECT_EQ(s.total_requests, 2);
  EXPECT_EQ(s.error_rate, 50);
  // Of the two rows for this model, the one with 300 ms is an error, so the average is that of the
  // other alone.
  EXPECT_EQ(s.avg_latency_ms, 100);
  EXPECT_EQ(s.model_breakdown, (std::map<std::string, int64_t>{{"a", 2}}));
  ASSERT_TRUE(s.model_stats);
  EXPECT_EQ(s.model_stats->size(), 1u);
  ASSERT_TRUE(s.hourly_by_model);
  ASSERT_EQ(s.hourly_by_model->size(), 1u);
  EXPECT_EQ(s.hourly_by_model->front().model, "a");
  ASSERT_TRUE(s.hourly_tokens_by_model);
  EXPECT_EQ(s.hourly_tokens_by_model->size(), 1u);

  // Unfiltered: most requests first.
  const auto all = stats();
  ASSERT_TRUE(all.model_stats);
  ASSERT_EQ(all.model_stats->size(), 2u);
  // Model b has three requests and a has two, so b comes first although a precedes it by name.
  EXPECT_EQ(all.model_stats->at(0).model, "b");
  EXPECT_EQ(all.model_stats->at(1).model, "a");
  EXPECT_TRUE(stats("nope").model_breakdown.empty());
}

TEST_F(RequestLogsTest, HourBucketsAreUTCHoursOrderedByHourThenModel) {
  RequestLog late = row("b", 10);
  // Half a second before nine o'clock still belongs to the hour 08:00: the hour is cut off, not
  // rounded. Taken in local time the row would land in 16:00.
  late.created_at = at("2025-03-01T16:59:59.5+08:00");  // 08:59:59.5 UTC
  late.prompt_tokens = 3;
  late.completion_tokens = 4;
  late.input_cache_tokens = 2;
  insert(late);
  insert(row("a", 10, 200, "2025-03-01T08:00:00Z"));
  insert(row("a", 10, 429, "2025-03-01T09:00:00Z"));

  const auto s = stats();
  ASSERT_TRUE(s.hourly_by_model);
  ASSERT_EQ(s.hourly_by_model->size(), 3u);
  // The first two entries share an hour and are ordered by model, although b was inserted before
  // a.
  const auto& h = *s.hourly_by_model;
  EXPECT_EQ(h[0].hour, "2025-03-01 08:00");
  EXPECT_EQ(h[0].model, "a");
  EXPECT_EQ(h[1].hour, "2025-03-01 08:00");
  EXPECT_EQ(h[1].model, "b");
  EXPECT_EQ(h[2].hour, "2025-03-01 09:00");

  ASSERT_TRUE(s.hourly_tokens_by_model);
  const auto& t = s.hourly_tokens_by_model->at(1);
  EXPECT_EQ(t.model, "b");
  EXPECT_EQ(t.prompt_tokens, 3);
  EXPECT_EQ(t.completion_toks, 4);
  EXPECT_EQ(t.cache_tokens, 2);

  ASSERT_TRUE(s.hourly_requests);
  ASSERT_EQ(s.hourly_requests->size(), 2u);
  EXPECT_EQ(s.hourly_requests->at(0).hour, "2025-03-01 08:00");
  // These entries add up the models: the hour 08:00 has one row of a and one of b.
  EXPECT_EQ(s.hourly_requests->at(0).count, 2);
  // Status 429 is 400 or above and so counts as an error.
  EXPECT_EQ(s.hourly_requests->at(1).errors, 1);
}

TEST_F(RequestLogsTest, WindowBoundsCompareStoredTexts) {
  // The fraction matters here: as texts, the two times first differ where one has "." and the
  // other "Z", and "." has the lower character code.
  insert(row("m", 10, 200, "2025-03-01T12:00:00.5Z"));
  // "…12:00:00.5Z" sorts before "…12:00:00Z": an end of 12:00:00 includes the row, a start of
  // 12:00:00 excludes it.
  EXPECT_EQ(stats("", "2025-03-01T11:00:00Z", "2025-03-01T12:00:00Z").total_requests, 1);
  EXPECT_EQ(stats("", "2025-03-01T12:00:00Z", "2025-03-01T13:00:00Z").total_requests, 0);
  // Bounds are compared in UTC whatever offset they carry.
  EXPECT_EQ(stats("", "2025-03-01T19:00:00+08:00", "2025-03-01T20:00:00+08:00").total_requests, 1);
  // The log listing has to draw the same line as the statistics, or the two would disagree about
  // which rows a window holds.
  EXPECT_EQ(logs("m", 10, "2025-03-01T11:00:00Z", "2025-03-01T12:00:00Z").size(), 1u);
  EXPECT_EQ(logs("m", 10, "2025-03-01T12:00:00Z", "2025-03-01T13:00:00Z").size(), 0u);
}

TEST_F(RequestLogsTest, ModelLogsAreNewestFirstWithKeyNameFallback) {
  // The key is inserted by SQL to give it the known id 5, which the rows below refer to.
  exec("INSERT INTO api_keys (id, name, key_prefix, key_hash) VALUES (5, 'current', 'sk-', 'h')");
  RequestLog old = row("m", 10, 200, "2025-03-01T09:00:00Z");
  old.api_key_id = 5;  // no name of its own
  RequestLog named = row("m", 20, 401, "2025-03-01T10:00:00Z");
  named.api_key_id = 5;
  named.api_key_name = "at-the-time";
  named.provider_id = 9;
  named.provider_key_index = 3;
  named.request_type = "responses";
  named.prompt_tokens = 1;
  named.completion_tokens = 2;
  named.input_cache_tokens = 3;
  named.request_summary = "q";
  named.response_summary = "a";
  insert(old);
  insert(named);
  insert(row("other", 30, 200, "2025-03-01T11:00:00Z"));

  // With a limit of 1 only the newest row of this model may come back. The row of the other model
  // is newer still and must not take its place.
  const auto newest = logs("m", 1);
  ASSERT_EQ(newest.size(), 1u);
  const RequestLog& n = newest[0];
  EXPECT_GT(n.id, 0);
  EXPECT_EQ(n.request_id, "req-m");
  EXPECT_EQ(n.model, "m");
  EXPECT_EQ(n.request_type, "responses");
  EXPECT_EQ(n.prompt_tokens, 1);
  EXPECT_EQ(n.completion_tokens, 2);
  EXPECT_EQ(n.input_cache_tokens, 3);
  EXPECT_EQ(n.latency_ms, 20);
  EXPECT_EQ(n.status_code, 401);
  EXPECT_TRUE(n.is_error);
  EXPECT_EQ(n.request_summary, "q");
  EXPECT_EQ(n.response_summary, "a");
  EXPECT_EQ(common::FormatRFC3339(n.created_at), "2025-03-01T10:00:00Z");
  EXPECT_EQ(n.api_key_name, "at-the-time");
  EXPECT_EQ(n.provider_key_index, 3);
  EXPECT_FALSE(n.api_key_id);  // not read back
  EXPECT_FALSE(n.provider_id);

  auto both = logs("m", 10);
  ASSERT_EQ(both.size(), 2u);
  // The older row has no name of its own, so it shows the current name of key 5. The newer one
  // keeps the name that was stored with it.
  EXPECT_EQ(both[1].api_key_name, "current");
  exec("DELETE FROM api_keys WHERE id = 5");
  both = logs("m", 10);
  ASSERT_EQ(both.size(), 2u);
  // Deleting the key must not remove its rows from the listing; only the borrowed name is lost.
  EXPECT_EQ(both[1].api_key_name, "");

  const auto all = logs("", 10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].model, "other");
}

TEST_F(RequestLogsTest, BadlyTypedColumnsReadAsZeroWithoutLosingTheRow) {
  // SQLite stores a text in an integer column when it cannot convert it, so such a row can exist.
  // The time with its trailing junk still sorts inside the window as text but cannot be parsed.
  exec(
      "INSERT INTO request_logs (request_id, model, prompt_tokens, completion_tokens, latency_ms, "
      "status_code, is_error, request_summary, created_at) VALUES ('r', 'm', 'lots', 2.0, 40, "
      "200, 0, NULL, '2025-03-01T10:00:00Zjunk')");
  // Written behind the store's back, the row reaches the rollups through the backfill.
  exec("UPDATE request_log_rollup_state SET backfill_to = (SELECT MAX(id) FROM request_logs)");
  // The update above marks ids up to the newest row as waiting, so one call picks up exactly this
  // row. On an error, value_or gives -1 and the check fails.
  ASSERT_EQ(store_->BackfillRollups(100).value_or(-1), 1);
  const auto l = logs("m", 10);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].request_id, "r");
  EXPECT_EQ(l[0].prompt_tokens, 0);
  EXPECT_EQ(l[0].completion_tokens, 2);
  EXPECT_EQ(l[0].latency_ms, 40);
  EXPECT_EQ(l[0].request_summary, "");
  // The time reads as zero, yet the row was found, because the window is compared with the stored
  // text and not with the parsed time.
  EXPECT_TRUE(l[0].created_at.IsZero());

  const auto s = stats();
  EXPECT_EQ(s.total_requests, 1);
  ASSERT_TRUE(s.model_stats);
  // 40 is the only latency and therefore the largest seen, so the cap makes the rollup's
  // percentile exact.
  EXPECT_EQ(s.model_stats->front().p50_latency_ms, 40);
  EXPECT_EQ(s.model_stats->front().completion_tokens, 2);
}

TEST_F(RequestLogsTest, StatsFailOnlyWhenTheTotalsFail) {
  store_->Close();
  // A closed store must answer every call with an error that can be waited for. Neither the reads
  // nor the insert may hang or report success.
  auto s = db::Wait(store_->GetStats(at("2025-03-01T00:00:00Z"), at("2025-03-02T00:00:00Z"), ""));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "sql: database is closed");
  EXPECT_FALSE(db::Wait(
      store_->GetModelLogs("", at("2025-03-01T00:00:00Z"), at("2025-03-02T00:00:00Z"), 1)));
  EXPECT_FALSE(db::Wait(store_->InsertRequestLog(row("m", 1))));
}

TEST_F(RequestLogsTest, BatchInsertKeepsEveryFieldOfEveryRowAtAnyBatchSize) {
  // Sizes around the multi-row statements: whole statements, remainders, several of both.
  const std::vector<size_t> sizes = {1, 2, 63, 64, 65, 127, 200, 512};
  // Each field follows i with its own factor or modulus, so a value bound to the wrong column or
  // row shows up as a difference. The tag also holds the batch size, which sets apart rows of
  // different rounds.
  const auto make = [](size_t batch, size_t i) {
    RequestLog r;
    const std::string tag = std::to_string(batch) + "-" + std::to_string(i);
    r.request_id = "req-" + tag;
    // Key ids are set on even rows and provider ids on every third, so six rows in sequence cover
    // all four mixes of present and absent.
    if (i % 2 == 0) r.api_key_id = static_cast<int64_t>(i) + 1;
    r.api_key_name = "key-" + tag;
    if (i % 3 == 0) r.provider_id = static_cast<int64_t>(i) + 7;
    r.provider_key_index = static_cast<int64_t>(i % 4);
    r.model = "m" + std::to_string(i % 3);
    r.request_type = "chat";
    r.prompt_tokens = static_cast<int64_t>(i);
    r.completion_tokens = static_cast<int64_t>(2 * i);
    r.input_cache_tokens = static_cast<int64_t>(i % 5);
    r.latency_ms = static_cast<int64_t>(10 + i);
    r.status_code = i % 10 == 0 ? 500 : 200;
    r.is_error = r.status_code >= 400;
    r.request_summary = "q " + tag;
    r.response_summary = "a " + tag;
    // Two hours and three models give up to six rollup cells, so a batch has to spread its sums
    // over several cells.
    r.created_at = at(i % 2 == 0 ? "2025-03-01T10:00:00.5Z" : "2025-03-01T11:59:59Z");
    return r;
  };
  const std::string columns =
      "request_id, api_key_id, api_key_name, provider_id, provider_key_index, model, "
      "request_type, prompt_tokens, completion_tokens, input_cache_tokens, latency_ms, "
      "status_code, is_error, request_summary, response_summary, created_at";
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    // The rollups are cleared along with the rows; cells from the previous size would otherwise
    // add to the sums compared below.
    exec("DELETE FROM request_logs; DELETE FROM request_log_hourly;");
    std::vector<RequestLog> rows;
    for (size_t i = 0; i < n; ++i) rows.push_back(make(n, i));
    auto r = store_->Run([&](Connection& c) { return InsertRequestLogBatch(c, rows); });
    ASSERT_TRUE(r) << r.error().message;

    // Ordering by id gives the rows in the order of the batch, which lets row i be compared with
    // rows[i].
    const auto stored = Rows(*store_, "SELECT " + columns + " FROM request_logs ORDER BY id");
    ASSERT_EQ(stored.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const RequestLog& w = rows[i];
      const std::vector<std::string> want = {
          w.request_id,
          w.api_key_id ? std::to_string(*w.api_key_id) : "NULL",
          w.api_key_name,
          w.provider_id ? std::to_string(*w.provider_id) : "NULL",
          std::to_string(w.provider_key_index),
          w.model,
          w.request_type,
          std::to_string(w.prompt_tokens),
          std::to_string(w.completion_tokens),
          std::to_string(w.input_cache_tokens),
          std::to_string(w.latency_ms),
          std::to_string(w.status_code),
          w.is_error ? "1" : "0",
          w.request_summary,
          w.response_summary,
          common::FormatUTCTimestamp(w.created_at)};
      ASSERT_EQ(stored[i], want) << "row " << i;
    }
    // One rollup cell per (hour, model), holding the sums of its rows.
    const auto cells = Rows(*store_,
                            "SELECT hour, model, requests, errors, prompt_tokens FROM "
                            "request_log_hourly ORDER BY hour, model");
    // Computes the cells afresh from the raw rows. The first 19 characters are the time up to the
    // second, without fraction and zone, and strftime then cuts that down to the hour.
    const auto raw = Rows(*store_,
                          "SELECT strftime('%Y-%m-%d %H:00', substr(created_at, 1, 19)) AS h, "
                          "model, count(*), sum(is_error), sum(prompt_tokens) FROM request_logs "
                          "GROUP BY h, model ORDER BY h, model");
    EXPECT_EQ(cells, raw);
  }
}

// ---- RequestLogWriter

class Lines {
 public:
  // The returned callable keeps a pointer to this object, so a Lines has to outlive every logger
  // that uses its sink. The tests declare it before the logger for that reason.
  common::Logger::Sink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  // Returns copies, so the result stays valid while other threads go on logging.
  std::vector<std::string> With(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  // Guards lines_, as a writer may log from its own thread while the test reads.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(RequestLogsTest, WriterStoresRowsFromManyThreadsAndCloseDrains) {
  Lines lines;
  common::Logger logger(lines.Sink(), false);
  RequestLogWriter::Options opts;
  // Small batches make 1000 rows pass through many writes, and the short interval flushes a batch
  // that does not fill.
  opts.batch_size = 16;
  opts.flush_interval = std::chrono::milliseconds(50);
  RequestLogWriter writer(*store_, logger, opts);

  constexpr int kThreads = 4;
  constexpr int kRows = 250;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    producers.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        RequestLog r = row("m" + std::to_string(t), i);
        EXPECT_TRUE(writer.Enqueue(std::move(r)));
      }
    });
  }
  // All producers must be done before Flush, or rows queued after it could be missing from the
  // counts.
  for (auto& p : producers) p.join();
  writer.Flush();
  EXPECT_EQ(Scalar(*store_, "SELECT count(*) FROM request_logs"), std::to_string(kThreads * kRows));
  // Model and latency together are unique for each row, so this count shows that no row was
  // written twice in place of a lost one.
  EXPECT_EQ(Scalar(*store_, "SELECT count(DISTINCT model || '/' || latency_ms) FROM request_logs"),
            std::to_string(kThreads * kRows));

  // Rows still waiting for their batch to fill are written by Close.
  for (int i = 0; i < 5; ++i) writer.Enqueue(row("late", i));
  // Close must write what is queued before it returns, and the row count is read straight after
  // it.
  writer.Close();
  EXPECT_EQ(Scalar(*store_, "SELECT count(*) FROM request_logs WHERE model = 'late'"), "5");
  EXPECT_EQ(writer.counters().written, uint64_t{kThreads * kRows + 5});

  // After Close a row is refused and reported, not silently lost.
  EXPECT_FALSE(writer.Enqueue(row("after", 1)));
  // The five late rows were accepted and written, so the refused one is the only drop.
  EXPECT_EQ(writer.counters().dropped, 1u);
  EXPECT_EQ(lines.With("\"request log dropped\"").size(), 1u);
  EXPECT_TRUE(lines.With("failed to write").empty());
}

// A row refused by a trigger, and one refused by a constraint in the middle of a multi-row
// insert (which does not undo the rows before it; the batch's rollback does).
TEST(RequestLogWriter, LosesOnlyTheRowsTheDatabaseRefuses) {
  struct Case {
    std::string setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"CREATE TRIGGER refuse BEFORE INSERT ON request_logs WHEN NEW.model = 'poison' "
       "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END",
       "refused by trigger"},
      {"CREATE UNIQUE INDEX one_per_id ON request_logs(request_id)",
       "UNIQUE constraint failed: request_logs.request_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case has its own database, so the trigger of the first cannot affect the second.
    TempDir tmp;
    auto store = New(tmp.Path("logs.db"));
    ASSERT_TRUE(store) << store.error().message;
    // The trigger or index has to exist before the writer receives its first row.
    ASSERT_TRUE((*store)->Run([&](Connection& conn) { return conn.ExecScript(c.setup); }));
    Lines lines;
    common::Logger logger(lines.Sink(), false);
    RequestLogWriter writer(**store, logger);
    // One batch of 200 rows with two the database refuses, far apart; they repeat the first
    // row's request id.
    for (int i = 0; i < 200; ++i) {
      const bool poison = i == 17 || i == 150;
      RequestLog r = row(poison ? "poison" : "fine", i);
      // The two poison rows take the id of row 0. Under the unique index that makes them the
      // duplicates; under the trigger it is their model that gets them refused.
      r.request_id = "req-" + std::to_string(poison ? 0 : i);
      writer.Enqueue(std::move(r));
    }
    writer.Flush();

    EXPECT_EQ(Scalar(**store, "SELECT count(*) FROM request_logs"), "198");
    EXPECT_EQ(Scalar(**store, "SELECT count(*) FROM request_logs WHERE model = 'poison'"), "0");
    // The rollups must follow the rows: a batch that is rolled back and tried again in parts may
    // neither leave counts behind nor count a row twice.
    EXPECT_EQ(Scalar(**store, "SELECT sum(requests) FROM request_log_hourly"), "198");
    // One report for the batch (two when a slow machine let the writer cut it in two).
    const auto errs = lines.With("\"failed to write request logs\"");
    ASSERT_GE(errs.size(), 1u);
    EXPECT_NE(errs[0].find("\"level\":\"error\""), std::string::npos) << errs[0];
    // The row count in the report is checked only when there is a single one, since a batch cut in
    // two could report one row in each.
    if (errs.size() == 1) {
      EXPECT_NE(errs[0].find("\"rows\":2"), std::string::npos) << errs[0];
    }
    EXPECT_NE(errs[0].find(c.error), std::string::npos) << errs[0];
    // Exactly the two refused rows are lost; their 198 neighbours from the same batch are written.
    EXPECT_EQ(writer.counters().lost, 2u);
    EXPECT_EQ(writer.counters().written, 198u);

    // The next batch is unaffected.
    writer.Enqueue(row("fine", 300));
    // The row count then goes from 198 to 199, so the writer goes on working after a failed batch.
    writer.Close();
    EXPECT_EQ(Scalar(**store, "SELECT count(*) FROM request_logs"), "199");
  }
}

TEST(RequestLogWriter, RetriesAFailedBatchOnce) {
  struct Case {
    int failures;  // of the sink before it succeeds
    ErrorKind kind;
    int want_calls;
    uint64_t want_written, want_lost;
    size_t want_error_lines;
  };
  // A batch that fails twice is split in halves (here two rows, one each, tried once), unless
  // the database is out of reach.
  constexpr auto kInternal = ErrorKind::kInternal;
  constexpr auto kUnavailable = ErrorKind::kUnavailable;
  // With two failures, both tries of the whole batch fail and the two halves succeed: four calls,
  // nothing lost. With three, the first half fails too and one row is lost. An unavailable
  // database ends it after two calls, without a split, and both rows are lost.
  for (const auto& c : std::vector<Case>{{0, kInternal, 1, 2, 0, 0},
                                         {1, kInternal, 2, 2, 0, 0},
                                         {2, kInternal, 4, 2, 0, 0},
                                         {3, kInternal, 4, 1, 1, 1},
                                         {9, kInternal, 4, 0, 2, 1},
                                         {9, kUnavailable, 2, 0, 2, 1}}) {
    Lines lines;
    common::Logger logger(lines.Sink(), false);
    int calls = 0;
    RequestLogWriter writer(
        [&](std::span<const RequestLog> rows) -> Result<void> {
          // The first two calls must bring the whole batch and later ones a single row each. This
          // counts on both rows reaching the writer as one batch.
          EXPECT_EQ(rows.size(), calls < 2 ? 2u : 1u);
          // The counter is compared first and then raised, so exactly the first c.failures calls
          // fail.
          if (calls++ < c.failures) return Fail(Error("disk I/O error", c.kind));
          return Ok();
        },
        logger, {});
    writer.Enqueue(row("a", 1));
    writer.Enqueue(row("b", 2));
    writer.Flush();
    EXPECT_EQ(calls, c.want_calls) << c.failures;
    EXPECT_EQ(writer.counters().written, c.want_written) << c.failures;
    EXPECT_EQ(writer.counters().lost, c.want_lost) << c.failures;
    // However many rows are lost, the batch leaves one error line, and a batch saved by a retry
    // leaves none.
    EXPECT_EQ(lines.With("failed to write request logs").size(), c.want_error_lines);
  }
}

TEST(RequestLogWriter, FullQueueDropsAndReportsInsteadOfBlocking) {
  Lines lines;
  common::Logger logger(lines.Sink(), false);
  // These two promises fix the order of events without sleeping: one tells the test that the sink
  // has been entered, the other lets the sink go on.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0}, written{0};
  RequestLogWriter::Options opts;
  // A batch size of 1 makes the writer take the first row without waiting for more, and the small
  // queue can then be filled by hand.
  opts.batch_size = 1;
  opts.max_queued = 3;
  RequestLogWriter writer(
      [&](std::span<const RequestLog> rows) -> Result<void> {
        // Only the first call may signal, because setting a promise a second time throws.
        if (calls++ == 0) entered.set_value();
        released.wait();  // a stalled database
        written += static_cast<int>(rows.size());
        return Ok();
      },
      logger, opts);

  ASSERT_TRUE(writer.Enqueue(row("m", 0)));
  // Without this wait the first row might still occupy a place in the queue, and the third row of
  // the loop below would be refused.
  entered.get_future().wait();  // the writer holds the first row; the queue is empty
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(writer.Enqueue(row("m", i)));
  // Three rows fill the queue, so the next two must be refused at once. An Enqueue that waited for
  // room would hang here, since the sink is released only further down.
  EXPECT_FALSE(writer.Enqueue(row("m", 4)));
  EXPECT_FALSE(writer.Enqueue(row("m", 5)));
  // The release has to come before Close, which waits for the queued rows and would otherwise
  // never return.
  release.set_value();
  writer.Close();
  // The row held by the sink and the three in the queue are all written; the two refused ones are
  // not.
  EXPECT_EQ(written.load(), 4);
  EXPECT_EQ(writer.counters().dropped, 2u);
  const auto drops = lines.With("\"request log dropped\"");
  // Both drops are gathered in one report with a count of 2, so a full queue does not flood the
  // log with a line per row.
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_NE(drops[0].find("\"level\":\"error\""), std::string::npos) << drops[0];
  EXPECT_NE(drops[0].find("\"rows\":2"), std::string::npos) << drops[0];
  EXPECT_NE(drops[0].find("queue full"), std::string::npos) << drops[0];
}

}  // namespace
}  // namespace corvane::db
