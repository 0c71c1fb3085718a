// press_key and hotkey: one key (with held modifiers) or a combination, in
// the window in front (desktop scope), in a target window through real
// input in the foreground, or in the background where the target takes it:
// posted keys where the platform has them, the element that lists the
// accelerator otherwise.

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/async.hpp"
#include "driver/desktop/ax_input.hpp"
#include "driver/desktop/bounded_call.hpp"
#include "driver/desktop/foreground.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/input/key_prep.hpp"
#include "driver/input/tools.hpp"

namespace quv::input {

namespace {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using engine::member;
using velmoran::async::run_blocking_checked;

// What both tools read before they deliver in window scope.
struct WindowKeys {
  std::uint32_t pid = 0;
  // Set only when the arguments resolved to a snapshot element. It is never set together with
  // pixel, because read_window_keys refuses the pair.
  std::optional<snapshots::ElementTarget> element;
  WindowId window = 0;
  bool foreground = false;
  // Once read_window_keys has returned this, the click at the point has already been made.
  std::optional<std::pair<double, double>> pixel;
};

// pid, element, window and delivery choice; the pixel form's click, given
// the window the keys go to.
asio::awaitable<std::expected<WindowKeys, ToolResult>> read_window_keys(const InputServices& s,
                                                                        const engine::CallScope& scope,
                                                                        const value& arguments,
                                                                        std::string_view tool) {
  WindowKeys k;
  auto pid = pid_arg(arguments);
  if (!pid) co_return std::unexpected(std::move(pid.error()));
  k.pid = *pid;
  // The resolution has three outcomes: a refusal that ends the call, an element, or neither, which
  // leaves the window to be found below.
  auto resolution = snapshots::resolve_element_target(*s.store, k.pid, arguments, snapshots::session_label(scope));
  if (auto* refused = std::get_if<ToolResult>(&resolution)) co_return std::unexpected(std::move(*refused));
  if (auto* e = std::get_if<snapshots::ElementTarget>(&resolution)) k.element = *e;
  k.foreground = delivery_mode_arg(arguments) == DeliveryChoice::foreground;
  // The element's own window wins over the window_id argument, since the keys must go where the
  // element lives. Then comes window_id, and only without both the process's first window.
  if (k.element) {
    k.window = k.element->window_id;
  } else if (auto w = unsigned_arg(arguments, "window_id")) {
    k.window = *w;
  } else {
    auto first = co_await first_window_of(s, k.pid);
    if (!first) co_return std::unexpected(std::move(first.error()));
    k.window = *first;
  }
  k.pixel = pixel_form(arguments);
  if (k.pixel) {
    // This is checked before the click, so a call naming two targets is refused with no input
    // sent.
    if (k.element) {
      co_return std::unexpected(engine::tool_error_result(
          fmt::format("Pass either element_token (ax) or x,y (px) to {}, not both.", tool)));
    }
    PixelClickRequest click{k.pid, k.window, k.pixel->first, k.pixel->second, k.foreground,
                            flag_arg(arguments, "from_zoom")};
    // The click is real input, made while the arguments are still being read. Callers therefore
    // validate their key names before they call this function.
    if (auto failed = co_await focus_by_pixel_click(s, scope, arguments, click)) {
      co_return std::unexpected(std::move(*failed));
    }
  }
  co_return k;
}

// The element that lists the accelerator, invoked; none when the call did
// not complete. A provider that hangs keeps its thread, not this call: past
// the deadline, or while an earlier call is stuck, the keys go the way
// keyboard messages would, which the window drops in the background.
std::optional<velmoran::Result<desktop::AcceleratorSearch>> accelerator_invoke_worker(
    DesktopServices& desktop, WindowId window, const std::string& key, const std::vector<std::string>& modifiers) {
  // The work may outlive this call, so the lambda copies the services, key and modifiers instead
  // of referring to the caller's. The token's abandoned flag lets a late search learn that its
  // caller has already given up.
  auto run = desktop::run_bounded_uia_call<velmoran::Result<desktop::AcceleratorSearch>>(
      desktop.words(), desktop.clock(), desktop.uia_provider_gate(),
      {"accelerator invoke", "keyboard message delivery", desktop::kProviderCallDeadline},
      [services = desktop, window, key, modifiers](const desktop::FlightToken& token) mutable {
        // The caller that gave up was told the keys were not delivered.
        return desktop::invoke_accelerator(services, window, key, modifiers, &token.abandoned);
      });
  return std::move(run.value);
}

// None covers both no element and an element whose row has no valid point. The glide then falls
// back on its other destinations, and the foreground focus has no point to click.
std::optional<desktop::Point> element_point(const std::optional<snapshots::ElementTarget>& element) {
  if (!element || !element->row.point_valid) return std::nullopt;
  return desktop::Point{element->row.screen_x, element->row.screen_y};
}

// The element keys go to in the foreground: focused first, clicked at its
// point when the accessibility layer does not confirm the focus.
std::optional<desktop::FocusTarget> focus_target(const std::optional<snapshots::ElementTarget>& element) {
  if (!element) return std::nullopt;
  // The legacy flag travels with the element so that the delivery knows which kind of reference it
  // holds.
  return desktop::FocusTarget{element->row.element, element->row_number, element_point(element),
                              element->row.kind == snapshots::RowKind::legacy};
}

// Real input to the window in front, on the blocking pool; `keys` names the
// call and its target where its element is focused first.
asio::awaitable<std::optional<ToolResult>> send_foreground(const InputServices& s, WindowId window, std::string key,
                                                           std::vector<std::string> modifiers,
                                                           std::string_view task_failed,
                                                           const WindowKeys* keys = nullptr,
                                                           std::string_view label = {}) {
  // The focus target is worked out here, before the task starts, and moved in with the key and
  // modifiers. The services are only referred to, so they must outlive the wait.
  auto deliver = [&s, window, key = std::move(key), modifiers = std::move(modifiers),
                  focus = keys ? focus_target(keys->element) : std::nullopt] {
    return desktop::deliver_keys_foreground(s.desktop(), window, key, modifiers, focus);
  };
  auto sent = co_await run_blocking_checked(s.blocking, "key delivery", std::move(deliver));
  // There are two layers of failure. The outer one means the task did not complete and takes the
  // caller's prefix; the inner one, below, is the delivery's own report.
  if (!sent) co_return engine::tool_error_result(fmt::format("{}{}", task_failed, sent.error().message));
  if (!*sent) {
    // Only a window-scope call passes `keys`, and with it the pid and label needed to name an
    // application that did not answer. Desktop scope gets the plain failure.
    if (keys) co_return delivery_error_result(sent->error(), s.desktop().words(), label, keys->pid, window);
    co_return delivery_error_result(sent->error());
  }
  co_return std::nullopt;
}

class PressKeyTool final : public engine::DriverTool {
 public:
  explicit PressKeyTool(InputServices services) : s_(std::move(services)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return press_key_descriptor(); }

  // The order matters: the key is read first because read_window_keys may click, the background
  // check comes before the cursor moves, and an element is focused before keys are posted.
  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    if (desktop_scope(arguments)) co_return co_await desktop_press(scope, arguments);
    const auto key = get_string_arg(arguments, "key");
    if (!key) co_return key.error();
    const auto modifiers = string_list_arg(arguments, "modifiers");
    auto read = co_await read_window_keys(s_, scope, arguments, "press_key");
    if (!read) co_return std::move(read.error());
    const WindowKeys& k = *read;
    // Any entry in modifiers makes this a combination, which the background check may judge
    // differently from a single key.
    const auto kind = key_event_kind(!modifiers.empty());
    // Posted keys reach the child window a pixel click focused; X11 posts
    // none, so there the pixel form asked for in the foreground stays there.
    const bool background =
        !k.foreground || (k.pixel && s_.desktop().port().platform() != desktop::Platform::linux);
    // Asked for the foreground, the caller is not told to ask for it again.
    if (!k.foreground) {
      // A check that could not run counts as "does not drop", so the keys are still tried.
      auto drops = co_await run_blocking_checked(s_.blocking, "background check", [this, w = k.window, kind] {
        return desktop::classify_background_target(s_.desktop(), w, kind);
      });
      if (drops.value_or(false)) co_return background_unavailable_refusal(s_.desktop().port(), k.window, kind);
    }
    // The pixel form has already clicked its point, so the cursor is not sent anywhere else.
    if (!k.pixel) co_await glide_cursor_to_window(s_, scope, element_point(k.element), k.window);
    const auto& words = s_.desktop().words();
    // Posted keys go to whatever holds the focus: the element takes it first,
    // without its window coming forward. In the foreground the delivery
    // focuses it itself.
    if (background && k.element) {
      // An element excludes a pixel, so this branch is reached only when the caller asked for
      // background delivery.
      desktop::UiaFocusRequest request{
          desktop::CachedElement{k.element->row.kind == snapshots::RowKind::legacy, k.element->row.element}, k.window};
      auto focus = [this, request = std::move(request)] { return desktop::uia_focus_worker(s_.desktop(), request); };
      auto focused = co_await run_blocking_checked(s_.blocking, "element focus", std::move(focus));
      // A focus that could not be run or did not succeed ends the call here, as the posted keys
      // would otherwise reach whatever held the focus before.
      if (!focused) {
        co_return engine::tool_error_result(fmt::format("{} focus task failed: {}", words.ax, focused.error().message));
      }
      if (!*focused) co_return engine::tool_error_result(focused->error().message);
    }
    // Asked for the foreground with a pixel, Linux arrives here while other platforms go on to
    // post the keys. Without a pixel, foreground calls arrive here on every platform.
    if (!background) {
      if (auto failed = co_await send_foreground(s_, k.window, *key, modifiers, "Task error: ", &k, "press_key")) {
        co_return std::move(*failed);
      }
      co_return text_result(
          fmt::format("\u2705 Sent {} via {} on pid {} (delivery_mode:foreground).", *key, words.input_call, k.pid));
    }
    // The key and modifiers are captured by reference: they live in this coroutine, which waits
    // for the task below.
    auto post = [this, w = k.window, &key, &modifiers] {
      return desktop::deliver_keys_background(s_.desktop(), w, *key, modifiers);
    };
    auto posted = co_await run_blocking_checked(s_.blocking, "key delivery", std::move(post));
    if (!posted) co_return task_error(posted.error().message);
    if (!*posted) co_return engine::tool_error_result(posted->error().message);
    // Posting reports only that the keys were handed over, not that the target acted on them, so
    // both the text and the fields say unverified and point to the foreground.
    ToolResult r = text_result(fmt::format(
        "\U0001F4E8 Sent {} to pid {} via {} (not verified). If it didn't land, retry with "
        "delivery_mode:\"foreground\".",
        *key, k.pid, words.posted_input));
    r.structured = object{
        {"path", "key_events"},
        {"key", *key},
        {"verified", false},
        {"verify", "unreadable"},
        {"effect", "unverifiable"},
        {"escalation",
         object{{"recommended", "foreground"},
                {"reason", "background key delivery could not be confirmed \u2014 re-call with "
                           "delivery_mode:\"foreground\" if a screenshot shows the key didn't land."}}}};
    co_return r;
  }

 private:
  // The input is validated before the front window is looked up, so a bad argument is refused
  // without touching the desktop.
  asio::awaitable<ToolResult> desktop_press(const engine::CallScope& scope, const value& arguments) const {
    auto input = contract::read_press_key_input(arguments);
    if (!input) co_return refusal_of(std::move(input.error()));
    auto front = co_await foreground_window(s_);
    if (!front) co_return std::move(front.error());
    // There is no point to give, so the cursor goes to its recorded position if it has one, else
    // to the front window's centre, else to the pointer.
    co_await glide_cursor_to_window(s_, scope, std::nullopt, *front);
    // Absent modifiers become an empty list. No element is passed, so the keys go to whatever has
    // the focus in the front window.
    if (auto failed = co_await send_foreground(s_, *front, input->key, input->modifiers.value_or(std::vector<std::string>{}),
                                               "desktop key task failed: ")) {
      co_return std::move(*failed);
    }
    ToolResult r = text_result(fmt::format("Sent {} to the foreground application (scope:desktop).", input->key));
    r.structured = object{{"scope", "desktop"},
                          {"path", s_.desktop().words().input_call},
                          {"key", input->key},
                          {"effect", "unverifiable"}};
    co_return r;
  }

  InputServices s_;
};

// The key list: keys, or key with modifiers; the error text otherwise.
struct Combination {
  std::vector<std::string> names;  // as given, for the messages
  // Kept in the order given. In the `keys` form these are the names is_modifier_name accepts; in
  // the `key` form they are the `modifiers` argument unfiltered.
  std::vector<std::string> modifiers;
  std::string key;
};

// Takes two forms, and `keys` wins when both are present. For ["ctrl", "shift", "s"] the modifiers
// are ctrl and shift, the key is "s", and names keeps all three for the message.
std::expected<Combination, ToolResult> read_combination(const value& arguments) {
  auto fail = [](std::string_view text) { return std::unexpected(engine::tool_error_result(std::string(text))); };
  Combination c;
  const value* keys = member(arguments, "keys");
  if (keys) {
    if (!keys->is_array()) return fail("Missing required array field keys.");
    for (const auto& k : keys->get_array()) {
      // A single entry that is not a string refuses the whole list, so a combination is not sent
      // with a part missing.
      if (!k.is_string()) return fail("keys must be a non-empty array of strings.");
      c.names.emplace_back(k.get_string());
    }
    if (c.names.empty()) return fail("keys must be a non-empty array of strings.");
    const auto rest = non_modifier_keys(c.names);
    // ["ctrl", "shift"] alone is refused here, which also guarantees that rest.back() below has an
    // element to return.
    if (rest.empty()) return fail("keys must include at least one non-modifier key.");
    c.modifiers = modifier_keys(c.names);
    // The last non-modifier is the key to press, wherever the modifiers stand: ["s", "ctrl"] still
    // gives "s" with ctrl held.
    c.key = rest.back();
    return c;
  }
  const auto key = string_arg(arguments, "key");
  if (!key) return fail("Missing required array field keys.");
  c.modifiers = string_list_arg(arguments, "modifiers");
  c.key = *key;
  // The modifiers come first so that the message reads like the `keys` form: key "s" with
  // modifiers ["ctrl"] is shown as "ctrl+s".
  c.names = c.modifiers;
  c.names.push_back(c.key);
  return c;
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, "+")); }

class HotkeyTool final : public engine::DriverTool {
 public:
  explicit HotkeyTool(InputServices services) : s_(std::move(services)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return hotkey_descriptor(); }

  // Picks one of three routes: the accelerator search, real input in the foreground, or posted
  // keys. The combination is read before the window because reading the window may click, and an
  // invalid list should stop the call first.
  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    if (desktop_scope(arguments)) co_return co_await desktop_hotkey(scope, arguments);
    auto combination = read_combination(arguments);
    if (!combination) co_return std::move(combination.error());
    const Combination& c = *combination;
    auto read = co_await read_window_keys(s_, scope, arguments, "hotkey");
    if (!read) co_return std::move(read.error());
    const WindowKeys& k = *read;
    const auto kind = key_event_kind(!c.modifiers.empty());
    const std::string combo = joined(c.names);
    auto& port = s_.desktop().port();
    const auto& words = s_.desktop().words();
    // The pixel form skips the accelerator route: its click chose where the keys should land,
    // while an accelerator is looked up across the window.
    if (!k.pixel) {
      co_await glide_cursor_to_window(s_, scope, element_point(k.element), k.window);
      // Toolkits that drop synthetic keys in the background carry out an
      // accelerator through the element that lists it.
      auto modern = co_await run_blocking_checked(s_.blocking, "window kind",
                                                  [&] { return desktop::is_winui_island_window(port, k.window); });
      // A XAML window takes this route even when the foreground was asked for; on Linux only
      // background calls do. If the window kind could not be read, it counts as not XAML.
      if (modern.value_or(false) || (port.platform() == desktop::Platform::linux && !k.foreground)) {
        co_return co_await accelerator_route(k, c, combo, kind, modern.value_or(false));
      }
    }
    if (k.foreground) {
      // Passing `&k` lets the delivery focus the element first and name the application if it does
      // not answer.
      if (auto failed = co_await send_foreground(s_, k.window, c.key, c.modifiers, "Task error: ", &k, "hotkey")) {
        co_return std::move(*failed);
      }
      co_return text_result(fmt::format("\u2705 Pressed {} on pid {} via {} ({} target).", combo, k.pid,
                                        words.input_call, native_word()));
    }
    // Past this point keys are posted, which is not done for a combination aimed by pixel; the
    // refusal comes in its place.
    if (k.pixel) co_return background_unavailable_refusal(port, k.window, kind);
    auto drops = co_await run_blocking_checked(s_.blocking, "background check", [this, w = k.window, kind] {
      return desktop::classify_background_target(s_.desktop(), w, kind);
    });
    // As in press_key, only a definite "drops" refuses; a failed check lets the post go ahead.
    if (drops.value_or(false)) co_return background_unavailable_refusal(port, k.window, kind);
    auto posted = co_await run_blocking_checked(s_.blocking, "key delivery", [this, w = k.window, &c] {
      return desktop::deliver_keys_background(s_.desktop(), w, c.key, c.modifiers);
    });
    if (!posted) co_return task_error(posted.error().message);
    if (!*posted) co_return engine::tool_error_result(posted->error().message);
    co_return text_result(fmt::format("\u2705 Pressed {} on pid {} via {} ({} target).", combo, k.pid,
                                      words.posted_input, native_word()));
  }

 private:
  // Used only in the result texts. Every platform other than Linux is reported as Win32.
  [[nodiscard]] std::string_view native_word() const {
    return s_.desktop().port().platform() == desktop::Platform::linux ? "X11" : "Win32";
  }

  // `modern`: a XAML window, whose accelerators go this way whatever the
  // delivery choice; otherwise keys asked for in the background, which this
  // platform cannot post.
  asio::awaitable<ToolResult> accelerator_route(const WindowKeys& k, const Combination& c, const std::string& combo,
                                                BackgroundEventKind kind, bool modern) const {
    struct Invoked {
      std::optional<velmoran::Result<desktop::AcceleratorSearch>> search;
      bool unanswered = false;  // the window's application did not answer the search
    };
    auto invoked = co_await run_blocking_checked(s_.blocking, "accelerator", [this, w = k.window, &c] {
      Invoked out{accelerator_invoke_worker(s_.desktop(), w, c.key, c.modifiers)};
      // Asked only when the search completed with an error, and inside the same blocking task, so
      // this query does not run on the coroutine's thread.
      out.unanswered = out.search && !*out.search && s_.desktop().port().window_unanswered(w);
      return out;
    });
    if (!invoked) co_return task_error(invoked.error().message);
    auto& port = s_.desktop().port();
    const auto& words = s_.desktop().words();
    // Tested before the search's own error, so the caller hears that the application is not
    // answering rather than a less telling failure.
    if (invoked->unanswered) co_return unanswered_app_result(words, "hotkey", k.pid, k.window, std::nullopt);
    const auto& search = invoked->search;
    // No search result means the bounded call was given up, so the combination is reported as
    // undeliverable in the background.
    if (!search) co_return background_unavailable_refusal(port, k.window, kind);
    if (!*search) {
      co_return engine::tool_error_result(fmt::format("hotkey ({} path): {}", words.ax, search->error().message));
    }
    // The search ran but no element was invoked. A background call on Linux gets the usual
    // refusal, while a XAML target gets the longer text with the number of elements scanned,
    // because the foreground choice leads back to this same route.
    if (!search->value().invoked) {
      if (!modern) co_return background_unavailable_refusal(port, k.window, kind);
      co_return engine::tool_error_result(fmt::format(
          "hotkey on a modern XAML / UWP target (pid {0}, hwnd {1}) could not find a UIA AcceleratorKey or "
          "`(Ctrl+X)`-style name hint matching `{2}` (scanned {3} element(s)). PostMessage WM_KEYDOWN/UP is ignored "
          "by this target's input pipeline. Common cause: the action is nested behind a closed menu (e.g. modern "
          "Notepad's Save under the File menu) \u2014 its element isn't in the visible subtree until the menu is "
          "opened. Call `get_window_state(pid={0}, window_id={1})` to inspect available UIA actions, then use an "
          "exposed accelerator or `click` the matching element directly.",
          k.pid, k.window, combo, search->value().scanned));
    }
    const std::string_view target =
        port.platform() == desktop::Platform::linux ? "accessibility accelerator" : "XAML / UWP target";
    co_return text_result(fmt::format("\u2705 Pressed {} on pid {} via {} ({}).", combo, k.pid, words.ax_invoke, target));
  }

  // Follows the same steps as desktop_press, with the extra rule that the list must hold a
  // non-modifier key. That is tested before the front window is looked up, so nothing moves for a
  // list like ["ctrl"].
  asio::awaitable<ToolResult> desktop_hotkey(const engine::CallScope& scope, const value& arguments) const {
    auto input = contract::read_hotkey_input(arguments);
    if (!input) co_return refusal_of(std::move(input.error()));
    const auto rest = non_modifier_keys(input->keys);
    if (rest.empty()) co_return engine::tool_error_result("keys must include at least one non-modifier key.");
    auto front = co_await foreground_window(s_);
    if (!front) co_return std::move(front.error());
    co_await glide_cursor_to_window(s_, scope, std::nullopt, *front);
    // The split matches read_combination: the last non-modifier is pressed while the modifiers are
    // held in their given order.
    if (auto failed = co_await send_foreground(s_, *front, rest.back(), modifier_keys(input->keys),
                                               "desktop hotkey task failed: ")) {
      co_return std::move(*failed);
    }
    // Reports the list as the caller gave it, modifiers included, rather than the split that was
    // delivered.
    array keys;
    for (const auto& k : input->keys) keys.emplace_back(k);
    ToolResult r = text_result(
        fmt::format("Sent {} to the foreground application (scope:desktop).", joined(input->keys)));
    r.structured = object{{"scope", "desktop"},
                          {"path", s_.desktop().words().input_call},
                          {"keys", std::move(keys)},
                          {"effect", "unverifiable"}};
    co_return r;
  }

  InputServices s_;
};

}  // namespace

// Returns the bare tool. The check that pid and window belong together is not part of it and comes
// from wrapping it with guarded_input_tool.
std::unique_ptr<engine::DriverTool> make_press_key_tool(InputServices services) {
  return std::make_unique<PressKeyTool>(std::move(services));
}

std::unique_ptr<engine::DriverTool> make_hotkey_tool(InputServices services) {
  return std::make_unique<HotkeyTool>(std::move(services));
}

}  // namespace quv::input
