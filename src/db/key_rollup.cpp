/*
 * Keeps running sums of the request log per client key, by hour and model and for all time, and
 * answers spend and usage from them. Callers collect rows in a KeyRollups, and ApplyKeyRollups
 * adds its cells to the stored ones inside the caller's transaction. Rows that were in the log
 * when the tables were created are summed later: MigrateKeyRollups records their id range in a
 * one-row state table, and BackfillKeyRollupsStep works through it in batches, moving the lower
 * bound up in the same transaction as the sums.
 */
#include "db/key_rollup.hpp"

#include <algorithm>
#include <vector>

#include "db/request_log_rollup.hpp"
#include "db/sqlite.hpp"

namespace corvane::db {
namespace {

// The hourly primary key begins with api_key_id and hour, so the sum over one key from a given
// hour on in SpendSince is a range scan of that key.
constexpr std::string_view kKeyRollupSchema =
    "CREATE TABLE IF NOT EXISTS request_log_key_hourly ( api_key_id INTEGER NOT NULL, hour TEXT "
    "NOT NULL, model TEXT NOT NULL, requests INTEGER NOT NULL DEFAULT 0, prompt_tokens INTEGER "
    "NOT NULL DEFAULT 0, completion_tokens INTEGER NOT NULL DEFAULT 0, input_cache_tokens "
    "INTEGER NOT NULL DEFAULT 0, cost_usd REAL NOT NULL DEFAULT 0, PRIMARY KEY (api_key_id, "
    "hour, model) ) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS request_log_key_totals ( api_key_id INTEGER PRIMARY KEY, "
    "requests INTEGER NOT NULL DEFAULT 0, prompt_tokens INTEGER NOT NULL DEFAULT 0, "
    "completion_tokens INTEGER NOT NULL DEFAULT 0, input_cache_tokens INTEGER NOT NULL DEFAULT "
    "0, cost_usd REAL NOT NULL DEFAULT 0 );"
    // Rows with ids in (backfilled_upto, backfill_to] predate the key rollups.
    "CREATE TABLE IF NOT EXISTS request_log_key_rollup_state ( id INTEGER PRIMARY KEY CHECK (id "
    "= 1), backfill_to INTEGER NOT NULL, backfilled_upto INTEGER NOT NULL );";

// The conflict clause adds the incoming figures to the stored ones rather than replacing them, so
// applying the same rows twice counts them twice.
constexpr std::string_view kFigures =
    "requests = requests + excluded.requests, prompt_tokens = prompt_tokens + "
    "excluded.prompt_tokens, completion_tokens = completion_tokens + excluded.completion_tokens, "
    "input_cache_tokens = input_cache_tokens + excluded.input_cache_tokens, cost_usd = cost_usd "
    "+ excluded.cost_usd";

// Gives (backfilled_upto, backfill_to), the reverse of the table's column order; both are int64_t,
// so a mix-up would compile.
Result<std::pair<int64_t, int64_t>> readState(Connection& c) {
  auto st = c.Prepare("SELECT backfilled_upto, backfill_to FROM request_log_key_rollup_state");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->QueryRow(); !r) return std::unexpected(r.error());
  return std::pair<int64_t, int64_t>{st->Int(0), st->Int(1)};
}

}  // namespace

models::KeyUsage KeyUsageAnswer(const std::map<std::string, KeyCell>& per_model, int64_t api_key_id,
                                std::string name, const common::Time& start,
                                const common::Time& end) {
  // The key's overall figures are summed from the same cells as the per-model entries, so the two
  // agree. With no cells, the answer has zero figures and no models.
  models::KeyUsage out;
  out.api_key_id = api_key_id;
  out.name = std::move(name);
  out.start = start;
  out.end = end;
  for (const auto& [model, cell] : per_model) {
    models::KeyModelUsage& u = out.models.emplace_back();
    u.model = model;
    u.requests = cell.requests;
    u.prompt_tokens = cell.prompt_tokens;
    u.completion_tokens = cell.completion_tokens;
    u.input_cache_tokens = cell.input_cache_tokens;
    u.total_tokens = cell.prompt_tokens + cell.completion_tokens;
    u.cost_usd = cell.cost_usd;
    out.requests += u.requests;
    out.prompt_tokens += u.prompt_tokens;
    out.completion_tokens += u.completion_tokens;
    out.input_cache_tokens += u.input_cache_tokens;
    out.cost_usd += u.cost_usd;
  }
  out.total_tokens = out.prompt_tokens + out.completion_tokens;
  // The map yields models in name order and the sort is stable, so models with equal request
  // counts stay ordered by name.
  std::stable_sort(out.models.begin(), out.models.end(),
                   [](const auto& a, const auto& b) { return a.requests > b.requests; });
  return out;
}

std::optional<common::Time> PeriodStart(std::string_view period, const common::Time& now) {
  // "YYYY-MM-DD..." of the UTC instant, cut to the day or the month.
  const std::string text = common::FormatUTCTimestamp(now.UTC());
  // For 2024-03-15, the first 10 characters give "2024-03-15"; for the month, the first 8 give
  // "2024-03-", to which "01" is added.
  if (period == "daily") return common::ParseStoredTimestamp(text.substr(0, 10));
  if (period == "monthly") return common::ParseStoredTimestamp(text.substr(0, 8) + "01");
  return std::nullopt;
}

// Safe to repeat: the tables are created only if missing, and the state row with id 1 is ignored
// when it exists, so backfill progress survives. If the highest log id is 500 at first, the range
// is (0, 500] and row 501 is left to the live rollup; an empty log gives (0, 0], which is already
// complete.
Result<void> MigrateKeyRollups(Connection& c) {
  if (auto r = c.ExecScript(kKeyRollupSchema); !r) return r;
  // The state row appears with the tables: rows there now go to the backfill.
  return c.Exec(
      "INSERT OR IGNORE INTO request_log_key_rollup_state (id, backfill_to, backfilled_upto) "
      "SELECT 1, COALESCE(MAX(id), 0), 0 FROM request_logs");
}

namespace {

// Upserts `cells` (pairs of a key and its KeyCell) with as few multi-row statements as fit;
// bindKey binds a cell's key columns from the given position and gives the next one. The keys
// are distinct, so no statement touches a row twice.
template <class Cells, class BindKey>
Result<void> upsertCells(Connection& c, const MultiRowSql& sql, const Cells& cells,
                         BindKey bindKey) {
  // The iterator runs on across statements while left counts the cells still to write; empty cells
  // prepare no statement.
  auto it = cells.begin();
  for (size_t left = cells.size(); left > 0;) {
    const size_t n = sql.RowsFor(left);
    auto st = c.Prepare(sql.Text(n));
    if (!st) return Fail(st.error());
    for (size_t i = 0; i < n; ++i, ++it) {
      const auto& [key, cell] = *it;
      // Parameters count from 1 and run on from row to row. With the 8 hourly columns, the second
      // row starts at 1 * 8 + 1 = 9: its key takes 9 to 11, bindKey gives 12, and the five figures
      // take 12 to 16.
      auto pos = bindKey(*st, static_cast<int>(i) * sql.Columns() + 1, key);
      if (!pos) return Fail(pos.error());
      if (auto r = st->BindFrom(*pos, cell.requests, cell.prompt_tokens, cell.completion_tokens,
                                cell.input_cache_tokens, cell.cost_usd);
          !r) {
        return r;
      }
    }
    if (auto r = st->Exec(); !r) return r;
    left -= n;
  }
  return Ok();
}

}  // namespace

Result<void> ApplyKeyRollups(Connection& c, const KeyRollups& sums) {
  // OR FAIL: no statement journal; a failure fails the caller's transaction, which it rolls back.
  static const MultiRowSql hourly(
      "INSERT OR FAIL INTO request_log_key_hourly (api_key_id, hour, model, requests, "
      "prompt_tokens, completion_tokens, input_cache_tokens, cost_usd) VALUES ",
      8, 32, " ON CONFLICT (api_key_id, hour, model) DO UPDATE SET " + std::string(kFigures));
  static const MultiRowSql totals(
      "INSERT OR FAIL INTO request_log_key_totals (api_key_id, requests, prompt_tokens, "
      "completion_tokens, input_cache_tokens, cost_usd) VALUES ",
      6, 32, " ON CONFLICT (api_key_id) DO UPDATE SET " + std::string(kFigures));
  // The texts of the keys live in `sums` until the statements are done: bound uncopied.
  auto r = upsertCells(c, hourly, sums.hourly, [](Statement& st, int pos, const auto& key) {
    const auto& [id, hour, model] = key;
    using U = Statement::Uncopied;
    if (auto b = st.BindFrom(pos, id, U{hour}, U{model}); !b) {
      return Result<int>(std::unexpected(b.error()));
    }
    return Result<int>(pos + 3);
  });
  if (!r) return r;
  return upsertCells(c, totals, sums.totals, [](Statement& st, int pos, int64_t id) {
    if (auto b = st.Bind(pos, id); !b) return Result<int>(std::unexpected(b.error()));
    return Result<int>(pos + 1);
  });
}

Result<double> SpendSince(Connection& c, int64_t api_key_id,
                          const std::optional<common::Time>& start) {
  // Hours are stored as fixed-width text, so comparing them as text follows time order. SUM over
  // no rows is NULL, which COALESCE turns into 0; an aggregate still yields one row, so a key
  // without usage has spent 0 rather than being an error.
  auto st = start ? c.Prepare(
                        "SELECT COALESCE(SUM(cost_usd), 0) FROM request_log_key_hourly WHERE "
                        "api_key_id = ? AND hour >= ?")
                  : c.Prepare(
                        "SELECT COALESCE(SUM(cost_usd), 0) FROM request_log_key_totals WHERE "
                        "api_key_id = ?");
  if (!st) return std::unexpected(st.error());
  auto bound = start ? st->BindAll(api_key_id, HourText(*start)) : st->BindAll(api_key_id);
  if (!bound) return std::unexpected(bound.error());
  if (auto row = st->QueryRow(); !row) return std::unexpected(row.error());
  return DoubleColumn(*st, 0);
}

Result<int64_t> BackfillKeyRollupsStep(Connection& c, int64_t batch) {
  int64_t done = 0;
  // Takes the write lock before the state is read, so no other connection can move the bounds
  // between that read and the update.
  if (auto r = c.Exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto step = [&]() -> Result<void> {
    auto state = readState(c);
    if (!state) return Fail(state.error());
    const auto [from, to] = *state;
    if (from >= to) return Ok();
    KeyRollups sums;
    int64_t last = from;
    {
      // The time is cut to whole seconds before it is rounded down to the hour. strftime gives
      // NULL for text it cannot read, and such a row then counts only in the key's totals.
      auto st = c.Prepare(
          "SELECT id, api_key_id, strftime('%Y-%m-%d %H:00', substr(created_at, 1, 19)), "
          "COALESCE(model, ''), prompt_tokens, completion_tokens, input_cache_tokens, cost_usd "
          "FROM request_logs WHERE id > ? AND id <= ? ORDER BY id LIMIT ?");
      if (!st) return Fail(st.error());
      if (auto b = st->BindAll(from, to, batch); !b) return b;
      for (;;) {
        auto more = st->Step();
        if (!more) return Fail(more.error());
        if (!*more) break;
        // Ids may have gaps, so progress follows the last id read rather than from + batch. With
        // ids 3, 7 and 9 and a batch of 2, last becomes 7 and the next step begins with 9.
        last = st->Int(0);
        // Counts rows without a key too, although sums.Add skips them, so a batch made up of such
        // rows is not taken for the end.
        ++done;
        std::optional<std::string> hour;
        if (!st->IsNull(2)) hour = st->Text(2);
        sums.Add(st->OptInt(1), hour, st->Text(3), IntColumn(*st, 4), IntColumn(*st, 5),
                 IntColumn(*st, 6), DoubleColumn(*st, 7));
      }
    }
    // Moving to the end of the range makes from >= to on later calls. batch must be above 0, since
    // a limit of 0 would also read no rows and end the backfill here.
    if (done == 0) last = to;  // the rest was deleted meanwhile
    if (auto a = ApplyKeyRollups(c, sums); !a) return a;
    return c.Exec("UPDATE request_log_key_rollup_state SET backfilled_upto = ?", last);
  };
  auto r = step();
  // A failed COMMIT takes the same path as a failed step: the sums and the new bound are rolled
  // back together, and a later call reads the same rows again.
  if (r) r = c.Exec("COMMIT");
  if (!r) {
    (void)c.Exec("ROLLBACK");
    return std::unexpected(r.error());
  }
  return done;
}

Result<std::pair<int64_t, int64_t>> PendingKeyRows(Connection& c) {
  auto state = readState(c);
  if (!state) return state;
  // A finished range such as (500, 500] is given as (0, 0].
  if (state->first >= state->second) return std::pair<int64_t, int64_t>{0, 0};
  return state;
}

}  // namespace corvane::db
