// The activity timer: timed sessions of a named activity and their daily totals. Days and
// clock times are those of the server's local time zone.

#include <ctime>
#include <string>
#include <unordered_map>
#include <utility>

#include "db/sqlite_store.hpp"
#include "db/training_frame.hpp"

namespace corvane::db {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO training_records (tool, started_at, duration_seconds) VALUES (?, ?, 0)";
constexpr std::string_view kSelectStart = "SELECT started_at FROM training_records WHERE id = ?";
constexpr std::string_view kStop =
    "UPDATE training_records SET ended_at=?, duration_seconds=? WHERE id=?";
constexpr std::string_view kSelectActive =
    "SELECT id FROM training_records WHERE tool=? AND ended_at IS NULL ORDER BY started_at DESC "
    "LIMIT 1";
constexpr std::string_view kSelectSince =
    "SELECT id, started_at, ended_at, duration_seconds FROM training_records WHERE tool=? AND "
    "started_at >= ? ORDER BY started_at";

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

std::tm localTm(int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string format(const std::tm& tm, const char* layout) {
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// A moment of the local day `days` calendar days before the day of `now`, at `hour` o'clock;
// mktime normalises the day of the month and finds that day's own offset.
int64_t daysBack(int64_t now, int64_t days, int hour) {
  std::tm tm = localTm(now);
  tm.tm_mday -= static_cast<int>(days);
  tm.tm_hour = hour;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

std::string localDate(int64_t unix) { return format(localTm(unix), "%Y-%m-%d"); }
std::string localClock(int64_t unix) { return format(localTm(unix), "%H:%M"); }

}  // namespace

Result<int64_t> SQLiteStore::StartTrainingNow(std::string_view tool) {
  return Run([&](Connection& c) -> Result<int64_t> {
    if (auto r = c.Exec(kInsert, tool, nowUnix()); !r) return std::unexpected(r.error());
    return c.LastInsertRowID();
  });
}

Result<void> SQLiteStore::StopTrainingNow(int64_t id) {
  return Run([&](Connection& c) -> Result<void> {
    const int64_t now = nowUnix();
    auto st = c.Prepare(kSelectStart);
    if (!st) return Fail(st.error());
    if (auto b = st->BindAll(id); !b) return b;
    if (auto row = st->QueryRow(); !row) return row;
    const int64_t started = st->Int(0);
    *st = Statement();  // close the read before the write
    return c.Exec(kStop, now, now - started, id);
  });
}

Result<int64_t> SQLiteStore::GetActiveTrainingNow(std::string_view tool) {
  auto id = Run([&](Connection& c) -> Result<int64_t> {
    auto st = c.Prepare(kSelectActive);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->BindAll(tool); !b) return std::unexpected(b.error());
    if (auto row = st->QueryRow(); !row) return std::unexpected(row.error());
    return st->Int(0);
  });
  // No running session and a failed read both mean "none".
  return id.value_or(0);
}

TrainingFrame::TrainingFrame(int64_t days) {
  const int64_t now = nowUnix();
  // The whole earliest day counts: from its local midnight (or the first hour it has, should
  // a daylight-saving change skip midnight).
  cutoff = daysBack(now, days - 1, 0);
  for (int64_t d = days - 1; d >= 0; --d) {
    TrainingDate day;
    // Noon names the day: every day has it, whatever its daylight-saving change.
    day.date = localDate(daysBack(now, d, 12));
    by_date_.emplace(day.date, stats.dates.size());
    stats.dates.push_back(std::move(day));
  }
}

void TrainingFrame::Add(int64_t started, std::optional<int64_t> ended, int64_t duration) {
  auto it = by_date_.find(localDate(started));
  if (it == by_date_.end()) return;
  TrainingDate& day = stats.dates[it->second];
  TrainingSession s;
  s.start = localClock(started);
  s.end = ended ? localClock(*ended) : std::string();
  s.duration = duration;
  day.total += s.duration;
  if (!day.sessions) day.sessions.emplace();
  day.sessions->push_back(std::move(s));
}

int64_t TrainingNow() { return nowUnix(); }

Result<TrainingStats> SQLiteStore::GetTrainingStatsNow(std::string_view tool, int64_t days) {
  TrainingFrame frame(days);
  auto read = Run([&](Connection& c) -> Result<void> {
    auto st = c.Prepare(kSelectSince);
    if (!st) return Fail(st.error());
    if (auto b = st->BindAll(tool, frame.cutoff); !b) return b;
    for (;;) {
      auto more = st->Step();
      if (!more) return Fail(more.error());
      if (!*more) return Ok();
      frame.Add(st->Int(1), st->OptInt(2), st->Int(3));
    }
  });
  if (!read) return std::unexpected(read.error());
  return std::move(frame.stats);
}

}  // namespace corvane::db
