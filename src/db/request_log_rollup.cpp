/*
 * Keeps per-hour, per-model totals of the request log in step with the raw rows and estimates
 * percentiles from them. Rows are folded into in-memory cells, and ApplyRollups merges those cells
 * into the stored ones, adding or subtracting by sign. MigrateRollups has to run first, because
 * the backfill and the retention delete both read the state row it creates. That row records which
 * ids the rollups already contain, so a row is neither added twice nor subtracted without having
 * been added. Each of these operations does its reading and writing inside one transaction.
 */
#include "db/request_log_rollup.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "db/key_rollup.hpp"
#include "db/sqlite.hpp"

namespace corvane::db {
namespace {

// The primary key allows one row per hour and model, which the INSERT OR REPLACE in ApplyRollups
// relies on. CHECK (id = 1) limits the state table to a single row, so readState and the
// backfill's UPDATE need no WHERE.
constexpr std::string_view kRollupSchema =
    "CREATE TABLE IF NOT EXISTS request_log_hourly ( hour TEXT NOT NULL, model TEXT NOT NULL, "
    "requests INTEGER NOT NULL DEFAULT 0, errors INTEGER NOT NULL DEFAULT 0, prompt_tokens "
    "INTEGER NOT NULL DEFAULT 0, completion_tokens INTEGER NOT NULL DEFAULT 0, "
    "input_cache_tokens INTEGER NOT NULL DEFAULT 0, ok_requests INTEGER NOT NULL DEFAULT 0, "
    "ok_latency_ms INTEGER NOT NULL DEFAULT 0, ok_prompt_tokens INTEGER NOT NULL DEFAULT 0, "
    "ok_completion_tokens INTEGER NOT NULL DEFAULT 0, ok_output_latency_ms INTEGER NOT NULL "
    "DEFAULT 0, ok_max_latency_ms INTEGER NOT NULL DEFAULT 0, ok_latency_hist TEXT NOT NULL "
    "DEFAULT '', cost_usd REAL NOT NULL DEFAULT 0, PRIMARY KEY (hour, model) ) WITHOUT ROWID;"
    // Rows with ids in (backfilled_upto, backfill_to] predate the rollups and are not in them yet.
    "CREATE TABLE IF NOT EXISTS request_log_rollup_state ( id INTEGER PRIMARY KEY CHECK (id = 1), "
    "backfill_to INTEGER NOT NULL, backfilled_upto INTEGER NOT NULL );";

// ApplyRollups reads these by position, 0 to 12, and binds its values in the same order after hour
// and model. A column added or moved here must change in both places there, along with the count
// of placeholders.
constexpr std::string_view kCellColumns =
    "requests, errors, prompt_tokens, completion_tokens, input_cache_tokens, ok_requests, "
    "ok_latency_ms, ok_prompt_tokens, ok_completion_tokens, ok_output_latency_ms, "
    "ok_max_latency_ms, ok_latency_hist, cost_usd";

// The row columns a cell is made of, after id, hour and model.
constexpr std::string_view kRowFigures =
    "strftime('%Y-%m-%d %H:00', substr(created_at, 1, 19)), COALESCE(model, ''), prompt_tokens, "
    "completion_tokens, input_cache_tokens, latency_ms, is_error, cost_usd";

// The whole text must be consumed: "12" passes, while "12abc", "3.0" and a number beyond int64
// fail.
bool parsesAsInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Besides ordinary numbers, from_chars accepts "inf" and "nan", so a caller that needs a finite
// value has to check for it.
bool parsesAsDouble(std::string_view s, double& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

struct State {
  int64_t backfill_to = 0;
  int64_t backfilled_upto = 0;
  // With backfill_to 100 and backfilled_upto 40, ids 1 to 40 were backfilled and ids from 101 on
  // were rolled up when written; 41 to 100 are still waiting.
  bool RolledUp(int64_t id) const { return id > backfill_to || id <= backfilled_upto; }
};

Result<State> readState(Connection& c) {
  auto st = c.Prepare("SELECT backfill_to, backfilled_upto FROM request_log_rollup_state");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->QueryRow(); !r) return std::unexpected(r.error());
  return State{st->Int(0), st->Int(1)};
}

// Adds the row at st's columns [from, from+8) (hour, model, figures) to cells.
void addRowTo(RollupCells& cells, const Statement& st, int from) {
  if (st.IsNull(from)) return;  // created_at is no timestamp: it belongs to no hour
  // The first row of an hour and model creates a zeroed cell; later ones add to it.
  RollupCell& cell = cells[{st.Text(from), st.Text(from + 1)}];
  // Rows are added with a positive sign even when they are about to be deleted; the subtraction
  // happens in ApplyRollups. A NULL is_error reads as 0, so such a row counts as ok.
  cell.AddRow(IntColumn(st, from + 2), IntColumn(st, from + 3), IntColumn(st, from + 4),
              IntColumn(st, from + 5), IntColumn(st, from + 6), DoubleColumn(st, from + 7));
}

// IMMEDIATE takes the write lock at the start, so what body reads cannot be changed by another
// writer before body writes. An error from body or from COMMIT leads to a rollback.
Result<void> inTransaction(Connection& c, auto&& body) {
  if (auto r = c.Exec("BEGIN IMMEDIATE"); !r) return r;
  Result<void> r = body();
  if (r) r = c.Exec("COMMIT");
  // The result of ROLLBACK is discarded so that the caller gets the error that caused it.
  if (!r) (void)c.Exec("ROLLBACK");
  return r;
}

}  // namespace

// ---- percentiles

namespace {

// The 0-based nearest-rank position of percentile p among n values (n > 0).
int64_t rankOf(int64_t n, int p) {
  // For n = 10 and p = 95 this is ceil(9.5) - 1 = 9, the last position. For p = 0 it is -1, which
  // the clamp lifts to 0.
  const double rank = std::ceil(static_cast<double>(n) * p / 100.0) - 1;
  return static_cast<int64_t>(std::clamp(rank, 0.0, static_cast<double>(n - 1)));
}

}  // namespace

double NearestRank(const std::vector<int64_t>& sorted, int p) {
  if (sorted.empty()) return 0;
  return static_cast<double>(
      sorted[static_cast<size_t>(rankOf(static_cast<int64_t>(sorted.size()), p))]);
}

// ---- LatencyHistogram

int LatencyHistogram::BucketOf(int64_t latency_ms) {
  if (latency_ms < kExact) return latency_ms < 0 ? 0 : static_cast<int>(latency_ms);
  // k is the position of the highest set bit, so 2^k <= latency_ms < 2^(k+1). For 100 ms, k is 6.
  const int k = std::bit_width(static_cast<uint64_t>(latency_ms)) - 1;
  if (k > kLastOctave) return kBuckets - 1;
  // The three bits below the highest one choose the sub-bucket. For 100 ms, 100 >> 3 is 12 and 12
  // & 7 is 4, which gives bucket 16 + 2 * 8 + 4 = 36.
  const int sub = static_cast<int>((latency_ms >> (k - 3)) & (kSubBuckets - 1));
  return kExact + (k - kFirstOctave) * kSubBuckets + sub;
}

int64_t LatencyHistogram::LowerBound(int bucket) {
  if (bucket < kExact) return bucket;
  const int k = kFirstOctave + (bucket - kExact) / kSubBuckets;
  const int64_t sub = (bucket - kExact) % kSubBuckets;
  // Adding kSubBuckets puts back the highest bit that BucketOf masked off. Bucket 36 has k = 6 and
  // sub = 4, so it starts at 12 << 3 = 96; its width is 8, so it ends at 103.
  return (kSubBuckets + sub) << (k - 3);
}

int64_t LatencyHistogram::UpperBound(int bucket) {
  if (bucket < kExact) return bucket;
  const int k = kFirstOctave + (bucket - kExact) / kSubBuckets;
  return LowerBound(bucket) + (int64_t{1} << (k - 3)) - 1;
}

// A negative n takes values out again, which is how AddRow removes a row.
void LatencyHistogram::Add(int64_t latency_ms, int64_t n) {
  if (counts_.empty()) counts_.assign(kBuckets, 0);
  counts_[static_cast<size_t>(BucketOf(latency_ms))] += n;
}

void LatencyHistogram::Merge(const LatencyHistogram& o, int64_t sign) {
  // counts_ is either empty or kBuckets long, so after this check both vectors can be indexed
  // alike.
  if (o.counts_.empty()) return;
  if (counts_.empty()) counts_.assign(kBuckets, 0);
  for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += sign * o.counts_[i];
}

void LatencyHistogram::AddEncoded(std::string_view text) {
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    // The text moves on before the pair is examined, so skipping a bad pair cannot loop forever.
    // After the last pair it becomes empty and ends the loop.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t colon = pair.find(':');
    if (colon == std::string_view::npos) continue;
    int bucket = 0;
    int64_t n = 0;
    const std::string_view b = pair.substr(0, colon), v = pair.substr(colon + 1);
    // The range check protects the index into counts_ below. A rejected pair is skipped alone, and
    // the pairs around it still count.
    if (std::from_chars(b.data(), b.data() + b.size(), bucket).ec != std::errc() ||
        std::from_chars(v.data(), v.data() + v.size(), n).ec != std::errc() || bucket < 0 ||
        bucket >= kBuckets) {
      continue;
    }
    if (counts_.empty()) counts_.assign(kBuckets, 0);
    counts_[static_cast<size_t>(bucket)] += n;
  }
}

std::string LatencyHistogram::Encode() const {
  std::string out;
  for (size_t i = 0; i < counts_.size(); ++i) {
    // AddEncoded treats a bucket that is not mentioned as zero, so leaving these out loses
    // nothing.
    if (counts_[i] == 0) continue;
    if (!out.empty()) out.push_back(',');
    out.append(std::to_string(i)).push_back(':');
    out.append(std::to_string(counts_[i]));
  }
  return out;
}

int64_t LatencyHistogram::Count() const {
  int64_t n = 0;
  for (int64_t c : counts_) n += c;
  return n;
}

double LatencyHistogram::Percentile(int p, int64_t max_seen) const {
  const int64_t n = Count();
  if (n <= 0) return 0;
  // Take two values in bucket 3 and one of 100 ms in bucket 36. For p = 50 the rank is 1, and
  // bucket 3 already brings seen to 2, so the result is 3. For p = 95 the rank is 2, reached in
  // bucket 36, whose upper bound 103 is capped by max_seen to 100.
  const int64_t want = rankOf(n, p);  // the same rank as the exact computation
  int64_t seen = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    if (seen > want) {
      const int b = static_cast<int>(i);
      // The outer max keeps the result inside the bucket even if max_seen lies below it.
      const int64_t hi = std::max(LowerBound(b), std::min(UpperBound(b), max_seen));
      return static_cast<double>(hi);
    }
  }
  return static_cast<double>(max_seen);
}

// ---- RollupCell

void RollupCell::AddRow(int64_t prompt, int64_t completion, int64_t cache, int64_t latency,
                        int64_t is_error, double cost, int64_t sign) {
  requests += sign;
  cost_usd += static_cast<double>(sign) * cost;
  prompt_tokens += sign * prompt;
  completion_tokens += sign * completion;
  input_cache_tokens += sign * cache;
  if (is_error == 1) errors += sign;
  // Tokens and cost above include failed rows; everything below covers ok rows only. An is_error
  // value other than 0 or 1 counts as a request but as neither an error nor ok.
  if (is_error != 0) return;
  ok_requests += sign;
  ok_latency_ms += sign * latency;
  ok_prompt_tokens += sign * prompt;
  ok_completion_tokens += sign * completion;
  if (completion >= 1) ok_output_latency_ms += sign * latency;
  // A maximum cannot be undone without the other rows, so subtracting leaves it alone.
  if (sign > 0) ok_max_latency_ms = std::max(ok_max_latency_ms, latency);
  ok_latency.Add(latency, sign);
}

// Merging a cell gives the same sums as adding its rows one by one, so a batch can be gathered in
// memory and applied once per cell.
void RollupCell::Merge(const RollupCell& o, int64_t sign) {
  requests += sign * o.requests;
  errors += sign * o.errors;
  prompt_tokens += sign * o.prompt_tokens;
  completion_tokens += sign * o.completion_tokens;
  input_cache_tokens += sign * o.input_cache_tokens;
  cost_usd += static_cast<double>(sign) * o.cost_usd;
  ok_requests += sign * o.ok_requests;
  ok_latency_ms += sign * o.ok_latency_ms;
  ok_prompt_tokens += sign * o.ok_prompt_tokens;
  ok_completion_tokens += sign * o.ok_completion_tokens;
  ok_output_latency_ms += sign * o.ok_output_latency_ms;
  if (sign > 0) ok_max_latency_ms = std::max(ok_max_latency_ms, o.ok_max_latency_ms);
  ok_latency.Merge(o.ok_latency, sign);
}

// ---- hours

std::optional<std::string_view> HourPrefixOf(std::string_view t) {
  // The length is tested first so that the fixed positions can be read. Only the shape up to the
  // hour is checked, not the ranges: month 13 passes. The result is a view into t and must not
  // outlive it.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':') {
    return std::nullopt;
  }
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12}) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  return t.substr(0, 13);
}

// The prefix must have the 13 characters HourPrefixOf returns. The result has the same form as the
// strftime text in kRowFigures, so both name an hour alike.
std::string HourTextOfPrefix(std::string_view prefix) {
  // "YYYY-MM-DDTHH" -> "YYYY-MM-DD HH:00"
  std::string out(prefix.substr(0, 10));
  out.push_back(' ');
  out.append(prefix.substr(11, 2)).append(":00");
  return out;
}

std::optional<std::string> HourOfTimestamp(std::string_view t) {
  auto prefix = HourPrefixOf(t);
  if (!prefix) return std::nullopt;
  return HourTextOfPrefix(*prefix);
}

common::Time HourStart(const common::Time& t) {
  int64_t s = t.unix_sec;
  // In C++ the remainder of a negative number is negative, so times before 1970 need the extra
  // step. For s = -1 the remainder becomes 3599 and the hour starts at -3600, not at 0.
  const int64_t rem = ((s % 3600) + 3600) % 3600;
  s -= rem;
  return common::Time{s, 0, 0};
}

std::string HourText(const common::Time& hour_start) {
  return HourOfTimestamp(common::FormatUTCTimestamp(hour_start)).value_or("");
}

// ---- schema, writes

Result<void> MigrateRollups(Connection& c) {
  auto made = inTransaction(c, [&]() -> Result<void> {
    // A repeated run leaves existing tables and the state row untouched, so an unfinished backfill
    // continues where it stood. With an empty log both bounds are 0 and the backfill counts as
    // complete at once.
    if (auto r = c.ExecScript(kRollupSchema); !r) return r;
    // The state row appears together with the tables: every row there is now goes to the
    // backfill, every later one is rolled up as it is written.
    if (auto r = c.Exec(
            "INSERT OR IGNORE INTO request_log_rollup_state (id, backfill_to, backfilled_upto) "
            "SELECT 1, COALESCE(MAX(id), 0), 0 FROM request_logs");
        !r) {
      return r;
    }
    return MigrateKeyRollups(c);
  });
  if (!made) return made;
  // Rollups from before costs were kept gain the column (this fails once it exists): the rows
  // they sum have no cost either.
  (void)c.Exec("ALTER TABLE request_log_hourly ADD COLUMN cost_usd REAL NOT NULL DEFAULT 0");
  return Ok();
}

Result<void> ApplyRollups(Connection& c, const RollupCells& cells, int64_t sign) {
  static const std::string select = "SELECT " + std::string(kCellColumns) +
                                    " FROM request_log_hourly WHERE hour = ? AND model = ?";
  static const std::string upsert = "INSERT OR REPLACE INTO request_log_hourly (hour, model, " +
                                    std::string(kCellColumns) +
                                    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // Each cell is read, merged in memory and written back whole, because the histogram is stored as
  // text that SQL cannot add to.
  for (const auto& [key, delta] : cells) {
    // If no row is stored yet, this stays zero and the delta becomes the whole cell.
    RollupCell cell;
    {
      auto st = c.Prepare(select);
      if (!st) return Fail(st.error());
      if (auto b = st->BindAll(key.first, key.second); !b) return b;
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (*row) {
        cell.requests = st->Int(0);
        cell.errors = st->Int(1);
        cell.prompt_tokens = st->Int(2);
        cell.completion_tokens = st->Int(3);
        cell.input_cache_tokens = st->Int(4);
        cell.ok_requests = st->Int(5);
        cell.ok_latency_ms = st->Int(6);
        cell.ok_prompt_tokens = st->Int(7);
        cell.ok_completion_tokens = st->Int(8);
        cell.ok_output_latency_ms = st->Int(9);
        cell.ok_max_latency_ms = st->Int(10);
        cell.ok_latency.AddEncoded(st->Text(11));
        cell.cost_usd = DoubleColumn(*st, 12);
      }
    }
    cell.Merge(delta, sign);
    // Subtracting the last row removes the cell, and with it the leftover maximum and any rounding
    // residue in the cost. It also keeps a subtraction that finds no stored cell from writing
    // negative figures.
    if (cell.requests <= 0) {
      if (auto r = c.Exec("DELETE FROM request_log_hourly WHERE hour = ? AND model = ?", key.first,
                          key.second);
          !r) {
        return r;
      }
      continue;
    }
    // The upsert replaces the entire row, so it must be given full totals, not the delta.
    if (auto r = c.Exec(upsert, key.first, key.second, cell.requests, cell.errors,
                        cell.prompt_tokens, cell.completion_tokens, cell.input_cache_tokens,
                        cell.ok_requests, cell.ok_latency_ms, cell.ok_prompt_tokens,
                        cell.ok_completion_tokens, cell.ok_output_latency_ms,
                        cell.ok_max_latency_ms, cell.ok_latency.Encode(), cell.cost_usd);
        !r) {
      return r;
    }
  }
  return Ok();
}

// The batch must be at least 1, since a step that reads no rows marks the backfill as finished.
// With 1000 consecutive old ids and a batch of 400, successive calls give 400, 400, 200 and then
// 0.
Result<int64_t> BackfillRollupsStep(Connection& c, int64_t batch) {
  int64_t done = 0;
  auto r = inTransaction(c, [&]() -> Result<void> {
    auto state = readState(c);
    if (!state) return Fail(state.error());
    if (state->backfilled_upto >= state->backfill_to) return Ok();
    RollupCells cells;
    int64_t last = state->backfilled_upto;
    {
      static const std::string sql = "SELECT id, " + std::string(kRowFigures) +
                                     " FROM request_logs WHERE id > ? AND id <= ? ORDER BY id "
                                     "LIMIT ?";
      auto st = c.Prepare(sql);
      if (!st) return Fail(st.error());
      if (auto b = st->BindAll(state->backfilled_upto, state->backfill_to, batch); !b) return b;
      for (;;) {
        auto more = st->Step();
        if (!more) return Fail(more.error());
        if (!*more) break;
        // Progress follows the last id read, so gaps between ids do no harm, and a row without a
        // usable timestamp is passed over instead of being read again.
        last = st->Int(0);
        addRowTo(cells, *st, 1);
        ++done;
      }
    }
    if (done == 0) last = state->backfill_to;  // the rest was deleted meanwhile
    if (auto a = ApplyRollups(c, cells, 1); !a) return a;
    // Advancing the mark commits together with the figures. A failed step leaves both unchanged
    // and can be repeated without counting rows twice.
    return c.Exec("UPDATE request_log_rollup_state SET backfilled_upto = ?", last);
  });
  if (!r) return std::unexpected(r.error());
  return done;
}

Result<bool> RollupsComplete(Connection& c) {
  auto state = readState(c);
  if (!state) return std::unexpected(state.error());
  return state->backfilled_upto >= state->backfill_to;
}

Result<int64_t> DeleteRequestLogsBefore(Connection& c, const common::Time& cutoff, int64_t batch) {
  int64_t deleted = 0;
  // The cutoff is compared with created_at as text, which matches time order only while both use
  // the same fixed-width format.
  const std::string cut = common::FormatUTCTimestamp(cutoff);
  auto r = inTransaction(c, [&]() -> Result<void> {
    // Read inside the transaction, so the backfill cannot move its mark between the RolledUp test
    // and the delete.
    auto state = readState(c);
    if (!state) return Fail(state.error());
    RollupCells cells;
    std::vector<int64_t> ids;
    {
      static const std::string sql = "SELECT id, " + std::string(kRowFigures) +
                                     " FROM request_logs WHERE created_at < ? ORDER BY "
                                     "created_at LIMIT ?";
      auto st = c.Prepare(sql);
      if (!st) return Fail(st.error());
      if (auto b = st->BindAll(cut, batch); !b) return b;
      for (;;) {
        auto more = st->Step();
        if (!more) return Fail(more.error());
        if (!*more) break;
        const int64_t id = st->Int(0);
        // The ids are collected first and deleted after the select has ended, so the deletes do
        // not disturb a running read. Rows that are in no rollup are deleted too, just not
        // subtracted.
        ids.push_back(id);
        // A row still waiting for the backfill is in no rollup yet.
        if (state->RolledUp(id)) addRowTo(cells, *st, 1);
      }
    }
    for (int64_t id : ids) {
      if (auto d = c.Exec("DELETE FROM request_logs WHERE id = ?", id); !d) return d;
    }
    deleted = static_cast<int64_t>(ids.size());
    // If the subtraction fails, the deletes above are rolled back with it.
    return ApplyRollups(c, cells, -1);
  });
  if (!r) return std::unexpected(r.error());
  return deleted;
}

// ---- columns

int64_t IntColumn(const Statement& st, int col) {
  if (st.IsNull(col)) return 0;
  const std::string text = st.Text(col);
  // The text is tested first because SQLite would turn text such as "12abc" into 12 when asked for
  // an integer.
  if (parsesAsInt(text)) return st.Int(col);
  double d = 0;
  // A whole number stored as a real (3.0) still reads; a fraction does not.
  if (parsesAsDouble(text, d) && std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
    // The bound of 9.2e18 lies just under the int64 limit of about 9.22e18; converting a double
    // beyond that limit is undefined.
    return static_cast<int64_t>(d);
  }
  return 0;
}

double DoubleColumn(const Statement& st, int col) {
  if (st.IsNull(col)) return 0;
  double d = 0;
  // The text of a real has only 15 digits: take the value itself once the text proves numeric.
  if (!parsesAsDouble(st.Text(col), d)) return 0;
  return st.Double(col);
}

}  // namespace corvane::db
