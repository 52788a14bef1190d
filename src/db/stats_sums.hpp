#pragma once
// The statistics answer assembled from sums: per model and per (hour, model), taken from hourly
// rollups for whole hours and from raw rows at a window's edges. Shared by the store backends,
// which differ only in how they read the rows and rollups.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/request_log_rollup.hpp"
#include "models/records.hpp"

namespace corvane::db {

struct HourFigures {
  int64_t requests = 0, errors = 0, prompt = 0, completion = 0, cache = 0;
};

// Latencies kept for exact percentiles while a window is small enough to be read row by row;
// a model with rollup figures or more rows than this gets percentiles from its histogram.
constexpr size_t kExactLatencies = 50'000;

struct StatsSums {
  std::map<std::string, RollupCell> per_model;
  std::map<std::pair<std::string, std::string>, HourFigures> per_hour_model;
  std::map<std::string, std::vector<int64_t>> exact;  // model -> latencies of rows not errors
  std::map<std::string, bool> inexact;                // model -> histogram only
  size_t exact_kept = 0;

  void KeepExact(const std::string& model, int64_t latency) {
    if (inexact[model]) return;
    if (exact_kept >= kExactLatencies) return Inexact(model);
    exact[model].push_back(latency);
    ++exact_kept;
  }
  void Inexact(const std::string& model) {
    if (std::exchange(inexact[model], true)) return;
    exact_kept -= exact[model].size();
    exact.erase(model);
  }

  void Add(const std::string& hour, const std::string& model, const RollupCell& cell) {
    per_model[model].Merge(cell);
    HourFigures& h = per_hour_model[{hour, model}];
    h.requests += cell.requests;
    h.errors += cell.errors;
    h.prompt += cell.prompt_tokens;
    h.completion += cell.completion_tokens;
    h.cache += cell.input_cache_tokens;
  }
};

// The answer of GetStats from the window's sums (sorts the exact latencies in place).
models::StatsResponse StatsAnswer(StatsSums& sums);

}  // namespace corvane::db
