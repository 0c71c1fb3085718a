#include "driver/batch/search.hpp"

#include <algorithm>

#include "base/async.hpp"
#include "base/text.hpp"
#include "driver/batch/json_read.hpp"
#include "driver/contract/title_previews.hpp"
#include "driver/engine/batch_support.hpp"

namespace quv::batch {

namespace asio = boost::asio;
namespace text = velmoran::text;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using namespace std::chrono_literals;

namespace {

constexpr auto kPoll = 100ms;

std::chrono::milliseconds since(const LocateContext& context, velmoran::time::Clock::Instant start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(context.clock->now() - start);
}

LocateFailure failure(std::string code, std::string message) { return {std::move(code), std::move(message), {}}; }

LocateFailure failure_in(std::string code, std::string message, const FoundWindow& window) {
  LocateFailure f = failure(std::move(code), std::move(message));
  attach_window_context(f, window);
  return f;
}

// The first line of the first non-blank text item, or "failed".
std::string error_line(const engine::ToolResult& result) {
  std::string line = engine::first_result_text(result).value_or("failed");
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  if (line.ends_with('\r')) line.pop_back();
  return text::single_line_preview(line, 300);
}

FoundWindow found_window(const object& entry) {
  FoundWindow w;
  if (auto app = string_member(entry, "app_name")) w.app = std::string(*app);
  if (auto title = string_member(entry, "title")) w.title = std::string(*title);
  if (const value* pid = entry.if_contains("pid")) w.pid = signed_of(*pid).value_or(0);
  if (const value* id = entry.if_contains("window_id")) w.window_id = unsigned_of(*id).value_or(0);
  if (const value* on = entry.if_contains("is_on_screen"); on && on->is_bool()) w.on_screen = on->get_bool();
  return w;
}

bool on_screen(const object& entry) {
  const value* on = entry.if_contains("is_on_screen");
  return !on || !on->is_bool() || on->get_bool();
}

std::optional<std::int64_t> z_index(const object& entry) {
  const value* z = entry.if_contains("z_index");
  return z ? signed_of(*z) : std::nullopt;
}

}  // namespace

bool LocateContext::first_read(std::int64_t pid, std::uint64_t window_id) {
  std::lock_guard lock(seen_mutex_);
  return seen_.emplace(pid, window_id).second;
}

asio::awaitable<velmoran::Result<value>> call_tool_json(LocateContext& context, std::string tool, value arguments) {
  if (auto* o = arguments.if_object(); o && context.session) (*o)["session"] = *context.session;
  auto running = context.call(tool, std::move(arguments));
  engine::ToolResult result = co_await std::move(running);
  if (result.error()) co_return velmoran::fail(tool + ": " + error_line(result));
  co_return result.structured ? std::move(*result.structured) : value(nullptr);
}

asio::awaitable<Located<std::vector<FoundWindow>>> find_windows(LocateContext& context,
                                                               const WindowSelector& selector) {
  if (selector.empty()) {
    co_return std::unexpected(
        failure("no_window", "no window to look in: give `app` (or pid and window_id) on this step or an earlier one"));
  }
  object args{{"on_screen_only", false}};
  if (selector.pid) args["pid"] = *selector.pid;
  auto listing = co_await call_tool_json(context, "list_windows", std::move(args));
  if (!listing) co_return std::unexpected(failure("lookup_failed", listing.error().full()));
  array listed;
  if (const value* windows = member_of(*listing, "windows"); windows && windows->is_array()) {
    listed = windows->get_array();
  }
  std::vector<const object*> kept;
  for (const auto& entry : listed) {
    const auto* o = entry.if_object();
    const value* pid = o ? o->if_contains("pid") : nullptr;
    if (pid && signed_of(*pid)) kept.push_back(o);
  }
  const std::string described = format_locate_scope(selector);
  if (selector.app) {
    std::vector<const object*> by_name;
    for (const object* o : kept) {
      if (const value* name = o->if_contains("app_name"); name && engine::app_name_matches(*name, *selector.app)) {
        by_name.push_back(o);
      }
    }
    if (!by_name.empty()) {
      kept = std::move(by_name);
    } else {
      // Not by its windows' names: by the apps that run, their pids.
      std::vector<std::int64_t> pids;
      auto apps = co_await call_tool_json(context, "list_apps", value(object{}));
      if (const value* list = apps ? member_of(*apps, "apps") : nullptr; list && list->is_array()) {
        pids = engine::find_running_app_pids(list->get_array(), *selector.app);
      }
      std::erase_if(kept, [&](const object* o) {
        return std::ranges::find(pids, *signed_of(o->at("pid"))) == pids.end();
      });
      if (kept.empty()) {
        std::vector<std::string> names;
        for (const auto& entry : listed) {
          if (const auto* o = entry.if_object()) {
            if (auto name = string_member(*o, "app_name")) names.emplace_back(*name);
          }
        }
        std::ranges::sort(names);
        names.erase(std::unique(names.begin(), names.end()), names.end());
        std::string list;
        for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
        co_return std::unexpected(failure("app_not_found", "no window of app \"" + *selector.app +
                                                               "\" (apps with windows: " +
                                                               (list.empty() ? "none" : list) + ")"));
      }
    }
  }
  if (selector.window_id && !kept.empty()) {
    std::erase_if(kept, [&](const object* o) {
      const value* id = o->if_contains("window_id");
      return !id || unsigned_of(*id) != selector.window_id;
    });
  }
  if (selector.window) {
    std::vector<value> entries;
    for (const object* o : kept) entries.emplace_back(*o);
    const auto titles = contract::window_title_previews(entries);
    std::erase_if(kept, [&](const object* o) {
      auto title = string_member(*o, "title");
      return !title || folded(*title).find(folded(*selector.window)) == std::string::npos;
    });
    if (kept.empty()) {
      std::string list;
      for (const auto& t : titles) list += (list.empty() ? "" : ", ") + t;
      co_return std::unexpected(failure("window_not_found", "no window titled like \"" + *selector.window +
                                                                "\" for " + described + " (titles: " +
                                                                (list.empty() ? "none" : list) + ")"));
    }
  }
  if (kept.empty()) co_return std::unexpected(failure("window_not_found", "no window for " + described));
  std::ranges::stable_sort(kept, [](const object* a, const object* b) {
    if (on_screen(*a) != on_screen(*b)) return on_screen(*a);
    return z_index(*a) > z_index(*b);  // an unknown index is lower than any
  });
  std::vector<FoundWindow> out;
  for (const object* o : kept) out.push_back(found_window(*o));
  co_return out;
}

asio::awaitable<Located<FoundWindow>> find_frontmost_window(LocateContext& context, const WindowSelector& selector) {
  auto found = co_await find_windows(context, selector);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return found->front();
}

asio::awaitable<Located<std::vector<FoundWindow>>> search_windows(LocateContext& context,
                                                                 const WindowSelector& selector) {
  if (selector.direct()) {
    co_return std::vector<FoundWindow>{FoundWindow{{}, {}, *selector.pid, *selector.window_id, true}};
  }
  auto found = co_await find_windows(context, selector);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::vector<FoundWindow> shown;
  for (const auto& w : *found) {
    if (w.on_screen) shown.push_back(w);
  }
  std::vector<FoundWindow> out = shown.empty() ? std::move(*found) : std::move(shown);
  if (out.size() > 4) out.resize(4);
  co_return out;
}

asio::awaitable<Located<WindowElements>> read_window_elements(LocateContext& context, const FoundWindow& window) {
  const bool bounded = context.baseline_max_elements && context.first_read(window.pid, window.window_id);
  object args{{"pid", window.pid}, {"window_id", window.window_id}, {"include_screenshot", false}};
  if (bounded) args["max_elements"] = *context.baseline_max_elements;
  else args["full_output"] = true;
  auto read = co_await call_tool_json(context, "get_window_state", std::move(args));
  if (!read) co_return std::unexpected(failure_in("read_failed", read.error().full(), window));
  WindowElements out;
  out.window = window;
  if (const value* elements = member_of(*read, "elements"); elements && elements->is_array()) {
    out.elements = elements->get_array();
  }
  if (const value* tree = member_of(*read, "tree_markdown"); tree && tree->is_string()) {
    out.tree = std::string(tree->get_string());
  }
  co_return out;
}

std::optional<bool> row_selection(const value& row) {
  const auto* o = row.if_object();
  if (!o) return std::nullopt;
  std::optional<bool> s;
  if (auto v = string_member(*o, "value")) {
    const std::string word = text::ascii_lower(text::trim(*v));
    if (word == "1" || word == "on" || word == "true" || word == "checked") s = true;
    if (word == "0" || word == "off" || word == "false" || word == "unchecked") s = false;
  }
  if (auto role = string_member(*o, "role"); role && s) {
    const std::string r = normalize_locator_role(*role);
    if (r == "switch" || r == "radiobutton" || r == "checkbox") return s;
  }
  if (const value* selected = o->if_contains("selected"); selected && selected->is_bool()) return selected->get_bool();
  return s;
}

bool row_passes_state(const value& row, const CheckSpec& check) {
  const auto* o = row.if_object();
  if (!o) return false;
  const std::string v(text::trim(string_member(*o, "value").value_or("")));
  if (check.value && v != *check.value) return false;
  if (check.value_contains && folded(v).find(folded(*check.value_contains)) == std::string::npos) return false;
  if (check.enabled) {
    const value* e = o->if_contains("enabled");
    const bool enabled = !e || !e->is_bool() || e->get_bool();
    if (enabled != *check.enabled) return false;
  }
  if (check.selected && row_selection(row).value_or(false) != *check.selected) return false;
  return true;
}

bool looks_like_cell_address(std::string_view name) {
  std::size_t letters = 0;
  while (letters < name.size() && ((name[letters] | 0x20) >= 'a' && (name[letters] | 0x20) <= 'z')) ++letters;
  std::string_view digits = name.substr(letters);
  if (letters < 1 || letters > 3 || digits.empty() || digits.size() > 7 || digits[0] == '0') return false;
  return std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// One window's verdict on a check: held (with what it saw), absent (a gone
// check goes on), or failed.
struct WindowVerdict {
  enum Kind { held, absent, failed } kind = failed;
  std::optional<std::string> observed;
  LocateFailure failure;
};

WindowVerdict judge_check(const CheckSpec& check, const WindowElements& read) {
  const ElementLocator& locator = check.locator;
  const std::string in_window = describe_window(read.window);
  const bool by_element = locator.role || locator.name;
  Rows matches;
  if (by_element) matches = match_elements(read.elements, locator);
  const auto lines = matching_tree_lines(read.tree, locator.role, locator.name, locator.text);
  auto not_found = [&] {
    return WindowVerdict{WindowVerdict::failed, {},
                         failure_in("not_found",
                                    "no " + describe_locator(locator) + " in " + in_window +
                                        nearest_hint(read.elements, locator),
                                    read.window)};
  };
  auto still_present = [&](const std::string& shown) {
    return WindowVerdict{WindowVerdict::failed, {},
                         failure_in("still_present",
                                    describe_locator(locator) + " is still shown in " + in_window + ": " + shown,
                                    read.window)};
  };
  auto state_test = [&]() -> WindowVerdict {
    if (!check.has_state()) {
      return {WindowVerdict::held,
              !matches.empty() ? element_summary(*matches[0]) : text::single_line_preview(lines[0], 120),
              {}};
    }
    Rows candidates;
    if (check.locator.nth) {
      if (*check.locator.nth < matches.size()) candidates.push_back(matches[*check.locator.nth]);
    } else {
      candidates = matches;
    }
    for (const value* row : candidates) {
      if (row_passes_state(*row, check)) return {WindowVerdict::held, element_summary(*row), {}};
    }
    std::string found;
    for (std::size_t k = 0; k < candidates.size() && k < 5; ++k) {
      found += (k ? "; " : "") + element_summary(*candidates[k]);
    }
    if (found.empty()) found = "no addressable match";
    return {WindowVerdict::failed, {},
            failure_in("unexpected_state", describe_check(check) + " expected in " + in_window + ", found " + found,
                       read.window)};
  };
  if (by_element && !matches.empty()) {
    return check.gone ? still_present(element_summary(*matches[0])) : state_test();
  }
  if (by_element && locator.text) return check.gone ? WindowVerdict{WindowVerdict::absent, {}, {}} : not_found();
  if (lines.empty()) return check.gone ? WindowVerdict{WindowVerdict::absent, {}, {}} : not_found();
  return check.gone ? still_present(text::single_line_preview(lines[0], 120)) : state_test();
}

}  // namespace

asio::awaitable<Located<CheckOutcome>> wait_for_check(LocateContext& context, const CheckSpec& check,
                                                     const WindowSelector& default_window) {
  const WindowSelector& selection = check.window.empty() ? default_window : check.window;
  const auto start = context.clock->now();
  const auto deadline = std::min(start + check.timeout, context.deadline);
  for (;;) {
    std::optional<LocateFailure> failed;
    std::optional<CheckOutcome> held;
    auto windows = co_await search_windows(context, selection);
    if (!windows) {
      const auto& code = windows.error().code;
      if (check.gone && (code == "app_not_found" || code == "window_not_found")) {
        co_return CheckOutcome{format_locate_scope(selection) + " is closed", std::nullopt, since(context, start)};
      }
      failed = std::move(windows.error());
    } else {
      std::size_t kept_rows = 0;
      bool ended = false;
      for (const auto& window : *windows) {
        auto read = co_await read_window_elements(context, window);
        if (!read) {
          if (check.gone) continue;
          failed = std::move(read.error());
          ended = true;
          break;
        }
        WindowVerdict verdict = judge_check(check, *read);
        if (verdict.kind == WindowVerdict::held) {
          held = CheckOutcome{std::move(verdict.observed), window, since(context, start)};
          break;
        }
        if (verdict.kind == WindowVerdict::absent) continue;
        if (check.gone) {
          failed = std::move(verdict.failure);
          ended = true;
          break;
        }
        if (!failed || read->elements.size() > kept_rows) {
          failed = std::move(verdict.failure);
          kept_rows = read->elements.size();
        }
      }
      if (!held && !failed && check.gone) {
        held = CheckOutcome{std::nullopt, windows->front(), since(context, start)};
      }
      if (!held && failed && !ended && windows->size() > 1) {
        failed->message += " (searched " + std::to_string(windows->size()) + " windows of the app)";
      }
    }
    if (held) {
      held->elapsed = since(context, start);
      co_return std::move(*held);
    }
    if (!is_retryable_locate_code(failed->code)) co_return std::unexpected(std::move(*failed));
    if (context.clock->now() + kPoll > deadline) {
      failed->message += " (checked for " + std::to_string(since(context, start).count()) + " ms)";
      co_return std::unexpected(std::move(*failed));
    }
    co_await velmoran::async::sleep(*context.clock, kPoll);
  }
}

bool names_element_token(const object& arguments) { return arguments.contains("element_token"); }

asio::awaitable<Located<FoundWindow>> resolve_selector_window(LocateContext& context, const WindowSelector& selector) {
  if (selector.direct()) co_return FoundWindow{{}, {}, *selector.pid, *selector.window_id, true};
  co_return co_await find_frontmost_window(context, selector);
}

namespace {

// The element's role, empty when it has none.
std::string_view role_of(const value& row) {
  const auto* o = row.if_object();
  return (o ? string_member(*o, "role") : std::nullopt).value_or("");
}

// Passes the elements whose role normalizes to one of `roles`.
auto role_in_set(std::vector<std::string_view> roles) {
  return [roles = std::move(roles)](const value& row) {
    return std::ranges::find(roles, normalize_locator_role(role_of(row))) != roles.end();
  };
}

// Text, images and groups only show or hold what can be acted on.
bool is_substantive_role(const value& row) {
  const std::string r = normalize_locator_role(role_of(row));
  return r != "image" && r != "group" && r != "statictext";
}

// Passes the elements whose compacted role is `compacted`.
auto role_equals(std::string compacted) {
  return [compacted = std::move(compacted)](const value& row) { return role_key(role_of(row)) == compacted; };
}

// One window's verdict on a named target: the row, or a failure.
Located<ResolvedTarget> judge_target(const ElementLocator& locator, const WindowElements& read) {
  Rows matches = match_elements(read.elements, locator);
  if (matches.size() >= 2 && !locator.nth) {
    std::optional<Rows> narrowed;
    if (locator.role) {
      narrowed = narrow_matches(matches, role_equals(role_key(*locator.role)));
    } else if (locator.tool == "set_value" || locator.tool == "type_text") {
      narrowed = narrow_matches(matches, role_in_set({"textfield", "popupbutton", "checkbox", "slider"}));
    } else if (locator.tool) {
      narrowed = narrow_matches(matches, is_substantive_role);
    }
    if (narrowed) matches = std::move(*narrowed);
  }
  const std::string in_window = describe_window(read.window);
  const std::string described = describe_locator(locator);
  const value* chosen = nullptr;
  if (matches.empty()) {
    array shown = display_only_rows(read.tree, locator);
    if (!shown.empty()) {
      auto row_text = string_member(shown[0].get_object(), "text").value_or("");
      return std::unexpected(failure_in(
          "not_addressable",
          described + " is in " + in_window + " as `" + text::single_line_preview(row_text, 80) +
              "` but has no element index (it exposes no accessibility actions), so it cannot be targeted by name or "
              "token. Click it by pixel x,y read from the window's screenshot; toolkits that ignore background "
              "clicks also need delivery_mode:\"foreground\". For a tab or sheet tab the app's own shortcut "
              "(press_key ctrl+pagedown for the next sheet) or invoke_menu works without a pixel click",
          read.window));
    }
    std::string cell;
    if (locator.name) {
      const std::string name(text::trim(*locator.name));
      if (looks_like_cell_address(name)) {
        cell = ". If `" + name +
               "` is a spreadsheet cell, only the visible cells are in the tree. Click the Name Box (the combo box "
               "named after the current cell, for example \"A1\"), type_text the address and a newline (\"" +
               name +
               "\\n\"), then type_text the value and press_key tab or return. A window with a dialog open (Tip of the "
               "Day, Confirmation) refuses keys until that dialog is answered";
      }
    }
    return std::unexpected(failure_in(
        "not_found", "no " + described + " in " + in_window + nearest_hint(read.elements, locator) + cell, read.window));
  }
  if (locator.nth) {
    if (*locator.nth >= matches.size()) {
      return std::unexpected(failure_in("not_found",
                                        "nth " + std::to_string(*locator.nth) + " asked but only " +
                                            std::to_string(matches.size()) + " " + described + " in " + in_window,
                                        read.window));
    }
    chosen = matches[*locator.nth];
  } else if (matches.size() == 1) {
    chosen = matches[0];
  } else {
    std::string list;
    for (std::size_t k = 0; k < matches.size() && k < 5; ++k) {
      list += (k ? "; " : "") + ("nth " + std::to_string(k) + ": ") + element_summary(*matches[k]);
    }
    return std::unexpected(failure_in("ambiguous",
                                      std::to_string(matches.size()) + " elements match " + described + " in " +
                                          in_window + "; add `nth` or a more exact name: " + list,
                                      read.window));
  }
  const auto* row = chosen->if_object();
  if (!row || !string_member(*row, "element_token")) {
    return std::unexpected(failure_in(
        "not_addressable", element_summary(*chosen) + " in " + in_window + " has no element_token to act on",
        read.window));
  }
  return ResolvedTarget{*row, read.window};
}

}  // namespace

asio::awaitable<Located<ResolvedTarget>> resolve_named_target(std::chrono::milliseconds timeout,
                                                             LocateContext& context, const WindowSelector& selector,
                                                             const ElementLocator& locator) {
  const auto start = context.clock->now();
  const auto deadline = std::min(start + timeout, context.deadline);
  for (;;) {
    std::optional<LocateFailure> failed;
    auto windows = co_await search_windows(context, selector);
    if (!windows) {
      failed = std::move(windows.error());
    } else {
      std::size_t kept_rows = 0;
      bool ended = false;
      for (const auto& window : *windows) {
        auto read = co_await read_window_elements(context, window);
        if (!read) {
          failed = std::move(read.error());
          ended = true;
          break;
        }
        auto verdict = judge_target(locator, *read);
        if (verdict) co_return std::move(*verdict);
        if (verdict.error().code == "ambiguous" || verdict.error().code == "not_addressable") {
          failed = std::move(verdict.error());
          ended = true;
          break;
        }
        if (!failed || read->elements.size() > kept_rows) {
          failed = std::move(verdict.error());
          kept_rows = read->elements.size();
        }
      }
      if (!ended && windows->size() > 1) {
        failed->message += " (searched " + std::to_string(windows->size()) + " windows of the app)";
      }
    }
    if (!is_retryable_locate_code(failed->code)) co_return std::unexpected(std::move(*failed));
    if (context.clock->now() + kPoll > deadline) {
      if (auto waited = since(context, start).count(); waited >= 1) {
        failed->message += " (waited " + std::to_string(waited) + " ms)";
      }
      co_return std::unexpected(std::move(*failed));
    }
    co_await velmoran::async::sleep(*context.clock, kPoll);
  }
}

}  // namespace quv::batch
