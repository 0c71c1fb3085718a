#pragma once

// Local time for the usage charts: the machine's time-zone rules (TZ) through
// the C library, with month and day names in English whatever the locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::desktop::usage {

struct CivilDate {
  std::int32_t year = 1970;
  std::uint32_t month = 1;  // 1..12
  std::uint32_t day = 1;    // 1..31
  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

// An instant with its local wall time.
struct LocalTime {
  std::int64_t ms = 0;  // the instant; the epoch for one outside the calendar
  std::int32_t offset_s = 0;  // local minus UTC
  CivilDate date;
  std::uint32_t hour = 0, minute = 0, second = 0;
  std::uint32_t weekday = 4;  // 0 Sunday
};

LocalTime to_local_time(std::int64_t ms);
// a ÷ b rounded toward negative infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b);

// Formats the local time of an instant: %Y %m %d %-d %H %M %b %a, "%%".
std::string format_local(std::int64_t ms, std::string_view format);
// "%Y-%m-%d" of the local date.
std::string date_label(std::int64_t ms);
bool same_local_date(std::int64_t a, std::int64_t b);

// "YYYY-MM-DD" as a valid calendar date.
std::optional<CivilDate> parse_date(std::string_view text);
CivilDate next_day(CivilDate date);

// 00:00 local time of the date. Where a clock set back passes midnight
// twice, the earlier instant; none where a clock set forward skips it.
std::optional<std::int64_t> local_midnight_ms(CivilDate date);
// The first instant of the local date: its midnight, or where midnight was
// skipped the end of the gap.
std::int64_t local_day_start_ms(CivilDate date);

}  // namespace velmoran::desktop::usage
