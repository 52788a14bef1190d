#pragma once
// Small pieces shared by the administration handlers: decimal parameters and JSON answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "db/store.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "models/json.hpp"

namespace corvane::api::admin {

// A base-10 signed 64-bit integer: an optional '+' or '-' and at least one digit, nothing else.
// nullopt for anything else, an overflow included.
std::optional<int64_t> parseDecimal(std::string_view s);

// The path parameter `name` read by parseDecimal; when it is not one, answers 400 with
// `invalid` and gives nullopt.
std::optional<int64_t> pathID(const http::Request& req, http::ResponseWriter& w,
                              std::string_view name, std::string_view invalid);

// The time window of the statistics and log endpoints from their query values (nullopt for an
// absent parameter). End: a parseable "end", else `now`. Start: a parseable "start" other than
// the earliest representable instant, else end minus "hours" hours, where "hours" that is
// absent, not a decimal integer, or 0 or less means 24. A start so far back that it cannot be
// represented becomes the earliest representable instant.
struct Window {
  common::Time start;
  common::Time end;
};
Window statsWindow(const std::optional<std::string>& start, const std::optional<std::string>& end,
                   const std::optional<std::string>& hours, const common::Time& now);

// The row limit of the log endpoint: absent, not a decimal integer, or 0 or less means 100;
// more than 1000 means 1000.
int64_t logLimit(const std::optional<std::string>& limit);

// The number of days of the training stats: absent, not a decimal integer, or 0 or less means
// 7; more than 366 means 366 (the answer has one entry per day).
inline constexpr int64_t kDefaultTrainingDays = 7;
inline constexpr int64_t kMaxTrainingDays = 366;
int64_t trainingDays(const std::optional<std::string>& days);

// {"dates": [{"date", "total_seconds", "sessions": [{"start", "end", "duration_seconds"}] or
// null}]}, members in that order.
void WriteTrainingStats(json::Writer& w, const db::TrainingStats& stats);

// {"error": message}.
void answerError(http::ResponseWriter& w, int status, std::string_view message);
// {"message": text}.
void answerMessage(http::ResponseWriter& w, int status, std::string_view text);

// The JSON form of a record or list; a value JSON cannot hold answers 500 with the writer's
// error instead.
template <class T>
void answerJSON(http::ResponseWriter& w, int status, const T& value) {
  auto text = models::ToJSON(value);
  if (!text) {
    answerError(w, 500, text.error().message);
    return;
  }
  w.Json(status, std::move(*text));
}

}  // namespace corvane::api::admin
