#pragma once
// Per-client-key rollups of the request log: per (key, UTC hour, model) and per key for all
// time, the requests, token sums and cost. They are written in the same transaction as the rows
// they sum, so the key list, a key's usage and its spend against a budget never scan the log.
//
// Unlike the per-model rollups, retention leaves them alone: they are the record of what each
// key has used and spent, and a budget must not grow back because old rows were trimmed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/error.hpp"
#include "common/time.hpp"
#include "models/records.hpp"

namespace corvane::db {

class Connection;

struct KeyCell {
  int64_t requests = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t input_cache_tokens = 0;
  double cost_usd = 0;  // rows without a cost add nothing

  void AddRow(int64_t prompt, int64_t completion, int64_t cache, double cost) {
    ++requests;
    prompt_tokens += prompt;
    completion_tokens += completion;
    input_cache_tokens += cache;
    cost_usd += cost;
  }
  void Merge(const KeyCell& o) {
    requests += o.requests;
    prompt_tokens += o.prompt_tokens;
    completion_tokens += o.completion_tokens;
    input_cache_tokens += o.input_cache_tokens;
    cost_usd += o.cost_usd;
  }
};

// The sums of one batch of rows (or of any rows) by key.
struct KeyRollups {
  // (api_key_id, hour text "YYYY-MM-DD HH:00", model); rows whose time is no timestamp belong
  // to no hour and count only in the totals.
  std::map<std::tuple<int64_t, std::string, std::string>, KeyCell> hourly;
  std::map<int64_t, KeyCell> totals;

  // One row; rows without a key are no key's.
  void Add(std::optional<int64_t> api_key_id, const std::optional<std::string>& hour,
           const std::string& model, int64_t prompt, int64_t completion, int64_t cache,
           double cost) {
    if (!api_key_id) return;
    if (hour) hourly[{*api_key_id, *hour, model}].AddRow(prompt, completion, cache, cost);
    totals[*api_key_id].AddRow(prompt, completion, cache, cost);
  }
  void Add(const models::RequestLog& row, const std::optional<std::string>& hour) {
    Add(row.api_key_id, hour, row.model, row.prompt_tokens, row.completion_tokens,
        row.input_cache_tokens, row.cost_usd.value_or(0));
  }
};

// The usage answer of one key over [start, end] from its per-model sums (models with most
// requests first).
models::KeyUsage KeyUsageAnswer(const std::map<std::string, KeyCell>& per_model,
                                int64_t api_key_id, std::string name, const common::Time& start,
                                const common::Time& end);

// The first instant of the budget period holding `now`, by the UTC calendar: the day's start
// for "daily", the month's first day for "monthly"; nullopt for "total" (all time) and for
// anything else.
std::optional<common::Time> PeriodStart(std::string_view period, const common::Time& now);

// ---- the embedded store's tables (store thread only)

// Creates the tables (and marks the rows that predate them for backfill) when missing. Runs
// inside the caller's transaction.
Result<void> MigrateKeyRollups(Connection& c);

// Adds the sums; runs inside the caller's transaction, which a failure leaves half done: the
// caller rolls it back.
Result<void> ApplyKeyRollups(Connection& c, const KeyRollups& sums);

// What the key has spent from `start` on (an hour's start), or in all (nullopt). Rows that
// still wait for the backfill are left out: they predate costs and have none.
Result<double> SpendSince(Connection& c, int64_t api_key_id,
                          const std::optional<common::Time>& start);

// Rolls up the next `batch` rows that predate the key rollups, in one transaction. Gives the
// number of rows done; 0 once complete.
Result<int64_t> BackfillKeyRollupsStep(Connection& c, int64_t batch);

// The ids (from, to] of rows that predate the key rollups and wait for the backfill; an empty
// range once complete. Readers add these rows themselves.
Result<std::pair<int64_t, int64_t>> PendingKeyRows(Connection& c);

}  // namespace corvane::db
