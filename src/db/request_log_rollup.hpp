#pragma once
// Hourly rollups of the request log: per UTC hour and model, the counts, token sums and a
// histogram of the latencies of rows that are not errors. The statistics read them for every
// whole hour of a window and read raw rows only for the partial hours at its edges, so their
// cost follows the number of hours and models, not the number of rows.
//
// The rollups are written in the same transaction as the rows they summarise (inserts add,
// retention subtracts), so they always equal the raw rows. Store thread only, except where a
// function says it reads.
//
// Latency histogram layout (milliseconds): buckets 0..15 hold exactly 0..15 ms; above, every
// power-of-two range [2^k, 2^(k+1)) for k = 4..35 is split into 8 equal buckets of width
// 2^(k-3), so a bucket is at most 1/8 (12.5 %) of its lower bound wide. Negative latencies count
// as 0, latencies from 2^36 ms on go into the last bucket. A percentile taken from the histogram
// is the upper bound of the bucket holding the nearest-rank value, capped at the largest latency
// seen, so it lies in the same bucket as the exact value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"

namespace corvane::db {

class Connection;
class Statement;

class LatencyHistogram {
 public:
  static constexpr int kExact = 16;
  static constexpr int kSubBuckets = 8;
  static constexpr int kFirstOctave = 4;
  static constexpr int kLastOctave = 35;
  static constexpr int kBuckets = kExact + (kLastOctave - kFirstOctave + 1) * kSubBuckets;

  static int BucketOf(int64_t latency_ms);
  static int64_t LowerBound(int bucket);
  static int64_t UpperBound(int bucket);  // inclusive

  void Add(int64_t latency_ms, int64_t n = 1);
  void Merge(const LatencyHistogram& o, int64_t sign = 1);
  // Adds the counts of an encoded histogram; text that does not read adds nothing.
  void AddEncoded(std::string_view text);
  // "bucket:count" pairs, comma separated, ascending buckets, zero counts left out.
  std::string Encode() const;
  int64_t Count() const;
  bool Empty() const { return counts_.empty(); }
  // The nearest-rank percentile p (0..100) estimate, capped at max_seen; 0 when empty.
  double Percentile(int p, int64_t max_seen) const;

 private:
  std::vector<int64_t> counts_;  // kBuckets long once anything was added
};

// The nearest-rank percentile p of ascending values, no interpolation: the value at position
// ceil(n * p / 100) - 1, kept within [0, n - 1]; 0 when there are none.
double NearestRank(const std::vector<int64_t>& sorted, int p);

// The figures of one (hour, model) cell, or of any set of rows.
struct RollupCell {
  int64_t requests = 0;
  int64_t errors = 0;  // is_error = 1
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t input_cache_tokens = 0;
  double cost_usd = 0;  // rows without a cost add nothing
  // Rows with is_error = 0: the latency-based figures cover only them.
  int64_t ok_requests = 0;
  int64_t ok_latency_ms = 0;  // sum
  int64_t ok_prompt_tokens = 0;
  int64_t ok_completion_tokens = 0;
  int64_t ok_output_latency_ms = 0;  // sum over ok rows with completion tokens
  int64_t ok_max_latency_ms = 0;     // an upper bound once rows were subtracted
  LatencyHistogram ok_latency;

  // One row; sign -1 takes a row out again (the maximum stays as an upper bound).
  void AddRow(int64_t prompt, int64_t completion, int64_t cache, int64_t latency, int64_t is_error,
              double cost, int64_t sign = 1);
  void Merge(const RollupCell& o, int64_t sign = 1);
};

// Cells by (hour text "YYYY-MM-DD HH:00", model).
using RollupCells = std::map<std::pair<std::string, std::string>, RollupCell>;

// The hour text of a stored UTC timestamp text, as the statistics show it; nullopt when the
// text is not one.
std::optional<std::string> HourOfTimestamp(std::string_view created_at);
// The same without making the text: the "YYYY-MM-DDTHH" start of such a timestamp text, and the
// hour text of that start.
std::optional<std::string_view> HourPrefixOf(std::string_view created_at);
std::string HourTextOfPrefix(std::string_view prefix);
// The start of the UTC hour that holds t, and the hour text of it.
common::Time HourStart(const common::Time& t);
std::string HourText(const common::Time& hour_start);

// Schema of the rollups; creates them (and marks existing rows for backfill) when missing.
Result<void> MigrateRollups(Connection& c);

// Adds (sign 1) or subtracts (sign -1) cells; a cell left without requests is removed. Runs
// inside the caller's transaction.
Result<void> ApplyRollups(Connection& c, const RollupCells& cells, int64_t sign);

// Rolls up the next `batch` rows that existed before the rollups did, in one transaction.
// Gives the number of rows done; 0 once the backfill is complete.
Result<int64_t> BackfillRollupsStep(Connection& c, int64_t batch);
// Whether every row older than the rollups has been rolled up (readers too).
Result<bool> RollupsComplete(Connection& c);

// Deletes up to `batch` rows whose created_at is before cutoff, with their rollup figures, in
// one transaction. Gives the number of rows deleted.
Result<int64_t> DeleteRequestLogsBefore(Connection& c, const common::Time& cutoff, int64_t batch);

// Column readers for rows that may hold values of the wrong type (SQLite does not enforce
// column types): a value that is NULL or does not read as a number gives 0.
int64_t IntColumn(const Statement& st, int col);
double DoubleColumn(const Statement& st, int col);

}  // namespace corvane::db
