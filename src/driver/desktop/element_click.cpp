#include "driver/desktop/element_click.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/log.hpp"
#include "driver/desktop/mouse.hpp"
#include "driver/desktop/windows.hpp"

namespace quv::desktop {

using velmoran::fail;

namespace {

constexpr auto kInvokeGap = std::chrono::milliseconds(40);  // lets the app see separate clicks

// In the order of DesktopWords::ax_steps.
struct Step {
  Pattern pattern;
  PatternAttempt code;
};

constexpr std::array<Step, 4> kSteps = {{
    {kInvoke, PatternAttempt::invoke},
    {kToggle, PatternAttempt::toggle},
    {kSelectionItem, PatternAttempt::selection_item},
    {kExpandCollapse, PatternAttempt::expand_collapse},
}};

ElementClickOutcome checked(const ClickPointCheck& check, std::vector<PatternAttempt> attempts) {
  ElementClickOutcome out;
  out.attempts = std::move(attempts);
  if (auto refused = check ? check("clicking") : std::nullopt) {
    out.kind = ElementClickOutcome::Kind::refused;
    out.refusal = std::move(*refused);
  } else {
    out.kind = ElementClickOutcome::Kind::point_checked;
  }
  return out;
}

}  // namespace

ElementClickOutcome click_element_by_uia_pattern(DesktopServices& desktop, const ElementClickRequest& request,
                                             const ClickPointCheck& check) {
  auto& port = desktop.port();
  const bool chromium = request.window && is_chromium_target_window(port, *request.window);
  if (request.modifiers && chromium) return checked(check, {});

  std::vector<PatternAttempt> attempts;
  if (request.element && request.patterns_allowed) {
    const auto offered = port.click_patterns(request.element).value_or(0);
    // Inputs to a modern-app island or a Chromium window are held off for
    // exactly the pattern call, which those windows would otherwise race.
    const std::optional<WindowId> held =
        request.window && (chromium || is_winui_island_window(port, *request.window))
            ? std::optional<WindowId>(port.root_window(*request.window))
            : std::nullopt;
    const auto& names = desktop.words().ax_steps;
    for (std::size_t i = 0; i < kSteps.size(); ++i) {
      const auto& step = kSteps[i];
      if (!(offered & step.pattern)) continue;
      auto done = do_pattern_held(port, held, request.element, step.pattern);
      if (done) {
        attempts.push_back(step.code);
        ElementClickOutcome out;
        out.kind = ElementClickOutcome::Kind::performed;
        out.attempts = std::move(attempts);
        const std::string where =
            request.at ? fmt::format("screen ({},{})", request.at->x, request.at->y) : std::string("not on screen");
        out.message = fmt::format("\xE2\x9C\x85 Performed {} on [{}] ({}).", names[i], request.index, where);
        return out;
      }
      attempts.push_back(step.code);
      if (step.pattern == kInvoke) {
        velmoran::log::write(velmoran::log::Level::debug, "quv-driver::click",
                             fmt::format("{} on [{}]: {}, trying Toggle", names[i], request.index, done.error().message));
      }
    }
  }
  if (request.modifiers && request.window &&
      classify_background_target(desktop, *request.window, BackgroundEventKind::mouse_click)) {
    return checked(check, std::move(attempts));
  }
  if (request.element && request.check_point) return checked(check, std::move(attempts));
  ElementClickOutcome out;
  out.attempts = std::move(attempts);
  return out;
}

Result<bool> repeat_invoke_worker(DesktopServices& desktop, const ElementRef& element, std::uint64_t count,
                           std::optional<WindowId> window) {
  auto& port = desktop.port();
  if (!element || !(port.click_patterns(element).value_or(0) & kInvoke)) return false;
  const std::optional<WindowId> held = window ? activation_held_root(port, *window) : std::nullopt;
  const std::uint64_t calls = std::max<std::uint64_t>(count, 2);
  for (std::uint64_t i = 0; i < calls; ++i) {
    if (i > 0) velmoran::time::wait_blocking(desktop.clock(), kInvokeGap);
    auto done = do_pattern_held(port, held, element, kInvoke);
    if (!done) return fail(fmt::format("UIA Invoke #{}: {}", i, done.error().message));
  }
  return true;
}

}  // namespace quv::desktop
