/*
 * Keeps cursor records in a map behind one mutex, and builds the overlay's start configuration
 * from command-line arguments. The setters create a missing record through entry_for, while the
 * reading functions never create one and hand back copies or plain values, so a caller holds
 * nothing of the map once the lock is released. session_cursor_summary joins a record with the
 * overlay's drawing state. At start-up the config file's settings are handed out first, and only
 * then are the arguments scanned.
 */
#include "driver/cursor/overlay/registry.hpp"

#include <cmath>
#include <fstream>
#include <iterator>

#include "base/log.hpp"
#include "base/text.hpp"
#include "driver/cursor/overlay/cursor_options.hpp"
#include "driver/cursor/overlay/motion_defaults.hpp"
#include "driver/cursor/overlay/overlay.hpp"
#include "driver/engine/driver_config.hpp"

namespace quv::cursor::overlay {

CursorSettings default_cursor_settings() { return {}; }

// try_emplace leaves an existing record alone, so only a fresh one has its key written into
// cursor_id. Without that write a new record would carry kDefaultCursor, and
// session_cursor_summary would not count it. The reference may be used only while the lock is
// held, because remove can erase the record afterwards.
CursorRecord& CursorRegistry::entry_for(std::string_view key) {
  auto [it, fresh] = records_.try_emplace(std::string(key));
  if (fresh) it->second.settings.cursor_id = std::string(key);
  return it->second;
}

void CursorRegistry::set_position(std::string_view key, double x, double y) {
  std::lock_guard lock(mutex_);
  auto& r = entry_for(key);
  r.x = x;
  r.y = y;
}

void CursorRegistry::set_enabled(std::string_view key, bool enabled) {
  std::lock_guard lock(mutex_);
  entry_for(key).settings.enabled = enabled;
}

// Both values change under one lock, so a reader never sees the new theme with the old motion
// setting.
void CursorRegistry::set_theme(std::string_view key, std::string theme_id, ReducedMotion reduced_motion) {
  std::lock_guard lock(mutex_);
  auto& settings = entry_for(key).settings;
  settings.theme_id = std::move(theme_id);
  settings.reduced_motion = reduced_motion;
}

std::optional<CursorRecord> CursorRegistry::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(std::string(key));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// The fallback is for missing names only: a registered but disabled cursor gives false even when
// the default one is enabled. One lock spans both searches, so no record can vanish between them.
bool cursor_registry_lookup(const CursorRegistry* registry, std::string_view name) {
  if (!registry) return false;
  std::lock_guard lock(registry->mutex_);
  auto it = registry->records_.find(std::string(name));
  if (it == registry->records_.end()) it = registry->records_.find(std::string(kDefaultCursor));
  return it != registry->records_.end() && it->second.settings.enabled;
}

std::vector<CursorRecord> CursorRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<CursorRecord> out;
  out.reserve(records_.size());
  for (const auto& [key, r] : records_) out.push_back(r);
  return out;
}

// cursor_registry_lookup falls back to the default record, so erasing it would change the answer
// for unregistered names.
void CursorRegistry::remove(std::string_view key) {
  if (key.empty() || key == kDefaultCursor) return;
  std::lock_guard lock(mutex_);
  records_.erase(std::string(key));
}

namespace {

// Compares with a default-constructed MotionConfig, and a NaN counts as a difference. The fields
// are listed by hand, so a field added to MotionConfig goes unnoticed until it is listed here too.
bool motion_customised(const MotionConfig& m) {
  const MotionConfig defaults;
  const auto differs = [](double a, double b) { return std::isnan(a) || a != b; };
  return differs(m.start_handle, defaults.start_handle) || differs(m.end_handle, defaults.end_handle) ||
         differs(m.arc_size, defaults.arc_size) || differs(m.arc_flow, defaults.arc_flow) ||
         differs(m.spring, defaults.spring) || differs(m.glide_duration_ms, defaults.glide_duration_ms) ||
         differs(m.dwell_after_click_ms, defaults.dwell_after_click_ms) ||
         differs(m.idle_hide_ms, defaults.idle_hide_ms) || differs(m.press_duration_ms, defaults.press_duration_ms) ||
         differs(m.peak_speed, defaults.peak_speed) || differs(m.min_start_speed, defaults.min_start_speed) ||
         differs(m.min_end_speed, defaults.min_end_speed) || differs(m.turn_radius, defaults.turn_radius) ||
         m.style != defaults.style || m.timing != defaults.timing || m.effects != defaults.effects;
}

}  // namespace

CursorEndState session_cursor_summary(const CursorRegistry& registry, Overlay* overlay, std::string_view key) {
  CursorEndState out;
  const auto record = registry.get(key);
  std::uint64_t count = 0;
  // Adds one for each record that is not the default cursor's: default, a and b give 2. The
  // default alone gives 0, which the next line raises to 1.
  for (const auto& r : registry.snapshot()) count += r.settings.cursor_id != kDefaultCursor;
  out.cursor_count = std::max<std::uint64_t>(count, 1);
  if (!record) return out;
  const std::string_view theme = velmoran::text::trim(record->settings.theme_id);
  out.theme_kind = !theme.empty() && theme != kBuiltinTheme ? 1 : 0;
  out.has_record = true;
  out.enabled = record->settings.enabled;
  if (!overlay) return out;
  overlay->with_settled_state([&](OverlayState& state) {
    const auto* c = state.cursors.find(key);
    // A cursor the overlay never drew moves as the default cursor does.
    const auto* moves = c ? c : state.cursors.find(kDefaultCursor);
    if (moves) out.motion_customised = motion_customised(moves->motion);
    // Needs the registry's flag, the start configuration's flag and the drawn state to agree. The
    // default cursor's visibility is not borrowed, unlike its motion.
    if (c) out.visible_at_end = out.enabled && c->start.enabled && cursor_visible(*c);
  });
  return out;
}

// When an option is repeated, the last one wins.
OverlayConfig startup_cursor_config(const std::vector<std::string>& args) {
  OverlayConfig config;
  const std::pair<std::string_view, double MotionConfig::*> numbers[] = {
      {"--glide-ms", &MotionConfig::glide_duration_ms},
      {"--dwell-ms", &MotionConfig::dwell_after_click_ms},
      {"--idle-hide-ms", &MotionConfig::idle_hide_ms}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--no-overlay") {
      config.enabled = false;
      continue;
    }
    // An option that needs a value is ignored when it is the last argument; --no-overlay takes
    // none and is handled above.
    if (!has_value) continue;
    bool matched = false;
    for (const auto& [name, field] : numbers) {
      if (arg != name) continue;
      matched = true;
      // A value that is no number is not consumed: it is scanned next.
      if (auto v = velmoran::text::decimal_number(args[i + 1])) config.motion.*field = *v, ++i;
    }
    if (matched) continue;
    if (arg == "--cursor-theme") {
      // Unlike the numeric options, this one consumes the next argument whatever it looks like.
      config.theme_id = args[++i];
    } else if (arg == "--cursor-reduced-motion") {
      const std::string& v = args[++i];
      if (v == "on") config.reduced_motion = ReducedMotion::on;
      else if (v == "off") config.reduced_motion = ReducedMotion::off;
      else {
        config.reduced_motion = ReducedMotion::auto_;
        if (v != "auto") {
          velmoran::log::warn("cursor_overlay", "--cursor-reduced-motion " + v + ": expected auto|on|off; using auto");
        }
      }
    }
  }
  return config;
}

OverlayConfig apply_startup_cursor_options(const std::vector<std::string>& args) {
  if (const auto config = engine::driver_config_path()) {
    set_saved_motion_defaults(parse_cursor_motion_config(*config));
    set_badge_mode(read_badge_mode(*config));
    set_cursor_options(parse_cursor_options(*config));
  }
  return startup_cursor_config(args);
}

// Linux ends each argument in this file with a NUL. If the file cannot be read, the list is empty
// and the start configuration keeps its defaults.
OverlayConfig apply_startup_cursor_options() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    const auto end = all.find('\0', start);
    // Empty arguments are kept, so option names and values stay paired. With no closing NUL,
    // substr takes the rest of the text.
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program
  return apply_startup_cursor_options(args);
}

}  // namespace quv::cursor::overlay
