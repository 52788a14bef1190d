#include "common/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace corvane::common {
namespace {

constexpr int64_t k20250301T081530 = 1740816930;  // 2025-03-01T08:15:30Z

// Switches the process's local zone for one test (POSIX rules, no zone files needed).
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct FormatCase {
  Time t;
  const char* want;
};

TEST(TimeFormat, RFC3339) {
  const FormatCase cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {Time{k20250301T081530, 250'000'000, 0}, "2025-03-01T08:15:30.25Z"},
      {Time{k20250301T081530, 1, 0}, "2025-03-01T08:15:30.000000001Z"},
      {Time{k20250301T081530, 123'456'789, 0}, "2025-03-01T08:15:30.123456789Z"},
      {Time{k20250301T081530, 0, 8 * 3600}, "2025-03-01T16:15:30+08:00"},
      {Time{k20250301T081530, 500'000'000, -(5 * 3600 + 30 * 60)}, "2025-03-01T02:45:30.5-05:30"},
      // Offset crosses the day and a leap February.
      {Time{951782400 - 1, 0, 3600}, "2000-02-29T00:59:59+01:00"},
      {Time{-1, 999'000'000, 0}, "1969-12-31T23:59:59.999Z"},
      {Time{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.want);
    std::string appended = "x";
    AppendRFC3339(appended, c.t);
    EXPECT_EQ(appended, std::string("x") + c.want);
    // Every formatted value reads back as the same instant and offset.
    EXPECT_EQ(ParseRFC3339(c.want), c.t) << c.want;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(FormatUTCTimestamp(Time{k20250301T081530, 0, 8 * 3600}), "2025-03-01T08:15:30Z");
}

TEST(TimeFormat, RFC3339ParseDetails) {
  // Digits past nanoseconds are dropped; "-00:00" is UTC.
  EXPECT_EQ(ParseRFC3339("2025-03-01T08:15:30.1234567891Z"),
            (Time{k20250301T081530, 123'456'789, 0}));
  EXPECT_EQ(ParseRFC3339("2025-03-01T08:15:30-00:00"), (Time{k20250301T081530, 0, 0}));
  EXPECT_EQ(ParseRFC3339("2025-03-01T10:15:30+02:00")->UTC(), (Time{k20250301T081530, 0, 0}));

  for (const char* bad : {
           "",
           "2025-03-01",
           "2025-03-01 08:15:30Z",       // blank instead of T
           "2025-03-01T08:15:30",        // no offset
           "2025-03-01T08:15:30.Z",      // bare dot
           "2025-03-01T08:15:30,5Z",     // comma fraction is not RFC 3339
           "2025-02-29T08:15:30Z",       // not a leap year
           "2025-04-31T08:15:30Z",       // no such day
           "2025-13-01T08:15:30Z",       // no such month
           "2025-03-01T24:00:00Z",       // no such hour
           "2025-03-01T08:60:00Z",       // no such minute
           "2025-03-01T08:15:60Z",       // no leap seconds
           "0000-01-01T00:00:00Z",       // year 0
           "2025-03-01T08:15:30+24:00",  // no such offset
           "2025-03-01T08:15:30+0800",   // offset needs its colon
           "2025-03-01T08:15:30Zjunk",
           "2025-3-01T08:15:30Z",
           " 2025-03-01T08:15:30Z",
       }) {
    EXPECT_EQ(ParseRFC3339(bad), std::nullopt) << bad;
  }
}

TEST(TimeFormat, UnixMillisAndHour) {
  EXPECT_EQ(FromUnixMillis(1'500), (Time{1, 500'000'000, 0}));
  EXPECT_EQ(FromUnixMillis(-1), (Time{-1, 999'000'000, 0}));
  EXPECT_EQ(UnixMillis(Time{-1, 999'000'000, 0}), -1);
  EXPECT_EQ(UnixMillis(Time{k20250301T081530, 250'999'999, 0}), k20250301T081530 * 1000 + 250);

  EXPECT_EQ(FormatUTCHour(Time{k20250301T081530, 0, 8 * 3600}), "2025-03-01 08:00");
  EXPECT_EQ(FormatUTCHour(Time{k20250301T081530 - 8 * 3600 - 16 * 60, 0, 0}), "2025-02-28 23:00");
}

TEST(TimeFormat, NowIsCurrentAndLocalKeepsZoneOffset) {
  const ScopedTZ tz("CST-8");
  const Time utc = Now();
  const Time local = NowLocal();
  EXPECT_EQ(utc.offset_sec, 0);
  EXPECT_EQ(local.offset_sec, 8 * 3600);
  EXPECT_GT(utc.unix_sec, 1'700'000'000);
  EXPECT_LE(utc.unix_sec, local.unix_sec);
  EXPECT_LE(local.unix_sec - utc.unix_sec, 5);
}

struct StoredCase {
  const char* text;
  Time want;
};

TEST(StoredTimestamp, ReadsEveryForm) {
  const int32_t k8h = 8 * 3600;
  const StoredCase cases[] = {
      // Local-time text, with and without its note, any abbreviation.
      {"2025-03-01 16:15:30.25 +0800 CST m=+3.000000001", {k20250301T081530, 250'000'000, k8h}},
      {"2025-03-01 16:15:30 +0800 +0800 m=+0.000000001", {k20250301T081530, 0, k8h}},
      {"2025-03-01 03:15:30 -0500 EST", {k20250301T081530, 0, -5 * 3600}},
      {"  2025-03-01 16:15:30 +0800 +08 m=+12.5  ", {k20250301T081530, 0, k8h}},
      // The UTC timestamp text and RFC 3339 with an offset.
      {"2025-03-01T08:15:30.25Z", {k20250301T081530, 250'000'000, 0}},
      {"2025-03-01T08:15:30Z", {k20250301T081530, 0, 0}},
      {"2025-03-01T16:15:30+08:00", {k20250301T081530, 0, k8h}},
      {"2025-03-01 16:15:30.5+08:00", {k20250301T081530, 500'000'000, k8h}},
      {"2025-03-01 03:15:30,5-05:00", {k20250301T081530, 500'000'000, -5 * 3600}},
      // No offset: UTC. SQLite's CURRENT_TIMESTAMP is the first of these.
      {"2025-03-01 08:15:30", {k20250301T081530, 0, 0}},
      {"2025-03-01 08:15:30.123456789123", {k20250301T081530, 123'456'789, 0}},
      {"2025-03-01T08:15:30,25", {k20250301T081530, 250'000'000, 0}},
      {"2025-03-01 08:15", {k20250301T081530 - 30, 0, 0}},
      {"2025-03-01T08:15Z", {k20250301T081530 - 30, 0, 0}},
      {"2025-03-01", {k20250301T081530 - 8 * 3600 - 15 * 60 - 30, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseStoredTimestamp(c.text), c.want) << c.text;
  }
}

TEST(StoredTimestamp, RejectsTextsThatAreNoPointInTime) {
  for (const char* bad : {
           "",
           "Z",
           "m=+1.0",
           "yesterday",
           "2025-03-01 08:15:30 +0800",       // local-time form needs its abbreviation
           "2025-03-01 16:15:30 +08:00 CST",  // local-time offset has no colon
           "2025-03-01 16:15:30 +0800 C$T",
           "2025-03-01 08:15:30+0800",  // stored offsets carry a colon
           "2025-03-01 08:15:30.",      // bare dot
           "2025-03-01 08:15:30ZZ",
           " 2025-03-01 08:15:30",  // blanks count outside the local-time form
           "2025-03-01 8:15:30",
           "2025-02-30",
           "2025-03-01 08",
           "2025/03/01 08:15:30",
       }) {
    EXPECT_EQ(ParseStoredTimestamp(bad), std::nullopt) << bad;
  }
}

TEST(LocalTimeText, NamedZoneRoundTrip) {
  const ScopedTZ tz("CST-8");
  const Time local{k20250301T081530, 250'000'000, 8 * 3600};
  const std::string text = FormatLocalTimeText(local);
  EXPECT_THAT(text,
              testing::MatchesRegex(R"(2025-03-01 16:15:30\.25 \+0800 CST m=\+[0-9]+\.[0-9]{9})"));
  EXPECT_EQ(ParseStoredTimestamp(text), local);

  // A whole second has no fraction; the note still has nine digits.
  EXPECT_THAT(FormatLocalTimeText(Time{k20250301T081530, 0, 8 * 3600}),
              testing::MatchesRegex(R"(2025-03-01 16:15:30 \+0800 CST m=\+[0-9]+\.[0-9]{9})"));
}

TEST(LocalTimeText, NumericOrMismatchedZoneShowsOffsetTwice) {
  {
    // Zones whose abbreviation is a number get the +hhmm form.
    const ScopedTZ tz("<+08>-8");
    const Time local = NowLocal();
    const std::string text = FormatLocalTimeText(local);
    EXPECT_THAT(text, testing::HasSubstr(" +0800 +0800 m=+")) << text;
    EXPECT_EQ(ParseStoredTimestamp(text), local);
  }
  {
    // A value read back with another zone's offset never borrows this zone's name.
    const ScopedTZ tz("UTC0");
    const Time other{k20250301T081530, 0, -(3 * 3600 + 30 * 60)};
    const std::string text = FormatLocalTimeText(other);
    EXPECT_THAT(text, testing::StartsWith("2025-03-01 04:45:30 -0330 -0330 m=+")) << text;
    EXPECT_EQ(ParseStoredTimestamp(text), other);
    EXPECT_THAT(FormatLocalTimeText(Time{k20250301T081530, 0, 0}),
                testing::StartsWith("2025-03-01 08:15:30 +0000 UTC m=+"));
  }
}

}  // namespace
}  // namespace corvane::common
