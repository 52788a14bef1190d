// The hourly rollups against the raw rows: statistics computed from rollups and edge rows equal
// those computed from every row (counts and tokens exactly, percentiles within a histogram
// bucket), through backfill and retention.

#include "db/request_log_rollup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/key_rollup.hpp"
#include "db/request_log_writer.hpp"
#include "db/sqlite_store.hpp"
#include "db/wait.hpp"
#include "db_test_util.hpp"

namespace corvane::db {
namespace {

using models::RequestLog;
using testing::ExecRaw;
using testing::Rows;
using testing::Scalar;
using testing::TempDir;

// The check is an EXPECT because a function that returns a value cannot use ASSERT. A text that
// does not parse marks the test as failed and yields a default time, so the caller carries on.
common::Time at(const std::string& rfc3339) {
  auto t = common::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(common::Time{});
}

// A log over three days: four models (one of them empty), errors, latencies from 0 ms to
// minutes, rows on whole seconds and with fractions.
std::vector<RequestLog> seededLog(size_t n) {
  // The fixed seed makes every run draw the same rows. All fields share this one generator, so
  // adding, dropping or moving a draw changes every value drawn after it.
  std::mt19937_64 rng(19);
  const std::vector<std::string> models = {"gpt-4o", "claude", "", "gemini"};
  const int64_t base = at("2025-03-01T00:00:00Z").unix_sec;
  std::vector<RequestLog> rows;
  for (size_t i = 0; i < n; ++i) {
    RequestLog r;
    r.request_id = "r" + std::to_string(i);
    r.model = models[rng() % models.size()];
    r.request_type = "chat";
    r.status_code = rng() % 10 == 0 ? 500 : 200;
    r.is_error = r.status_code >= 400;
    // The exponent is drawn evenly, so latencies spread evenly over orders of magnitude and reach
    // many histogram buckets. The smallest draw gives 1 - 1 = 0 ms, the largest about e^12.5 =
    // 268337 ms, some four and a half minutes.
    r.latency_ms =
        static_cast<int64_t>(std::exp(std::uniform_real_distribution<>(0, 12.5)(rng))) - 1;
    r.prompt_tokens = static_cast<int64_t>(rng() % 500);
    r.completion_tokens = rng() % 4 == 0 ? 0 : static_cast<int64_t>(rng() % 900);
    r.input_cache_tokens = static_cast<int64_t>(rng() % 50);
    // Keys 1..3 or none; a price known for most rows, not all.
    if (const int64_t k = static_cast<int64_t>(rng() % 4); k > 0) r.api_key_id = k;
    if (rng() % 5 != 0) r.cost_usd = static_cast<double>(rng() % 1000) / 1e5;
    // About a third of the rows get a fraction in whole milliseconds. Both text forms of a time,
    // with and without a fraction, then meet at the window edges, where times are compared as
    // texts.
    const auto nsec = static_cast<int32_t>(rng() % 3 == 0 ? (rng() % 1000) * 1000000 : 0);
    // The second is drawn at random within three days, so the order of insertion says nothing
    // about the order in time. Hours are therefore filled piecemeal by many batches.
    r.created_at = common::Time{base + static_cast<int64_t>(rng() % (3 * 86400)), nsec, 0};
    rows.push_back(std::move(r));
  }
  return rows;
}

// The statistics by their definition, from every row: the oracle.
models::StatsResponse exactStats(const std::vector<RequestLog>& rows, const std::string& s,
                                 const std::string& e, const std::string& model) {
  models::StatsResponse out;
  std::map<std::string, std::vector<const RequestLog*>> by_model;
  // The map's order, by hour and then by model, becomes the order of the hourly token list, which
  // expectMatches compares index by index.
  std::map<std::pair<std::string, std::string>, models::HourlyTokenBucket> hours;
  for (const auto& r : rows) {
    const std::string t = common::FormatUTCTimestamp(r.created_at);
    // The window includes both ends and is compared as text, so s and e must have the form
    // FormatUTCTimestamp gives. Rows without a model belong to no statistic.
    if (t < s || t > e || r.model.empty() || (!model.empty() && r.model != model)) continue;
    by_model[r.model].push_back(&r);
    const std::string hour = *HourOfTimestamp(t);
    auto& h = hours[{hour, r.model}];
    h.hour = hour;
    h.model = r.model;
    h.prompt_tokens += r.prompt_tokens;
    h.completion_toks += r.completion_tokens;
    h.cache_tokens += r.input_cache_tokens;
    if (!out.hourly_by_model) out.hourly_by_model.emplace();
  }
  std::vector<models::ModelStats> stats;
  for (auto& [name, list] : by_model) {
    models::ModelStats& m = stats.emplace_back();
    m.model = name;
    std::vector<int64_t> lat;
    // Only rows that succeeded feed the latency sum and list. Requests, tokens and cost above take
    // in the failed rows as well.
    int64_t ok_sum = 0;
    for (const RequestLog* r : list) {
      ++m.total_requests;
      m.prompt_tokens += r->prompt_tokens;
      m.completion_tokens += r->completion_tokens;
      m.input_cache_tokens += r->input_cache_tokens;
      m.cost_usd += r->cost_usd.value_or(0);
      if (r->is_error) {
        ++m.error_count;
      } else {
        lat.push_back(r->latency_ms);
        ok_sum += r->latency_ms;
      }
    }
    std::sort(lat.begin(), lat.end());
    // A model whose rows all failed has no latencies; its average is 0 instead of a division by
    // zero.
    m.avg_latency_ms =
        lat.empty() ? 0 : static_cast<double>(ok_sum) / static_cast<double>(lat.size());
    // Ranks are taken by position, so the list has to be sorted first.
    m.p50_latency_ms = NearestRank(lat, 50);
    m.p95_latency_ms = NearestRank(lat, 95);
    m.p99_latency_ms = NearestRank(lat, 99);
    // Cache tokens are reported on their own and are not added to the total.
    m.total_tokens = m.prompt_tokens + m.completion_tokens;
    out.total_requests += m.total_requests;
    out.total_tokens += m.total_tokens;
    out.total_cost_usd += m.cost_usd;
  }
  // The list is set even when no row matched. expectMatches therefore judges an empty window by
  // total_requests and not by whether this list is present.
  out.model_stats = std::move(stats);
  std::vector<models::HourlyTokenBucket> tokens;
  for (auto& [k, h] : hours) tokens.push_back(h);
  out.hourly_tokens_by_model = std::move(tokens);
  return out;
}

// Percentiles are compared by bucket number because a histogram keeps only counts per bucket, not
// the latencies themselves. The cast drops any fraction of a millisecond.
int bucketOf(double v) { return LatencyHistogram::BucketOf(static_cast<int64_t>(v)); }

// Returns void so that ASSERT can be used. A failed ASSERT leaves only this helper, and the test
// goes on to its next window; the trace text tells which window failed.
void expectMatches(const models::StatsResponse& got, const models::StatsResponse& want,
                   const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.total_requests, want.total_requests);
  EXPECT_EQ(got.total_tokens, want.total_tokens);
  EXPECT_NEAR(got.total_cost_usd, want.total_cost_usd, 1e-9);
  // For a window without matching rows the store must leave the list out altogether, not return an
  // empty one.
  ASSERT_EQ(got.model_stats.has_value(), want.total_requests > 0);
  if (!got.model_stats) return;
  ASSERT_EQ(got.model_stats->size(), want.model_stats->size());
  for (const auto& w : *want.model_stats) {
    // Models are looked up by name, since the oracle lists them alphabetically and the store may
    // order them otherwise.
    auto g = std::find_if(got.model_stats->begin(), got.model_stats->end(),
                          [&](const auto& m) { return m.model == w.model; });
    ASSERT_NE(g, got.model_stats->end()) << w.model;
    EXPECT_EQ(g->total_requests, w.total_requests) << w.model;
    EXPECT_EQ(g->error_count, w.error_count) << w.model;
    EXPECT_EQ(g->prompt_tokens, w.prompt_tokens) << w.model;
    EXPECT_EQ(g->completion_tokens, w.completion_tokens) << w.model;
    EXPECT_EQ(g->input_cache_tokens, w.input_cache_tokens) << w.model;
    EXPECT_NEAR(g->cost_usd, w.cost_usd, 1e-9) << w.model;
    // The tolerance grows with the value but never falls below 1e-6: an average of 20000 ms may
    // differ by 0.02 ms.
    EXPECT_NEAR(g->avg_latency_ms, w.avg_latency_ms, 1e-6 * std::max(1.0, w.avg_latency_ms));
    // Equal buckets is the promised precision. A true value of 1000 ms and an answer of 1010 ms
    // agree, as both lie in the bucket from 960 to 1023.
    EXPECT_EQ(bucketOf(g->p50_latency_ms), bucketOf(w.p50_latency_ms)) << w.model;
    EXPECT_EQ(bucketOf(g->p95_latency_ms), bucketOf(w.p95_latency_ms)) << w.model;
    EXPECT_EQ(bucketOf(g->p99_latency_ms), bucketOf(w.p99_latency_ms)) << w.model;
  }
  ASSERT_TRUE(got.hourly_tokens_by_model);
  ASSERT_EQ(got.hourly_tokens_by_model->size(), want.hourly_tokens_by_model->size());
  // Unlike the models above, the hourly entries must also come in the same order.
  for (size_t i = 0; i < want.hourly_tokens_by_model->size(); ++i) {
    const auto& g = (*got.hourly_tokens_by_model)[i];
    const auto& w = (*want.hourly_tokens_by_model)[i];
    EXPECT_EQ(g.hour, w.hour);
    EXPECT_EQ(g.model, w.model);
    EXPECT_EQ(g.prompt_tokens, w.prompt_tokens) << g.hour;
    EXPECT_EQ(g.completion_toks, w.completion_toks) << g.hour;
    EXPECT_EQ(g.cache_tokens, w.cache_tokens) << g.hour;
  }
}

// One key's usage by its definition, from every row.
models::KeyUsage exactKeyUsage(const std::vector<RequestLog>& rows, int64_t key,
                               const std::string& s, const std::string& e) {
  // Picks the rows independently of the store but adds them up with KeyCell and KeyUsageAnswer
  // from the code under test. It thus checks which rows are counted, not the arithmetic of those
  // two.
  std::map<std::string, KeyCell> per_model;
  for (const auto& r : rows) {
    const std::string t = common::FormatUTCTimestamp(r.created_at);
    // An absent key id compares unequal to any key, so rows without a key drop out here. Rows
    // without a model stay in, unlike in exactStats.
    if (t < s || t > e || r.api_key_id != key) continue;
    per_model[r.model].AddRow(r.prompt_tokens, r.completion_tokens, r.input_cache_tokens,
                              r.cost_usd.value_or(0));
  }
  return KeyUsageAnswer(per_model, key, "", common::Time{}, common::Time{});
}

// Only figures are compared. The oracle passes a blank name and default times to KeyUsageAnswer,
// so those fields would not match the store's answer.
void expectSameUsage(const models::KeyUsage& got, const models::KeyUsage& want,
                     const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.requests, want.requests);
  EXPECT_EQ(got.prompt_tokens, want.prompt_tokens);
  EXPECT_EQ(got.completion_tokens, want.completion_tokens);
  EXPECT_EQ(got.input_cache_tokens, want.input_cache_tokens);
  EXPECT_NEAR(got.cost_usd, want.cost_usd, 1e-9);
  ASSERT_EQ(got.models.size(), want.models.size());
  for (const auto& w : want.models) {
    auto g = std::find_if(got.models.begin(), got.models.end(),
                          [&](const auto& m) { return m.model == w.model; });
    ASSERT_NE(g, got.models.end()) << w.model;
    EXPECT_EQ(g->requests, w.requests) << w.model;
    EXPECT_EQ(g->total_tokens, w.total_tokens) << w.model;
    EXPECT_NEAR(g->cost_usd, w.cost_usd, 1e-9) << w.model;
  }
}

// Each test gets its own database file. Tests write a seeded log, keep the same rows in memory,
// and compare the store's answers with figures computed from those rows.
class RollupTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // Also called in the middle of a test, after Close, to act as a restart on the same file. When
  // it fails during SetUp, the test body is not run.
  void open() {
    auto s = New(path_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  void insertAll(const std::vector<RequestLog>& rows) {
    // Rows go in by batches of up to 256, as min() cuts the last one short: 6000 rows make 23 full
    // batches and one of 112.
    for (size_t at = 0; at < rows.size(); at += 256) {
      const size_t n = std::min<size_t>(256, rows.size() - at);
      auto r = store_->Run([&](Connection& c) {
        return InsertRequestLogBatch(c, std::span<const RequestLog>(rows).subspan(at, n));
      });
      ASSERT_TRUE(r) << r.error().message;
    }
  }

  // Windows with odd edges, one without a whole hour, one over everything, one per model.
  void expectAllWindowsMatch(const std::vector<RequestLog>& rows, const std::string& what) {
    struct Window {
      std::string start, end, model;
    };
    // The first window covers the whole hours from 11:00 on the first day up to 12:00 on the
    // second, and cuts into the hours at both ends. The third touches two hours and contains
    // neither entirely.
    const std::vector<Window> windows = {
        {"2025-03-01T10:17:03.5Z", "2025-03-02T12:44:00Z", ""},
        {"2025-03-01T00:00:00Z", "2025-03-04T00:00:00Z", ""},
        {"2025-03-02T05:10:00Z", "2025-03-02T06:20:00Z", ""},
        {"2025-03-01T23:00:00Z", "2025-03-03T01:00:00Z", "claude"},
        {"2020-01-01T00:00:00Z", "2030-01-01T00:00:00Z", "gemini"},
    };
    for (const auto& w : windows) {
      auto got = db::Wait(store_->GetStats(at(w.start), at(w.end), w.model));
      ASSERT_TRUE(got) << got.error().message;
      // The bounds are parsed and formatted again so that the oracle compares texts in the stored
      // form, whatever way the window was written.
      expectMatches(*got,
                    exactStats(rows, common::FormatUTCTimestamp(at(w.start)),
                               common::FormatUTCTimestamp(at(w.end)), w.model),
                    what + " " + w.start + " " + w.end + " " + w.model);
    }
  }

  // Every key over windows with odd edges, one without a whole hour, and everything; the key
  // list's counts and costs against all rows.
  void expectKeyFiguresMatch(const std::vector<RequestLog>& rows, const std::string& what) {
    const std::vector<std::pair<std::string, std::string>> windows = {
        {"2025-03-01T10:17:03.5Z", "2025-03-02T12:44:00Z"},
        {"2025-03-02T05:10:00Z", "2025-03-02T06:20:00Z"},
        {"2020-01-01T00:00:00Z", "2030-01-01T00:00:00Z"},
    };
    // The seeded log uses key ids 1 to 3, so makeKeys has to run before this on a database that
    // has no keys yet.
    for (int64_t key = 1; key <= 3; ++key) {
      for (const auto& [s, e] : windows) {
        auto got = db::Wait(store_->GetKeyUsage(key, at(s), at(e)));
        ASSERT_TRUE(got) << got.error().message;
        expectSameUsage(*got,
                        exactKeyUsage(rows, key, common::FormatUTCTimestamp(at(s)),
                                      common::FormatUTCTimestamp(at(e))),
                        what + " key " + std::to_string(key) + " " + s + " " + e);
      }
    }
    auto keys = db::Wait(store_->ListApiKeys());
    ASSERT_TRUE(keys) << keys.error().message;
    for (const auto& k : *keys) {
      // Timestamps start with a digit, and "~" sorts after every digit, so as an upper bound it
      // lets in every row.
      const auto all = exactKeyUsage(rows, k.id, "", "~");
      EXPECT_EQ(k.call_count, all.requests) << what << " " << k.name;
      EXPECT_NEAR(k.total_cost_usd, all.cost_usd, 1e-9) << what << " " << k.name;
    }
  }

  void makeKeys() {
    for (const char* name : {"k1", "k2", "k3"})
      ASSERT_TRUE(db::Wait(store_->CreateApiKey(name, 0)));
  }

  // Backfill batches of 700 rows until done; the number of batches that did something.
  int64_t backfillSteps() {
    // Counts the calls that handled at least one row; the final call that returns 0 is not
    // counted. An error fails the test and also ends the loop, which would otherwise spin forever.
    int64_t steps = 0;
    for (;;) {
      auto n = store_->BackfillRollups(700);
      EXPECT_TRUE(n) << n.error().message;
      if (!n || *n == 0) return steps;
      ++steps;
    }
  }

  std::vector<std::vector<std::string>> rollups() {
    // Selecting every column makes two snapshots equal only if each stored value is equal, and the
    // fixed order lets them be compared directly.
    return Rows(*store_, "SELECT * FROM request_log_hourly ORDER BY hour, model");
  }

  // The directory is declared first because path_ is built from it. Members are destroyed in
  // reverse order, so the store goes before the directory that holds its file.
  TempDir tmp_;
  std::string path_ = tmp_.Path("logs.db");
  std::unique_ptr<SQLiteStore> store_;
};

TEST_F(RollupTest, StatisticsFromRollupsEqualTheRawComputation) {
  const auto rows = seededLog(6000);
  insertAll(rows);
  expectAllWindowsMatch(rows, "written");
}

TEST_F(RollupTest, BackfillOfAnOlderDatabaseGivesTheSameRollups) {
  const auto rows = seededLog(3000);
  insertAll(rows);
  // The rollups kept up to date by the inserts serve as the reference for those the backfill
  // builds later.
  const auto written = rollups();
  store_->Close();
  // A database from before the rollups.
  ExecRaw(path_, "DROP TABLE request_log_hourly; DROP TABLE request_log_rollup_state");
  // Opening creates the dropped tables again, empty, and leaves the existing rows to the backfill.
  open();
  EXPECT_EQ(Scalar(*store_, "SELECT COUNT(*) FROM request_log_hourly"), "0");
  // Until the backfill is done the statistics read raw rows; still right.
  expectAllWindowsMatch(rows, "before backfill");
  // 3000 rows at 700 a batch make four full batches and a fifth of 200.
  EXPECT_EQ(backfillSteps(), 5);  // in batches
  EXPECT_EQ(rollups(), written);
  expectAllWindowsMatch(rows, "after backfill");
}

TEST_F(RollupTest, KeyUsageAndKeyListFromKeyRollupsEqualTheRows) {
  makeKeys();
  const auto rows = seededLog(5000);
  insertAll(rows);
  expectKeyFiguresMatch(rows, "written");
  // A key that does not exist is an error of its own kind, not a usage of zero.
  auto missing =
      db::Wait(store_->GetKeyUsage(99, at("2025-03-01T00:00:00Z"), at("2025-03-02T00:00:00Z")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

TEST_F(RollupTest, KeyRollupsOfAnOlderDatabaseAreBackfilledOnce) {
  makeKeys();
  const auto rows = seededLog(3000);
  insertAll(rows);
  const auto written =
      Rows(*store_, "SELECT * FROM request_log_key_hourly ORDER BY api_key_id, hour, model");
  store_->Close();
  // A database from before the key rollups (and before costs: theirs are gone too).
  ExecRaw(path_,
          "DROP TABLE request_log_key_hourly; DROP TABLE request_log_key_totals; DROP TABLE "
          "request_log_key_rollup_state");
  open();
  // Until the backfill is done the key figures read the rows waiting for it; still right.
  expectKeyFiguresMatch(rows, "before backfill");
  // The hourly model rollups were not dropped this time, so these five batches (four of 700 rows,
  // one of 200) are the work of the key backfill.
  EXPECT_EQ(backfillSteps(), 5);  // in batches
  EXPECT_EQ(Rows(*store_, "SELECT * FROM request_log_key_hourly ORDER BY api_key_id, hour, model"),
            written);
  expectKeyFiguresMatch(rows, "after backfill");
  // Once: a later start finds nothing left to do.
  store_->Close();
  open();
  // A second pass over the same rows would count them twice, so the finished state has to survive
  // a restart.
  auto n = store_->BackfillRollups(700);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  expectKeyFiguresMatch(rows, "reopened");
}

TEST_F(RollupTest, RetentionDeletesExactlyTheOlderRowsAndKeepsRollupsConsistent) {
  makeKeys();
  auto rows = seededLog(4000);
  // Rows either side of the cut-off, inside its hour and its second. Stored times compare as
  // texts, as everywhere in the log.
  const std::string cut = "2025-03-02T07:30:15.25Z";
  // As texts, "15.25Z" equals the cut-off and stays, and "15.3Z" sorts after it and stays. "14.5Z"
  // and 07:05 sort before it and go. The last shares the cut-off's hour, so that hour's rollup
  // must shrink, not vanish.
  for (const char* t : {"2025-03-02T07:30:14.5Z", "2025-03-02T07:30:15.25Z",
                        "2025-03-02T07:30:15.3Z", "2025-03-02T07:05:00Z"}) {
    RequestLog r = rows.front();
    r.model = "edge";
    r.created_at = at(t);
    rows.push_back(r);
  }
  insertAll(rows);
  for (;;) {
    // Each call deletes at most 500 rows and returns how many it deleted; 0 means nothing older is
    // left.
    auto n = store_->DeleteRequestLogsBefore(at(cut), 500);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    EXPECT_LE(*n, 500);
  }
  std::vector<RequestLog> kept;
  for (const auto& r : rows) {
    if (common::FormatUTCTimestamp(r.created_at) >= cut) kept.push_back(r);
  }
  EXPECT_EQ(Scalar(*store_, "SELECT COUNT(*) FROM request_logs"), std::to_string(kept.size()));
  EXPECT_EQ(Scalar(*store_, "SELECT COUNT(*) FROM request_logs WHERE model = 'edge'"), "2");
  EXPECT_EQ(Scalar(*store_, "SELECT MIN(created_at) >= '" + cut + "' FROM request_logs"), "1");
  // The rollups still hold exactly the remaining rows: hours before the cut-off are gone, the
  // cut-off's hour holds only its later rows.
  EXPECT_EQ(Scalar(*store_,
                   "SELECT COUNT(*) FROM request_log_hourly h WHERE requests != (SELECT COUNT(*) "
                   "FROM request_logs r WHERE strftime('%Y-%m-%d %H:00', substr(r.created_at, 1, "
                   "19)) = h.hour AND r.model = h.model)"),
            "0");
  // The cut-off lies in the hour 07:00, and the two edge rows that stay keep that hour present
  // whatever the seeded rows hold.
  EXPECT_EQ(Scalar(*store_, "SELECT MIN(hour) FROM request_log_hourly"), "2025-03-02 07:00");
  expectAllWindowsMatch(kept, "after retention");
  // What each key used and spent is kept: a budget must not grow back when old rows go.
  auto keys = db::Wait(store_->ListApiKeys());
  ASSERT_TRUE(keys);
  for (const auto& k : *keys) {
    // The expected figures come from all rows, deleted ones included, whereas the statistics above
    // are checked against the kept rows only.
    const auto all = exactKeyUsage(rows, k.id, "", "~");
    EXPECT_EQ(k.call_count, all.requests) << k.name;
    auto usage =
        db::Wait(store_->GetKeyUsage(k.id, at("2020-01-01T00:00:00Z"), at("2030-01-01T00:00:00Z")));
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->requests, all.requests) << k.name;
    EXPECT_NEAR(usage->cost_usd, all.cost_usd, 1e-9) << k.name;
  }
}

TEST(LatencyHistogramTest, BucketLayout) {
  struct Case {
    int64_t latency;
    int64_t lower, upper;
  };
  // Up to 15 each value has its own bucket; above that every doubling is split into eight. From
  // 512 to 1023 a bucket is 64 wide, so 1000 lies in 960 to 1023. Negative latencies count as 0.
  const std::vector<Case> cases = {
      {-5, 0, 0},   {0, 0, 0},         {15, 15, 15},
      {16, 16, 17}, {17, 16, 17},      {31, 30, 31},
      {32, 32, 35}, {1000, 960, 1023}, {300000, 294912, 327679},
  };
  for (const auto& c : cases) {
    const int b = LatencyHistogram::BucketOf(c.latency);
    EXPECT_EQ(LatencyHistogram::LowerBound(b), c.lower) << c.latency;
    EXPECT_EQ(LatencyHistogram::UpperBound(b), c.upper) << c.latency;
  }
  // Buckets tile the range without gaps; the last one takes everything above.
  for (int b = 1; b < LatencyHistogram::kBuckets; ++b) {
    EXPECT_EQ(LatencyHistogram::LowerBound(b), LatencyHistogram::UpperBound(b - 1) + 1) << b;
  }
  EXPECT_EQ(LatencyHistogram::BucketOf(int64_t{1} << 40), LatencyHistogram::kBuckets - 1);

  LatencyHistogram h;
  for (int64_t v : {100, 200, 300, 400}) h.Add(v);
  LatencyHistogram copy;
  // Encoding and adding to an empty histogram must lose nothing, since stored histograms are
  // merged this way.
  copy.AddEncoded(h.Encode());
  EXPECT_EQ(copy.Encode(), h.Encode());
  // The median of four values is the second, 200, which shares its bucket with 192 to 207.
  EXPECT_EQ(bucketOf(copy.Percentile(50, 400)), bucketOf(200));
  EXPECT_EQ(copy.Percentile(99, 400), 400);  // capped at the largest latency seen
  EXPECT_EQ(LatencyHistogram().Percentile(50, 0), 0);
}

}  // namespace
}  // namespace corvane::db
