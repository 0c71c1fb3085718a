/*
 * Reads the metadata of a local capture, checks its values and converts its source for the visual
 * contract. Parsing covers the JSON shape; validation is a separate call on the parsed record and
 * stops at the first broken rule. The conversion checks no values, so validate before converting.
 * The timestamp check reads fixed character positions without allocating.
 */
#include "driver/app/local_capture.hpp"

#include "base/text.hpp"

namespace quv::app {

velmoran::Result<LocalCaptureMetadata> parse_local_capture_metadata(std::string bytes) {
  return velmoran::json::read_text<LocalCaptureMetadata>(std::move(bytes));
}

std::optional<std::string> validate_local_capture_metadata(const LocalCaptureMetadata& metadata) {
  // An absent id passes; one present but blank does not.
  if (metadata.snapshot_id && velmoran::text::is_blank(*metadata.snapshot_id)) return "snapshot_id must not be empty";
  if (metadata.captured_at && !is_rfc3339_timestamp(*metadata.captured_at)) {
    return "captured_at must be an RFC3339 timestamp";
  }
  if (const auto* window = std::get_if<LocalWindowSource>(&metadata.source)) {
    if (window->pid == 0 || window->window_id == 0) return "window capture metadata requires positive pid and window_id";
  } else if (std::get<LocalDesktopSource>(metadata.source).display_id != "primary") {
    return R"(desktop capture metadata supports only display_id "primary")";
  }
  return std::nullopt;
}

namespace {

// Bounds are checked per character, so a short text gives false; value is then partial and must
// not be used.
bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  // month must be 1 to 12, or the index leaves the table.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool is_rfc3339_timestamp(std::string_view t) {
  // The shortest form, 2024-01-02T03:04:05Z, has 20 characters, which makes the fixed indexes up
  // to 19 valid.
  if (t.size() < 20) return false;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') return false;
  unsigned year, month, day, hour, minute, second;
  if (!digits(t, 0, 4, year) || !digits(t, 5, 2, month) || !digits(t, 8, 2, day) || !digits(t, 11, 2, hour) ||
      !digits(t, 14, 2, minute) || !digits(t, 17, 2, second)) {
    return false;
  }
  // The month range comes first because days_in_month indexes with it.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t zone = 19;
  if (t[19] == '.') {
    zone = 20;
    while (zone < t.size() && t[zone] >= '0' && t[zone] <= '9') ++zone;
    if (zone == 20) return false;
  }
  if (zone + 1 == t.size() && (t[zone] == 'Z' || t[zone] == 'z')) return true;
  unsigned offset_hour, offset_minute;
  // The length test guards the indexes: with .25+02:00 after the seconds, zone is 22 and the size
  // must be 28.
  return zone + 6 == t.size() && (t[zone] == '+' || t[zone] == '-') && digits(t, zone + 1, 2, offset_hour) &&
         t[zone + 3] == ':' && digits(t, zone + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

contract::VisualCaptureSource visual_capture_source(const LocalCaptureSource& source) {
  if (const auto* window = std::get_if<LocalWindowSource>(&source)) {
    return contract::VisualWindowSource{window->pid, window->window_id};
  }
  return contract::VisualDesktopSource{std::get<LocalDesktopSource>(source).display_id};
}

}  // namespace quv::app
