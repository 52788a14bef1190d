/*
 * Turns the accumulated sums into the response in two passes. The first walks the per-model cells,
 * adding up the window's totals while it builds one entry per model; the second walks the (hour,
 * model) figures and derives the hourly lists. Call it after the last Add and KeepExact, because
 * it reorders the kept latencies and can insert flags into `sums`.
 */
#include "db/stats_sums.hpp"

#include <algorithm>

namespace corvane::db {
namespace {

// Converts before dividing, so 1 of 4 gives 0.25 and not 0; a zero denominator gives 0 instead of
// NaN.
double ratio(int64_t num, int64_t den) {
  return den > 0 ? static_cast<double>(num) / static_cast<double>(den) : 0;
}

}  // namespace

models::StatsResponse StatsAnswer(StatsSums& sums) {
  models::StatsResponse out;
  int64_t errors = 0, ok = 0, ok_latency = 0;
  std::vector<models::ModelStats> per_model;
  for (auto& [model, cell] : sums.per_model) {
    out.total_requests += cell.requests;
    out.total_tokens += cell.prompt_tokens + cell.completion_tokens;
    out.total_cost_usd += cell.cost_usd;
    errors += cell.errors;
    ok += cell.ok_requests;
    ok_latency += cell.ok_latency_ms;
    models::ModelStats& ms = per_model.emplace_back();
    ms.model = model;
    ms.total_requests = cell.requests;
    ms.error_count = cell.errors;
    ms.avg_latency_ms = ratio(cell.ok_latency_ms, cell.ok_requests);
    ms.prompt_tokens = cell.prompt_tokens;
    ms.completion_tokens = cell.completion_tokens;
    ms.input_cache_tokens = cell.input_cache_tokens;
    ms.total_tokens = ms.prompt_tokens + ms.completion_tokens;
    ms.error_rate = ratio(cell.errors, cell.requests) * 100;
    ms.cost_usd = cell.cost_usd;
    // Without a kept list, or once flagged inexact, the model falls back to its histogram. The
    // operator[] lookup inserts a false flag for an unknown model, so `sums` can't be const.
    if (auto it = sums.exact.find(model); it != sums.exact.end() && !sums.inexact[model]) {
      // KeepExact appends in arrival order, so the ranks need a sort first.
      std::sort(it->second.begin(), it->second.end());
      ms.p50_latency_ms = NearestRank(it->second, 50);
      ms.p95_latency_ms = NearestRank(it->second, 95);
      ms.p99_latency_ms = NearestRank(it->second, 99);
    } else {
      ms.p50_latency_ms = cell.ok_latency.Percentile(50, cell.ok_max_latency_ms);
      ms.p95_latency_ms = cell.ok_latency.Percentile(95, cell.ok_max_latency_ms);
      ms.p99_latency_ms = cell.ok_latency.Percentile(99, cell.ok_max_latency_ms);
    }
    // Avoids dividing by zero milliseconds; 500 tokens over 2000 ms give 250 per second.
    if (cell.ok_latency_ms > 0) {
      ms.avg_tokens_per_sec =
          static_cast<double>(cell.ok_prompt_tokens + cell.ok_completion_tokens) /
          (static_cast<double>(cell.ok_latency_ms) / 1000.0);
    }
    if (cell.ok_output_latency_ms > 0) {
      ms.output_toks_per_sec = static_cast<double>(cell.ok_completion_tokens) /
                               (static_cast<double>(cell.ok_output_latency_ms) / 1000.0);
    }
    out.model_breakdown[ms.model] = ms.total_requests;
  }
  // Weighted by successful requests: one of 100 ms and three totalling 900 ms average 250, not the
  // 200 that averaging the models' averages would give.
  out.avg_latency_ms = ratio(ok_latency, ok);
  out.error_rate = ratio(errors, out.total_requests) * 100;
  // Entries arrive in the map's name order, and the stable sort keeps that order between models
  // with equal counts.
  std::stable_sort(per_model.begin(), per_model.end(), [](const auto& a, const auto& b) {
    return a.total_requests > b.total_requests;
  });
  if (!per_model.empty()) out.model_stats = std::move(per_model);

  std::vector<models::HourlyModelBucket> by_model;
  std::vector<models::HourlyTokenBucket> tokens;
  std::vector<models::HourlyStats> hourly;
  for (const auto& [key, h] : sums.per_hour_model) {
    const auto& [hour, model] = key;
    by_model.push_back({hour, model, h.requests});
    tokens.push_back({hour, model, h.prompt, h.completion, h.cache});
    // The map sorts by hour first, so an hour's models are adjacent and comparing with the last
    // bucket is enough.
    if (hourly.empty() || hourly.back().hour != hour) hourly.push_back({hour, 0, 0});
    hourly.back().count += h.requests;
    hourly.back().errors += h.errors;
  }
  // Each key adds to all three lists, so one check covers them.
  if (!by_model.empty()) {
    out.hourly_by_model = std::move(by_model);
    out.hourly_tokens_by_model = std::move(tokens);
    out.hourly_requests = std::move(hourly);
  }
  return out;
}

}  // namespace corvane::db
