// Request logs on PostgreSQL: batches written with their hourly rollups in one transaction,
// day partitions made ahead of the rows that need them and dropped by retention, and the
// statistics read from the rollups for whole hours and from raw rows at a window's edges.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "db/key_rollup.hpp"
#include "db/postgres_store.hpp"
#include "db/request_log_rollup.hpp"
#include "db/request_log_writer.hpp"
#include "db/stats_sums.hpp"
#include "db/wait.hpp"

namespace corvane::db {

using pg::AsyncConnection;
using pg::MakeStatement;
// A statement for libpq (the embedded store has its own Statement).
using Sql = pg::Statement;

namespace {

// Advisory lock taken while day partitions are made or dropped.
constexpr int64_t kPartitionLock = 0x636f7276'616e6503;
constexpr int64_t kMaxLogRows = 1000;
// How long a batch waits for the database to come back before the writer hears of a failure.
constexpr auto kUnavailableRetry = std::chrono::seconds(30);

constexpr std::string_view kLogColumns =
    "INSERT INTO request_logs (request_id, api_key_id, api_key_name, provider_id, "
    "provider_key_index, model, request_type, prompt_tokens, completion_tokens, "
    "input_cache_tokens, cost_usd, latency_ms, status_code, is_error, request_summary, "
    "response_summary, created_at) VALUES ";
// Has to equal both the number of columns in kLogColumns and the number of values
// InsertRequestLogBatch pushes for a row. Columns and values are matched by position alone.
constexpr int kLogParams = 17;

// "(" "$n, $n+1, ..." ")" for `count` parameters starting at `first`.
void appendPlaceholders(std::string& sql, int first, int count) {
  // PostgreSQL numbers parameters from 1 through the whole statement, so callers pass
  // params.size() + 1 before they push the row's values. With 17 values to a row, the first row
  // takes $1 to $17 and the second $18 to $34.
  sql.push_back('(');
  for (int i = 0; i < count; ++i) {
    if (i > 0) sql.append(", ");
    sql.push_back('$');
    sql.append(std::to_string(first + i));
  }
  sql.push_back(')');
}

// "YYYY-MM-DD" of a stored UTC timestamp text, when it is one.
std::optional<std::string> dayOf(std::string_view created_at) {
  // The check is left to HourOfTimestamp; the first ten characters of its hour text are the day.
  auto hour = HourOfTimestamp(created_at);
  if (!hour) return std::nullopt;
  return hour->substr(0, 10);
}

// The next calendar day of "YYYY-MM-DD", by the UTC calendar.
std::string nextDay(const std::string& day) {
  auto t = common::ParseStoredTimestamp(day);
  if (!t) return day;
  // Unix time gives each UTC day 86400 seconds, so the step also works across the end of a month
  // or year and in leap years.
  return common::FormatUTCTimestamp(common::Time{t->unix_sec + 86400, 0, 0}).substr(0, 10);
}

// The partition's table name: only digits of a day this code formatted go into DDL, which
// cannot take parameters.
std::optional<std::string> partitionName(std::string_view day) {
  std::string name = "request_logs_p";
  for (const char ch : day) {
    if (ch >= '0' && ch <= '9') {
      name.push_back(ch);
    } else if (ch != '-') {
      return std::nullopt;
    }
  }
  // The prefix has 14 characters and a day 8 digits once its dashes are dropped.
  // DropPartitionsBefore relies on this check as well, to recognise day partitions by the end of
  // their names.
  if (name.size() != 14 + 8) return std::nullopt;
  return name;
}

// The batch's per-model hourly sums and latency histograms, added to the rollups.
void appendRollups(std::vector<Sql>& out, const RollupCells& cells) {
  if (cells.empty()) return;
  std::vector<pg::Param> params;
  std::string sql =
      "INSERT INTO request_log_hourly AS h (hour, model, requests, errors, prompt_tokens, "
      "completion_tokens, input_cache_tokens, ok_requests, ok_latency_ms, ok_prompt_tokens, "
      "ok_completion_tokens, ok_output_latency_ms, ok_max_latency_ms, cost_usd) VALUES ";
  std::string hist_sql =
      "INSERT INTO request_log_hourly_latency AS l (hour, model, bucket, n) VALUES ";
  std::vector<pg::Param> hist_params;
  // Cells come in key order, so concurrent writers lock rows in the same order.
  for (const auto& [key, cell] : cells) {
    if (!params.empty()) sql.append(", ");
    appendPlaceholders(sql, static_cast<int>(params.size()) + 1, 14);
    for (const pg::Param& p :
         {pg::ToParam(key.first), pg::ToParam(key.second), pg::ToParam(cell.requests),
          pg::ToParam(cell.errors), pg::ToParam(cell.prompt_tokens),
          pg::ToParam(cell.completion_tokens), pg::ToParam(cell.input_cache_tokens),
          pg::ToParam(cell.ok_requests), pg::ToParam(cell.ok_latency_ms),
          pg::ToParam(cell.ok_prompt_tokens), pg::ToParam(cell.ok_completion_tokens),
          pg::ToParam(cell.ok_output_latency_ms), pg::ToParam(cell.ok_max_latency_ms),
          pg::ToParam(cell.cost_usd)}) {
      params.push_back(p);
    }
    // "bucket:count,..." pairs of the cell's histogram.
    const std::string encoded = cell.ok_latency.Encode();
    std::string_view rest = encoded;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view pair = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto colon = pair.find(':');
      if (colon == std::string_view::npos) continue;
      if (!hist_params.empty()) hist_sql.append(", ");
      appendPlaceholders(hist_sql, static_cast<int>(hist_params.size()) + 1, 4);
      hist_params.push_back(key.first);
      hist_params.push_back(key.second);
      hist_params.push_back(std::string(pair.substr(0, colon)));
      hist_params.push_back(std::string(pair.substr(colon + 1)));
    }
  }
  sql.append(
      " ON CONFLICT (hour, model) DO UPDATE SET requests = h.requests + EXCLUDED.requests, errors "
      "= h.errors + EXCLUDED.errors, prompt_tokens = h.prompt_tokens + EXCLUDED.prompt_tokens, "
      "completion_tokens = h.completion_tokens + EXCLUDED.completion_tokens, input_cache_tokens "
      "= h.input_cache_tokens + EXCLUDED.input_cache_tokens, ok_requests = h.ok_requests + "
      "EXCLUDED.ok_requests, ok_latency_ms = h.ok_latency_ms + EXCLUDED.ok_latency_ms, "
      "ok_prompt_tokens = h.ok_prompt_tokens + EXCLUDED.ok_prompt_tokens, ok_completion_tokens = "
      "h.ok_completion_tokens + EXCLUDED.ok_completion_tokens, ok_output_latency_ms = "
      "h.ok_output_latency_ms + EXCLUDED.ok_output_latency_ms, ok_max_latency_ms = "
      "GREATEST(h.ok_max_latency_ms, EXCLUDED.ok_max_latency_ms), cost_usd = h.cost_usd + "
      "EXCLUDED.cost_usd");
  out.push_back(Sql{std::move(sql), std::move(params)});
  if (hist_params.empty()) return;
  hist_sql.append(" ON CONFLICT (hour, model, bucket) DO UPDATE SET n = l.n + EXCLUDED.n");
  out.push_back(Sql{std::move(hist_sql), std::move(hist_params)});
}

// Needs the target table to carry the alias k, as both inserts in upsertKeyRollups give it.
constexpr std::string_view kKeyFigures =
    " DO UPDATE SET requests = k.requests + EXCLUDED.requests, prompt_tokens = k.prompt_tokens + "
    "EXCLUDED.prompt_tokens, completion_tokens = k.completion_tokens + "
    "EXCLUDED.completion_tokens, input_cache_tokens = k.input_cache_tokens + "
    "EXCLUDED.input_cache_tokens, cost_usd = k.cost_usd + EXCLUDED.cost_usd";

// The order has to match the last five columns of both key inserts, which are requests, prompt,
// completion and cache tokens, and cost.
void appendKeyCell(std::vector<pg::Param>& params, const KeyCell& cell) {
  for (const pg::Param& p : {pg::ToParam(cell.requests), pg::ToParam(cell.prompt_tokens),
                             pg::ToParam(cell.completion_tokens),
                             pg::ToParam(cell.input_cache_tokens), pg::ToParam(cell.cost_usd)}) {
    params.push_back(p);
  }
}

// The per-key sums of a batch, in key order (concurrent writers lock rows in the same order).
void appendKeyRollups(std::vector<Sql>& out, const KeyRollups& sums) {
  if (sums.totals.empty()) return;
  std::string hourly =
      "INSERT INTO request_log_key_hourly AS k (api_key_id, hour, model, requests, "
      "prompt_tokens, completion_tokens, input_cache_tokens, cost_usd) VALUES ";
  std::vector<pg::Param> hourly_params;
  for (const auto& [key, cell] : sums.hourly) {
    if (!hourly_params.empty()) hourly.append(", ");
    appendPlaceholders(hourly, static_cast<int>(hourly_params.size()) + 1, 8);
    hourly_params.push_back(pg::ToParam(std::get<0>(key)));
    hourly_params.push_back(std::get<1>(key));
    hourly_params.push_back(std::get<2>(key));
    appendKeyCell(hourly_params, cell);
  }
  if (!hourly_params.empty()) {
    hourly.append(" ON CONFLICT (api_key_id, hour, model)").append(kKeyFigures);
    out.push_back(Sql{std::move(hourly), std::move(hourly_params)});
  }
  std::string totals =
      "INSERT INTO request_log_key_totals AS k (api_key_id, requests, prompt_tokens, "
      "completion_tokens, input_cache_tokens, cost_usd) VALUES ";
  std::vector<pg::Param> totals_params;
  for (const auto& [id, cell] : sums.totals) {
    if (!totals_params.empty()) totals.append(", ");
    appendPlaceholders(totals, static_cast<int>(totals_params.size()) + 1, 6);
    totals_params.push_back(pg::ToParam(id));
    appendKeyCell(totals_params, cell);
  }
  totals.append(" ON CONFLICT (api_key_id)").append(kKeyFigures);
  out.push_back(Sql{std::move(totals), std::move(totals_params)});
}

// Model conditions, as in the embedded store: with a filter (bound last) and without (rows
// lacking a model left out).
constexpr std::string_view kFiltered = " AND model = $3";
// The filter names $3, so a query that appends it has to bind its range as $1 and $2. A comparison
// with NULL is not true in SQL, so this condition leaves out rows with a NULL model as well as an
// empty one.
constexpr std::string_view kUnfiltered = " AND model != ''";

// Raw rows of [from, to] (or [from, to)), summed by hour and model.
Sql rawRows(std::string_view model, const std::string& from, const std::string& to,
            bool to_included) {
  std::string sql =
      "SELECT substr(created_at, 1, 10) || ' ' || substr(created_at, 12, 2) || ':00', model, "
      "prompt_tokens, completion_tokens, input_cache_tokens, latency_ms, is_error, cost_usd "
      "FROM request_logs WHERE created_at >= $1 AND created_at ";
  sql.append(to_included ? "<=" : "<").append(" $2");
  sql.append(model.empty() ? kUnfiltered : kFiltered);
  return model.empty() ? MakeStatement(std::move(sql), from, to)
                       : MakeStatement(std::move(sql), from, to, model);
}

void addRaw(const pg::Rows& rows, StatsSums& sums) {
  RollupCell one;
  for (int i = 0; i < rows.Count(); ++i) {
    one = RollupCell{};
    one.AddRow(rows.Int(i, 2), rows.Int(i, 3), rows.Int(i, 4), rows.Int(i, 5), rows.Int(i, 6),
               rows.Double(i, 7));
    const std::string model_name = rows.Text(i, 1);
    sums.Add(rows.Text(i, 0), model_name, one);
    if (one.ok_requests == 1) sums.KeepExact(model_name, rows.Int(i, 5));
  }
}

// The rollups of the whole hours [from_hour, to_hour) and their latency histograms.
void rollupRows(std::vector<Sql>& out, std::string_view model, const std::string& from_hour,
                const std::string& to_hour) {
  std::string sql =
      "SELECT hour, model, requests, errors, prompt_tokens, completion_tokens, "
      "input_cache_tokens, ok_requests, ok_latency_ms, ok_prompt_tokens, ok_completion_tokens, "
      "ok_output_latency_ms, ok_max_latency_ms, cost_usd FROM request_log_hourly WHERE hour >= "
      "$1 AND hour < $2";
  sql.append(model.empty() ? kUnfiltered : kFiltered);
  std::string hist =
      "SELECT model, bucket, SUM(n) FROM request_log_hourly_latency WHERE hour >= $1 AND hour < "
      "$2";
  hist.append(model.empty() ? kUnfiltered : kFiltered).append(" GROUP BY model, bucket");
  for (std::string* q : {&sql, &hist}) {
    out.push_back(model.empty() ? MakeStatement(std::move(*q), from_hour, to_hour)
                                : MakeStatement(std::move(*q), from_hour, to_hour, model));
  }
}

void addRollups(const pg::Rows& rows, const pg::Rows& buckets, StatsSums& sums) {
  RollupCell cell;
  for (int i = 0; i < rows.Count(); ++i) {
    cell = RollupCell{};
    cell.requests = rows.Int(i, 2);
    cell.errors = rows.Int(i, 3);
    cell.prompt_tokens = rows.Int(i, 4);
    cell.completion_tokens = rows.Int(i, 5);
    cell.input_cache_tokens = rows.Int(i, 6);
    cell.ok_requests = rows.Int(i, 7);
    cell.ok_latency_ms = rows.Int(i, 8);
    cell.ok_prompt_tokens = rows.Int(i, 9);
    cell.ok_completion_tokens = rows.Int(i, 10);
    cell.ok_output_latency_ms = rows.Int(i, 11);
    cell.ok_max_latency_ms = rows.Int(i, 12);
    cell.cost_usd = rows.Double(i, 13);
    const std::string model_name = rows.Text(i, 1);
    sums.Add(rows.Text(i, 0), model_name, cell);
    sums.Inexact(model_name);
  }
  // The latency histograms of the same hours, straight into each model's histogram.
  for (int i = 0; i < buckets.Count(); ++i) {
    const int bucket = static_cast<int>(buckets.Int(i, 1));
    if (bucket < 0 || bucket >= LatencyHistogram::kBuckets) continue;
    sums.per_model[buckets.Text(i, 0)].ok_latency.Add(LatencyHistogram::LowerBound(bucket),
                                                      buckets.Int(i, 2));
  }
}

// Every figure of a statistics read from one snapshot, in one round trip.
constexpr std::string_view kSnapshot = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

// A window's whole hours, read from rollups, and its edges, read raw: [s, first hour) raw,
// [first, last) rollups, [last hour, e] raw. Without a whole hour, the window is read raw.
struct WindowPlan {
  bool raw_only = true;
  std::string first_edge, last_edge;  // "YYYY-MM-DDTHH" texts of the first and last hour
  std::string first_hour, last_hour;  // rollup hour texts
};

WindowPlan planWindow(const common::Time& start, const common::Time& end, const std::string& s,
                      const std::string& e) {
  // A window starting on the hour reads that hour raw (as the embedded store does).
  const common::Time first = common::Time{HourStart(start.UTC()).unix_sec + 3600, 0, 0};
  const common::Time last = HourStart(end.UTC());
  WindowPlan plan;
  if (first.unix_sec >= last.unix_sec || e < s) return plan;
  plan.raw_only = false;
  plan.first_edge = common::FormatUTCTimestamp(first).substr(0, 13);
  plan.last_edge = common::FormatUTCTimestamp(last).substr(0, 13);
  plan.first_hour = HourText(first);
  plan.last_hour = HourText(last);
  return plan;
}

}  // namespace

Task<void> PostgresStore::ensurePartitions(AsyncConnection& c, std::vector<std::string> days) {
  std::vector<std::string> missing;
  {
    std::lock_guard lock(partitions_mu_);
    for (const auto& d : days) {
      if (!partitions_.contains(d)) missing.push_back(d);
    }
  }
  if (missing.empty()) co_return Ok();
  // Instances writing the first row of a new day make its partition one after the other.
  std::vector<Sql> make;
  make.push_back(MakeStatement("SELECT pg_advisory_xact_lock($1)", kPartitionLock));
  for (const auto& day : missing) {
    auto name = partitionName(day);
    if (!name) continue;  // rows of a malformed day go to the default partition
    make.push_back(Sql{"CREATE TABLE IF NOT EXISTS " + *name +
                           " PARTITION OF request_logs FOR VALUES FROM ('" + day + "') TO ('" +
                           nextDay(day) + "')",
                       {}});
  }
  auto made = co_await c.Transaction(std::move(make));
  if (!made) co_return Fail(made.error());
  std::lock_guard lock(partitions_mu_);
  partitions_.insert(missing.begin(), missing.end());
  co_return Ok();
}

namespace {

// PostgreSQL text holds UTF-8 without NUL bytes, where the embedded store keeps any bytes. A
// row's texts come from clients and upstreams, so bytes it cannot hold are written as U+FFFD
// rather than failing the batch that carries the row, and with it every other row of the batch.
bool isStorableText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = s[i] == '\0' ? 0 : utf8::SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void makeStorable(std::string& s) {
  if (isStorableText(s)) return;
  std::string out = utf8::Sanitize(s);
  s.clear();
  for (const char ch : out) {
    if (ch == '\0') {
      s.append("\xEF\xBF\xBD");
    } else {
      s.push_back(ch);
    }
  }
}

// The texts of a row, for f(std::string&) or f(const std::string&).
template <class Log, class F>
void forEachText(Log& r, F f) {
  for (auto* t : {&r.request_id, &r.api_key_name, &r.model, &r.request_type, &r.request_summary,
                  &r.response_summary}) {
    f(*t);
  }
}

bool hasUnstorableText(const models::RequestLog& r) {
  bool unstorable = false;
  forEachText(r, [&](const std::string& t) { unstorable = unstorable || !isStorableText(t); });
  return unstorable;
}

}  // namespace

Task<void> PostgresStore::writeLogBatch(std::span<const models::RequestLog> rows) {
  if (rows.empty()) co_return Ok();
  std::vector<models::RequestLog> storable;
  if (std::any_of(rows.begin(), rows.end(), hasUnstorableText)) {
    storable.assign(rows.begin(), rows.end());
    for (auto& r : storable) forEachText(r, makeStorable);
    rows = storable;
  }
  RollupCells cells;
  KeyRollups keys;
  std::vector<std::string> stamps;
  std::vector<std::string> days;
  stamps.reserve(rows.size());
  for (const auto& row : rows) {
    stamps.push_back(common::FormatUTCTimestamp(row.created_at));
    if (auto day = dayOf(stamps.back())) {
      if (std::find(days.begin(), days.end(), *day) == days.end()) days.push_back(*day);
    }
    auto hour = HourOfTimestamp(stamps.back());
    keys.Add(row, hour);
    if (!hour) continue;
    cells[{std::move(*hour), row.model}].AddRow(row.prompt_tokens, row.completion_tokens,
                                                row.input_cache_tokens, row.latency_ms,
                                                row.is_error ? 1 : 0, row.cost_usd.value_or(0));
  }
  std::string sql(kLogColumns);
  std::vector<pg::Param> params;
  params.reserve(rows.size() * kLogParams);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& log = rows[i];
    if (i > 0) sql.append(", ");
    appendPlaceholders(sql, static_cast<int>(params.size()) + 1, kLogParams);
    for (const pg::Param& p :
         {pg::ToParam(log.request_id), pg::ToParam(log.api_key_id), pg::ToParam(log.api_key_name),
          pg::ToParam(log.provider_id), pg::ToParam(log.provider_key_index), pg::ToParam(log.model),
          pg::ToParam(log.request_type), pg::ToParam(log.prompt_tokens),
          pg::ToParam(log.completion_tokens), pg::ToParam(log.input_cache_tokens),
          pg::ToParam(log.cost_usd), pg::ToParam(log.latency_ms), pg::ToParam(log.status_code),
          pg::ToParam(log.is_error), pg::ToParam(log.request_summary),
          pg::ToParam(log.response_summary), pg::ToParam(stamps[i])}) {
      params.push_back(p);
    }
  }
  // The rows, the per-model rollups and the per-key rollups: one transaction, one round trip.
  std::vector<Sql> batch;
  batch.push_back(Sql{std::move(sql), std::move(params)});
  appendRollups(batch, cells);
  appendKeyRollups(batch, keys);

  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  // Without its day's partition a row goes to the default one: only a lost connection stops
  // the batch here (a day dropped by retention elsewhere may leave old rows in the default
  // partition, which then refuses a new partition for that day).
  auto parts = co_await ensurePartitions(**lease, std::move(days));
  if (!parts && parts.error().kind == ErrorKind::kUnavailable) co_return parts;
  auto written = co_await (*lease)->Transaction(std::move(batch));
  if (!written) co_return Fail(written.error());
  co_return Ok();
}

Result<void> PostgresStore::InsertRequestLogBatch(std::span<const models::RequestLog> rows) {
  return Wait(writeLogBatch(rows));
}

Task<void> PostgresStore::InsertRequestLog(models::RequestLog log) {
  co_return co_await writeLogBatch(std::span<const models::RequestLog>(&log, 1));
}

namespace {

// Drops, in the caller's transaction, the day partitions before cut_day; gives their number.
Task<int64_t> dropDays(AsyncConnection& c, const std::string& cut_day) {
  auto cut_name = partitionName(cut_day);
  if (!cut_name) co_return Fail(Error("bad retention cutoff"));
  std::vector<Sql> look;
  look.push_back(MakeStatement("SELECT pg_advisory_xact_lock($1)", kPartitionLock));
  // Day partitions are named request_logs_pYYYYMMDD; the name sorts like the day.
  look.push_back(MakeStatement(
      "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid JOIN pg_class p "
      "ON p.oid = i.inhparent WHERE p.relname = 'request_logs' AND c.relname LIKE "
      "'request\\_logs\\_p%' ORDER BY c.relname"));
  auto parts = co_await c.Pipeline(std::move(look));
  if (!parts) co_return Fail(parts.error());
  std::vector<Sql> drop;
  const pg::Rows& names = (*parts)[1];
  for (int i = 0; i < names.Count(); ++i) {
    const std::string name = names.Text(i, 0);
    if (name >= *cut_name || !partitionName(name.substr(14))) continue;
    drop.push_back(Sql{"DROP TABLE " + name, {}});
  }
  const auto dropped = static_cast<int64_t>(drop.size());
  // Rows of older days that landed in the default partition, and the rollups of the days
  // dropped: statistics keep equalling the rows that are left.
  drop.push_back(MakeStatement("DELETE FROM request_logs_default WHERE created_at < $1", cut_day));
  const std::string cut_hour = cut_day + " 00:00";
  for (const char* table : {"request_log_hourly", "request_log_hourly_latency"}) {
    drop.push_back(
        MakeStatement(std::string("DELETE FROM ") + table + " WHERE hour < $1", cut_hour));
  }
  auto done = co_await c.Pipeline(std::move(drop));
  if (!done) co_return Fail(done.error());
  co_return dropped;
}

}  // namespace

Task<int64_t> PostgresStore::dropPartitionsBefore(AsyncConnection& c, common::Time cutoff) {
  const std::string cut_day = common::FormatUTCTimestamp(cutoff.UTC()).substr(0, 10);
  auto dropped = co_await pg::InTransaction(c, dropDays(c, cut_day));
  if (!dropped) co_return dropped;
  std::lock_guard lock(partitions_mu_);
  std::erase_if(partitions_, [&](const std::string& day) { return day < cut_day; });
  co_return dropped;
}

Result<int64_t> PostgresStore::DropPartitionsBefore(const common::Time& cutoff) {
  return Wait([](PostgresStore& s, common::Time cut) -> Task<int64_t> {
    auto lease = co_await s.pool_.Acquire();
    if (!lease) co_return Fail(lease.error());
    co_return co_await s.dropPartitionsBefore(**lease, cut);
  }(*this, cutoff));
}

Task<models::StatsResponse> PostgresStore::GetStats(common::Time start, common::Time end,
                                                    std::string model) {
  const std::string s = common::FormatUTCTimestamp(start);
  const std::string e = common::FormatUTCTimestamp(end);
  const WindowPlan plan = planWindow(start, end, s, e);
  std::vector<Sql> reads;
  if (plan.raw_only) {
    reads.push_back(rawRows(model, s, e, true));
  } else {
    reads.push_back(rawRows(model, s, plan.first_edge, false));
    rollupRows(reads, model, plan.first_hour, plan.last_hour);
    reads.push_back(rawRows(model, plan.last_edge, e, true));
  }
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  auto rows = co_await (*lease)->Transaction(std::move(reads), std::string(kSnapshot));
  if (!rows) co_return Fail(rows.error());
  StatsSums sums;
  addRaw((*rows)[0], sums);
  if (!plan.raw_only) {
    addRollups((*rows)[1], (*rows)[2], sums);
    addRaw((*rows)[3], sums);
  }
  co_return StatsAnswer(sums);
}

Task<std::vector<models::RequestLog>> PostgresStore::GetModelLogs(std::string model,
                                                                  common::Time start,
                                                                  common::Time end, int64_t limit) {
  const std::string s = common::FormatUTCTimestamp(start);
  const std::string e = common::FormatUTCTimestamp(end);
  if (limit <= 0 || limit > kMaxLogRows) limit = kMaxLogRows;
  std::string sql =
      "SELECT rl.id, rl.request_id, rl.model, rl.request_type, rl.prompt_tokens, "
      "rl.completion_tokens, rl.input_cache_tokens, rl.latency_ms, rl.status_code, "
      "rl.is_error, COALESCE(rl.request_summary, ''), COALESCE(rl.response_summary, ''), "
      "rl.created_at, COALESCE(NULLIF(rl.api_key_name, ''), ak.name, '') as api_key_name, "
      "rl.provider_key_index, rl.cost_usd FROM request_logs rl LEFT JOIN api_keys ak ON "
      "rl.api_key_id = ak.id WHERE rl.created_at >= $1 AND rl.created_at <= $2";
  sql.append(model.empty() ? " ORDER BY rl.created_at DESC LIMIT $3"
                           : " AND rl.model = $3 ORDER BY rl.created_at DESC LIMIT $4");
  Sql read = model.empty() ? MakeStatement(std::move(sql), s, e, limit)
                           : MakeStatement(std::move(sql), s, e, model, limit);
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  auto rows = co_await (*lease)->Exec(std::move(read.sql), std::move(read.params));
  if (!rows) co_return Fail(rows.error());
  std::vector<models::RequestLog> logs;
  for (int i = 0; i < rows->Count(); ++i) {
    models::RequestLog& log = logs.emplace_back();
    log.id = rows->Int(i, 0);
    log.request_id = rows->Text(i, 1);
    log.model = rows->Text(i, 2);
    log.request_type = rows->Text(i, 3);
    log.prompt_tokens = rows->Int(i, 4);
    log.completion_tokens = rows->Int(i, 5);
    log.input_cache_tokens = rows->Int(i, 6);
    log.latency_ms = rows->Int(i, 7);
    log.status_code = rows->Int(i, 8);
    log.is_error = rows->Int(i, 9) != 0;
    log.request_summary = rows->Text(i, 10);
    log.response_summary = rows->Text(i, 11);
    if (auto t = rows->Time(i, 12)) log.created_at = *t;
    log.api_key_name = rows->Text(i, 13);
    log.provider_key_index = rows->Int(i, 14);
    if (!rows->IsNull(i, 15)) log.cost_usd = rows->Double(i, 15);
  }
  co_return logs;
}

namespace {

// One key's raw rows of [from, to] (or [from, to)).
Sql keyRawRows(int64_t api_key_id, const std::string& from, const std::string& to,
               bool to_included) {
  std::string sql =
      "SELECT model, prompt_tokens, completion_tokens, input_cache_tokens, cost_usd FROM "
      "request_logs WHERE api_key_id = $1 AND created_at >= $2 AND created_at ";
  sql.append(to_included ? "<= $3" : "< $3");
  return MakeStatement(std::move(sql), api_key_id, from, to);
}

void addKeyRaw(const pg::Rows& rows, std::map<std::string, KeyCell>& per_model) {
  for (int i = 0; i < rows.Count(); ++i) {
    per_model[rows.Text(i, 0)].AddRow(rows.Int(i, 1), rows.Int(i, 2), rows.Int(i, 3),
                                      rows.Double(i, 4));
  }
}

}  // namespace

Task<models::KeyUsage> PostgresStore::GetKeyUsage(int64_t api_key_id, common::Time start,
                                                  common::Time end) {
  const std::string s = common::FormatUTCTimestamp(start);
  const std::string e = common::FormatUTCTimestamp(end);
  // Whole hours from the key's rollups, the partial hours at the edges from raw rows.
  const WindowPlan plan = planWindow(start, end, s, e);
  std::vector<Sql> reads;
  reads.push_back(MakeStatement("SELECT name FROM api_keys WHERE id = $1", api_key_id));
  if (plan.raw_only) {
    reads.push_back(keyRawRows(api_key_id, s, e, true));
  } else {
    reads.push_back(keyRawRows(api_key_id, s, plan.first_edge, false));
    reads.push_back(MakeStatement(
        "SELECT model, SUM(requests), SUM(prompt_tokens), SUM(completion_tokens), "
        "SUM(input_cache_tokens), SUM(cost_usd) FROM request_log_key_hourly WHERE api_key_id = "
        "$1 AND hour >= $2 AND hour < $3 GROUP BY model",
        api_key_id, plan.first_hour, plan.last_hour));
    reads.push_back(keyRawRows(api_key_id, plan.last_edge, e, true));
  }
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  auto rows = co_await (*lease)->Transaction(std::move(reads), std::string(kSnapshot));
  if (!rows) co_return Fail(rows.error());
  if ((*rows)[0].Count() == 0) co_return Fail(Error::NotFound("api key not found"));
  std::map<std::string, KeyCell> per_model;
  addKeyRaw((*rows)[1], per_model);
  if (!plan.raw_only) {
    const pg::Rows& hourly = (*rows)[2];
    for (int i = 0; i < hourly.Count(); ++i) {
      per_model[hourly.Text(i, 0)].Merge(KeyCell{hourly.Int(i, 1), hourly.Int(i, 2),
                                                 hourly.Int(i, 3), hourly.Int(i, 4),
                                                 hourly.Double(i, 5)});
    }
    addKeyRaw((*rows)[3], per_model);
  }
  co_return KeyUsageAnswer(per_model, api_key_id, (*rows)[0].Text(0, 0), start, end);
}

// The sink keeps a reference to store, which therefore has to outlive it. An atomic cannot be
// copied, so the flag sits behind a shared pointer and copies of the sink use the same one.
RequestLogWriter::BatchSink PostgresLogSink(PostgresStore& store) {
  using Clock = std::chrono::steady_clock;
  // Once a batch has waited the whole time in vain, the next ones try once each until a write
  // succeeds again: a long outage (or a shutdown during one) costs one attempt per batch, not
  // the whole wait.
  auto gave_up = std::make_shared<std::atomic<bool>>(false);
  return [&store, gave_up](std::span<const models::RequestLog> rows) -> Result<void> {
    // While the database is unreachable the batch waits here (and later rows in the writer's
    // bounded queue) and is tried again with growing pauses before the writer hears of it.
    const auto give_up = Clock::now() + kUnavailableRetry;
    auto pause = std::chrono::milliseconds(100);
    for (;;) {
      auto r = store.InsertRequestLogBatch(rows);
      if (r) {
        gave_up->store(false);
        return r;
      }
      // Other errors come from the statement itself and would come back on a retry. ClosedError is
      // told apart by its message, as a closed store will not recover by waiting.
      const bool retry = r.error().kind == ErrorKind::kUnavailable &&
                         r.error().message != ClosedError().message && !gave_up->load();
      if (!retry) return r;
      // Checked before sleeping, so no pause runs past the limit. When the attempts fail at once,
      // the pauses of 100, 200, 400, 800, 1600 and then 2000 ms each add up to 29.1 s before the
      // last attempt, as one more would pass 30 s.
      if (Clock::now() + pause > give_up) {
        gave_up->store(true);
        return r;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
  };
}

}  // namespace corvane::db
