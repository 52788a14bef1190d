// Request log rows and the statistics computed from them.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "db/key_rollup.hpp"
#include "db/request_log_rollup.hpp"
#include "db/request_log_writer.hpp"
#include "db/sqlite_store.hpp"
#include "db/stats_sums.hpp"

namespace corvane::db {
namespace {

// Rows are inserted by one multi-row statement per 64 rows; the rest of a batch goes by
// statements for 32, 16, ... 1 rows, so at most seven statements are ever prepared. OR FAIL:
// a refused row fails the statement without undoing the rows before it, which the batch's
// rollback does anyway, so SQLite keeps no statement journal of the pages it changes (a
// temporary file written page by page once a statement changed more than 64 KiB).
const MultiRowSql& insertLogSql() {
  static const MultiRowSql sql(
      "INSERT OR FAIL INTO request_logs (request_id, api_key_id, api_key_name, provider_id, "
      "provider_key_index, model, request_type, prompt_tokens, completion_tokens, "
      "input_cache_tokens, cost_usd, latency_ms, status_code, is_error, request_summary, "
      "response_summary, created_at) VALUES ",
      17, 64);
  return sql;
}

// The most log rows one GetModelLogs call reads.
constexpr int64_t kMaxLogRows = 1000;

// Parameters are start, end, model, limit, in that order, and GetModelLogs reads the columns by
// position. The key name stored with the row wins over the one in api_keys. The LEFT JOIN keeps
// rows whose key no longer exists, with an empty name if none was stored.
constexpr std::string_view kLogsOfModel =
    "SELECT rl.id, rl.request_id, rl.model, rl.request_type, rl.prompt_tokens, "
    "rl.completion_tokens, rl.input_cache_tokens, rl.latency_ms, rl.status_code, rl.is_error, "
    "COALESCE(rl.request_summary, ''), COALESCE(rl.response_summary, ''), rl.created_at, "
    "COALESCE(NULLIF(rl.api_key_name, ''), ak.name, '') as api_key_name, rl.provider_key_index, "
    "rl.cost_usd FROM request_logs rl LEFT JOIN api_keys ak ON rl.api_key_id = ak.id WHERE "
    "rl.created_at >= ? AND rl.created_at <= ? AND rl.model = ? ORDER BY rl.created_at DESC "
    "LIMIT ?";

// The column list must stay the same as in kLogsOfModel, since one loop reads both. Without a
// model condition, rows that lack a model are listed too, although the statistics leave them out.
constexpr std::string_view kLogsOfAll =
    "SELECT rl.id, rl.request_id, rl.model, rl.request_type, rl.prompt_tokens, "
    "rl.completion_tokens, rl.input_cache_tokens, rl.latency_ms, rl.status_code, rl.is_error, "
    "COALESCE(rl.request_summary, ''), COALESCE(rl.response_summary, ''), rl.created_at, "
    "COALESCE(NULLIF(rl.api_key_name, ''), ak.name, '') as api_key_name, rl.provider_key_index, "
    "rl.cost_usd FROM request_logs rl LEFT JOIN api_keys ak ON rl.api_key_id = ak.id WHERE "
    "rl.created_at >= ? AND rl.created_at <= ? ORDER BY rl.created_at DESC LIMIT ?";

// Prepares `sql` and binds `args` to its placeholders from left to right, so the order of
// arguments at each call must follow the text. The statement comes back ready for its first Step
// or QueryRow.
template <class... A>
Result<Statement> query(Connection& c, std::string_view sql, const A&... args) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->BindAll(args...); !b) return std::unexpected(b.error());
  return st;
}

Result<void> bindLog(Statement& st, int first, const models::RequestLog& log,
                     std::string_view created_at) {
  // The rows and their stamps outlive the statement's run: texts are bound without a copy.
  using U = Statement::Uncopied;
  return st.BindFrom(first, U{log.request_id}, log.api_key_id, U{log.api_key_name}, log.provider_id,
                     log.provider_key_index, U{log.model}, U{log.request_type}, log.prompt_tokens,
                     log.completion_tokens, log.input_cache_tokens, log.cost_usd, log.latency_ms,
                     log.status_code, log.is_error, U{log.request_summary}, U{log.response_summary},
                     U{created_at});
}

// A batch's rollup sums, keyed by views into the rows and their stamps so that summing a row
// allocates nothing; the texts the tables need are made once per cell.
struct BatchSums {
  // (hour prefix "YYYY-MM-DDTHH", model)
  std::map<std::pair<std::string_view, std::string_view>, RollupCell> cells;
  // (api_key_id, hour prefix, model)
  std::map<std::tuple<int64_t, std::string_view, std::string_view>, KeyCell> key_hours;
  std::map<int64_t, KeyCell> key_totals;

  void Add(const models::RequestLog& row, std::optional<std::string_view> hour) {
    const double cost = row.cost_usd.value_or(0);
    if (row.api_key_id) {
      const int64_t key = *row.api_key_id;
      if (hour) {
        key_hours[{key, *hour, row.model}].AddRow(row.prompt_tokens, row.completion_tokens,
                                                  row.input_cache_tokens, cost);
      }
      key_totals[key].AddRow(row.prompt_tokens, row.completion_tokens, row.input_cache_tokens,
                             cost);
    }
    if (!hour) return;
    cells[{*hour, row.model}].AddRow(row.prompt_tokens, row.completion_tokens,
                                     row.input_cache_tokens, row.latency_ms, row.is_error ? 1 : 0,
                                     cost);
  }

  Result<void> Apply(Connection& c) {
    RollupCells rollups;
    for (auto& [key, cell] : cells) {
      rollups.emplace(std::pair{HourTextOfPrefix(key.first), std::string(key.second)},
                      std::move(cell));
    }
    if (auto r = ApplyRollups(c, rollups, 1); !r) return r;
    KeyRollups keys;
    for (const auto& [key, cell] : key_hours) {
      const auto& [id, hour, model] = key;
      keys.hourly.emplace(std::tuple{id, HourTextOfPrefix(hour), std::string(model)}, cell);
    }
    keys.totals.insert(key_totals.begin(), key_totals.end());
    return ApplyKeyRollups(c, keys);
  }
};

// The rows and their rollup figures; the caller holds the transaction. The rollups are summed
// in memory first and written once per (hour, model) of the batch.
Result<void> insertRows(Connection& c, std::span<const models::RequestLog> rows) {
  // Every row's stamp in one text; views into it are taken once it is complete.
  std::string stamp_text;
  stamp_text.reserve(rows.size() * 36);
  std::vector<size_t> stamp_ends;
  stamp_ends.reserve(rows.size());
  for (const auto& row : rows) {
    common::AppendRFC3339(stamp_text, row.created_at.UTC());
    stamp_ends.push_back(stamp_text.size());
  }
  std::vector<std::string_view> stamps;
  stamps.reserve(rows.size());
  BatchSums sums;
  for (size_t i = 0, from = 0; i < rows.size(); from = stamp_ends[i++]) {
    stamps.push_back(std::string_view(stamp_text).substr(from, stamp_ends[i] - from));
    sums.Add(rows[i], HourPrefixOf(stamps.back()));
  }
  const MultiRowSql& sql = insertLogSql();
  for (size_t at = 0; at < rows.size();) {
    const size_t n = sql.RowsFor(rows.size() - at);
    auto st = c.Prepare(sql.Text(n));
    if (!st) return Fail(st.error());
    for (size_t i = 0; i < n; ++i) {
      const int first = static_cast<int>(i) * sql.Columns() + 1;
      if (auto b = bindLog(*st, first, rows[at + i], stamps[at + i]); !b) return b;
    }
    if (auto e = st->Exec(); !e) return e;
    at += n;
  }
  return sums.Apply(c);
}

}  // namespace

// Writes the batch and its rollups in a transaction of its own, so it must not be called with one
// already open on the connection: SQLite refuses a nested BEGIN. An empty batch succeeds without
// touching the database.
Result<void> InsertRequestLogBatch(Connection& c, std::span<const models::RequestLog> rows) {
  if (rows.empty()) return Ok();
  if (auto r = c.Exec("BEGIN"); !r) return r;
  auto r = insertRows(c, rows);
  if (r) r = c.Exec("COMMIT");
  // This also covers a COMMIT that failed, which can leave the transaction open and make the next
  // BEGIN fail. The result of ROLLBACK is ignored so that the caller sees the first error.
  if (!r) (void)c.Exec("ROLLBACK");
  return r;
}

RequestLogWriter::RequestLogWriter(SQLiteStore& store, common::Logger& logger)
    : RequestLogWriter(store, logger, Options{}) {}

RequestLogWriter::RequestLogWriter(SQLiteStore& store, common::Logger& logger, Options opts)
    : RequestLogWriter(
          [&store](std::span<const models::RequestLog> rows) {
            return store.Run([rows](Connection& c) { return InsertRequestLogBatch(c, rows); });
          },
          logger, opts) {}

Result<void> SQLiteStore::InsertRequestLogNow(const models::RequestLog& log) {
  return Run([&](Connection& c) {
    return InsertRequestLogBatch(c, std::span<const models::RequestLog>(&log, 1));
  });
}

// Statistics over rows whose created_at text lies in [S, E]. Whole UTC hours of the window come
// from the rollups; the rows of the partial hours at its edges (and of the whole window while
// older rows still wait for the backfill) are read one by one and summed, never kept.
namespace {

// Model conditions: with a filter (bound last) and without (rows lacking a model left out).
constexpr std::string_view kFiltered = " AND model = ?";
// Has no placeholder, which is why the callers bind the model only when the filter is not empty.
constexpr std::string_view kUnfiltered = " AND model != '' AND model IS NOT NULL";

// Runs a raw-row query and adds each row to `sums` as a cell of its own. The query must select
// hour, model, prompt, completion and cached tokens, latency, error flag and cost in that order.
template <class... A>
Result<void> sumRows(Connection& c, std::string_view model, StatsSums& sums, std::string_view sql,
                     const A&... args) {
  // The model goes last because kFiltered stands at the end of the SQL text.
  auto st = model.empty() ? query(c, sql, args...) : query(c, sql, args..., model);
  if (!st) return Fail(st.error());
  RollupCell one;
  for (;;) {
    auto more = st->Step();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
    // AddRow accumulates, so without this reset each row would also carry the figures of the rows
    // before it.
    one = RollupCell{};
    one.AddRow(IntColumn(*st, 2), IntColumn(*st, 3), IntColumn(*st, 4), IntColumn(*st, 5),
               IntColumn(*st, 6), DoubleColumn(*st, 7));
    // A created_at that is no timestamp gives no hour; its row still counts.
    const std::string model_name = st->Text(1);
    sums.Add(st->Text(0), model_name, one);
    // A row counted as ok also hands over its own latency. That is possible only for raw rows; the
    // rollups hold a histogram instead, and sumRollups marks the model as inexact.
    if (one.ok_requests == 1) sums.KeepExact(model_name, IntColumn(*st, 5));
  }
}

// Sums raw rows from `from` up to `to`, with `to_included` choosing between <= and <. Bounds are
// compared as text, so a shortened prefix works as a bound too. For the hour, the first 19
// characters of the stamp are used, which drops the fraction and the zone: 10:15:30.5Z falls into
// 10:00.
Result<void> sumRaw(Connection& c, std::string_view model, StatsSums& sums, const std::string& from,
                    const std::string& to, bool to_included) {
  static const auto make = [](std::string_view to_op, std::string_view cond) {
    return std::string(
               "SELECT strftime('%Y-%m-%d %H:00', substr(created_at, 1, 19)), model, "
               "prompt_tokens, completion_tokens, input_cache_tokens, latency_ms, is_error, "
               "cost_usd FROM request_logs WHERE created_at >= ? AND created_at ") +
           std::string(to_op) + " ?" + std::string(cond);
  };
  // All four texts are built once. The first index is to_included, the second says whether a model
  // filter is set.
  static const std::string sql[2][2] = {{make("<", kUnfiltered), make("<", kFiltered)},
                                        {make("<=", kUnfiltered), make("<=", kFiltered)}};
  return sumRows(c, model, sums, sql[to_included][!model.empty()], from, to);
}

// Adds the stored hours in [from_hour, to_hour) to `sums`. The end is exclusive because the hour
// that holds the window's end is read from raw rows.
Result<void> sumRollups(Connection& c, std::string_view model, StatsSums& sums,
                        const std::string& from_hour, const std::string& to_hour) {
  static const auto make = [](std::string_view cond) {
    return std::string(
               "SELECT hour, model, requests, errors, prompt_tokens, completion_tokens, "
               "input_cache_tokens, ok_requests, ok_latency_ms, ok_prompt_tokens, "
               "ok_completion_tokens, ok_output_latency_ms, ok_max_latency_ms, ok_latency_hist, "
               "cost_usd FROM request_log_hourly WHERE hour >= ? AND hour < ?") +
           std::string(cond);
  };
  static const std::string sql[2] = {make(kUnfiltered), make(kFiltered)};
  auto st = model.empty() ? query(c, sql[0], from_hour, to_hour)
                          : query(c, sql[1], from_hour, to_hour, model);
  if (!st) return Fail(st.error());
  RollupCell cell;
  for (;;) {
    auto more = st->Step();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
    cell = RollupCell{};
    cell.requests = st->Int(2);
    cell.errors = st->Int(3);
    cell.prompt_tokens = st->Int(4);
    cell.completion_tokens = st->Int(5);
    cell.input_cache_tokens = st->Int(6);
    cell.ok_requests = st->Int(7);
    cell.ok_latency_ms = st->Int(8);
    cell.ok_prompt_tokens = st->Int(9);
    cell.ok_completion_tokens = st->Int(10);
    cell.ok_output_latency_ms = st->Int(11);
    cell.ok_max_latency_ms = st->Int(12);
    // Cost is column 14; column 13 is the encoded latency histogram, which is added to the model
    // directly below.
    cell.cost_usd = DoubleColumn(*st, 14);
    const std::string model_name = st->Text(1);
    sums.Add(st->Text(0), model_name, cell);
    // Straight into the model's histogram: no histogram per hour.
    sums.per_model[model_name].ok_latency.AddEncoded(st->Text(13));
    sums.Inexact(model_name);
  }
}

// Splits the window into a raw head, whole hours from the rollups and a raw tail. For 10:20 to
// 13:40, `first` is 11:00 and `last` is 13:00: raw rows cover 10:20 up to 11:00, rollups the hours
// 11 and 12, raw rows 13:00 to 13:40. The three ranges must neither overlap nor leave a gap, or
// requests are counted twice or missed.
Result<models::StatsResponse> computeStats(Connection& c, const common::Time& start,
                                           const common::Time& end, std::string_view model) {
  const std::string s = common::FormatUTCTimestamp(start);
  const std::string e = common::FormatUTCTimestamp(end);
  // Whole hours: from the first hour that starts after the window's start to the hour that
  // holds its end. A window starting on the hour still reads that hour raw: its text bound
  // leaves out rows stamped within its first second with a fraction (".5Z" sorts before "Z").
  const common::Time first = common::Time{HourStart(start.UTC()).unix_sec + 3600, 0, 0};
  const common::Time last = HourStart(end.UTC());

  // One read transaction: every figure comes from the same snapshot of the log.
  if (auto r = c.Exec("BEGIN"); !r) return std::unexpected(r.error());
  StatsSums sums;
  // A lambda, so that each early return inside it still passes the COMMIT below.
  auto read = [&]() -> Result<void> {
    auto complete = RollupsComplete(c);
    if (!complete) return Fail(complete.error());
    // With no whole hour inside the window, one raw scan covers it all: 10:20 to 11:40 gives 11:00
    // for both `first` and `last`.
    if (!*complete || first.unix_sec >= last.unix_sec || e < s)
      return sumRaw(c, model, sums, s, e, true);
    const std::string first_text = common::FormatUTCTimestamp(first);
    const std::string last_text = common::FormatUTCTimestamp(last);
    // The first 13 characters of a stamp end with its hour. That prefix sorts before every stamp
    // of the hour and after every stamp of the hour before, so as an exclusive bound it stops
    // exactly where the rollups begin.
    if (auto r = sumRaw(c, model, sums, s, first_text.substr(0, 13), false); !r) return r;
    if (auto r = sumRollups(c, model, sums, HourText(first), HourText(last)); !r) return r;
    // The same prefix as an inclusive lower bound takes in the whole last hour from its first
    // instant, including stamps with a fraction.
    return sumRaw(c, model, sums, last_text.substr(0, 13), e, true);
  };
  // The transaction only read, so COMMIT just ends the snapshot, after a failed read as well. Left
  // open, it would make the next BEGIN on this connection fail.
  auto r = read();
  (void)c.Exec("COMMIT");
  if (!r) return std::unexpected(r.error());
  return StatsAnswer(sums);
}

// One key's usage: whole hours from its rollups, the window's edges (and the whole window while
// older rows wait for the key backfill) from raw rows.
Result<void> sumKeyRaw(Connection& c, int64_t key, std::map<std::string, KeyCell>& per_model,
                       const std::string& from, const std::string& to, bool to_included) {
  // Rows without a model are kept under an empty name, so a key's usage includes requests that
  // GetStats leaves out.
  static const auto make = [](std::string_view to_op) {
    return std::string(
               "SELECT COALESCE(model, ''), prompt_tokens, completion_tokens, input_cache_tokens, "
               "cost_usd FROM request_logs WHERE created_at >= ? AND created_at ") +
           std::string(to_op) + " ? AND api_key_id = ?";
  };
  static const std::string sql[2] = {make("<"), make("<=")};
  auto st = query(c, sql[to_included], from, to, key);
  if (!st) return Fail(st.error());
  for (;;) {
    auto more = st->Step();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
    // The map entry is created on first use and shared by the head, the rollups and the tail, so
    // each part adds to the same model's cell.
    per_model[st->Text(0)].AddRow(IntColumn(*st, 1), IntColumn(*st, 2), IntColumn(*st, 3),
                                  DoubleColumn(*st, 4));
  }
}

// SQLite sums the hours, so one row per model comes back instead of one per model and hour. As in
// sumRollups, to_hour is exclusive.
Result<void> sumKeyRollups(Connection& c, int64_t key, std::map<std::string, KeyCell>& per_model,
                           const std::string& from_hour, const std::string& to_hour) {
  auto st = query(c,
                  "SELECT model, SUM(requests), SUM(prompt_tokens), SUM(completion_tokens), "
                  "SUM(input_cache_tokens), SUM(cost_usd) FROM request_log_key_hourly WHERE "
                  "api_key_id = ? AND hour >= ? AND hour < ? GROUP BY model",
                  key, from_hour, to_hour);
  if (!st) return Fail(st.error());
  for (;;) {
    auto more = st->Step();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
    // Filled by position: the select list must keep the order of KeyCell's fields.
    KeyCell cell{IntColumn(*st, 1), IntColumn(*st, 2), IntColumn(*st, 3), IntColumn(*st, 4),
                 DoubleColumn(*st, 5)};
    // Merged rather than assigned, because the raw head of the window may already have counted
    // requests for this model.
    per_model[st->Text(0)].Merge(cell);
  }
}

// Cuts the window as computeStats does, for one API key. The key's name, the backfill state and
// all figures are read in one transaction, so they belong to the same snapshot.
Result<models::KeyUsage> computeKeyUsage(Connection& c, int64_t key, const common::Time& start,
                                         const common::Time& end) {
  const std::string s = common::FormatUTCTimestamp(start);
  const std::string e = common::FormatUTCTimestamp(end);
  const common::Time first = common::Time{HourStart(start.UTC()).unix_sec + 3600, 0, 0};
  const common::Time last = HourStart(end.UTC());
  if (auto r = c.Exec("BEGIN"); !r) return std::unexpected(r.error());
  std::string name;
  std::map<std::string, KeyCell> per_model;
  auto read = [&]() -> Result<void> {
    // The key is looked up first so that an unknown id gives an error instead of a usage of zero.
    auto st = query(c, "SELECT name FROM api_keys WHERE id = ?", key);
    if (!st) return Fail(st.error());
    if (auto row = st->QueryRow(); !row) {
      // Only a missing row becomes "api key not found"; a database failure is passed on unchanged.
      if (row.error().kind == ErrorKind::kNotFound) {
        return Fail(Error::NotFound("api key not found"));
      }
      return row;
    }
    name = st->Text(0);
    // The key rollups have a backfill check of their own, separate from the RollupsComplete used
    // for the model statistics.
    auto pending = PendingKeyRows(c);
    if (!pending) return Fail(pending.error());
    if (pending->first < pending->second || first.unix_sec >= last.unix_sec || e < s) {
      return sumKeyRaw(c, key, per_model, s, e, true);
    }
    const std::string first_text = common::FormatUTCTimestamp(first);
    const std::string last_text = common::FormatUTCTimestamp(last);
    if (auto r = sumKeyRaw(c, key, per_model, s, first_text.substr(0, 13), false); !r) return r;
    if (auto r = sumKeyRollups(c, key, per_model, HourText(first), HourText(last)); !r) return r;
    return sumKeyRaw(c, key, per_model, last_text.substr(0, 13), e, true);
  };
  auto r = read();
  (void)c.Exec("COMMIT");
  if (!r) return std::unexpected(r.error());
  return KeyUsageAnswer(per_model, key, std::move(name), start, end);
}

}  // namespace

Result<models::KeyUsage> SQLiteStore::GetKeyUsageNow(int64_t api_key_id, const common::Time& start,
                                                     const common::Time& end) {
  return RunRead([&](Connection& c) { return computeKeyUsage(c, api_key_id, start, end); });
}

Result<models::StatsResponse> SQLiteStore::GetStatsNow(const common::Time& start,
                                                       const common::Time& end,
                                                       std::string_view model) {
  return RunRead([&](Connection& c) { return computeStats(c, start, end, model); });
}

Result<std::vector<models::RequestLog>> SQLiteStore::GetModelLogsNow(std::string_view model,
                                                                     const common::Time& start,
                                                                     const common::Time& end,
                                                                     int64_t limit) {
  const std::string s = common::FormatUTCTimestamp(start);
  const std::string e = common::FormatUTCTimestamp(end);

  // At most kMaxLogRows rows per call, whatever the caller asks (SQLite reads LIMIT -1 as none).
  if (limit <= 0 || limit > kMaxLogRows) limit = kMaxLogRows;
  return RunRead([&](Connection& c) -> Result<std::vector<models::RequestLog>> {
    auto st = model.empty() ? query(c, kLogsOfAll, s, e, limit)
                            : query(c, kLogsOfModel, s, e, model, limit);
    if (!st) return std::unexpected(st.error());
    std::vector<models::RequestLog> logs;
    for (;;) {
      auto more = st->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      models::RequestLog& log = logs.emplace_back();
      log.id = IntColumn(*st, 0);
      log.request_id = st->Text(1);
      log.model = st->Text(2);
      log.request_type = st->Text(3);
      log.prompt_tokens = IntColumn(*st, 4);
      log.completion_tokens = IntColumn(*st, 5);
      log.input_cache_tokens = IntColumn(*st, 6);
      log.latency_ms = IntColumn(*st, 7);
      log.status_code = IntColumn(*st, 8);
      log.is_error = IntColumn(*st, 9) != 0;
      log.request_summary = st->Text(10);
      log.response_summary = st->Text(11);
      // An unreadable time leaves the zero time; the rest of the row still counts.
      if (auto t = st->Time(12)) log.created_at = *t;
      log.api_key_name = st->Text(13);
      log.provider_key_index = IntColumn(*st, 14);
      if (!st->IsNull(15)) log.cost_usd = DoubleColumn(*st, 15);
    }
    return logs;
  });
}

}  // namespace corvane::db
