// The activity timer: start and stop timed sessions, the running one, and daily totals.

#include <ctime>
#include <string>
#include <utility>

#include "admin/admin_common.hpp"
#include "admin/admin_handler.hpp"

namespace corvane::api {

namespace admin {

// Never fails: a missing value, text that does not parse, zero and negative numbers all give
// kDefaultTrainingDays, and anything above kMaxTrainingDays is cut to it. The result can therefore
// go to the store without a further range check.
int64_t trainingDays(const std::optional<std::string>& days) {
  if (!days) return kDefaultTrainingDays;
  const auto n = parseDecimal(*days);
  if (!n || *n <= 0) return kDefaultTrainingDays;
  return *n > kMaxTrainingDays ? kMaxTrainingDays : *n;
}

// Writes one complete object into `w` but does not finish it; the caller calls Finish() to get the
// text.
void WriteTrainingStats(json::Writer& w, const db::TrainingStats& stats) {
  w.BeginObject().Key("dates").BeginArray();
  for (const auto& day : stats.dates) {
    w.BeginObject();
    w.Key("date").String(day.date);
    w.Key("total_seconds").Int(day.total);
    w.Key("sessions");
    // A day without a session list is written as null, while a list that is present but empty
    // becomes [], so clients can tell the two apart.
    if (!day.sessions) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& s : *day.sessions) {
        w.BeginObject();
        w.Key("start").String(s.start);
        w.Key("end").String(s.end);
        w.Key("duration_seconds").Int(s.duration);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
}

}  // namespace admin

namespace {

constexpr std::string_view kDefaultTool = "pelvic_floor";

// The "tool" query parameter when present, even empty; the default activity otherwise.
std::string toolParam(const http::Request& req) {
  return req.QueryParam("tool").value_or(std::string(kDefaultTool));
}

// Time of day in the process's local time zone, without date or zone.
std::string localClockNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  // "23:59:59" takes 8 characters plus the terminator, so it fits the buffer. strftime returns the
  // length without the terminator, which is what the string constructor needs.
  const size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

http::Awaitable<void> AdminHandler::TrainingStart(Request& req, Context&, Writer& w) {
  auto body = json::RawObject::Parse(req.body);
  std::string tool;
  if (body) {
    // A field error is moved into `body`, so the single check below answers 400 both for a body
    // that does not parse and for a "tool" that cannot be read.
    if (auto r = body->ReadString("tool", tool); !r) body = std::unexpected(r.error());
  }
  if (!body) {
    admin::answerError(w, 400, body.error().message);
    co_return;
  }
  // An empty name also means the default here, whereas toolParam passes an empty query value on to
  // the store.
  if (tool.empty()) tool = kDefaultTool;
  auto id = co_await store_.StartTraining(tool);
  if (!id) {
    storeFailure(w, "start training", id.error());
    co_return;
  }
  json::Writer out;
  // The clock is read after the store has answered, so "started_at" is this handler's own time and
  // not a value returned by the store.
  out.BeginObject().Key("id").Int(*id).Key("started_at").String(localClockNow()).EndObject();
  w.Json(200, std::move(out.Finish()).value_or(std::string()));
}

http::Awaitable<void> AdminHandler::TrainingStop(Request& req, Context&, Writer& w) {
  auto body = json::RawObject::Parse(req.body);
  int64_t id = 0;
  if (body) {
    if (auto r = body->ReadInt("id", id); !r) body = std::unexpected(r.error());
  }
  if (!body) {
    admin::answerError(w, 400, body.error().message);
    co_return;
  }
  auto stopped = co_await store_.StopTraining(id);
  if (!stopped) {
    // An id that names no session is the caller's mistake, not a failure of the store.
    if (stopped.error().kind == ErrorKind::kNotFound) {
      admin::answerError(w, 404, "training session not found");
      co_return;
    }
    storeFailure(w, "stop training", stopped.error());
    co_return;
  }
  admin::answerMessage(w, 200, "stopped");
}

http::Awaitable<void> AdminHandler::TrainingStats(Request& req, Context&, Writer& w) {
  const std::string tool = toolParam(req);
  const int64_t days = admin::trainingDays(req.QueryParam("days"));
  auto stats = co_await store_.GetTrainingStats(tool, days);
  if (!stats) {
    storeFailure(w, "training stats", stats.error());
    co_return;
  }
  json::Writer out;
  admin::WriteTrainingStats(out, *stats);
  w.Json(200, std::move(out.Finish()).value_or(std::string()));
}

http::Awaitable<void> AdminHandler::TrainingActive(Request& req, Context&, Writer& w) {
  const std::string tool = toolParam(req);
  auto id = co_await store_.GetActiveTraining(tool);
  if (!id) {
    storeFailure(w, "active training", id.error());
    co_return;
  }
  json::Writer out;
  // Only a positive id counts as a running session: 7 gives {"active":true,"id":7}, and 0 gives
  // {"active":false,"id":0}, still with status 200.
  out.BeginObject().Key("active").Bool(*id > 0).Key("id").Int(*id).EndObject();
  w.Json(200, std::move(out.Finish()).value_or(std::string()));
}

}  // namespace corvane::api
