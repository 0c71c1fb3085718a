#pragma once

// The driver-side record of every agent cursor a session touched: its last
// requested position and its settings. Tools read and write it on their own
// threads; the overlay's drawing state changes only through commands.
// Also the start-up step that turns the command line's cursor options into
// the overlay's configuration.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/cursor/overlay/commands.hpp"

namespace quv::cursor::overlay {

class Overlay;

struct CursorSettings {
  std::string cursor_id{kDefaultCursor};
  std::string theme_id{kBuiltinTheme};
  bool enabled = true;
  ReducedMotion reduced_motion = ReducedMotion::auto_;
  bool operator==(const CursorSettings&) const = default;
};

struct CursorRecord {
  std::optional<double> x, y;
  CursorSettings settings;
  bool operator==(const CursorRecord&) const = default;
};

CursorSettings default_cursor_settings();

class CursorRegistry;
// Whether the cursor a call named `name` would use is enabled: that
// cursor's own flag, else the default cursor's; false when neither is
// registered or there is no registry.
bool cursor_registry_lookup(const CursorRegistry* registry, std::string_view name);

class CursorRegistry {
 public:
  void set_position(std::string_view key, double x, double y);
  void set_enabled(std::string_view key, bool enabled);
  void set_theme(std::string_view key, std::string theme_id, ReducedMotion reduced_motion);
  [[nodiscard]] std::optional<CursorRecord> get(std::string_view key) const;
  [[nodiscard]] std::vector<CursorRecord> snapshot() const;
  // The empty key and "default" stay.
  void remove(std::string_view key);

 private:
  friend bool cursor_registry_lookup(const CursorRegistry* registry, std::string_view name);

  // The key's record, made with the defaults when missing; the caller holds the lock.
  CursorRecord& entry_for(std::string_view key);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, CursorRecord> records_;
};

// What a session's cursors were when it ended.
struct CursorEndState {
  std::uint64_t cursor_count = 1;
  std::uint8_t theme_kind = 2;  // 0 default, 1 custom, 2 no record
  bool has_record = false;
  bool enabled = false;
  bool visible_at_end = false;
  bool motion_customised = false;
  bool operator==(const CursorEndState&) const = default;
};

CursorEndState session_cursor_summary(const CursorRegistry& registry, Overlay* overlay, std::string_view key);

// The overlay's configuration from the cursor options among `args` (the
// arguments after the program name): --glide-ms, --dwell-ms, --idle-hide-ms,
// --no-overlay, --cursor-theme, --cursor-reduced-motion.
OverlayConfig startup_cursor_config(const std::vector<std::string>& args);
// config.json's cursor section applied to the overlay's defaults, then the
// configuration from the cursor options among `args`.
OverlayConfig apply_startup_cursor_options(const std::vector<std::string>& args);
// The same over this process's own command line.
OverlayConfig apply_startup_cursor_options();

}  // namespace quv::cursor::overlay
