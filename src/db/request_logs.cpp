// Request log rows and the statistics computed from them.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/request_log_writer.hpp"
#include "db/sqlite_store.hpp"

namespace corvane::db {
namespace {

constexpr std::string_view kInsertLog =
    "INSERT INTO request_logs (request_id, api_key_id, api_key_name, provider_id, "
    "provider_key_index, model, request_type, prompt_tokens, completion_tokens, "
    "input_cache_tokens, latency_ms, status_code, is_error, request_summary, response_summary, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Statistics statements. Each comes in two forms of the model condition: with a filter
// ("model = ?", the filter bound last) and without (rows lacking a model are left out).
struct StatsSQL {
  std::string totals, errors, per_model, hourly_by_model, hourly_tokens, hourly;
};

StatsSQL makeStatsSQL(std::string_view cond) {
  const std::string window = "FROM request_logs WHERE created_at >= ? AND created_at <= ? AND ";
  const std::string hour = "SELECT strftime('%Y-%m-%d %H:00', substr(created_at, 1, 19)) as hour, ";
  StatsSQL s;
  s.totals =
      "SELECT COUNT(*), COALESCE(AVG(CASE WHEN is_error=0 THEN latency_ms END), 0), "
      "COALESCE(SUM(prompt_tokens+completion_tokens), 0) " +
      window + std::string(cond);
  s.errors =
      "SELECT COUNT(*) FROM request_logs WHERE created_at >= ? AND created_at <= ? AND "
      "is_error = 1 AND " +
      std::string(cond);
  s.per_model =
      "SELECT model, COUNT(*) as total, SUM(CASE WHEN is_error=1 THEN 1 ELSE 0 END) as errors, "
      "COALESCE(AVG(CASE WHEN is_error=0 THEN latency_ms END), 0) as avg_latency, "
      "COALESCE(SUM(prompt_tokens), 0) as prompt_tok, COALESCE(SUM(completion_tokens), 0) as "
      "comp_tok, COALESCE(SUM(input_cache_tokens), 0) as cache_tok " +
      window + std::string(cond) + " GROUP BY model ORDER BY total DESC";
  s.hourly_by_model = hour + "model, COUNT(*) as cnt " + window + std::string(cond) +
                      " GROUP BY hour, model ORDER BY hour, model";
  s.hourly_tokens =
      hour +
      "model, COALESCE(SUM(prompt_tokens), 0) as pt, COALESCE(SUM(completion_tokens), "
      "0) as ct, COALESCE(SUM(input_cache_tokens), 0) as cht " +
      window + std::string(cond) + " GROUP BY hour, model ORDER BY hour, model";
  s.hourly = hour + "COUNT(*) as cnt, SUM(CASE WHEN is_error=1 THEN 1 ELSE 0 END) as errs " +
             window + std::string(cond) + " GROUP BY hour ORDER BY hour";
  return s;
}

const StatsSQL& statsSQL(bool filtered) {
  static const StatsSQL with_filter = makeStatsSQL("model = ?");
  static const StatsSQL without_filter = makeStatsSQL("model != '' AND model IS NOT NULL");
  return filtered ? with_filter : without_filter;
}

constexpr std::string_view kModelLatencies =
    "SELECT latency_ms, prompt_tokens, completion_tokens FROM request_logs WHERE created_at >= ? "
    "AND created_at <= ? AND model = ? AND is_error = 0";

constexpr std::string_view kLogsOfModel =
    "SELECT rl.id, rl.request_id, rl.model, rl.request_type, rl.prompt_tokens, "
    "rl.completion_tokens, rl.input_cache_tokens, rl.latency_ms, rl.status_code, rl.is_error, "
    "COALESCE(rl.request_summary, ''), COALESCE(rl.response_summary, ''), rl.created_at, "
    "COALESCE(NULLIF(rl.api_key_name, ''), ak.name, '') as api_key_name, rl.provider_key_index "
    "FROM request_logs rl LEFT JOIN api_keys ak ON rl.api_key_id = ak.id WHERE rl.created_at >= "
    "? AND rl.created_at <= ? AND rl.model = ? ORDER BY rl.created_at DESC LIMIT ?";

constexpr std::string_view kLogsOfAll =
    "SELECT rl.id, rl.request_id, rl.model, rl.request_type, rl.prompt_tokens, "
    "rl.completion_tokens, rl.input_cache_tokens, rl.latency_ms, rl.status_code, rl.is_error, "
    "COALESCE(rl.request_summary, ''), COALESCE(rl.response_summary, ''), rl.created_at, "
    "COALESCE(NULLIF(rl.api_key_name, ''), ak.name, '') as api_key_name, rl.provider_key_index "
    "FROM request_logs rl LEFT JOIN api_keys ak ON rl.api_key_id = ak.id WHERE rl.created_at >= "
    "? AND rl.created_at <= ? ORDER BY rl.created_at DESC LIMIT ?";

// Column readers for rows that may hold values of the wrong type (SQLite does not enforce
// column types): a value that is NULL or does not read as a number gives 0, so one bad column
// does not cost the rest of its row.
bool parsesAsInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool parsesAsDouble(std::string_view s, double& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

int64_t intCol(const Statement& st, int col) {
  if (st.IsNull(col)) return 0;
  const std::string text = st.Text(col);
  if (parsesAsInt(text)) return st.Int(col);
  double d = 0;
  // A whole number stored as a real (3.0) still reads; a fraction does not.
  if (parsesAsDouble(text, d) && std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
    return static_cast<int64_t>(d);
  }
  return 0;
}

double doubleCol(const Statement& st, int col) {
  if (st.IsNull(col)) return 0;
  double d = 0;
  // The text of a real has only 15 digits: take the value itself once the text proves numeric.
  if (!parsesAsDouble(st.Text(col), d)) return 0;
  return st.Double(col);
}

template <class... A>
Result<Statement> query(Connection& c, std::string_view sql, const A&... args) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->BindAll(args...); !b) return std::unexpected(b.error());
  return st;
}

// Runs one statistics statement, calling row(st) for every row. A statement that fails
// contributes nothing; one that fails part-way keeps the rows it gave.
template <class Row, class... A>
void forEachRow(Connection& c, std::string_view sql, Row&& row, const A&... args) {
  auto st = query(c, sql, args...);
  if (!st) return;
  for (;;) {
    auto more = st->Step();
    if (!more || !*more) return;
    row(*st);
  }
}

// Runs a statistics statement with the window bounds and, when there is one, the model filter.
template <class Row>
void forEachStatsRow(Connection& c, const std::string& sql, const std::string& s,
                     const std::string& e, std::string_view filter, Row&& row) {
  if (filter.empty()) {
    forEachRow(c, sql, row, s, e);
  } else {
    forEachRow(c, sql, row, s, e, filter);
  }
}

// Nearest rank, no interpolation, over ascending values.
double percentile(const std::vector<int64_t>& sorted, int p) {
  const size_t n = sorted.size();
  if (n == 0) return 0;
  double rank = std::ceil(static_cast<double>(n) * p / 100.0) - 1;
  if (rank < 0) rank = 0;
  size_t idx = static_cast<size_t>(rank);
  if (idx >= n) idx = n - 1;
  return static_cast<double>(sorted[idx]);
}

// Percentiles and throughput of one model's rows that are not errors.
void fillLatencyFigures(Connection& c, const std::string& s, const std::string& e,
                        models::ModelStats& ms) {
  std::vector<int64_t> latencies;
  int64_t prompt_sum = 0, completion_sum = 0;
  double total_time = 0, output_time = 0;
  auto st = query(c, kModelLatencies, s, e, ms.model);
  if (!st) return;
  for (;;) {
    auto more = st->Step();
    if (!more || !*more) break;
    const int64_t latency = intCol(*st, 0);
    const int64_t completion = intCol(*st, 2);
    latencies.push_back(latency);
    prompt_sum += intCol(*st, 1);
    completion_sum += completion;
    const double t = static_cast<double>(latency) / 1000.0;
    total_time += t;
    if (completion >= 1) output_time += t;
  }
  std::sort(latencies.begin(), latencies.end());
  ms.p50_latency_ms = percentile(latencies, 50);
  ms.p95_latency_ms = percentile(latencies, 95);
  ms.p99_latency_ms = percentile(latencies, 99);
  if (total_time > 0) {
    ms.avg_tokens_per_sec = static_cast<double>(prompt_sum + completion_sum) / total_time;
  }
  if (output_time > 0) ms.output_toks_per_sec = static_cast<double>(completion_sum) / output_time;
}

Result<void> insertLog(Connection& c, const models::RequestLog& log) {
  return c.Exec(kInsertLog, log.request_id, log.api_key_id, log.api_key_name, log.provider_id,
                log.provider_key_index, log.model, log.request_type, log.prompt_tokens,
                log.completion_tokens, log.input_cache_tokens, log.latency_ms, log.status_code,
                log.is_error, log.request_summary, log.response_summary,
                common::FormatUTCTimestamp(log.created_at));
}

}  // namespace

Result<void> InsertRequestLogBatch(Connection& c, std::span<const models::RequestLog> rows) {
  if (rows.empty()) return Ok();
  if (auto r = c.Exec("BEGIN"); !r) return r;
  for (const auto& row : rows) {
    if (auto r = insertLog(c, row); !r) {
      (void)c.Exec("ROLLBACK");
      return r;
    }
  }
  if (auto r = c.Exec("COMMIT"); !r) {
    (void)c.Exec("ROLLBACK");
    return r;
  }
  return Ok();
}

Result<void> SQLiteStore::InsertRequestLog(const models::RequestLog& log) {
  return Run([&](Connection& c) { return insertLog(c, log); });
}

Result<models::StatsResponse> SQLiteStore::GetStats(const common::Time& start,
                                                    const common::Time& end,
                                                    std::string_view model) {
  const std::string s = common::FormatUTCTimestamp(start);
  const std::string e = common::FormatUTCTimestamp(end);
  const StatsSQL& sql = statsSQL(!model.empty());

  return Run([&](Connection& c) -> Result<models::StatsResponse> {
    models::StatsResponse out;

    {
      auto st = model.empty() ? query(c, sql.totals, s, e) : query(c, sql.totals, s, e, model);
      if (!st) return std::unexpected(st.error());
      if (auto r = st->QueryRow(); !r) return std::unexpected(r.error());
      out.total_requests = intCol(*st, 0);
      out.avg_latency_ms = doubleCol(*st, 1);
      out.total_tokens = intCol(*st, 2);
    }

    int64_t errors = 0;
    forEachStatsRow(c, sql.errors, s, e, model,
                    [&](const Statement& st) { errors = intCol(st, 0); });
    if (out.total_requests > 0) {
      out.error_rate = static_cast<double>(errors) / static_cast<double>(out.total_requests) * 100;
    }

    std::vector<models::ModelStats> per_model;
    forEachStatsRow(c, sql.per_model, s, e, model, [&](const Statement& st) {
      models::ModelStats& ms = per_model.emplace_back();
      ms.model = st.Text(0);
      ms.total_requests = intCol(st, 1);
      ms.error_count = intCol(st, 2);
      ms.avg_latency_ms = doubleCol(st, 3);
      ms.prompt_tokens = intCol(st, 4);
      ms.completion_tokens = intCol(st, 5);
      ms.input_cache_tokens = intCol(st, 6);
      if (ms.total_requests > 0) {
        ms.error_rate =
            static_cast<double>(ms.error_count) / static_cast<double>(ms.total_requests) * 100;
      }
      ms.total_tokens = ms.prompt_tokens + ms.completion_tokens;
      out.model_breakdown[ms.model] = ms.total_requests;
    });
    // Each per-model statement runs after the grouped result set above is closed.
    for (auto& ms : per_model) fillLatencyFigures(c, s, e, ms);
    if (!per_model.empty()) out.model_stats = std::move(per_model);

    std::vector<models::HourlyModelBucket> by_model;
    forEachStatsRow(c, sql.hourly_by_model, s, e, model, [&](const Statement& st) {
      by_model.push_back({st.Text(0), st.Text(1), intCol(st, 2)});
    });
    if (!by_model.empty()) out.hourly_by_model = std::move(by_model);

    std::vector<models::HourlyTokenBucket> tokens;
    forEachStatsRow(c, sql.hourly_tokens, s, e, model, [&](const Statement& st) {
      tokens.push_back({st.Text(0), st.Text(1), intCol(st, 2), intCol(st, 3), intCol(st, 4)});
    });
    if (!tokens.empty()) out.hourly_tokens_by_model = std::move(tokens);

    std::vector<models::HourlyStats> hourly;
    forEachStatsRow(c, sql.hourly, s, e, model, [&](const Statement& st) {
      hourly.push_back({st.Text(0), intCol(st, 1), intCol(st, 2)});
    });
    if (!hourly.empty()) out.hourly_requests = std::move(hourly);

    return out;
  });
}

Result<std::vector<models::RequestLog>> SQLiteStore::GetModelLogs(std::string_view model,
                                                                  const common::Time& start,
                                                                  const common::Time& end,
                                                                  int64_t limit) {
  const std::string s = common::FormatUTCTimestamp(start);
  const std::string e = common::FormatUTCTimestamp(end);

  return Run([&](Connection& c) -> Result<std::vector<models::RequestLog>> {
    auto st = model.empty() ? query(c, kLogsOfAll, s, e, limit)
                            : query(c, kLogsOfModel, s, e, model, limit);
    if (!st) return std::unexpected(st.error());
    std::vector<models::RequestLog> logs;
    for (;;) {
      auto more = st->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      models::RequestLog& log = logs.emplace_back();
      log.id = intCol(*st, 0);
      log.request_id = st->Text(1);
      log.model = st->Text(2);
      log.request_type = st->Text(3);
      log.prompt_tokens = intCol(*st, 4);
      log.completion_tokens = intCol(*st, 5);
      log.input_cache_tokens = intCol(*st, 6);
      log.latency_ms = intCol(*st, 7);
      log.status_code = intCol(*st, 8);
      log.is_error = intCol(*st, 9) != 0;
      log.request_summary = st->Text(10);
      log.response_summary = st->Text(11);
      // An unreadable time leaves the zero time; the rest of the row still counts.
      if (auto t = st->Time(12)) log.created_at = *t;
      log.api_key_name = st->Text(13);
      log.provider_key_index = intCol(*st, 14);
    }
    return logs;
  });
}

}  // namespace corvane::db
