/*
 * Carries out the driver calls of a script. handle_script_op refuses reserved or foreign
 * arguments, looks the operation up by name and returns the matching coroutine. The locating
 * operations reach windows and elements through Locating, whose calls go through the same nested
 * tool pipeline as the tools; plain tools and actions end in call_driver_tool, which turns a tool
 * result into one JSON object or a failure. The ScriptRun they share gives session, clock and
 * deadline, and collects the non-text content of results; the coroutines hold it by reference, so
 * it must outlive them.
 */
#include "driver/script/host.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <unordered_map>

#include "base/async.hpp"
#include "base/json_tree.hpp"
#include "driver/batch/json_read.hpp"
#include "driver/batch/search.hpp"
#include "driver/script/result.hpp"

namespace quv::script {

namespace asio = boost::asio;
using batch::signed_of;
using batch::unsigned_of;
using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

// These names go to the pipeline as they are, and also decide what a script may call: kind_of and
// script_tools are both built from the two lists, so a tool added to one is allowed at once.
constexpr std::array<std::string_view, 10> kActionTools = {"click",    "double_click", "right_click", "set_value",
                                                           "type_text", "press_key",   "hotkey",      "scroll",
                                                           "drag",      "move_cursor"};
constexpr std::array<std::string_view, 6> kPlainTools = {"launch_app",       "list_apps",    "list_windows",
                                                         "get_window_state", "verify_state", "zoom"};
constexpr std::size_t kKeptItems = 2;
constexpr std::size_t kFindLimit = 50;
constexpr std::uint64_t kMaxPatienceMs = 10000;
constexpr auto kAppRetry = std::chrono::milliseconds(250);
constexpr auto kDefaultActionWait = std::chrono::milliseconds(3000);
constexpr auto kDefaultCheckWait = std::chrono::milliseconds(5000);

// What a script's operation is, by its name: one look-up a call, where a
// walk over every name compared up to sixteen texts.
enum class OpKind : std::uint8_t { sleep, get_app, find, wait_for, action, plain };

std::optional<OpKind> kind_of(std::string_view op) {
  // Built on first use and kept. The keys are views of string literals, so they stay valid.
  static const std::unordered_map<std::string_view, OpKind> kinds = [] {
    std::unordered_map<std::string_view, OpKind> out{{"sleep", OpKind::sleep},
                                                     {"get_app", OpKind::get_app},
                                                     {"find", OpKind::find},
                                                     {"wait_for", OpKind::wait_for}};
    for (auto name : kActionTools) out.emplace(name, OpKind::action);
    for (auto name : kPlainTools) out.emplace(name, OpKind::plain);
    return out;
  }();
  const auto it = kinds.find(op);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

HostReply failed(std::string message, std::string code) {
  return std::unexpected(CallFailure{std::move(message), std::move(code)});
}

HostReply located_failure(const batch::LocateFailure& f) { return failed(f.message, f.code); }

// The locator services of one operation, calling through the pipeline.
struct Locating {
  batch::LocateContext context;
  explicit Locating(ScriptRun& run) {
    // Holds the run by reference, so a Locating must not outlive it. The other members are copied
    // when it is made.
    context.call = [&run](std::string name, value args) {
      return engine::call_tool_nested(run.scope, *run.runtime, std::move(name), std::move(args));
    };
    context.clock = run.clock;
    context.session = run.session;
    context.deadline = run.deadline;
  }
};

std::string first_text_line(std::string_view text) {
  // Without a newline, find gives npos and substr keeps the whole text. "denied\r\nmore" gives
  // "denied".
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// `action`: one of the action tools, paced as a batch step is.
asio::awaitable<HostReply> call_driver_tool(ScriptRun& run, std::string tool, object args, bool action) {
  // The run's own session is set last, over whatever the arguments hold, so the call stays in that
  // session.
  if (run.session) args["session"] = *run.session;
  const engine::StepPacing pacing{action};
  engine::ToolResult result =
      co_await engine::call_tool_nested(run.scope, *run.runtime, std::move(tool), value(std::move(args)), pacing);
  std::string joined;
  for (auto& item : result.content) {
    if (item.text) {
      // Text items are joined by newlines; empty ones at the start add no blank line, as nothing
      // has been joined yet.
      if (joined.empty()) {
        joined = std::move(*item.text);
      } else {
        joined += '\n';
        joined += *item.text;
      }
      continue;
    }
    run.collected.push_back(std::move(item));
    // Content that is not text is kept for the run as a whole, and only the latest two items: a
    // third one pushes out the oldest.
    if (run.collected.size() > kKeptItems) run.collected.erase(run.collected.begin());
  }
  // Points into result.structured, so it must not be read after the move further down.
  const object* structured = result.structured ? result.structured->if_object() : nullptr;
  if (result.error()) {
    auto code = structured ? batch::string_member(*structured, "code") : std::nullopt;
    // Only the first line of the tool's text is used, cut to 500 characters. The hint is added
    // after the cut, so it is not shortened.
    std::string message = truncate_chars(joined.empty() ? "failed" : first_text_line(joined), 500);
    if (auto hint = structured ? batch::string_member(*structured, "hint") : std::nullopt) {
      message += " Hint: " + std::string(*hint);
    }
    co_return failed(std::move(message), code ? std::string(*code) : "tool_error");
  }
  object out;
  // A structured object becomes the reply itself; any other structured value is put under
  // "result", so a script gets an object either way.
  if (structured) out = std::move(result.structured->as_object());
  else if (result.structured) out["result"] = std::move(*result.structured);
  // The tool's text is added only where the structured object has no `text` of its own, which
  // would otherwise be overwritten.
  if (!joined.empty() && !out.contains("text")) out["text"] = truncate_chars(joined, 12000);
  co_return value(std::move(out));
}

// The `ms` member as a wait: a non-negative integer, else 0.
std::uint64_t ms_arg(const object& args) {
  const value* v = args.if_contains("ms");
  return v ? unsigned_of(*v).value_or(0) : 0;
}

// The first of `keys` that `args` holds.
std::optional<std::string_view> first_present_key(const object& args, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (args.contains(key)) return key;
  }
  return std::nullopt;
}

asio::awaitable<HostReply> sleep_op(object args, const ScriptRun& run) {
  const std::uint64_t ms = ms_arg(args);
  velmoran::time::Clock& clock = *run.clock;
  const auto now = clock.now();
  // 1u << 30 is 1073741824 ms, about 12 days. The cap keeps a huge `ms` from overflowing when it
  // is converted and added to the time.
  const auto wait = std::chrono::milliseconds(std::min<std::uint64_t>(ms, 1u << 30));
  // A sleep that would pass the deadline waits for what is left and then fails: with 200 ms left,
  // a sleep of 500 waits 200 and reports a timeout. One that ends exactly on the deadline
  // succeeds.
  if (run.deadline < now + wait) {
    if (run.deadline > now) co_await velmoran::async::sleep(clock, run.deadline - now);
    co_return failed("the script's wall-time limit was reached during sleep", "timeout");
  }
  if (wait.count() > 0) co_await velmoran::async::sleep(clock, wait);
  co_return value(nullptr);
}

asio::awaitable<HostReply> get_app_op(object args, ScriptRun& run) {
  batch::WindowSelector selector;
  if (const value* v = args.if_contains("pid")) selector.pid = signed_of(*v);
  if (const value* v = args.if_contains("window_id")) selector.window_id = unsigned_of(*v);
  if (auto v = batch::string_member(args, "app")) selector.app = std::string(*v);
  if (auto v = batch::string_member(args, "window")) selector.window = std::string(*v);
  // A member of the wrong type leaves its field empty, so a call with nothing usable ends here
  // instead of matching just any window.
  if (selector.empty()) co_return failed("getApp needs an app name, bundle id, pid or windowId", "invalid_args");
  std::uint64_t patience = 0;
  // Without `timeout_ms` the patience is 0 and there is a single look-up. Larger values are
  // lowered to 10000 rather than refused.
  if (const value* v = args.if_contains("timeout_ms")) patience = std::min(unsigned_of(*v).value_or(0), kMaxPatienceMs);
  const auto give_up = run.clock->now() + std::chrono::milliseconds(patience);
  Locating locating(run);
  for (;;) {
    auto found = co_await batch::resolve_selector_window(locating.context, selector);
    if (found) co_return value(batch::window_json(*found));
    const auto& f = found.error();
    // The time is tested after a look-up, so there is at least one. With a patience of 600 ms and
    // instant look-ups they fall at 0, 250, 500 and 750 ms, the last one past the limit.
    // "lookup_failed" is returned at once, without another try.
    if (f.code == "lookup_failed" || run.clock->now() >= give_up) {
      co_return failed(f.message + (f.code == "app_not_found" ? "; launch it with quv.launch()" : ""), f.code);
    }
    co_await velmoran::async::sleep(*run.clock, kAppRetry);
  }
}

asio::awaitable<HostReply> find_op(object args, ScriptRun& run) {
  std::optional<std::string> text;
  // `text` is taken out before read_step_target reads the arguments, and put into the locator
  // again for the row search below. A `text` that is no string counts as not given.
  if (auto it = args.find("text"); it != args.end()) {
    if (it->value().is_string()) text = std::string(it->value().get_string());
    args.erase(it);
  }
  auto target = batch::read_step_target(args);
  if (!target) co_return failed(target.error().full(), "invalid_args");
  auto& [selector, locator] = *target;
  Locating locating(run);
  auto windows = co_await batch::search_windows(locating.context, selector);
  if (!windows) co_return located_failure(windows.error());
  array found;
  for (const auto& window : *windows) {
    // A window that cannot be read ends the whole search with its failure; rows found in earlier
    // windows are not returned.
    auto read = co_await batch::read_window_elements(locating.context, window);
    if (!read) co_return located_failure(read.error());
    const object where{{"window_id", window.window_id},
                       {"title", window.title ? value(*window.title) : value(nullptr)}};
    if (!text) {
      for (const value* row : batch::match_elements(read->elements, locator)) {
        object entry;
        // Only these members are copied, and only where the element has them, so an entry may lack
        // some.
        for (auto key : {"element_token", "role", "label", "value", "enabled", "selected", "frame"}) {
          if (const value* v = batch::member_of(*row, key)) entry[key] = *v;
        }
        entry["window"] = where;
        found.push_back(std::move(entry));
      }
    }
    // Rows from the window's tree are added with or without `text`; with it, they are the only
    // ones, since the element match above is skipped.
    batch::ElementLocator rows = locator;
    rows.text = text;
    for (auto& row : batch::display_only_rows(read->tree, rows)) {
      if (auto* o = row.if_object()) (*o)["window"] = where;
      found.push_back(std::move(row));
    }
    // Tested once a window is done, then cut: 30 rows from the first and 35 from the second make
    // 65, of which 50 are kept, and no further window is read.
    if (found.size() >= kFindLimit) {
      found.resize(kFindLimit);
      break;
    }
  }
  co_return value(std::move(found));
}

asio::awaitable<HostReply> wait_for_op(object args, ScriptRun& run) {
  auto check = batch::parse_check_spec(value(args), kDefaultCheckWait);
  if (!check) co_return failed(check.error().full(), "invalid_args");
  Locating locating(run);
  // Named first: g++ 12 destroys a braced temporary in a co_await twice.
  batch::WindowSelector any_window;
  // The selector is empty, so which windows are looked at is not narrowed from here. The default
  // wait was given to the parser above.
  auto held = co_await batch::wait_for_check(locating.context, *check, any_window);
  if (!held) {
    co_return failed(batch::describe_check(*check) + " did not hold: " + held.error().message, held.error().code);
  }
  co_return value(object{{"ok", true},
                         {"observed", held->observed ? value(*held->observed) : value(nullptr)},
                         {"waited_ms", held->elapsed.count()}});
}

asio::awaitable<HostReply> action_op(std::string tool, object args, ScriptRun& run) {
  auto wait = kDefaultActionWait;
  if (auto it = args.find("timeout_ms"); it != args.end()) {
    // A null `timeout_ms` means the default wait. Otherwise a value out of range is refused, not
    // lowered as getApp does. It is erased either way, as it is meant for the locating here and
    // not for the tool.
    if (!it->value().is_null()) {
      auto ms = unsigned_of(it->value());
      if (!ms || *ms > 10000) co_return failed("`timeout_ms` must be an integer 0 to 10000", "invalid_args");
      wait = std::chrono::milliseconds(*ms);
    }
    args.erase(it);
  }
  // For type_text `text` is an argument of the tool itself and is passed on, so only the other
  // actions refuse it.
  if (tool != "type_text" && args.contains("text")) {
    co_return failed("`text` only works in wait_for/expect; target an element by role and name", "invalid_args");
  }
  auto target = batch::read_step_target(args);
  if (!target) co_return failed(target.error().full(), "invalid_args");
  auto& [selector, locator] = *target;
  std::optional<object> aimed;
  Locating locating(run);
  // An action is aimed in one of three ways: by role or name, which finds the element first; by
  // app, pid or window alone, which finds just the window; or by what the arguments already hold,
  // which go on unchanged.
  if (locator.role || locator.name) {
    if (tool == "drag") co_return failed("drag takes coordinates, not a role/name target", "invalid_args");
    // A role or name together with a token or coordinates would give two targets, so the call is
    // refused before anything is looked up.
    if (auto key = first_present_key(args, {"element_token", "x", "y"})) {
      co_return failed("target by role/name OR by `" + std::string(*key) + "`, not both", "invalid_args");
    }
    locator.tool = tool;
    auto found = co_await batch::resolve_named_target(wait, locating.context, selector, locator);
    if (!found) co_return located_failure(found.error());
    // The window and the token come from the same match and replace whatever `pid` or `window_id`
    // the script gave, so the tool acts on the element that was found.
    args["pid"] = found->window.pid;
    args["window_id"] = found->window.window_id;
    args["element_token"] = std::string(batch::string_member(found->element, "element_token").value_or(""));
    aimed = object{{"element", batch::element_summary(value(found->element))},
                   {"window", batch::window_json(found->window)}};
  } else if (!args.contains("window_id") && (selector.pid || selector.app || selector.window) &&
             !batch::names_element_token(args)) {
    // Neither a window id nor an element token was given, so the selector has to lead to one
    // window, whose ids are filled in for the tool.
    auto found = co_await batch::resolve_selector_window(locating.context, selector);
    if (!found) co_return located_failure(found.error());
    args["pid"] = found->pid;
    args["window_id"] = found->window_id;
  }
  auto reply = co_await call_driver_tool(run, std::move(tool), std::move(args), true);
  // Tells the script which element and window a role or name led to. Failures are returned without
  // it.
  if (reply && aimed && reply->is_object()) reply->as_object()["target"] = std::move(*aimed);
  co_return reply;
}

// Lets handle_script_op, which is no coroutine, return a reply that is already known as an
// awaitable.
asio::awaitable<HostReply> answered(HostReply reply) { co_return reply; }

std::string allowed_list() {
  std::string out;
  for (auto name : script_tools()) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

}  // namespace

const std::vector<std::string_view>& script_tools() {
  // Built once; the order, actions before plain tools, is also the order in which a refusal lists
  // them.
  static const std::vector<std::string_view> tools = [] {
    std::vector<std::string_view> out(kActionTools.begin(), kActionTools.end());
    out.insert(out.end(), kPlainTools.begin(), kPlainTools.end());
    return out;
  }();
  return tools;
}

// Not a coroutine itself: the operation's own is the only frame a call
// makes here. Each takes what it reads by value, as it outlives this.
asio::awaitable<HostReply> handle_script_op(std::string op, object args, ScriptRun& run) {
  // The first reserved key in key order is named; looked for in that order
  // only when there is one.
  if (std::ranges::any_of(args, [](const auto& member) { return member.key().starts_with("_"); })) {
    for (const auto* member : velmoran::json::members_by_key(args)) {
      if (member->key().starts_with("_")) {
        return answered(failed("`" + std::string(member->key()) + "` is reserved and cannot be set", "invalid_args"));
      }
    }
  }
  if (auto it = args.find("session"); it != args.end()) {
    // The run's own session may be named, or "default" when it has none. It is then erased, as
    // call_driver_tool sets the session itself; a value that is no string is dropped the same way.
    if (it->value().is_string() && it->value().get_string() != run.session.value_or("default")) {
      return answered(failed("a script runs in its run_script call's session; drop `session`", "invalid_args"));
    }
    args.erase(it);
  }
  const auto kind = kind_of(op);
  if (!kind) {
    return answered(failed("`" + op + "` is not available to scripts; allowed: " + allowed_list(), "not_allowed"));
  }
  // These coroutines do not start until they are awaited, after this function has returned.
  // Arguments are therefore moved into their frames, and `run` must still be there when they
  // resume.
  switch (*kind) {
    case OpKind::sleep: return sleep_op(std::move(args), run);
    case OpKind::get_app: return get_app_op(std::move(args), run);
    case OpKind::find: return find_op(std::move(args), run);
    case OpKind::wait_for: return wait_for_op(std::move(args), run);
    case OpKind::action: return action_op(std::move(op), std::move(args), run);
    case OpKind::plain: break;
  }
  // Plain tools need no locating and go out under the operation's own name, without the pacing of
  // an action.
  return call_driver_tool(run, std::move(op), std::move(args), false);
}

}  // namespace quv::script
