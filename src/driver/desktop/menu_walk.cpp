/*
 * Turns a path of menu labels into one native accessibility action on a window's menu. The
 * window's tree is flattened breadth first into menu-typed nodes that each carry a label chain,
 * and a hop accepts the single node whose chain equals the path so far. The background route reads
 * the tree once, checks each prefix of the path against that snapshot and acts on the last
 * element. The foreground route brings the window to the front, then reads, matches and acts once
 * per segment, and finally asks for the earlier front window again. Failures travel up as text
 * naming the zero-based segment and leave as a MenuWalkRefusal.
 */
#include "driver/desktop/menu_walk.hpp"

#include <fmt/format.h>

#include <deque>

#include "base/text.hpp"
#include "driver/desktop/foreground.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/desktop/window_raise.hpp"

namespace quv::desktop {

namespace {

using namespace std::chrono_literals;

// The root has depth 0. A node at depth 25 is still read, but its children are not queued.
constexpr std::uint64_t kDepthLimit = 25;
// Counts each node taken from the queue, menu-typed or not, so a large document area uses it up as
// well.
constexpr std::uint64_t kNodeLimit = 5000;
// Becomes the read-ahead deadline of the tree reader; the legacy walk is given no deadline.
constexpr auto kReadBudget = 5s;

// Both tree sources meet here: the legacy path fills `control_type` from a role name, so one test
// serves both.
bool menu_typed(const ElementProps& p) {
  return p.control_type == "MenuItem" || p.control_type == "MenuBar" || p.control_type == "Menu";
}

struct MenuNode {
  TreeNode node;
  std::vector<std::string> chain;  // named menu-typed ancestors and itself, top down, runs merged
  // True when an ancestor is a MenuBar. The bar itself does not get it from its own type.
  bool under_bar = false;
  bool legacy_only = false;  // seen only through the legacy path, where no pattern acts on it
};

// Every menu-typed node below `root`, breadth first, with its label chain.
template <typename Node, typename Read, typename Children>
std::vector<MenuNode> collect_menu_nodes(Node root, const Read& read, const Children& children_of, bool legacy) {
  // `chain` and `under_bar` describe the ancestors; the node's own label is added once it has been
  // read.
  struct Pending {
    Node node;
    std::uint64_t depth;
    std::vector<std::string> chain;
    bool under_bar;
  };
  std::vector<MenuNode> out;
  std::deque<Pending> queue;
  queue.push_back({std::move(root), 0, {}, false});
  std::uint64_t seen = 0;
  // Reaching the node limit ends the walk without an error, and the nodes gathered so far are
  // returned.
  while (!queue.empty() && seen < kNodeLimit) {
    Pending p = std::move(queue.front());
    queue.pop_front();
    ++seen;
    TreeNode node = read(p.node);
    std::vector<std::string> chain = p.chain;
    const bool typed = menu_typed(node.props);
    if (typed && node.props.name) {
      const std::string label(velmoran::text::trim(*node.props.name));
      // A MenuItem "File" holding a Menu "File" holding "Open" yields {File, Open}, not {File,
      // File, Open}. Blank labels add nothing, so children of an unnamed popup continue the chain
      // of the item above it.
      if (!label.empty() && (chain.empty() || chain.back() != label)) chain.push_back(label);
    }
    const bool bar = p.under_bar || node.props.control_type == "MenuBar";
    if (p.depth < kDepthLimit) {
      // Children copy `chain`, so this has to run before the chain is moved into the result below.
      for (auto& child : children_of(p.node)) queue.push_back({std::move(child), p.depth + 1, chain, bar});
    }
    // Stores the ancestors' `under_bar`, not `bar`, which keeps a MenuBar from counting as lying
    // under itself.
    if (typed) out.push_back({std::move(node), std::move(chain), p.under_bar, legacy});
  }
  return out;
}

// Every menu-typed element of the window's tree, with its label chain.
Result<std::vector<MenuNode>> read_menu_nodes(DesktopServices& desktop, WindowId window) {
  auto& port = desktop.port();
  if (legacy_tree_window(port, window)) {
    auto root = port.legacy_object(window);
    if (!root) return std::unexpected(root.error());
    const auto read = [](const LegacyNode& n) {
      TreeNode node{n.object, {}};
      // A node without a role is looked up as role 0.
      node.props.control_type = legacy_role_name(n.role.value_or(0));
      node.props.name = n.name;
      return node;
    };
    return collect_menu_nodes(
        std::move(*root), read, [&](const LegacyNode& n) { return port.legacy_children(n); }, true);
  }
  auto reader = port.open_tree_reader();
  if (!reader) return std::unexpected(reader.error());
  auto element = (*reader)->window_element(window);
  if (!element) return std::unexpected(element.error());
  auto root = (*reader)->read(*element);
  if (!root) return std::unexpected(root.error());
  // Read-ahead gets the same depth and node limits as the walk, so both cover the same bounds.
  auto& clock = desktop.clock();
  (*reader)->read_ahead(*root, {kDepthLimit, kNodeLimit, clock.now() + kReadBudget, &clock});
  const auto children_of = [&](const TreeNode& n) {
    std::vector<TreeNode> out;
    if (!n.props.has_children) return out;
    auto children = (*reader)->children(n);
    // A branch whose children can't be read is treated as empty. Its items then show up as a
    // missing segment, whereas a failure at the root is returned as an error.
    if (!children) return out;
    for (auto& child : *children) {
      if (child) out.push_back(std::move(*child));
    }
    return out;
  };
  // These nodes already carry their properties, so reading is a plain copy; the walk still needs
  // the original to ask for its children.
  return collect_menu_nodes(
      std::move(*root), [](const TreeNode& n) { return n; }, children_of, false);
}

// Either `node` or `refusal` is set. `node` points into the vector that was searched, which must
// outlive it.
struct Found {
  const MenuNode* node = nullptr;
  std::optional<std::string> refusal;
};

Found find_menu_hop(const std::vector<MenuNode>& nodes, const std::vector<std::string>& segments, std::size_t j,
                   bool menu_bar_only) {
  // The first j + 1 labels: for {File, Recent, Clear} and j = 1 this is {File, Recent}.
  const std::vector<std::string> wanted(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(j + 1));
  std::vector<const MenuNode*> hits;
  for (const auto& n : nodes) {
    if (menu_bar_only && !n.under_bar) continue;
    if (n.node.props.enabled == false || !n.node.props.name) continue;
    // The chain alone is not enough: a Menu with a blank name under "File" also has the chain
    // {File}, and the name test drops it.
    if (velmoran::text::trim(*n.node.props.name) != segments[j] || n.chain != wanted) continue;
    hits.push_back(&n);
  }
  if (hits.empty()) return {nullptr, fmt::format("menu path segment {} was not found", j)};
  // Two equal matches are refused instead of taking the first, since acting on the wrong one could
  // run another command.
  if (hits.size() > 1) return {nullptr, fmt::format("menu path segment {} is ambiguous", j)};
  return {hits.front(), std::nullopt};
}

// The element's own action by name (AT-SPI lists "click" for menus).
std::optional<std::size_t> named_action(DesktopPort& port, const ElementRef& element) {
  auto actions = port.element_actions(element);
  if (!actions) return std::nullopt;
  // The lowest index with one of the three names wins, so the element's own order decides, not the
  // order of the names here.
  for (std::size_t i = 0; i < actions->size(); ++i) {
    const auto name = velmoran::text::ascii_lower((*actions)[i].name);
    if (name == "click" || name == "activate" || name == "press") return i;
  }
  return std::nullopt;
}

// Returns nullopt on success and the failure text otherwise. A hop on the way prefers Expand, the
// last one prefers Invoke and then Select, and a named action is tried when none of these applies.
std::optional<std::string> act_on(DesktopPort& port, const ElementRef& element, bool last) {
  // A failed query counts as no patterns, which still leaves the named action to try.
  const std::uint8_t patterns = port.click_patterns(element).value_or(0);
  const auto call = [&](Pattern p, std::string_view what) -> std::optional<std::string> {
    auto done = port.do_click_pattern(element, p);
    if (!done) return fmt::format("{} failed: {}", what, done.error().full());
    return std::nullopt;
  };
  // An element offering both Expand and Invoke is expanded on the way down but invoked as the last
  // segment.
  if (!last && (patterns & kExpandCollapse)) return call(kExpandCollapse, "ExpandCollapse.Expand");
  if (patterns & kInvoke) return call(kInvoke, "InvokePattern.Invoke");
  if (last && (patterns & kSelectionItem)) return call(kSelectionItem, "SelectionItem.Select");
  if (auto index = named_action(port, element)) {
    auto done = port.do_element_action(element, *index);
    if (!done) return fmt::format("InvokePattern.Invoke failed: {}", done.error().full());
    return std::nullopt;
  }
  return std::string("element exposes no usable native menu pattern");
}

// A failed hop names the segment it stopped at.
std::optional<std::string> act(DesktopPort& port, const ElementRef& element, std::size_t j, bool last) {
  auto failed = act_on(port, element, last);
  if (failed) return fmt::format("menu path segment {}: {}", j, *failed);
  return std::nullopt;
}

std::expected<MenuWalkDone, MenuWalkRefusal> refused(std::string message, bool background = false) {
  return std::unexpected(MenuWalkRefusal{std::move(message), background});
}

// Nothing is opened between segments, so a single snapshot serves the whole path. Checking each
// prefix lets the refusal name the first segment that is missing.
std::expected<MenuWalkDone, MenuWalkRefusal> background_walk(DesktopServices& desktop,
                                                             const std::vector<std::string>& segments,
                                                             WindowId window) {
  auto nodes = read_menu_nodes(desktop, window);
  if (!nodes) return refused(fmt::format("menu path segment 0: {}", nodes.error().full()));
  const MenuNode* previous = nullptr;
  for (std::size_t j = 0; j < segments.size(); ++j) {
    auto found = find_menu_hop(*nodes, segments, j, true);
    if (!found.node) {
      // A closed menu that lists no items can only be reached by opening it.
      if (previous && !previous->node.props.has_children) {
        // With "File" found but childless, a missing "Open" gets this advice and the background
        // flag. Had "File" listed other items, "Open" would be reported as not found.
        return refused(fmt::format("invoke_menu: menu path segment {} can only be reached by opening a menu; retry "
                                   "with delivery_mode:\"foreground\"",
                                   j),
                       true);
      }
      return refused(std::move(*found.refusal));
    }
    previous = found.node;
  }
  // `previous` is the last segment's element here, which relies on the path having at least one
  // segment.
  if (auto failed = act(desktop.port(), previous->node.element, segments.size() - 1, true)) return refused(std::move(*failed));
  return MenuWalkDone{};
}

std::expected<MenuWalkDone, MenuWalkRefusal> invoke_menu_worker(DesktopServices& desktop,
                                                             const std::vector<std::string>& segments,
                                                             WindowId window) {
  auto& port = desktop.port();
  // Taken before activation, because afterwards the target itself would be reported as the front
  // window.
  const auto previous_fg = port.foreground_window();
  MenuWalkDone done;
  if (previous_fg != window) {
    const auto nudged = nudge_foreground_lock(desktop, window);
    if (!nudged.landed) return refused("invoke_menu: target window could not be activated");
    done.retry_used = nudged.retried;
    velmoran::time::wait_blocking(desktop.clock(), 100ms);
  }
  // On Linux a match must lie under a menu bar; elsewhere popups outside a bar count too.
  const bool menu_bar_only = port.platform() == Platform::linux;
  std::optional<std::string> failure;
  for (std::size_t j = 0; j < segments.size() && !failure; ++j) {
    // Read afresh for each hop, since opening a menu can add items that the previous snapshot
    // lacked.
    auto nodes = read_menu_nodes(desktop, window);
    if (!nodes) {
      failure = fmt::format("menu path segment {}: {}", j, nodes.error().full());
      break;
    }
    auto found = find_menu_hop(*nodes, segments, j, menu_bar_only);
    if (!found.node) {
      failure = std::move(found.refusal);
      break;
    }
    // Checked before acting, so a window seen through the legacy tree stops at its first match
    // with no menu opened.
    if (found.node->legacy_only) {
      failure = fmt::format("menu path segment {} is exposed only through MSAA, not UI Automation", j);
      break;
    }
    const bool last = j + 1 == segments.size();
    failure = act(port, found.node->node.element, j, last);
    // Gives the opened menu time to appear before the next read; after the last hop there is
    // nothing to wait for.
    if (!failure && !last) velmoran::time::wait_blocking(desktop.clock(), 80ms);
  }
  // Reached after success and after a failed hop alike, which is why the loop breaks instead of
  // returning.
  if (previous_fg && *previous_fg != window) port.request_foreground(*previous_fg);
  if (failure) return refused(std::move(*failure));
  return done;
}

}  // namespace

std::expected<MenuWalkDone, MenuWalkRefusal> resolve_and_invoke_menu_path(DesktopServices& desktop,
                                                                         const std::vector<std::string>& segments,
                                                                         WindowId window, bool foreground) {
  // Windows opens menus whatever the mode; Linux acts in the background
  // unless asked.
  if (foreground || desktop.port().platform() == Platform::windows) return invoke_menu_worker(desktop, segments, window);
  return background_walk(desktop, segments, window);
}

}  // namespace quv::desktop
