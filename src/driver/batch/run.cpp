#include "driver/batch/run.hpp"

#include <algorithm>

#include "base/async.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "driver/batch/json_read.hpp"
#include "driver/engine/batch_support.hpp"
#include "driver/engine/recovery_hint.hpp"
#include "driver/engine/results.hpp"

namespace quv::batch {

namespace asio = boost::asio;
namespace text = velmoran::text;
using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// An element token "<snapshot>:<row>".
struct Token {
  std::string snapshot;
  std::uint64_t row = 0;
};
std::optional<Token> split_token(const object& args) {
  auto token = string_member(args, "element_token");
  if (!token) return std::nullopt;
  auto colon = token->find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto row = text::plus_decimal(token->substr(colon + 1));
  if (!row) return std::nullopt;
  return Token{std::string(token->substr(0, colon)), *row};
}

std::size_t leading_ws(std::string_view line) {
  std::size_t n = 0;
  while (std::size_t k = text::leading_white_space(line.substr(n))) n += k;
  return n;
}

struct RowLine {
  std::string role;
  std::string label;
};

// A row line whose label may only be quoted (the menu walk).
std::optional<RowLine> quoted_row(std::string_view line) {
  std::string_view rest = line.substr(leading_ws(line));
  if (!rest.starts_with("- ")) return std::nullopt;
  rest.remove_prefix(2);
  if (rest.starts_with('[')) {
    if (auto close = rest.find("] "); close != std::string_view::npos) rest.remove_prefix(close + 2);
  }
  RowLine out;
  auto space = rest.find(' ');
  out.role = std::string(rest.substr(0, space));
  if (space == std::string_view::npos) return out;
  std::string_view after = rest.substr(space + 1);
  after.remove_prefix(leading_ws(after));
  if (after.starts_with('"')) {
    if (auto close = after.find('"', 1); close != std::string_view::npos) out.label = std::string(after.substr(1, close - 1));
  }
  return out;
}

// A row line with an index and a quoted or parenthesised label (the refind).
std::optional<RowLine> labelled_row(std::string_view line) {
  std::string_view rest = text::trim(line);
  if (!rest.starts_with("- ")) return std::nullopt;
  rest.remove_prefix(2);
  rest.remove_prefix(leading_ws(rest));
  if (!rest.starts_with('[')) return std::nullopt;
  auto close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(close + 1);
  rest.remove_prefix(leading_ws(rest));
  if (rest.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < rest.size() && text::leading_white_space(rest.substr(end)) == 0) ++end;
  RowLine out;
  out.role = std::string(rest.substr(0, end));
  std::string_view after = rest.substr(end);
  after.remove_prefix(leading_ws(after));
  if (after.starts_with('(')) {
    int depth = 0;
    std::size_t k = 0;
    for (; k < after.size(); ++k) {
      if (after[k] == '(') ++depth;
      if (after[k] == ')' && --depth == 0) break;
    }
    if (k == after.size()) return std::nullopt;
    out.label = std::string(after.substr(1, k - 1));
  } else if (after.starts_with('"')) {
    auto q = after.find('"', 1);
    if (q == std::string_view::npos) return std::nullopt;
    out.label = std::string(after.substr(1, q - 1));
  } else {
    return std::nullopt;
  }
  if (text::is_blank(out.label)) return std::nullopt;
  return out;
}

std::string row_marker(std::uint64_t row) { return "- [" + std::to_string(row) + "] "; }

struct RowLookup {
  std::string line;
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
};
std::optional<RowLookup> lookup_row(const BatchServices& services, const Token& token) {
  if (!services.recent_read) return std::nullopt;
  auto read = services.recent_read(token.snapshot, true);
  if (!read) return std::nullopt;
  const std::string marker = row_marker(token.row);
  for (auto line : tree_text_lines(read->tree)) {
    if (text::trim(line).starts_with(marker)) return RowLookup{std::string(line), read->pid, read->window_id};
  }
  return std::nullopt;
}

bool names_delivery_mode(const object& args) {
  auto mode = string_member(args, "delivery_mode");
  return mode && mode->size() == 10 && (text::ascii_iequals(*mode, "background") || text::ascii_iequals(*mode, "foreground"));
}

// The refusal says the same input would work delivered in the foreground.
bool foreground_would_work(const engine::ToolResult& result) {
  bool escalation_test = true;
  if (result.structured) {
    if (const auto* o = result.structured->if_object()) {
      if (const value* effect = o->if_contains("effect")) {
        if (!effect->is_string()) return false;
        const auto e = effect->get_string();
        if (e != "none" && e != "refused" && e != "no_drop") return false;
      }
      if (o->contains("delivery")) return false;
    }
  } else {
    escalation_test = false;
  }
  if (escalation_test) {
    boost::system::error_code ec;
    const value* recommended = result.structured->find_pointer("/escalation/recommended", ec);
    if (!recommended) recommended = result.structured->find_pointer("/refusal/escalation/recommended", ec);
    if (recommended && recommended->is_string() && recommended->get_string() == "foreground") return true;
  }
  const std::string* first = result.first_text();
  return first && (first->find(R"(Retry this action with delivery_mode:"foreground")") != std::string::npos ||
                   first->find(R"(Retry with delivery_mode:"foreground")") != std::string::npos);
}

struct Retried {
  engine::ToolResult result;
  std::optional<std::string> rewrite_note;
  bool foreground_ran = false;
  std::optional<std::string> hint;
};

asio::awaitable<Retried> apply_retries(const BatchServices& services, LocateContext& context, std::string tool,
                                       object args, engine::ToolResult first, std::size_t index,
                                       bool foreground_fallback, bool delivery_named, object& report) {
  Retried out{std::move(first), {}, false, {}};
  bool menu_ran = false;
  // 1. A menu-bar item's stale token runs as invoke_menu.
  if (out.result.error() && tool == "click" && engine::is_stale_element_failure(out.result)) {
    if (auto token = split_token(args); token && services.recent_read) {
      auto read = services.recent_read(token->snapshot, false);
      std::optional<std::vector<std::string>> path;
      if (read) {
        const auto lines = tree_text_lines(read->tree);
        const std::string marker = row_marker(token->row);
        std::size_t at = lines.size();
        for (std::size_t k = 0; k < lines.size(); ++k) {
          if (lines[k].substr(leading_ws(lines[k])).starts_with(marker)) {
            at = k;
            break;
          }
        }
        if (at < lines.size()) {
          auto row = quoted_row(lines[at]);
          if (row && (row->role == "AXMenuItem" || row->role == "AXMenuBarItem") && !row->label.empty()) {
            std::vector<std::string> labels{row->label};
            std::size_t current = leading_ws(lines[at]);
            bool complete = false;
            for (std::size_t k = at; k-- > 0;) {
              const std::size_t indent = leading_ws(lines[k]);
              if (indent >= current) continue;
              auto up = quoted_row(lines[k]);
              if (!up) break;
              if (up->role == "AXMenu") {
                current = indent;
              } else if (up->role == "AXMenuBar") {
                complete = true;
                break;
              } else if ((up->role == "AXMenuItem" || up->role == "AXMenuBarItem") && !up->label.empty()) {
                labels.push_back(up->label);
                current = indent;
              } else {
                break;
              }
            }
            if (complete) {
              std::ranges::reverse(labels);
              path = std::move(labels);
            }
          }
        }
      }
      std::optional<RowLookup> row;
      if (path) row = lookup_row(services, *token);
      if (path && row) {
        object menu_args;
        const value* pid = args.if_contains("pid");
        const value* window_id = args.if_contains("window_id");
        menu_args["pid"] = pid && signed_of(*pid) ? value(*signed_of(*pid)) : value(row->pid);
        menu_args["window_id"] = window_id && unsigned_of(*window_id) ? value(*unsigned_of(*window_id)) : value(row->window_id);
        array labels;
        for (const auto& l : *path) labels.emplace_back(l);
        menu_args["path"] = std::move(labels);
        if (const value* session = args.if_contains("session")) menu_args["session"] = *session;
        const std::string note = std::string(*string_member(args, "element_token")) +
                                 " is a menu-bar item, so it ran as invoke_menu " + joined(*path, " > ");
        report["refound"] = note;
        out.rewrite_note = note;
        tool = "invoke_menu";
        args = menu_args;
        auto running = context.call(tool, value(args));
        out.result = co_await std::move(running);
        menu_ran = true;
      }
    }
  }
  // 2. A stale token is retried once on the same element found again.
  if (!menu_ran && out.result.error() && engine::is_stale_element_failure(out.result)) {
    std::optional<RowLookup> row;
    std::optional<RowLine> parsed;
    if (auto token = split_token(args)) row = lookup_row(services, *token);
    if (row) parsed = labelled_row(row->line);
    if (parsed) {
      WindowSelector window;
      const value* pid = args.if_contains("pid");
      const value* window_id = args.if_contains("window_id");
      window.pid = pid && signed_of(*pid) ? *signed_of(*pid) : row->pid;
      window.window_id = window_id && unsigned_of(*window_id) ? *unsigned_of(*window_id) : row->window_id;
      ElementLocator locator;
      locator.role = parsed->role;
      locator.name = parsed->label;
      locator.tool = tool;
      auto found = co_await resolve_named_target(std::chrono::milliseconds(1500), context, window, locator);
      if (found) {
        auto label = string_member(found->element, "label");
        auto token_text = string_member(found->element, "element_token");
        if (label && folded(*label) == folded(parsed->label) && token_text) {
          const std::string old_token(*string_member(args, "element_token"));
          object refound_args = args;
          refound_args["element_token"] = *token_text;
          refound_args.erase("element_index");
          const std::string note = "element " + old_token + " went stale (the window changed); found the same " +
                                   parsed->role + " \"" + parsed->label + "\" again as " +
                                   element_summary(value(found->element));
          report["refound"] = note;
          out.rewrite_note = note;
          args = refound_args;
          auto running = context.call(tool, value(args));
          out.result = co_await std::move(running);
        }
      }
    }
  }
  // 3. Background input refused: once more in the foreground, when allowed.
  if (out.result.error() && foreground_would_work(out.result) && !delivery_named &&
      tool_schema_declares(*services.registry, tool, "delivery_mode")) {
    if (foreground_fallback) {
      object fg = args;
      fg["delivery_mode"] = "foreground";
      report["delivery_fallback"] = "foreground";
      auto running = context.call(tool, value(std::move(fg)));
      out.result = co_await std::move(running);
      out.foreground_ran = true;
    } else {
      out.hint = " To run it, send the batch again from step " + std::to_string(index + 1) +
                 R"( with "delivery_mode":"foreground" on this step, or set "foreground_fallback":true on run_steps (the window is activated and the pointer may move).)";
    }
  }
  co_return out;
}

WindowContext direct_window(std::int64_t pid, std::uint64_t window_id) { return {{}, {}, pid, window_id, true}; }

WindowSelector selector_of(const WindowContext& w) {
  WindowSelector s;
  s.pid = w.pid;
  s.window_id = w.window_id;
  return s;
}

}  // namespace

std::string result_summary_text(const engine::ToolResult& result) {
  auto first = engine::first_result_text(result);
  if (!first) return {};
  std::string_view line = *first;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  bool cut = false;
  std::string out(text::first_chars(line, 300, &cut));
  if (cut) out += "...";
  return out;
}

bool fill_window_target(object& arguments, const std::optional<WindowContext>& last) {
  if (arguments.contains("pid") && arguments.contains("window_id")) return true;
  if (!last) return false;
  if (!arguments.contains("pid")) arguments["pid"] = last->pid;
  if (!arguments.contains("window_id")) arguments["window_id"] = last->window_id;
  return true;
}

StepOutcome step_failure_outcome(object report, std::size_t index, std::string_view tool, std::string_view phase,
                                 std::string_view code, std::string_view message) {
  report["ok"] = false;
  report["code"] = code;
  report["message"] = message;
  report["phase"] = phase;
  return {std::to_string(index + 1) + ". " + std::string(tool) + " ERROR (" + std::string(phase) + "): " +
              std::string(message),
          std::move(report), false};
}

asio::awaitable<StepOutcome> run_step(const BatchStep& step, const BatchServices& services, LocateContext& context,
                                      WindowSelector& default_window, std::optional<WindowContext>& last_target,
                                      std::size_t index, bool foreground_fallback) {
  const std::string tool = step.name();
  object report{{"index", index}, {"tool", tool}};
  if (step.skipped_read) {
    const std::string message =
        "skipped: a read between actions cannot change the later steps; the end read shows the result (use "
        "wait_for/expect to check a state mid-batch)";
    report["ok"] = true;
    report["skipped"] = true;
    report["message"] = message;
    co_return StepOutcome{std::to_string(index + 1) + ". " + tool + " " + message, std::move(report), true};
  }
  std::vector<std::string> notes;
  if (step.wait_for) {
    auto held = co_await wait_for_check(context, *step.wait_for, default_window);
    if (!held) {
      if (held.error().context) last_target = held.error().context;
      co_return step_failure_outcome(std::move(report), index, tool, "wait_for", held.error().code,
                                     describe_check(*step.wait_for) + " did not hold: " + held.error().message);
    }
    if (!step.wait_for->window.empty()) default_window = step.wait_for->window;
    if (held->window) last_target = held->window;
    report["wait_for"] = object{{"ok", true}, {"waited_ms", held->elapsed.count()}};
    notes.push_back("waited " + std::to_string(held->elapsed.count()) + " ms for " + describe_check(*step.wait_for));
  }
  if (step.action) {
    const StepAction& action = *step.action;
    object args = action.args;
    WindowSelector window = default_window;
    if (!action.target.empty()) {
      default_window = action.target;
      window = action.target;
    }
    if (action.locator.names_element()) {
      ElementLocator locator = action.locator;
      locator.tool = action.tool;
      auto found = co_await resolve_named_target(action.timeout, context, window, locator);
      if (!found) {
        if (found.error().context) last_target = found.error().context;
        co_return step_failure_outcome(std::move(report), index, tool, "find", found.error().code,
                                       found.error().message);
      }
      args["pid"] = found->window.pid;
      args["window_id"] = found->window.window_id;
      args["element_token"] = std::string(string_member(found->element, "element_token").value_or(""));
      const std::string element = element_summary(value(found->element));
      report["target"] = object{{"element", element}, {"window", window_json(found->window)}};
      notes.push_back("on " + element + " in " + describe_window(found->window));
      last_target = found->window;
    } else if (window.app || window.window ||
               (!args.contains("pid") && (window.pid || window.window_id) &&
                tool_schema_declares(*services.registry, action.tool, "pid"))) {
      auto found = co_await resolve_selector_window(context, window);
      if (!found) {
        co_return step_failure_outcome(std::move(report), index, tool, "find", found.error().code,
                                       found.error().message);
      }
      args["pid"] = found->pid;
      if (tool_schema_declares(*services.registry, action.tool, "window_id") && !args.contains("window_id")) {
        args["window_id"] = found->window_id;
      }
      report["target"] = object{{"window", window_json(*found)}};
      last_target = *found;
    } else {
      const value* pid = args.if_contains("pid");
      const value* window_id = args.if_contains("window_id");
      if (pid && signed_of(*pid) && window_id && unsigned_of(*window_id)) {
        last_target = direct_window(*signed_of(*pid), *unsigned_of(*window_id));
      } else if (services.token_window) {
        if (auto resolved = services.token_window(value(args))) {
          if (default_window.empty()) {
            default_window.pid = resolved->first;
            default_window.window_id = resolved->second;
          }
          last_target = direct_window(resolved->first, resolved->second);
        }
      }
    }
    const bool delivery_named = names_delivery_mode(args);
    auto calling = context.call(action.tool, value(args));
    engine::ToolResult first = co_await std::move(calling);
    auto retried = co_await apply_retries(services, context, action.tool, args, std::move(first), index,
                                          foreground_fallback, delivery_named, report);
    const engine::ToolResult& result = retried.result;
    std::string message = result_summary_text(result);
    if (result.error()) {
      if (retried.hint) message += *retried.hint;
      if (retried.foreground_ran) message = "background delivery was refused, and the foreground retry failed: " + message;
      if (retried.rewrite_note) message = *retried.rewrite_note + ", but: " + message;
      report["ok"] = false;
      report["message"] = message;
      if (result.structured && result.structured->is_object()) {
        const auto& o = result.structured->get_object();
        if (auto code = string_member(o, "code")) report["code"] = *code;
        if (const value* hint = o.if_contains("hint")) report["hint"] = *hint;
        if (const value* next = o.if_contains("next_call")) report["next_call"] = *next;
      }
      report["phase"] = "action";
      co_return StepOutcome{std::to_string(index + 1) + ". " + tool + " ERROR (action): " + message, std::move(report),
                            false};
    }
    if (retried.foreground_ran) notes.push_back("background delivery was refused, so it ran in the foreground");
    if (retried.rewrite_note) notes.push_back(*retried.rewrite_note);
    report["ok"] = true;
    report["message"] = message;
    if (!message.empty()) notes.insert(notes.begin(), message);
  }
  if (!step.expect.empty()) {
    const WindowSelector check_window =
        last_target && default_window.empty() ? selector_of(*last_target) : default_window;
    array entries;
    for (std::size_t k = 0; k < step.expect.size(); ++k) {
      const CheckSpec& check = step.expect[k];
      auto held = co_await wait_for_check(context, check, check_window);
      if (!held) {
        if (held.error().context) last_target = held.error().context;
        report["expect"] = std::move(entries);
        const std::string prefix = step.expect.size() >= 2 ? "expect " + std::to_string(k + 1) + " of " +
                                                                  std::to_string(step.expect.size()) + ": "
                                                            : "";
        co_return step_failure_outcome(std::move(report), index, tool, "expect", held.error().code,
                                       prefix + held.error().message);
      }
      if (held->window && (!last_target || !step.action)) last_target = held->window;
      if (!step.action && !check.window.empty()) default_window = check.window;
      entries.push_back(object{{"check", describe_check(check)},
                               {"observed", held->observed ? value(*held->observed) : value(nullptr)},
                               {"ok", true},
                               {"waited_ms", held->elapsed.count()}});
    }
    notes.push_back(std::to_string(step.expect.size()) + " check(s) held");
    report["expect"] = std::move(entries);
  }
  report["ok"] = true;
  if (!report.contains("message")) report["message"] = joined(notes, "; ");
  std::string line = std::to_string(index + 1) + ". " + tool + " ok";
  if (!notes.empty()) line += ": " + joined(notes, "; ");
  co_return StepOutcome{std::move(line), std::move(report), true};
}

namespace {

// The failure names a dialog of the app that holds focus: its window id,
// when it is another window than the last one.
std::optional<std::uint64_t> focused_dialog(std::string_view message, const WindowContext& last) {
  auto phrase = message.find("of the same app holds focus");
  if (phrase == std::string_view::npos) return std::nullopt;
  auto at = message.substr(0, phrase).rfind("window_id ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = message.substr(at + 10);
  std::size_t n = 0;
  while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  auto id = text::plus_decimal(digits.substr(0, n));
  if (!id || *id == last.window_id) return std::nullopt;
  return id;
}

struct RecoveryRead {
  std::string message;
  WindowContext window;
  bool include_screenshot = false;
};

std::optional<RecoveryRead> recovery_read(const object& report, const std::optional<WindowContext>& last) {
  auto message = string_member(report, "message");
  if (!message || !last) return std::nullopt;
  if (auto id = focused_dialog(*message, *last)) {
    const std::string n = std::to_string(*id);
    return RecoveryRead{"window " + n + " of the same app holds focus; its state follows, act on window_id " + n,
                        direct_window(last->pid, *id), false};
  }
  auto code = string_member(report, "code");
  if ((code && *code == "screenshot_context_missing") || message->starts_with("No screenshot")) {
    return RecoveryRead{"window " + std::to_string(last->window_id) + " had no screenshot; one follows, take x,y from it",
                        *last, true};
  }
  return std::nullopt;
}

std::string observation_summary(const object& state) {
  auto status = string_member(state, "since_status");
  const std::string since(string_member(state, "since").value_or(""));
  if (status && *status == "no_change") return "no change since " + since;
  if (status && *status == "diff") {
    auto count = [&](std::string_view key) -> std::uint64_t {
      const value* counts = state.if_contains("diff_counts");
      const value* v = counts ? member_of(*counts, key) : nullptr;
      return v ? unsigned_of(*v).value_or(0) : 0;
    };
    return "changed since " + since + ": " + std::to_string(count("added")) + " added, " +
           std::to_string(count("changed")) + " changed, " + std::to_string(count("removed")) + " removed";
  }
  return "full read (no usable earlier read of this window to diff against)";
}

// What a failed batch says to do next: the failed step's own hint, or,
// for a step whose target, check or time ran out, where to look and from
// which step to send the batch again. The window to read is the last one
// the batch acted in or looked at.
engine::RecoveryHint failed_batch_hint(const object& report, std::size_t index,
                                       const std::optional<WindowContext>& last,
                                       const std::optional<std::string>& session) {
  const std::string n = std::to_string(index + 1);
  if (auto hint = string_member(report, "hint")) {
    engine::RecoveryHint out{"Step " + n + ": " + std::string(*hint), std::nullopt};
    const value* next = report.if_contains("next_call");
    const object* call = next ? next->if_object() : nullptr;
    if (auto tool = call ? string_member(*call, "tool") : std::nullopt) {
      const value* arguments = call->if_contains("arguments");
      out.next_call = engine::NextCall{std::string(*tool), arguments && arguments->is_object()
                                                               ? std::optional(arguments->get_object())
                                                               : std::nullopt};
    }
    return out;
  }
  const std::string_view phase = string_member(report, "phase").value_or("action");
  std::string hint;
  if (phase == "find") {
    hint = "Step " + n + " found no element to act on, so it sent nothing. Read the window, correct the step's role, "
           "name or nth from what it shows, then send the batch again from step " + n + ".";
  } else if (phase == "wait_for") {
    hint = "Step " + n + "'s wait_for check did not hold in time, so it sent nothing. Read the window, then send the "
           "batch again from step " + n + ", with a longer timeout_ms if the window was still changing.";
  } else if (phase == "expect") {
    hint = "Step " + n + " ran, but its expect check did not hold. Read the window before repeating it; send the "
           "batch again from step " + n + " only if its action did not take effect.";
  } else if (phase == "time_budget") {
    hint = "The batch used its 60 s before step " + n + ", which did not run. Send the batch again from step " + n +
           ".";
  } else {
    hint = "Step " + n + " failed as its line says, and the later steps did not run. Read the window before sending "
           "the batch again from step " + n + ".";
  }
  engine::CallTargetHints hints;
  if (session) hints.session = *session;
  const object result;
  const engine::HintContext context{last ? std::optional(last->pid) : std::nullopt,
                                    last ? std::optional(last->window_id) : std::nullopt, "run_steps", hints, result};
  return {std::move(hint), engine::since_latest_read_call(context)};
}

// After a failure the text stays readable behind a large read.
void cut_to_budget(std::vector<engine::ContentItem>& content) {
  std::size_t remaining = 3500;
  bool cut = false;
  for (auto& item : content) {
    if (!item.text) continue;
    const std::size_t n = text::code_points(*item.text);
    if (n <= remaining) {
      remaining -= n;
      continue;
    }
    item.text = std::string(text::first_chars(*item.text, remaining));
    remaining = 0;
    cut = true;
  }
  std::erase_if(content, [](const engine::ContentItem& item) { return item.text && item.text->empty(); });
  if (cut) {
    content.push_back(engine::ContentItem::of_text(
        "[the rest of this read was cut so the step report stays readable; call get_window_state for the full window]"));
  }
}

}  // namespace

asio::awaitable<engine::ToolResult> run_batch(BatchPlan plan, const BatchServices& services) {
  const auto start = services.clock->now();
  std::optional<engine::StepPacing> pacing;
  LocateContext context;
  context.call = [&services, &pacing](std::string name, value args) {
    return services.call(std::move(name), std::move(args), pacing);
  };
  context.clock = services.clock;
  context.session = plan.session;
  context.deadline = start + kBatchBudget;
  if (plan.observe && !plan.observe->contains("query") && !plan.observe->contains("max_depth")) {
    auto since = string_member(*plan.observe, "since");
    const value* max = plan.observe->if_contains("max_elements");
    if (since && *since == "latest" && max && unsigned_of(*max)) context.baseline_max_elements = unsigned_of(*max);
  }
  std::optional<WindowContext> last;
  if (plan.default_window.pid && plan.default_window.window_id) {
    last = direct_window(*plan.default_window.pid, *plan.default_window.window_id);
  }
  WindowSelector default_window = plan.default_window;

  std::vector<std::string> lines;
  array reports;
  std::optional<std::size_t> failed;
  std::optional<RecoveryRead> recovery;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const BatchStep& step = plan.steps[i];
    if (i > 0 && plan.delay.count() > 0) co_await velmoran::async::sleep(*services.clock, plan.delay);
    StepOutcome outcome;
    if (services.clock->now() - start >= kBatchBudget) {
      outcome = step_failure_outcome(
          object{}, i, step.name(), "time_budget", "time_budget",
          "the batch used its " + std::to_string(kBatchBudget.count()) + " s budget before this step");
    } else {
      pacing = engine::StepPacing{i + 1 < plan.steps.size()};
      outcome = co_await run_step(step, services, context, default_window, last, i, plan.foreground_fallback);
      pacing.reset();
    }
    if (!outcome.keep_going) {
      recovery = recovery_read(outcome.report, last);
      if (recovery) last = recovery->window;
    }
    lines.push_back(std::move(outcome.line));
    reports.emplace_back(std::move(outcome.report));
    if (!outcome.keep_going) {
      failed = i;
      break;
    }
  }

  const std::size_t total = plan.steps.size();
  const std::size_t executed = reports.size();
  object structured{{"executed", executed},
                    {"failed_step", failed ? value(*failed) : value(nullptr)},
                    {"ok", !failed},
                    {"steps", std::move(reports)},
                    {"total", total}};
  if (failed) {
    lines.insert(lines.begin(), "run_steps: step " + std::to_string(*failed + 1) + " of " + std::to_string(total) +
                                    " failed; " + std::to_string(*failed) + " step(s) ran before it, " +
                                    std::to_string(total - executed) + " not run");
  } else {
    lines.insert(lines.begin(),
                 "run_steps: " + std::to_string(total) + "/" + std::to_string(total) + " steps ok");
  }

  std::optional<object> observe = plan.observe;
  if (recovery) {
    if (!observe) {
      observe = object{{"include_screenshot", recovery->include_screenshot},
                       {"max_elements", 250},
                       {"pid", recovery->window.pid},
                       {"since", "latest"},
                       {"window_id", recovery->window.window_id}};
      if (plan.session) (*observe)["session"] = *plan.session;
    } else {
      (*observe)["pid"] = recovery->window.pid;
      (*observe)["window_id"] = recovery->window.window_id;
      if (recovery->include_screenshot) (*observe)["include_screenshot"] = true;
    }
    lines.push_back("recovery read: " + recovery->message);
  }
  std::vector<engine::ContentItem> observed_items;
  if (observe) {
    engine::ToolResult result;
    if (!fill_window_target(*observe, last)) {
      result = engine::tool_error_result("no window to observe: no step resolved one");
    } else {
      auto calling = services.call("get_window_state", value(*observe), std::nullopt);
      result = co_await std::move(calling);
    }
    object record{{"tool", "get_window_state"}};
    if (result.error()) {
      const std::string message = result_summary_text(result);
      record["ok"] = false;
      record["message"] = message;
      lines.push_back("observation: get_window_state ERROR: " + message);
    } else {
      record["ok"] = true;
      std::optional<std::string> summary;
      if (result.structured) {
        if (const auto* s = result.structured->if_object()) summary = observation_summary(*s);
        record["state"] = *result.structured;
      }
      if (summary) record["summary"] = *summary;
      lines.push_back(summary ? "observation: " + *summary + " (below)" : "observation: get_window_state ok (below)");
      observed_items = std::move(result.content);
    }
    structured["observation"] = std::move(record);
  }
  std::vector<engine::ContentItem> read_items;
  if (!plan.reads.empty()) {
    array records;
    for (auto& [tool, arguments] : plan.reads) {
      fill_window_target(arguments, last);
      auto calling = services.call(tool, value(arguments), std::nullopt);
      engine::ToolResult result = co_await std::move(calling);
      const std::string message = result_summary_text(result);
      if (result.error()) {
        lines.push_back(tool + ": ERROR: " + message);
      } else {
        lines.push_back(tool + ": ok (below)");
        for (auto& item : result.content) read_items.push_back(std::move(item));
      }
      records.push_back(object{{"message", message}, {"ok", !result.error()}, {"tool", tool}});
    }
    structured["reads"] = std::move(records);
  }

  engine::ToolResult out;
  out.content.push_back(engine::ContentItem::of_text(joined(lines, "\n")));
  for (auto& item : observed_items) out.content.push_back(std::move(item));
  for (auto& item : read_items) out.content.push_back(std::move(item));
  if (failed) cut_to_budget(out.content);
  // Reports and records keep their keys in byte order; a tool's own state
  // is passed on as it came.
  std::optional<value> state;
  if (auto* record = structured.if_contains("observation"); record && record->get_object().contains("state")) {
    state = std::move(record->get_object()["state"]);
    record->get_object().erase("state");
  }
  value v(std::move(structured));
  velmoran::json::sort_keys(v);
  if (state) {
    auto& record = v.get_object()["observation"].get_object();
    record["state"] = std::move(*state);
    object sorted;
    for (const auto* m : velmoran::json::members_by_key(record)) sorted[m->key()] = m->value();
    record = std::move(sorted);
  }
  out.structured = std::move(v);
  if (failed) {
    out.is_error = true;
    const auto& report = out.structured->get_object()["steps"].get_array().back().get_object();
    engine::write_recovery_hint(out, failed_batch_hint(report, *failed, last, plan.session), true);
  }
  co_return out;
}

}  // namespace quv::batch
