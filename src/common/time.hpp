#pragma once
// Points in time and their text forms: RFC 3339 (JSON), the store's UTC timestamp text,
// the local-time text with its monotonic note, and the reading rule for stored timestamps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::common {

// A point in time that keeps the UTC offset it was made or read with.
// The zero value is 0001-01-01T00:00:00Z, the "never set" instant.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unix_sec = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;              // 0..999'999'999
  int32_t offset_sec = 0;        // the offset the value shows, seconds east of UTC

  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  // Same instant shown in UTC.
  Time UTC() const { return Time{unix_sec, nsec, 0}; }
  bool operator==(const Time&) const = default;
  // Orders by instant only.
  bool Before(const Time& o) const {
    return unix_sec < o.unix_sec || (unix_sec == o.unix_sec && nsec < o.nsec);
  }
};

Time Now();       // current instant, shown in UTC
Time NowLocal();  // current instant, shown with the local zone's offset
Time FromUnixMillis(int64_t ms);
int64_t UnixMillis(const Time& t);

// RFC 3339 with up to nine fractional digits, trailing zeros (and a bare dot) dropped;
// "Z" for offset 0, otherwise +hh:mm / -hh:mm.  Used for every point in time in JSON.
std::string FormatRFC3339(const Time& t);
void AppendRFC3339(std::string& out, const Time& t);
// Parses RFC 3339 (with "Z" or a numeric offset, optional fraction).
std::optional<Time> ParseRFC3339(std::string_view s);

// The store's UTC timestamp text: FormatRFC3339(t.UTC()).
std::string FormatUTCTimestamp(const Time& t);

// The store's local-time text: "2025-03-01 16:15:30.25 +0800 CST m=+3.000000001".
// The zone abbreviation is the local zone's own, or the offset again when it has none;
// the note holds the seconds since process start.
std::string FormatLocalTimeText(const Time& local);

// The reading rule for DATE/DATETIME/TIMESTAMP column texts. nullopt: not a point in time.
std::optional<Time> ParseStoredTimestamp(std::string_view text);

// "YYYY-MM-DD HH:00" of the UTC hour containing t.
std::string FormatUTCHour(const Time& t);

}  // namespace corvane::common
