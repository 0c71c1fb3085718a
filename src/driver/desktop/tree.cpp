#include "driver/desktop/tree.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "base/retry.hpp"
#include "base/text.hpp"
#include "driver/desktop/element_query.hpp"

namespace quv::desktop {

namespace log = velmoran::log;
namespace text = velmoran::text;
using Instant = velmoran::time::Clock::Instant;

std::optional<std::string_view> truncation_name(Truncation truncation) {
  switch (truncation) {
    case Truncation::timeout:
      return "timeout";
    case Truncation::node_budget:
      return "node_budget";
    case Truncation::app_lookup_timeout:
      return "app_lookup_timeout";
    case Truncation::none:
      break;
  }
  return std::nullopt;
}

bool WalkBudget::try_visit(Instant now) {
  if (!started) started = now;
  if (truncation == Truncation::timeout || truncation == Truncation::app_lookup_timeout) {
    ++refused;
    return false;
  }
  if (now - *started < time_limit) {
    if (visited + charged < max_nodes) {
      ++visited;
      return true;
    }
    truncation = Truncation::node_budget;
    ++refused;
    return false;
  }
  // A timeout replaces an earlier node_budget.
  truncation = Truncation::timeout;
  ++refused;
  return false;
}

bool WalkBudget::time_exhausted(Instant now) const { return started && now - *started >= time_limit; }

namespace {

// Keeps a name or value only when it holds more than white space; untrimmed.
std::optional<std::string> shown(const std::optional<std::string>& value) {
  if (!value || text::is_blank(*value)) return std::nullopt;
  return value;
}

void escape_into(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (const std::size_t n = text::append_unicode_line_break_escape(out, value, i)) {
      i += n - 1;
      continue;
    }
    const char c = value[i];
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{:04x}", u);
        } else {
          out += c;
        }
    }
  }
}

void quoted(std::string& out, std::string_view value) {
  out += '"';
  escape_into(out, value);
  out += '"';
}

std::string window_hex(std::string_view prefix, WindowId window) { return fmt::format("{}{:x}", prefix, window); }

std::int32_t midpoint(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(a) + b) / 2);
}

constexpr std::array<std::pair<Pattern, std::string_view>, 8> kActions{{
    {kInvoke, "invoke"},
    {kToggle, "toggle"},
    {kSelectionItem, "select"},
    {kExpandCollapse, "expand"},
    {kValue, "set_value"},
    {kRangeValue, "set_value"},
    {kText, "text"},
    {kScroll, "scroll"},
}};

struct Walk {
  DesktopPort& port;
  TreeReader& reader;
  velmoran::time::Clock& clock;
  std::uint64_t max_depth;
  WalkBudget& budget;
  bool complete = true;
  std::vector<TreeElement> records;
  std::vector<TreeLine> lines;
  std::uint64_t next_index = 0;

  void reset_lists() {
    records.clear();
    lines.clear();
    next_index = 0;
  }

  // Appends the element's record and line when it has something to show;
  // yields the parent index its children take.
  std::optional<std::uint64_t> build_record(const TreeNode& node, std::uint64_t depth,
                                            std::optional<std::uint64_t> parent_index, bool in_web_content) {
    const ElementProps& p = node.props;
    TreeElement e;
    e.control_type = p.control_type;
    e.name = shown(p.name);
    e.value = shown(p.value);
    e.automation_id = shown(p.automation_id);
    e.help_text = shown(p.help_text);
    e.enabled = p.enabled;
    if ((p.patterns & kToggle) && p.toggle_state) {
      if (*p.toggle_state != ToggleState::indeterminate) e.selected = *p.toggle_state == ToggleState::on;
    } else if ((p.patterns & kSelectionItem) && p.selection_selected) {
      e.selected = *p.selection_selected;
    }
    for (const auto& [pattern, action] : kActions) {
      if (p.patterns & pattern) e.actions.emplace_back(action);
    }
    if (e.actions.empty() && e.control_type == "MenuItem") e.actions.emplace_back("invoke");
    if (p.is_password == true) {
      e.value.reset();
      e.is_password = true;
    } else if (p.is_password == false && e.control_type == "Edit") {
      e.is_password = false;
    }
    if (!e.name && !e.value && e.actions.empty()) return parent_index;
    e.object = node.element;
    e.depth = depth;
    e.parent_index = parent_index;
    e.in_web_content = in_web_content;
    if (!e.actions.empty()) {
      e.index = next_index++;
      if (p.rect && p.rect->left < p.rect->right && p.rect->top < p.rect->bottom) {
        e.has_rect = true;
        e.left = p.rect->left;
        e.top = p.rect->top;
        e.right = p.rect->right;
        e.bottom = p.rect->bottom;
        e.center_x = midpoint(e.left, e.right);
        e.center_y = midpoint(e.top, e.bottom);
      }
    }
    lines.push_back({depth, format_element_line(e)});
    const auto handed = e.index ? e.index : parent_index;
    records.push_back(std::move(e));
    return handed;
  }

  void walk(const TreeNode& node, std::uint64_t depth, std::optional<std::uint64_t> parent_index,
            bool in_web_content) {
    if (depth > max_depth) {
      complete = false;
      return;
    }
    if (!budget.try_visit(clock.now())) {
      complete = false;
      return;
    }
    const auto handed = build_record(node, depth, parent_index, in_web_content);
    if (!node.props.has_children) return;
    // Children past the depth limit are never read: they only mark the walk
    // incomplete, as their own visit would.
    if (depth + 1 > max_depth) {
      complete = false;
      return;
    }
    auto children = reader.children(node, budget.max_nodes - std::min(budget.max_nodes, budget.visited + budget.charged));
    if (!children) {
      complete = false;
      return;
    }
    const bool web = in_web_content || text::ascii_iequals(node.props.control_type, "Document");
    for (const auto& child : *children) {
      if (!child) {
        complete = false;
        continue;
      }
      walk(*child, depth + 1, handed, web);
    }
  }

  [[nodiscard]] bool any_indexed() const {
    for (const auto& r : records) {
      if (r.index) return true;
    }
    return false;
  }

  void root_fallback(std::uint32_t pid) {
    const auto& target = port.words().tree_target;
    auto children = reader.root_children();
    if (!children) {
      log::write(log::Level::debug, target, children.error().full());
      complete = false;
      return;
    }
    for (std::size_t i = 0; i < children->size(); ++i) {
      const RootChild& child = (*children)[i];
      if (!child.element) {
        log::write(log::Level::debug, target,
                   fmt::format("root child {} fetch failed: {}", i, child.element.error().full()));
        complete = false;
        continue;
      }
      if (!child.pid) {
        log::write(log::Level::debug, target,
                   fmt::format("root child {} ProcessId read failed: {}", i, child.pid.error().full()));
        complete = false;
        continue;
      }
      if (!*child.pid) {
        complete = false;
        continue;
      }
      if (**child.pid != pid) continue;
      auto node = reader.read(*child.element);
      if (!node) {
        log::write(log::Level::debug, target,
                   fmt::format("{} on pid={} match failed: {}", port.words().cache_build, pid, node.error().full()));
        complete = false;
        continue;
      }
      walk(*node, 0, std::nullopt, false);
    }
  }
};

}  // namespace

std::string legacy_role_name(std::int32_t role) {
  switch (role) {
    case 0x00: return "Unknown";
    case 0x01: return "TitleBar";
    case 0x02: return "MenuBar";
    case 0x03: return "ScrollBar";
    case 0x09: return "Window";
    case 0x0A: return "Pane";
    case 0x0B: return "Menu";
    case 0x0C: return "MenuItem";
    case 0x0D: return "ToolTip";
    case 0x12: return "Window";
    case 0x14: return "Group";
    case 0x16: return "ToolBar";
    case 0x17: return "StatusBar";
    case 0x1E: return "Hyperlink";
    case 0x21: return "List";
    case 0x22: return "ListItem";
    case 0x25: return "TabItem";
    case 0x28: return "Image";
    case 0x29: return "Text";
    case 0x2A: return "Edit";
    case 0x2B: return "Button";
    case 0x2C: return "CheckBox";
    case 0x2D: return "RadioButton";
    case 0x2E: return "ComboBox";
    case 0x30: return "ProgressBar";
    case 0x33: return "Slider";
    case 0x38: case 0x39: case 0x3A: case 0x3E: return "SplitButton";
    case 0x3C: return "Tab";
    default: return fmt::format("Role_0x{:X}", static_cast<std::uint32_t>(role));
  }
}

bool legacy_tree_window(DesktopPort& port, WindowId window) {
  if (port.platform() != Platform::windows) return false;
  const auto cls = port.class_name(window);
  return cls && cls->starts_with("SAL");
}

namespace {

bool split_button_role(std::int32_t role) { return role == 0x38 || role == 0x39 || role == 0x3A || role == 0x3E; }

bool invoke_role(std::int32_t role) {
  switch (role) {
    case 0x0C: case 0x1E: case 0x22: case 0x25: case 0x2B: case 0x2C: case 0x2D: case 0x2E:
      return true;
    default:
      return false;
  }
}

struct LegacyWalk {
  DesktopPort& port;
  velmoran::time::Clock& clock;
  WalkBudget& budget;
  std::vector<TreeElement> records;
  std::vector<TreeLine> lines;
  std::uint64_t next_index = 0;

  void walk(const LegacyNode& node, std::uint64_t depth, std::optional<std::uint64_t> parent_index) {
    if (depth > 24 || !budget.try_visit(clock.now())) return;
    const std::int32_t role = node.role.value_or(0);
    TreeElement e;
    e.control_type = legacy_role_name(role);
    e.role = role;
    e.name = shown(node.name);
    const bool kept_action = shown(node.default_action).has_value();
    if (invoke_role(role) || kept_action || split_button_role(role)) e.actions.emplace_back("invoke");
    if (split_button_role(role)) e.actions.emplace_back("expand");
    std::optional<std::uint64_t> handed = parent_index;
    if (e.name || !e.actions.empty()) {
      e.object = node.object;
      e.depth = depth;
      e.parent_index = parent_index;
      if (node.location && node.location->width > 0 && node.location->height > 0) {
        e.has_rect = true;
        e.left = node.location->x;
        e.top = node.location->y;
        e.right = static_cast<std::int32_t>(static_cast<std::int64_t>(node.location->x) + node.location->width);
        e.bottom = static_cast<std::int32_t>(static_cast<std::int64_t>(node.location->y) + node.location->height);
      }
      if (!e.actions.empty()) {
        e.index = next_index++;
        handed = e.index;
        if (e.has_rect) {
          e.center_x = midpoint(e.left, e.right);
          e.center_y = midpoint(e.top, e.bottom);
        }
      }
      lines.push_back({depth, format_element_line(e)});
      records.push_back(std::move(e));
    }
    for (const auto& child : port.legacy_children(node)) walk(child, depth + 1, handed);
  }
};

UiaTreeResult failed(std::string message) { return {std::move(message), {}, false}; }

}  // namespace

std::string render_tree_lines(const std::vector<TreeLine>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out.append(line.depth * 2, ' ');
    out += line.text;
    out += '\n';
  }
  return out;
}

namespace {

// Children a reader left unread are nodes found but not visited; the walk
// stopped for the reader's reason unless it had one of its own.
void note_unread(const TreeReader::Unread& unread, bool& complete, WalkBudget& budget) {
  if (unread.nodes == 0) return;
  complete = false;
  budget.refused += unread.nodes;
  if (budget.truncation != Truncation::none || unread.application_gone) return;
  budget.truncation = unread.out_of_time ? Truncation::timeout : Truncation::node_budget;
}

}  // namespace

std::string quoted_text(std::string_view value) {
  std::string out;
  quoted(out, value);
  return out;
}

std::string escaped_text(std::string_view value) {
  std::string out;
  escape_into(out, value);
  return out;
}

std::string format_element_line(const TreeElement& e) {
  std::string out = "- ";
  if (e.index) {
    out += fmt::format("[{}] ", *e.index);
    out += e.control_type;
    if (e.name) {
      out += ' ';
      quoted(out, *e.name);
    }
    std::vector<std::string> attributes;
    if (e.value) {
      std::string a = "value=";
      quoted(a, *e.value);
      attributes.push_back(std::move(a));
    }
    if (e.automation_id) {
      std::string a = "id=";
      escape_into(a, *e.automation_id);
      attributes.push_back(std::move(a));
    }
    if (e.help_text) {
      std::string a = "help=";
      quoted(a, *e.help_text);
      attributes.push_back(std::move(a));
    }
    if (e.enabled == false) attributes.emplace_back("enabled=false");
    if (e.is_password == true) attributes.emplace_back("password");
    if (!e.actions.empty()) attributes.push_back(fmt::format("actions=[{}]", fmt::join(e.actions, ",")));
    if (!attributes.empty()) out += fmt::format(" [{}]", fmt::join(attributes, " "));
    return out;
  }
  out += e.control_type;
  if (e.name) {
    out += ' ';
    quoted(out, *e.name);
  }
  if (e.value) {
    out += " = ";
    quoted(out, *e.value);
  }
  if (e.is_password == true) out += " [password]";
  return out;
}

UiaTreeResult fetch_uia_tree(DesktopPort& port, velmoran::time::Clock& clock, WindowId window,
                             const std::optional<std::string>& query, std::uint64_t max_depth, WalkBudget& budget) {
  const DesktopWords& words = port.words();
  auto reader = port.open_tree_reader();
  if (!reader) return failed(reader.error().full());

  if (legacy_tree_window(port, window)) {
    auto object = port.legacy_object(window);
    if (!object) {
      return failed(fmt::format("- Window <SAL/VCL \xE2\x80\x94 MSAA fallback failed (AccessibleObjectFromWindow hr={})>\n",
                                object.error().full()));
    }
    LegacyWalk legacy{port, clock, budget, {}, {}, 0};
    legacy.walk(*object, 0, std::nullopt);
    return {render_tree_lines(legacy.lines), std::move(legacy.records), false};
  }

  auto element = (*reader)->window_element(window);
  if (!element) return failed(element.error().full());
  constexpr int kAttempts = 3;
  Result<TreeNode> root = velmoran::fail("");
  velmoran::time::Retry tries(clock, {.pause = std::chrono::milliseconds(40), .tries = kAttempts});
  while (tries.next()) {
    root = (*reader)->read(*element);
    if (root) break;
  }
  if (!root) {
    return failed(fmt::format("{} failed after {} attempts: {}", words.cache_build, kAttempts, root.error().full()));
  }

  // The walk's time runs from its first read of the tree, which for some
  // backends reads most of the tree ahead. Reading stops at nine tenths of
  // it, so the walk has the rest to give the rows that were read.
  if (!budget.started) budget.started = clock.now();
  const std::uint64_t spent = budget.visited + budget.charged;
  (*reader)->read_ahead(*root, {max_depth, budget.max_nodes > spent ? budget.max_nodes - spent : 0,
                                *budget.started + budget.time_limit * 9 / 10, &clock});
  Walk walk{port, **reader, clock, max_depth, budget};
  walk.complete = (*reader)->request_complete();
  walk.walk(*root, 0, std::nullopt, false);

  if (!walk.any_indexed()) {
    walk.complete = false;
    const auto pid = port.window_pid(window);
    if (!budget.time_exhausted(clock.now()) && pid && *pid != 0) {
      if (port.platform() == Platform::windows) {
        log::write(log::Level::debug, words.tree_target,
                   fmt::format("ElementFromHandle returned empty tree for {}; falling back to GetRootElement + "
                               "filter ProcessId={}",
                               window_hex(words.log_window_hex, window), *pid));
      } else {
        log::write(log::Level::debug, words.tree_target,
                   fmt::format("the accessible frame of {} gave an empty tree; falling back to the frames of pid={}",
                               window_hex(words.log_window_hex, window), *pid));
      }
      auto first_records = std::move(walk.records);
      auto first_lines = std::move(walk.lines);
      walk.reset_lists();
      walk.root_fallback(*pid);
      if (!walk.any_indexed()) {
        walk.records = std::move(first_records);
        walk.lines = std::move(first_lines);
      }
    }
  }

  note_unread((*reader)->unread(), walk.complete, budget);
  std::string outline = render_tree_lines(walk.lines);
  if (query) outline = filter_tree_by_query(outline, *query);
  return {std::move(outline), std::move(walk.records), walk.complete};
}

}  // namespace quv::desktop
