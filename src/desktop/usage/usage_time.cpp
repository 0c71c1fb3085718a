/*
 * Converts between UTC instants and local dates, and formats and parses those dates. The calendar
 * arithmetic is done here on integers; the C library is asked only for the UTC offset at an
 * instant, in offset_at. Going to local time adds that offset, while going back has to try several
 * offsets, since a wall time may occur twice or not at all around a clock change. Public functions
 * take and return milliseconds, the helpers work in seconds.
 */
#include "desktop/usage/usage_time.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <limits>

namespace velmoran::desktop::usage {

namespace {

constexpr std::int64_t kDayS = 86'400;

// Days from 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, std::uint32_t m, std::uint32_t d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::uint32_t>(y - era * 400);
  // Day of the March-based year, from 0. The month term gives 0 for March, 31 for April and 61 for
  // May.
  const std::uint32_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146,097 days, and 719,468 days lie between 0000-03-01 and 1970-01-01,
  // which therefore gives 0.
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
std::uint32_t month_days(std::int64_t y, std::uint32_t m) {
  static constexpr std::array<std::uint32_t, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, since it indexes the table directly; parse_date checks that before
  // calling.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The calendar's range: day 1 is 0001-01-01, and the day number must fit 32 bits.
constexpr std::int64_t kFirstDay = days_from_civil(1, 1, 1);
// In that count 1970-01-01 is day 719,163; subtracting it gives the last day relative to 1970.
constexpr std::int64_t kLastDay = std::numeric_limits<std::int32_t>::max() - 719'163;

std::int32_t offset_at(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // A time the C library can't convert is treated as UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// Local wall seconds (since 1970-01-01 local) of a UTC instant.
std::int64_t local_seconds(std::int64_t utc) { return utc + offset_at(utc); }

// The earliest instant whose local wall time is `wall`; none when the clock skips it.
std::optional<std::int64_t> earliest_instant_of(std::int64_t wall) {
  std::optional<std::int64_t> out;
  // The offsets a day before and a day after cover both sides of a nearby clock change. A
  // candidate counts only if it converts back to `wall`. With the clock set back from +2 h to +1
  // h, both wall - 7200 and wall - 3600 can pass, and the smaller wins.
  for (std::int64_t probe : {wall - kDayS, wall, wall + kDayS}) {
    const std::int64_t t = wall - offset_at(probe);
    if (local_seconds(t) == wall && (!out || t < *out)) out = t;
  }
  return out;
}

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

void two_digits(std::string& out, std::uint32_t v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // Division in C++ truncates toward zero: -1 / 1000 is 0, corrected here to -1.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

LocalTime to_local_time(std::int64_t ms) {
  std::int64_t seconds = floor_div(ms, 1000);
  // In 0..999 even before 1970: -1 ms is second -1 plus 999 ms.
  std::int64_t rest_ms = ms - seconds * 1000;
  const std::int64_t day = floor_div(seconds, kDayS);
  if (day < kFirstDay || day > kLastDay) seconds = 0, rest_ms = 0;
  LocalTime out;
  out.ms = seconds * 1000 + rest_ms;
  out.offset_s = offset_at(seconds);
  const std::int64_t wall = seconds + out.offset_s;
  const std::int64_t wall_day = floor_div(wall, kDayS);
  const std::int64_t second_of_day = wall - wall_day * kDayS;
  out.hour = static_cast<std::uint32_t>(second_of_day / 3600);
  out.minute = static_cast<std::uint32_t>(second_of_day / 60 % 60);
  out.second = static_cast<std::uint32_t>(second_of_day % 60);
  // The remainder can be as low as -6, and adding 11 keeps it positive. Day 0 gives 11 % 7 = 4,
  // Thursday; day -1 gives 3, Wednesday.
  out.weekday = static_cast<std::uint32_t>(((wall_day % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // civil_from_days
  const std::int64_t z = wall_day + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<std::uint32_t>(z - era * 146'097);
  const std::uint32_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint32_t mp = (5 * doy + 2) / 153;
  out.date.day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February, for which the next line
  // moves the year on by one.
  out.date.month = mp < 10 ? mp + 3 : mp - 9;
  out.date.year = static_cast<std::int32_t>(static_cast<std::int64_t>(yoe) + era * 400 + (out.date.month <= 2));
  return out;
}

std::string format_local(std::int64_t ms, std::string_view format) {
  const LocalTime t = to_local_time(ms);
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    char spec = format[++i];
    // The "-" flag changes only %d; the other fields ignore it. A lone "%" at the end of the
    // format is copied as it is.
    const bool unpadded = spec == '-' && i + 1 < format.size();
    if (unpadded) spec = format[++i];
    switch (spec) {
      case 'Y': out += std::to_string(t.date.year); break;
      case 'm': two_digits(out, t.date.month); break;
      case 'd':
        if (unpadded) {
          out += std::to_string(t.date.day);
        } else {
          two_digits(out, t.date.day);
        }
        break;
      case 'H': two_digits(out, t.hour); break;
      case 'M': two_digits(out, t.minute); break;
      case 'b': out += kMonths[t.date.month - 1]; break;
      case 'a': out += kDays[t.weekday]; break;
      case '%': out += '%'; break;
      default: out += '%', out += spec;
    }
  }
  return out;
}

std::string date_label(std::int64_t ms) { return format_local(ms, "%Y-%m-%d"); }

bool same_local_date(std::int64_t a, std::int64_t b) { return to_local_time(a).date == to_local_time(b).date; }

std::optional<CivilDate> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t n) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    return v;
  };
  const auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  // Checks the day against the real month length: 2024-02-29 passes, 2023-02-29 does not. Year
  // 0000 is refused.
  if (!y || !m || !d || *y == 0 || *m < 1 || *m > 12 || *d < 1 || *d > month_days(*y, *m)) return std::nullopt;
  return CivilDate{static_cast<std::int32_t>(*y), *m, *d};
}

CivilDate next_day(CivilDate date) {
  if (date.day < month_days(date.year, date.month)) return {date.year, date.month, date.day + 1};
  if (date.month < 12) return {date.year, date.month + 1, 1};
  return {date.year + 1, 1, 1};
}

std::optional<std::int64_t> local_midnight_ms(CivilDate date) {
  const auto t = earliest_instant_of(days_from_civil(date.year, date.month, date.day) * kDayS);
  if (!t) return std::nullopt;
  return *t * 1000;
}

std::int64_t local_day_start_ms(CivilDate date) {
  const std::int64_t wall = days_from_civil(date.year, date.month, date.day) * kDayS;
  if (auto midnight = local_midnight_ms(date)) return *midnight;
  // Midnight was skipped: the first instant whose wall time is past it.
  // Below `low` the wall time is before midnight, at `high` after it.
  std::int64_t low = wall - offset_at(wall - kDayS) - 2 * kDayS, high = wall - offset_at(wall - kDayS);
  // The same offsets local_midnight_ms tried, so none of these candidates falls exactly on `wall`;
  // they only tighten the bounds, usually to the two sides of the gap.
  for (std::int64_t probe : {wall - kDayS, wall, wall + kDayS}) {
    const std::int64_t t = wall - offset_at(probe);
    if (local_seconds(t) > wall) high = std::min(high, t);
    if (local_seconds(t) < wall) low = std::max(low, t);
  }
  // Halves the range, keeping `low` before midnight and `high` not before it, until they are one
  // second apart. If the clock jumps from 00:00 to 01:00, `high` ends on the instant that reads
  // 01:00.
  while (high - low > 1) {
    const std::int64_t mid = low + (high - low) / 2;
    (local_seconds(mid) < wall ? low : high) = mid;
  }
  return high * 1000;
}

}  // namespace velmoran::desktop::usage
