#include "driver/desktop/windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quv::desktop {

namespace log = velmoran::log;
namespace text = velmoran::text;

ScreenRect window_frame_bounds(DesktopPort& port, WindowId window) {
  Rect r;
  if (auto frame = port.extended_frame_bounds(window)) {
    r = *frame;
  } else if (auto rect = port.window_rect(window)) {
    r = *rect;
  }
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

std::optional<VisibleWindow> visible_window_summary(DesktopPort& port, WindowId window) {
  if (window == 0 || !port.window_exists(window)) return std::nullopt;
  const auto pid = port.window_pid(window);
  if (!pid || *pid == 0) return std::nullopt;
  if (!port.is_visible(window)) return std::nullopt;
  auto title = port.window_title(window);
  if (!title || text::is_blank(*title)) return std::nullopt;
  const bool minimized = port.is_minimized(window);
  return VisibleWindow{std::move(*title), window, *pid, window_frame_bounds(port, window), !minimized, minimized};
}

std::vector<TopLevelWindow> list_top_level_windows(DesktopPort& port) {
  std::vector<TopLevelWindow> out;
  if (port.unreachable()) return out;
  for (const WindowId window : port.top_level_windows()) {
    if (!port.is_visible(window)) continue;
    // A window whose owner cannot be read is still the user's to see: a
    // launch finds such a window by its startup id.
    const std::uint32_t pid = port.window_pid(window).value_or(0);
    auto title = port.window_title(window);
    if (!title || text::is_blank(*title)) continue;
    const bool minimized = port.is_minimized(window);
    out.push_back({std::move(*title), window, pid, window_frame_bounds(port, window), !minimized, minimized});
  }
  return out;
}

std::vector<TopLevelWindow> list_windows_of_process(DesktopPort& port, std::uint32_t pid) {
  // No process is 0: an unknown owner is never taken for the one asked about.
  if (pid == 0) return {};
  auto windows = list_top_level_windows(port);
  std::erase_if(windows, [&](const TopLevelWindow& w) { return w.pid != pid; });
  return windows;
}

std::vector<TopLevelWindow> list_visible_windows(DesktopPort& port, std::optional<std::uint32_t> pid) {
  auto windows = list_top_level_windows(port);
  std::erase_if(windows, [&](const TopLevelWindow& w) {
    return w.pid == 0 || w.is_minimized || port.is_cloaked(w.window).value_or(true) || (pid && w.pid != *pid);
  });
  return windows;
}

Result<WindowBounds> window_bounds(DesktopPort& port, WindowId window) {
  auto rect = port.window_rect(window);
  if (!rect) return std::unexpected(rect.error());
  const std::int64_t width = static_cast<std::int64_t>(rect->right) - rect->left;
  const std::int64_t height = static_cast<std::int64_t>(rect->bottom) - rect->top;
  if (width <= 0 || height <= 0 || width > std::numeric_limits<std::int32_t>::max() ||
      height > std::numeric_limits<std::int32_t>::max()) {
    return velmoran::fail("window has invalid bounds");
  }
  return WindowBounds{rect->left, rect->top, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                      port.extended_frame_bounds(window)};
}

bool is_chromium_class(std::string_view name) {
  if (name.size() >= 17 && name.starts_with("Chrome_WidgetWin_")) return true;
  if (name.size() < 10) return false;
  return name.starts_with("CefBrowser");
}

namespace {

// The X11 classes (WM_CLASS) of the Chromium-family browsers.
constexpr std::array<std::string_view, 5> kChromiumClasses{"Chromium", "Google-chrome", "Microsoft-edge",
                                                           "Brave-browser", "Vivaldi-stable"};

}  // namespace

bool is_chromium_target_window(DesktopPort& port, WindowId window) {
  if (window == 0) {
    log::write(log::Level::debug, "click", "is_chromium_target_window: hwnd=0 short-circuit");
    return false;
  }
  const auto name = port.class_name(window);
  if (port.platform() == Platform::linux) {
    const bool chromium = (name && std::ranges::find(kChromiumClasses, *name) != kChromiumClasses.end()) ||
                          port.toolkit_name(window) == "Chromium";
    log::write(log::Level::debug, "click",
               fmt::format("is_chromium_target_window: window=0x{:x} class={} \xE2\x86\x92 {}", window,
                           name.value_or(""), chromium));
    return chromium;
  }
  if (!name || name->empty()) {
    log::write(log::Level::debug, "click",
               fmt::format("is_chromium_target_window: GetClassNameW returned 0 for hwnd=0x{:x}", window));
    return false;
  }
  const bool chromium = is_chromium_class(*name);
  log::write(log::Level::debug, "click",
             fmt::format("is_chromium_target_window: hwnd=0x{:x} class={} \xE2\x86\x92 {}", window, *name, chromium));
  return chromium;
}

bool is_chromium_element_window(DesktopPort& port, WindowId window, const ElementRef& element) {
  if (element && element->chromium_as_read) return *element->chromium_as_read;
  return is_chromium_target_window(port, window);
}

std::optional<std::string> window_process_image_name(DesktopPort& port, WindowId window) {
  auto path = port.process_image_path(window);
  if (!path || path->empty()) return std::nullopt;
  const std::size_t cut = path->find_last_of("\\/");
  return text::ascii_lower(cut == std::string::npos ? *path : path->substr(cut + 1));
}

bool is_winui_island_window(DesktopPort& port, WindowId window) {
  if (port.platform() != Platform::windows) return false;
  static constexpr std::array<std::string_view, 4> kClasses{"ApplicationFrameWindow", "Windows.UI.Core.CoreWindow",
                                                            "WinUIDesktopWin32WindowClass",
                                                            "Microsoft.UI.Content.DesktopChildSiteBridge"};
  if (const auto name = port.class_name(window);
      name && std::ranges::find(kClasses, *name) != kClasses.end()) {
    return true;
  }
  static constexpr std::array<std::string_view, 6> kImages{"calc.exe",          "photos.exe",
                                                           "notepad.exe",       "calculatorapp.exe",
                                                           "systemsettings.exe", "applicationframehost.exe"};
  const auto image = window_process_image_name(port, window);
  return image && std::ranges::find(kImages, *image) != kImages.end();
}

bool winui_desktop_class_worker(DesktopPort& port, WindowId window) {
  return port.class_name(window) == "WinUIDesktopWin32WindowClass";
}

std::optional<WindowId> activation_held_root(DesktopPort& port, WindowId window) {
  if (!is_chromium_target_window(port, window) && !is_winui_island_window(port, window)) return std::nullopt;
  return port.root_window(window);
}

Result<void> do_pattern_held(DesktopPort& port, std::optional<WindowId> held, const ElementRef& element,
                             Pattern pattern) {
  return with_root_held(port, held, [&] { return port.do_click_pattern(element, pattern); });
}

}  // namespace quv::desktop
