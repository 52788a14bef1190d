#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "admin/admin_common.hpp"
#include "admin_test_util.hpp"
#include "db/wait.hpp"

namespace corvane::api {
namespace {

using testing::Bench;
using testing::Body;
using testing::Int;
using testing::Str;

// value() throws on a malformed literal, so a typo in a test time fails that test instead of
// yielding some other instant.
common::Time at(std::string_view rfc3339) { return common::ParseRFC3339(rfc3339).value(); }

TEST(StatsWindow, HoursStartEndAndTheirFallbacks) {
  // A fixed present makes the defaults exact: the 24-hour fallback starts at 2025-03-01T00:00:00Z.
  const common::Time now = at("2025-03-02T00:00:00Z");
  using O = std::optional<std::string>;
  struct Case {
    // An absent parameter (nullopt) and a present but empty one are separate inputs, and both must
    // reach the same fallback.
    O start, end, hours;
    std::string want_start, want_end;  // instants in UTC
  };
  // Hours count back from the end, not from now: an end of 12:00+08:00 is 04:00Z, and one hour
  // before it is 03:00Z. Zero, negative and partly numeric hours such as "6h" mean 24. The start
  // 0001-01-01T00:00:00Z counts as not given, so hours=2 still applies and gives 22:00Z. The
  // largest 64-bit hour count would overflow when multiplied into seconds, yet must clamp like the
  // smaller one.
  const Case cases[] = {
      {{}, {}, {}, "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z"},
      {{}, {}, "6", "2025-03-01T18:00:00Z", "2025-03-02T00:00:00Z"},
      {{}, {}, "+6", "2025-03-01T18:00:00Z", "2025-03-02T00:00:00Z"},
      {{}, {}, "0", "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z"},
      {{}, {}, "-3", "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z"},
      {{}, {}, "abc", "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z"},
      {{}, {}, "6h", "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z"},
      {{}, {}, "", "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z"},
      // A usable start wins over hours.
      {"2025-03-01T06:30:00Z", {}, "1", "2025-03-01T06:30:00Z", "2025-03-02T00:00:00Z"},
      {"2025-03-01T06:30:00.25+02:00", {}, {}, "2025-03-01T04:30:00.25Z", "2025-03-02T00:00:00Z"},
      {"not-a-date", {}, "2", "2025-03-01T22:00:00Z", "2025-03-02T00:00:00Z"},
      {"", {}, "2", "2025-03-01T22:00:00Z", "2025-03-02T00:00:00Z"},
      {"0001-01-01T00:00:00Z", {}, "2", "2025-03-01T22:00:00Z", "2025-03-02T00:00:00Z"},
      // Offsets name the same instant.
      {{}, "2025-03-01T12:00:00+08:00", "1", "2025-03-01T03:00:00Z", "2025-03-01T04:00:00Z"},
      {{}, "2025-03-01T12:00:00.5Z", "1", "2025-03-01T11:00:00.5Z", "2025-03-01T12:00:00.5Z"},
      {{}, "yesterday", "1", "2025-03-01T23:00:00Z", "2025-03-02T00:00:00Z"},
      // A start after the end is an empty window, not an error.
      {"2025-03-05T00:00:00Z",
       "2025-03-01T00:00:00Z",
       {},
       "2025-03-05T00:00:00Z",
       "2025-03-01T00:00:00Z"},
      // Beyond the earliest representable instant: the window starts there.
      {{}, {}, "9000000000000", "0001-01-01T00:00:00Z", "2025-03-02T00:00:00Z"},
      {{}, {}, "9223372036854775807", "0001-01-01T00:00:00Z", "2025-03-02T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.value_or("-") + " " + c.end.value_or("-") + " " + c.hours.value_or("-"));
    const auto win = admin::statsWindow(c.start, c.end, c.hours, now);
    // Comparing formatted UTC text checks offset and fraction together: 06:30:00.25+02:00 has to
    // come out as 04:30:00.25Z.
    EXPECT_EQ(common::FormatUTCTimestamp(win.start), c.want_start);
    EXPECT_EQ(common::FormatUTCTimestamp(win.end), c.want_end);
  }
}

TEST(StatsWindow, LogLimitBounds) {
  using O = std::optional<std::string>;
  // Values from 1 to 1000 pass and larger ones are cut to 1000. A number too long for 64 bits
  // counts as unparsable, so it gives the default 100 and not the cap.
  const std::pair<O, int64_t> cases[] = {
      {{}, 100},
      {"", 100},
      {"0", 100},
      {"-5", 100},
      {"abc", 100},
      {"5", 5},
      {"+7", 7},
      {"1000", 1000},
      {"1001", 1000},
      {"5000", 1000},
      {"99999999999999999999", 100},
  };
  for (const auto& [limit, want] : cases) {
    EXPECT_EQ(admin::logLimit(limit), want) << limit.value_or("<absent>");
  }
}

class StatsEndpointsTest : public ::testing::Test {
 protected:
  void insert(std::string_view when, std::string model, int status, int64_t latency) {
    models::RequestLog l;
    l.request_id = "r-" + std::to_string(++n_);
    l.api_key_id = 1;
    l.provider_id = 2;
    l.model = std::move(model);
    l.request_type = "chat";
    l.latency_ms = latency;
    l.status_code = status;
    l.is_error = status >= 400;
    l.created_at = at(when);
    ASSERT_TRUE(db::Wait(b_.sqlite->InsertRequestLog(l)));
  }

  Bench b_;
  int n_ = 0;
};

TEST_F(StatsEndpointsTest, WindowAndModelReachTheStore) {
  // The first two rows lie a minute either side of 04:00Z, so an offset that was ignored or
  // misread would change the count. The plus sign of that offset travels as %2B because a bare
  // plus in a query is commonly read as a space.
  insert("2025-03-01T03:59:00Z", "gpt-4o", 200, 100);
  insert("2025-03-01T04:01:00Z", "gpt-4o", 500, 300);
  insert("2025-03-01T03:30:00Z", "", 200, 50);

  // 12:00+08:00 is 04:00Z: one row of the model; the row without a model does not count.
  Body s(b_.Call("GET",
                 "/admin/api/stats?start=2025-03-01T00:00:00Z&end=2025-03-01T12:00:00%2B08:00", "",
                 200));
  EXPECT_EQ(Int(s.Obj(), "total_requests"), 1);
  EXPECT_EQ(s.Obj().GetObject("model_breakdown").value().value().size(), 1u);

  // Two hours back from 05:00Z is 03:00Z, so all three rows are in time, but the one without a
  // model is still left out. One error in two rows gives 50.0: the rate is a percentage, not a
  // fraction.
  Body all(b_.Call("GET", "/admin/api/stats?end=2025-03-01T05:00:00Z&hours=2", "", 200));
  EXPECT_EQ(Int(all.Obj(), "total_requests"), 2);
  EXPECT_EQ(all.Obj().GetDouble("error_rate").value().value(), 50.0);

  // Now is long after those rows: the default window holds nothing.
  EXPECT_EQ(b_.Call("GET", "/admin/api/stats?model=x", "", 200),
            R"({"total_requests":0,"error_rate":0,"avg_latency_ms":0,"p50_latency_ms":0,)"
            R"("p95_latency_ms":0,"p99_latency_ms":0,"total_tokens":0,"total_cost_usd":0,)"
            R"("model_breakdown":{},)"
            R"("hourly_requests":null,"model_stats":null,"hourly_by_model":null,)"
            R"("hourly_tokens_by_model":null})");
}

TEST_F(StatsEndpointsTest, LogsNewestFirstWithinLimitWithoutIds) {
  insert("2025-03-01T01:00:00Z", "a", 200, 10);
  insert("2025-03-01T02:00:00Z", "", 200, 20);
  insert("2025-03-01T03:00:00Z", "b", 429, 30);
  const std::string window = "start=2025-03-01T00:00:00Z&end=2025-03-01T06:00:00Z";

  // With three rows and a limit of 2, the oldest is the one dropped.
  Body two(b_.Call("GET", "/admin/api/logs?" + window + "&limit=2", "", 200));
  ASSERT_EQ(two.Arr().size(), 2u);
  auto newest = (*two.Arr().begin()).AsObject().value();
  EXPECT_EQ(Str(newest, "model"), "b");
  // The rows were stored with ids 1 and 2, so null here shows that the listing withholds them.
  EXPECT_TRUE(newest.Find("api_key_id")->IsNull());
  EXPECT_TRUE(newest.Find("provider_id")->IsNull());

  // Without a model, rows without one are listed too; a bad limit means 100.
  EXPECT_EQ(Body(b_.Call("GET", "/admin/api/logs?" + window + "&limit=0", "", 200)).Arr().size(),
            3u);
  EXPECT_EQ(Body(b_.Call("GET", "/admin/api/logs?" + window + "&model=a", "", 200)).Arr().size(),
            1u);
  // Without a window the default one applies, which these rows predate; the answer is an empty
  // array, not null.
  EXPECT_EQ(b_.Call("GET", "/admin/api/logs?model=a", "", 200), "[]");
}

}  // namespace
}  // namespace corvane::api
