/*
 * Converts between points in time, held as Unix seconds, nanoseconds and a UTC offset, and their
 * text forms. Formatting adds the offset, splits the sum into a day number and seconds of the day,
 * and appends the fields piece by piece. Parsing runs small readers over a Cursor, checks that the
 * text is used up, and subtracts the offset again in fromCivil. Both directions rest on one pair
 * of day-number functions, which must stay exact inverses. Text that does not fit gives nullopt,
 * not a partial value.
 */
#include "common/time.hpp"

#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>

namespace corvane::common {

namespace {

// The monotonic note of local-time texts counts from here; dynamic initialisation of this
// translation unit runs before main, which is "process start" closely enough.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

constexpr int64_t kSecondsPerDay = 86400;

// The defaults are the first day of year 1 at midnight, so a date parsed without a clock part
// means 00:00:00.
struct Civil {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// C++ division rounds toward zero, which would put times just before 1970 on the wrong day: -1 /
// 86400 is 0, while the floor wanted here is -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  // March is month 0 and (153 * month + 2) / 5 gives the days before it: April is 1, and 155 / 5 =
  // 31.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // An era is 400 years or 146097 days. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306
  // and doe 135080; 584388 + 135080 - 719468 = 0, the day the count starts from.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the same March-based year. Day 0 gives era 4, doe 135080, yoe
// 369, doy 306 and month index 10, which is 1970-01-01.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year. The last term matters on the
  // final day of an era: for doe 146096 it keeps the year at 399, where the quotient would
  // otherwise reach 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the calendar year they belong to.
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1..12, as it indexes the table.
int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Adds without overflowing: values this far out are not real points in time anyway.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum can overflow only when both numbers have the same sign, so the sign of b tells which end
  // to stop at.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// The wall clock the value shows (its own offset applied).
Civil toCivil(const Time& t, int32_t offset_sec) {
  const int64_t local = saturatingAdd(t.unix_sec, offset_sec);
  // Rounding down keeps secs within the day for times before 1970 too: local -1 gives day -1 and
  // 86399 seconds, shown as 1969-12-31 23:59:59.
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  Civil c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

// Takes values from 0 up. The width is a minimum: 7 at width 2 gives 07, while 12345 at width 4 is
// written whole. The do loop makes sure that 0 yields one digit.
void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

void appendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out.push_back('-');
    // -y cannot overflow: years come from days that came from seconds.
    appendDigits(out, -y, 4);
  } else {
    // Years past 9999 take more than four digits, a form readDate does not accept.
    appendDigits(out, y, 4);
  }
}

void appendDate(std::string& out, const Civil& c) {
  appendYear(out, c.year);
  out.push_back('-');
  appendDigits(out, c.month, 2);
  out.push_back('-');
  appendDigits(out, c.day, 2);
}

void appendClock(std::string& out, const Civil& c) {
  appendDigits(out, c.hour, 2);
  out.push_back(':');
  appendDigits(out, c.minute, 2);
  out.push_back(':');
  appendDigits(out, c.second, 2);
}

// ".25" for 250ms; nothing for a whole second.
void appendFraction(std::string& out, int32_t nsec) {
  if (nsec <= 0) return;
  char digits[9];
  int32_t v = nsec;
  // Fills nine places from the right so that leading zeros survive: 5000000 ns becomes 005000000
  // and, once trailing zeros are cut, .005.
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = 9;
  while (n > 0 && digits[n - 1] == '0') --n;
  out.push_back('.');
  out.append(digits, static_cast<size_t>(n));
}

// "+08:00" (colon) or "+0800"; seconds of an offset are not shown.
void appendOffset(std::string& out, int32_t offset_sec, bool colon) {
  int32_t off = offset_sec;
  if (off < 0) {
    out.push_back('-');
    // The sign is already written, so the divisions below work on a positive number: -19800 gives
    // 5 hours and 330 % 60 = 30 minutes, or -05:30.
    off = -off;
  } else {
    out.push_back('+');
  }
  appendDigits(out, off / 3600, 2);
  if (colon) out.push_back(':');
  appendDigits(out, off / 60 % 60, 2);
}

// ---- parsing ----

// A cursor over the text being parsed; every reader consumes only on success.
struct Cursor {
  std::string_view s;
  size_t pos = 0;

  bool done() const { return pos == s.size(); }
  bool peek(char c) const { return pos < s.size() && s[pos] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++pos;
    return true;
  }
  // Exactly n decimal digits.
  bool digits(int n, int& out) {
    // Checks the length first so that the loop cannot read past the end. On failure neither the
    // position nor `out` changes.
    if (s.size() - pos < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s[pos + static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += static_cast<size_t>(n);
    out = v;
    return true;
  }
};

// YYYY-MM-DD with a real calendar day, year 1..9999.
bool readDate(Cursor& cur, Civil& c) {
  // Works on a copy of the cursor and stores it back on success, so a caller can try something
  // else from the same place.
  Cursor t = cur;
  int y, m, d;
  if (!t.digits(4, y) || !t.eat('-') || !t.digits(2, m) || !t.eat('-') || !t.digits(2, d)) {
    return false;
  }
  // The month is checked before daysInMonth uses it as an index. 2024-02-29 passes and 2025-02-29
  // does not.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return false;
  c.year = y;
  c.month = m;
  c.day = d;
  cur = t;
  return true;
}

// hh:mm, then :ss when with_seconds.
bool readClock(Cursor& cur, Civil& c, bool with_seconds) {
  Cursor t = cur;
  int h, mi, s = 0;
  if (!t.digits(2, h) || !t.eat(':') || !t.digits(2, mi)) return false;
  if (with_seconds && (!t.eat(':') || !t.digits(2, s))) return false;
  // A leap second written as :60 is refused.
  if (h > 23 || mi > 59 || s > 59) return false;
  c.hour = h;
  c.minute = mi;
  c.second = s;
  cur = t;
  return true;
}

// An optional fraction: a separator then at least one digit; digits past the ninth are
// dropped (nanoseconds are the finest the value holds).
void readFraction(Cursor& cur, int32_t& nsec, bool allow_comma) {
  nsec = 0;
  // A fraction needs at least two more characters, the separator and a digit. Nothing is reported
  // when there is none: the cursor stays put and the caller's next check decides.
  if (cur.pos + 1 >= cur.s.size()) return;
  const char sep = cur.s[cur.pos];
  if (sep != '.' && !(allow_comma && sep == ',')) return;
  size_t i = cur.pos + 1;
  int32_t v = 0;
  int n = 0;
  for (; i < cur.s.size() && cur.s[i] >= '0' && cur.s[i] <= '9'; ++i) {
    if (n < 9) {
      v = v * 10 + (cur.s[i] - '0');
      ++n;
    }
  }
  if (i == cur.pos + 1) return;  // a separator without digits is not a fraction
  // Scales to nanoseconds: .25 arrives as v = 25 with n = 2, and seven more zeros make 250000000.
  for (; n < 9; ++n) v *= 10;
  nsec = v;
  cur.pos = i;
}

// +hh:mm / -hh:mm (colon) or +hhmm / -hhmm.
bool readOffset(Cursor& cur, int32_t& offset_sec, bool colon) {
  Cursor t = cur;
  int sign;
  if (t.eat('+')) {
    sign = 1;
  } else if (t.eat('-')) {
    sign = -1;
  } else {
    return false;
  }
  int h, m;
  if (!t.digits(2, h)) return false;
  if (colon && !t.eat(':')) return false;
  if (!t.digits(2, m)) return false;
  if (h > 23 || m > 59) return false;
  // +05:30 gives 5 * 3600 + 30 * 60 = 19800 seconds.
  offset_sec = sign * (h * 3600 + m * 60);
  cur = t;
  return true;
}

// Undoes toCivil: the fields are local, so the offset is subtracted, and 16:15:30 at +08:00 is
// stored as 08:15:30 UTC. The offset is kept in the value for later formatting. Dates come from
// readDate, whose year limit keeps the products small.
Time fromCivil(const Civil& c, int32_t nsec, int32_t offset_sec) {
  const int64_t days = daysFromCivil(c.year, c.month, c.day);
  const int64_t local = days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
  return Time{local - offset_sec, nsec, offset_sec};
}

// The zone abbreviation of the local-time text: letters, or a numeric offset.
bool readAbbreviation(Cursor& cur) {
  // Checks the form and throws the name away; the numeric offset before it is what sets the time.
  Cursor t = cur;
  if (t.eat('+') || t.eat('-')) {
    int v;
    if (!t.digits(2, v)) return false;
    // The minutes are optional, so the result is ignored: both +08 and +0530 pass. A stray digit
    // stays unread and fails the caller's end check.
    t.digits(2, v);
  } else {
    const size_t start = t.pos;
    while (t.pos < t.s.size() &&
           ((t.s[t.pos] >= 'A' && t.s[t.pos] <= 'Z') || (t.s[t.pos] >= 'a' && t.s[t.pos] <= 'z'))) {
      ++t.pos;
    }
    if (t.pos == start) return false;
  }
  cur = t;
  return true;
}

// "2025-03-01 16:15:30.25 +0800 CST", the note already cut off.
std::optional<Time> parseLocalTimeText(std::string_view s) {
  Cursor cur{s};
  Civil c;
  int32_t nsec = 0, offset = 0;
  if (!readDate(cur, c) || !cur.eat(' ') || !readClock(cur, c, true)) return std::nullopt;
  readFraction(cur, nsec, true);
  if (!cur.eat(' ') || !readOffset(cur, offset, false) || !cur.eat(' ')) return std::nullopt;
  if (!readAbbreviation(cur) || !cur.done()) return std::nullopt;
  return fromCivil(c, nsec, offset);
}

// How much of a clock follows the date; kMinutes also rules out a fraction.
enum class ClockPart { kSecondsWithOffset, kSeconds, kMinutes, kNone };

// Parses one exact layout. Without an offset in the text the fields are taken as UTC. `sep` has no
// effect for kNone.
std::optional<Time> parseForm(std::string_view s, char sep, ClockPart part) {
  Cursor cur{s};
  Civil c;
  int32_t nsec = 0, offset = 0;
  if (!readDate(cur, c)) return std::nullopt;
  if (part != ClockPart::kNone) {
    if (!cur.eat(sep) || !readClock(cur, c, part != ClockPart::kMinutes)) return std::nullopt;
    if (part != ClockPart::kMinutes) readFraction(cur, nsec, true);
    if (part == ClockPart::kSecondsWithOffset && !readOffset(cur, offset, true)) {
      return std::nullopt;
    }
  }
  if (!cur.done()) return std::nullopt;
  return fromCivil(c, nsec, offset);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

Time fromTimespec(const timespec& ts, int32_t offset_sec) {
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), offset_sec};
}

struct LocalZone {
  int32_t offset_sec = 0;
  std::string abbreviation;  // empty when the C library gives none
};

// Asks for the zone at the given moment, as daylight saving changes both offset and abbreviation
// over the year. If the conversion fails, the result is offset 0 with no abbreviation.
LocalZone localZoneAt(int64_t unix_sec) {
  LocalZone z;
  const time_t tt = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return z;
  z.offset_sec = static_cast<int32_t>(tm.tm_gmtoff);
  if (tm.tm_zone != nullptr) z.abbreviation = tm.tm_zone;
  return z;
}

// False for empty text as well, which sends FormatLocalTimeText to the numeric form when the zone
// has no name.
bool isAlphabetic(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return fromTimespec(ts, 0);
}

Time NowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The offset is looked up for the same second that was just read, so the two agree even around a
  // clock change.
  return fromTimespec(ts, localZoneAt(ts.tv_sec).offset_sec);
}

Time FromUnixMillis(int64_t ms) {
  // Rounding down keeps the nanoseconds from going negative: -1 ms becomes second -1 plus
  // 999000000 ns.
  const int64_t sec = floorDiv(ms, 1000);
  return Time{sec, static_cast<int32_t>((ms - sec * 1000) * 1'000'000), 0};
}

// Reverses FromUnixMillis, -1000 + 999 = -1 for the same example, and drops what is finer than a
// millisecond. Seconds too large for the product stop at the int64_t limits.
int64_t UnixMillis(const Time& t) {
  int64_t ms;
  if (__builtin_mul_overflow(t.unix_sec, int64_t{1000}, &ms)) {
    return t.unix_sec > 0 ? INT64_MAX : INT64_MIN;
  }
  return saturatingAdd(ms, t.nsec / 1'000'000);
}

void AppendRFC3339(std::string& out, const Time& t) {
  const Civil c = toCivil(t, t.offset_sec);
  appendDate(out, c);
  out.push_back('T');
  appendClock(out, c);
  appendFraction(out, t.nsec);
  if (t.offset_sec == 0) {
    out.push_back('Z');
  } else {
    appendOffset(out, t.offset_sec, true);
  }
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(36);
  AppendRFC3339(out, t);
  return out;
}

// Strict form: a capital T, a point and not a comma before the fraction, and a required zone,
// either Z or an offset with a colon.
std::optional<Time> ParseRFC3339(std::string_view s) {
  Cursor cur{s};
  Civil c;
  int32_t nsec = 0, offset = 0;
  if (!readDate(cur, c) || !cur.eat('T') || !readClock(cur, c, true)) return std::nullopt;
  readFraction(cur, nsec, false);
  if (!cur.eat('Z') && !readOffset(cur, offset, true)) return std::nullopt;
  if (!cur.done()) return std::nullopt;
  return fromCivil(c, nsec, offset);
}

std::string FormatUTCTimestamp(const Time& t) { return FormatRFC3339(t.UTC()); }

std::string FormatLocalTimeText(const Time& local) {
  const Civil c = toCivil(local, local.offset_sec);
  std::string out;
  out.reserve(64);
  appendDate(out, c);
  out.push_back(' ');
  appendClock(out, c);
  appendFraction(out, local.nsec);
  out.push_back(' ');
  appendOffset(out, local.offset_sec, false);
  out.push_back(' ');
  // The zone's own abbreviation only when it names the offset this value shows; zones
  // whose abbreviation is itself numeric ("+08") get the offset form the readers expect.
  const LocalZone zone = localZoneAt(local.unix_sec);
  if (zone.offset_sec == local.offset_sec && isAlphabetic(zone.abbreviation)) {
    out.append(zone.abbreviation);
  } else {
    appendOffset(out, local.offset_sec, false);
  }
  // The note tells how long the process had run when the text was made, not anything about
  // `local`: 1500000000 ns is written as m=+1.500000000.
  const auto since = std::chrono::steady_clock::now() - kProcessStart;
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  out.append(" m=");
  out.push_back(ns < 0 ? '-' : '+');
  const int64_t abs_ns = ns < 0 ? -ns : ns;
  appendDigits(out, abs_ns / 1'000'000'000, 1);
  out.push_back('.');
  appendDigits(out, abs_ns % 1'000'000'000, 9);
  return out;
}

// Reads back the local-time text first, then a list of plainer layouts; nullopt means that none
// fitted.
std::optional<Time> ParseStoredTimestamp(std::string_view text) {
  // The local-time text, with its monotonic note cut off.
  std::string_view s = text;
  if (s.size() > 1) {
    // The search starts at 1, so a note at the very beginning is not cut off. The blank left
    // before the note is trimmed below, since the parser insists on reaching the end.
    if (const size_t note = s.find("m=", 1); note != std::string_view::npos) {
      s = s.substr(0, note);
    }
  }
  if (auto t = parseLocalTimeText(trimBlanks(s))) return t;

  s = text;
  // Dropping the Z loses nothing: the layouts without an offset already mean UTC. This starts
  // again from the full text, untrimmed.
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  static constexpr struct {
    char sep;
    ClockPart part;
  } kForms[] = {
      {' ', ClockPart::kSecondsWithOffset},
      {'T', ClockPart::kSecondsWithOffset},
      {' ', ClockPart::kSeconds},
      {'T', ClockPart::kSeconds},
      {' ', ClockPart::kMinutes},
      {'T', ClockPart::kMinutes},
      {' ', ClockPart::kNone},
  };
  // A layout must use up the whole text, so a shorter one cannot accept the start of a longer text
  // and lose the rest.
  for (const auto& form : kForms) {
    if (auto t = parseForm(s, form.sep, form.part)) return t;
  }
  return std::nullopt;
}

std::string FormatUTCHour(const Time& t) {
  // Offset 0 shows UTC whatever offset the value carries. Minutes are cut, not rounded: 15:45 at
  // +08:00 gives 07:00.
  const Civil c = toCivil(t, 0);
  std::string out;
  out.reserve(16);
  appendDate(out, c);
  out.push_back(' ');
  appendDigits(out, c.hour, 2);
  out.append(":00");
  return out;
}

}  // namespace corvane::common
