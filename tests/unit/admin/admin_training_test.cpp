// The activity timer through its endpoints, with days and clock times in a local time zone
// that is not UTC.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "admin/admin_common.hpp"
#include "admin_test_util.hpp"

namespace corvane::api {
namespace {

using testing::Bench;
using testing::Body;
using testing::Int;
using testing::Str;

// Runs the test in a zone nine hours west of UTC, where a late evening is already the next
// day in UTC; restores the process's zone afterwards.
class LocalZone : public ::testing::Test {
 protected:
  // In a POSIX zone string the sign is what must be added to local time to reach UTC, so +9 lies
  // west. The string has no daylight saving rule, so each local day lasts exactly 86400 seconds,
  // which the arithmetic in the tests relies on. tzset makes the C library take up the change.
  void SetUp() override {
    // The value is copied before setenv runs, because the pointer from getenv may not survive a
    // change to the variable.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "XST+9", 1);
    ::tzset();
  }
  void TearDown() override {
    // A variable that was unset is removed again and not set to an empty text, since the two are
    // different states.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Gives the Unix time at which today began in the current zone, so it has to be called after
  // SetUp has switched zones.
  static int64_t localMidnight() {
    const time_t now = ::time(nullptr);
    tm t{};
    ::localtime_r(&now, &t);
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    // A negative flag leaves it to mktime to work out whether daylight saving applies.
    t.tm_isdst = -1;
    return ::mktime(&t);
  }
  static std::string localDate(int64_t unix) {
    const time_t t = unix;
    tm tm{};
    ::localtime_r(&t, &tm);
    // The date takes ten characters and a terminator, so 16 bytes are enough.
    char buf[16];
    ::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
  }

  // Writes the table directly because the tests need start and end times in the past. A session
  // without an end is stored with a null end and a duration of 0; one from -3600 to +1800 around
  // midnight gets 5400.
  void insert(Bench& b, std::string_view tool, int64_t started, std::optional<int64_t> ended) {
    auto r = b.sqlite->Run([&](db::Connection& c) {
      return c.Exec(
          "INSERT INTO training_records (tool, started_at, ended_at, duration_seconds) VALUES "
          "(?, ?, ?, ?)",
          tool, started, ended, ended ? *ended - started : 0);
    });
    ASSERT_TRUE(r) << r.error().message;
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, StatsBucketSessionsByLocalDayAcrossMidnight) {
  Bench b;
  // A period of 3 days is today and the two days before it, so it begins at midnight - 172800. The
  // row that starts 60 seconds before that is left out and the one 30 seconds after it is kept.
  const int64_t midnight = localMidnight();
  constexpr int64_t kDay = 86400;
  // Yesterday 23:00 to today 00:30 (local): it belongs to the day it started on.
  insert(b, "pelvic_floor", midnight - 3600, midnight + 1800);
  // Today 00:00, still running.
  insert(b, "pelvic_floor", midnight, std::nullopt);
  // Three days ago: before the period.
  insert(b, "pelvic_floor", midnight - 2 * kDay - 60, midnight - 2 * kDay - 30);
  // The earliest day of the period counts from its start, not from the present clock time.
  insert(b, "pelvic_floor", midnight - 2 * kDay + 30, midnight - 2 * kDay + 90);
  // Another tool's session would add 10 seconds to today if it leaked in. The same answer is
  // expected with and without tool=pelvic_floor, which makes that the default tool.
  insert(b, "other", midnight, midnight + 10);

  // Dates are taken at noon (43200 seconds in), well clear of either day boundary. Clock times
  // drop the seconds: 00:00:30 to 00:01:30 reads as 00:00 to 00:01, while the duration stays at
  // 60. The running session is listed with an empty end and adds nothing to the total.
  const std::string want =
      R"({"dates":[{"date":")" + localDate(midnight - 2 * kDay + 43200) +
      R"(","total_seconds":60,"sessions":[{"start":"00:00","end":"00:01","duration_seconds":60}]},)"
      R"({"date":")" +
      localDate(midnight - kDay + 43200) +
      R"(","total_seconds":5400,"sessions":[{"start":"23:00","end":"00:30","duration_seconds":5400}]},)"
      R"({"date":")" +
      localDate(midnight + 43200) +
      R"(","total_seconds":0,"sessions":[{"start":"00:00","end":"","duration_seconds":0}]}]})";
  EXPECT_EQ(b.Call("GET", "/admin/api/training/stats?days=3", "", 200), want);
  EXPECT_EQ(b.Call("GET", "/admin/api/training/stats?days=3&tool=pelvic_floor", "", 200), want);

  // A present but empty tool names no session.
  Body empty(b.Call("GET", "/admin/api/training/stats?days=3&tool=", "", 200));
  // The days are still listed, and a day without sessions carries null rather than an empty array.
  const json::Array days = empty.Obj().GetArray("dates").value().value();
  for (const auto day : days) {
    EXPECT_TRUE(day.AsObject()->Find("sessions")->IsNull());
  }
}

TEST_F(LocalZone, DaysDefaultAndCap) {
  Bench b;
  struct Case {
    std::string query;
    size_t want;
  };
  // Zero, negative and non-numeric values mean 7 days, while a huge one is cut to 366 instead of
  // falling back.
  const Case cases[] = {{"", 7},
                        {"?days=0", 7},
                        {"?days=-2", 7},
                        {"?days=x", 7},
                        {"?days=1", 1},
                        {"?days=30", 30},
                        {"?days=100000000000", 366}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Body got(b.Call("GET", "/admin/api/training/stats" + c.query, "", 200));
    const auto dates = got.Obj().GetArray("dates").value().value();
    ASSERT_EQ(dates.size(), c.want);
    // Oldest first, today last, one entry per calendar day.
    std::string prev;
    // Dates written year first sort as text in calendar order, so a strict comparison rules out
    // both disorder and duplicates. The empty start value is less than any date.
    for (const auto d : dates) {
      const std::string date(d.AsObject()->GetString("date").value().value());
      EXPECT_LT(prev, date);
      prev = date;
    }
    EXPECT_EQ(prev, localDate(::time(nullptr)));
  }
}

TEST_F(LocalZone, StartActiveStop) {
  Bench b;
  EXPECT_EQ(b.Call("GET", "/admin/api/training/active", "", 200), R"({"active":false,"id":0})");

  // No tool is named, so this session belongs to the default tool; the one for "x" started next
  // must not displace it.
  Body first(b.Call("POST", "/admin/api/training/start", "{}", 200));
  const int64_t id1 = Int(first.Obj(), "id");
  EXPECT_GT(id1, 0);
  EXPECT_EQ(Str(first.Obj(), "started_at").size(), 8u);  // hh:mm:ss
  Body second(b.Call("POST", "/admin/api/training/start", R"({"tool":"x"})", 200));
  const int64_t id2 = Int(second.Obj(), "id");

  EXPECT_EQ(b.Call("GET", "/admin/api/training/active", "", 200),
            R"({"active":true,"id":)" + std::to_string(id1) + "}");
  EXPECT_EQ(b.Call("GET", "/admin/api/training/active?tool=x", "", 200),
            R"({"active":true,"id":)" + std::to_string(id2) + "}");

  // The newest running session of a tool is the active one (the first began 90 s ago).
  ASSERT_TRUE(b.sqlite->Run([&](db::Connection& c) {
    // Moving the start back makes this session clearly older than the one started next, and gives
    // the totals below a known minimum.
    return c.Exec("UPDATE training_records SET started_at = started_at - 90 WHERE id = ?", id1);
  }));
  // When starting, an empty tool means the default one, as the next check shows; in the statistics
  // query an empty tool matches nothing instead.
  Body third(b.Call("POST", "/admin/api/training/start", R"({"tool":""})", 200));
  const int64_t id3 = Int(third.Obj(), "id");
  EXPECT_EQ(b.Call("GET", "/admin/api/training/active", "", 200),
            R"({"active":true,"id":)" + std::to_string(id3) + "}");

  // The older session is stopped first although it is not the active one: stopping goes by id
  // alone. After both are stopped the default tool has none running, even though the one for "x"
  // still is.
  EXPECT_EQ(
      b.Call("POST", "/admin/api/training/stop", R"({"id":)" + std::to_string(id1) + "}", 200),
      R"({"message":"stopped"})");
  EXPECT_EQ(
      b.Call("POST", "/admin/api/training/stop", R"({"id":)" + std::to_string(id3) + "}", 200),
      R"({"message":"stopped"})");
  EXPECT_EQ(b.Call("GET", "/admin/api/training/active", "", 200), R"({"active":false,"id":0})");

  Body stats(b.Call("GET", "/admin/api/training/stats?days=1", "", 200));
  const auto today = (*stats.Obj().GetArray("dates").value()->begin()).AsObject().value();
  const int64_t total = Int(today, "total_seconds");
  // The first session supplies 90 seconds and the third next to none; the two seconds above that
  // allow for time passing while the test runs.
  EXPECT_GE(total, 90);
  EXPECT_LE(total, 92);
  const auto sessions = today.GetArray("sessions").value().value();
  // Only the two sessions of the default tool are counted, and both have ended, so each end is a
  // five-character hh:mm.
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto s : sessions) EXPECT_EQ(Str(s.AsObject().value(), "end").size(), 5u);
}

TEST_F(LocalZone, RefusedBodiesAndUnknownSessions) {
  Bench b;
  struct Case {
    std::string target, body;
    int status;
    std::string want;  // empty: any {"error": ...}
  };
  // A field of the wrong type is a bad request whose message names the field. A stop body without
  // an id is well formed, so it is answered like an unknown session, with 404.
  const Case cases[] = {
      {"/admin/api/training/start", "", 400, ""},
      {"/admin/api/training/start", "[]", 400, ""},
      {"/admin/api/training/start", R"({"tool":1})", 400,
       R"({"error":"\"tool\": expected string, got number"})"},
      {"/admin/api/training/stop", R"({"id":"1"})", 400,
       R"({"error":"\"id\": expected integer, got string"})"},
      {"/admin/api/training/stop", "{}", 404, R"({"error":"training session not found"})"},
      {"/admin/api/training/stop", R"({"id":4711})", 404,
       R"({"error":"training session not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const std::string got = b.Call("POST", c.target, c.body, c.status);
    if (c.want.empty()) {
      // For a body that is empty or not an object only the shape of the answer is checked, so the
      // exact wording may change freely.
      EXPECT_TRUE(got.starts_with(R"({"error":")")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // Mistakes in a client's request must not leave lines in the log.
  EXPECT_TRUE(b.lines.empty()) << b.Log();
}

}  // namespace
}  // namespace corvane::api
