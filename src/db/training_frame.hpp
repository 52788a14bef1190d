#pragma once
// The days of an activity-timer report, shared by the store backends: the local calendar days
// of the last `days` days (today last) and the sessions filed under the day they started.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/store.hpp"

namespace corvane::db {

struct TrainingFrame {
  explicit TrainingFrame(int64_t days);
  // Files a session that started at `started` (Unix seconds); one outside the days is left out.
  void Add(int64_t started, std::optional<int64_t> ended, int64_t duration);

  int64_t cutoff = 0;  // Unix seconds: sessions that started from here on belong to the report
  TrainingStats stats;

 private:
  std::unordered_map<std::string, size_t> by_date_;
};

// The current time in Unix seconds, as the timer stores it.
int64_t TrainingNow();

}  // namespace corvane::db
