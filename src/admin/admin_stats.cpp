// Statistics and request logs over a time window. Bad parameter values never cause an error
// answer: they fall back to their defaults.

#include <string>
#include <utility>

#include "admin/admin_common.hpp"
#include "admin/admin_handler.hpp"

namespace corvane::api {

namespace admin {
namespace {

constexpr int64_t kDefaultHours = 24;
constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 1000;

// Missing and empty text both give nullopt, so a caller can fall back with value_or and need not
// tell the two apart.
std::optional<common::Time> parseInstant(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return common::ParseRFC3339(*text);
}

}  // namespace

// An explicit start wins over hours. Otherwise the window reaches back from its end, not from now:
// with an end of 12:00 and hours of 6, it starts at 06:00. The caller passes now in, so the result
// depends on the arguments alone.
Window statsWindow(const std::optional<std::string>& start, const std::optional<std::string>& end,
                   const std::optional<std::string>& hours, const common::Time& now) {
  Window win;
  win.end = parseInstant(end).value_or(now);
  // A start that parses to the zero time counts as not given, so hours or its default decides.
  if (auto s = parseInstant(start); s && !s->IsZero()) {
    win.start = *s;
    return win;
  }
  int64_t h = kDefaultHours;
  if (hours) {
    if (auto parsed = parseDecimal(*hours); parsed && *parsed > 0) h = *parsed;
  }
  // Saturate rather than overflow: a window reaching back past the earliest representable
  // instant starts there.
  const int64_t reach = win.end.unix_sec - common::Time::kZeroUnix;
  // Dividing keeps the test itself from overflowing, which h * kSecondsPerHour could do for a huge
  // h. With a reach of 7200 seconds, 2 hours pass and 3 give the zero time. A negative reach means
  // the end already lies before that earliest instant.
  if (reach < 0 || h > reach / kSecondsPerHour) {
    win.start = common::Time{};
    return win;
  }
  // The nanoseconds and zone offset come from the end, so the window spans exact hours and both
  // ends use the same offset.
  win.start =
      common::Time{win.end.unix_sec - h * kSecondsPerHour, win.end.nsec, win.end.offset_sec};
  return win;
}

// Missing, unreadable, zero and negative limits give 100, while one that is too large is capped:
// 5000 becomes 1000.
int64_t logLimit(const std::optional<std::string>& limit) {
  if (!limit) return kDefaultLimit;
  const auto n = parseDecimal(*limit);
  if (!n || *n <= 0) return kDefaultLimit;
  return *n > kMaxLimit ? kMaxLimit : *n;
}

}  // namespace admin

namespace {

admin::Window requestWindow(const http::Request& req) {
  return admin::statsWindow(req.QueryParam("start"), req.QueryParam("end"), req.QueryParam("hours"),
                            common::Now());
}

}  // namespace

http::Awaitable<void> AdminHandler::GetStats(Request& req, Context&, Writer& w) {
  const admin::Window win = requestWindow(req);
  const std::string model = req.Query("model");
  auto stats = co_await store_.GetStats(win.start, win.end, model);
  if (!stats) {
    storeFailure(w, "get stats", stats.error());
    co_return;
  }
  admin::answerJSON(w, 200, *stats);
}

http::Awaitable<void> AdminHandler::GetModelLogs(Request& req, Context&, Writer& w) {
  const admin::Window win = requestWindow(req);
  const std::string model = req.Query("model");
  const int64_t limit = admin::logLimit(req.QueryParam("limit"));
  auto logs = co_await store_.GetModelLogs(model, win.start, win.end, limit);
  if (!logs) {
    storeFailure(w, "get model logs", logs.error());
    co_return;
  }
  // The log list never names the key or provider by id.
  for (auto& row : *logs) {
    row.api_key_id.reset();
    row.provider_id.reset();
  }
  admin::answerJSON(w, 200, *logs);
}

}  // namespace corvane::api
