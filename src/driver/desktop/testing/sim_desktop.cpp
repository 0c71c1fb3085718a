#include "driver/desktop/testing/sim_desktop.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "base/text.hpp"

namespace quv::desktop::testing {

namespace json = boost::json;
using velmoran::fail;

// ---- frames ----

BgraFrame solid_frame(std::uint32_t width, std::uint32_t height, std::uint32_t colour) {
  BgraFrame frame{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4), width, height};
  for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
    frame.pixels[i] = static_cast<std::uint8_t>(colour);
    frame.pixels[i + 1] = static_cast<std::uint8_t>(colour >> 8);
    frame.pixels[i + 2] = static_cast<std::uint8_t>(colour >> 16);
    frame.pixels[i + 3] = static_cast<std::uint8_t>(colour >> 24);
  }
  return frame;
}

std::uint32_t pixel_at(const BgraFrame& frame, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = frame.pixels.data() + (static_cast<std::size_t>(y) * frame.width + x) * 4;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// ---- the tree ----

namespace {

struct SimElement final : Element {
  explicit SimElement(std::shared_ptr<SimNode> n) : node(std::move(n)) {}
  std::shared_ptr<SimNode> node;
};

struct SimLegacyObject final : Element {
  explicit SimLegacyObject(std::shared_ptr<SimLegacyNode> n) : node(std::move(n)) {}
  std::shared_ptr<SimLegacyNode> node;
};

TreeNode node_of(const std::shared_ptr<SimNode>& node) {
  TreeNode out{std::make_shared<SimElement>(node), node->props};
  out.props.has_children = !node->children.empty() || node->children_fail;
  return out;
}

const std::shared_ptr<SimNode>& sim_node(const ElementRef& element) {
  return static_cast<const SimElement&>(*element).node;
}

// A text's length in characters, the unit of caret offsets.
std::int32_t characters(std::string_view text) {
  std::int32_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) velmoran::text::next_code_point(text, i);
  return n;
}

LegacyNode legacy_of(const std::shared_ptr<SimLegacyNode>& node) {
  return {std::make_shared<SimLegacyObject>(node), node->role, node->name, node->default_action, node->location};
}

}  // namespace

class SimTreeReader final : public TreeReader {
 public:
  explicit SimTreeReader(SimDesktop& desktop) : desktop_(desktop) {}

  [[nodiscard]] bool request_complete() const override { return !desktop_.request_incomplete; }

  Result<ElementRef> window_element(WindowId window) override {
    desktop_.park(desktop_.tree_hang);
    if (desktop_.window_element_error) return fail("ElementFromHandle failed: " + *desktop_.window_element_error);
    SimWindow* w = desktop_.find(window);
    if (!w) return fail("ElementFromHandle failed: Invalid window handle. (0x80070578)");
    return ElementRef(std::make_shared<SimElement>(w->tree ? w->tree : std::make_shared<SimNode>()));
  }

  Result<TreeNode> read(const ElementRef& element) override {
    if (desktop_.read_failures > 0) {
      --desktop_.read_failures;
      return fail("Unspecified error (0x80004005)");
    }
    return node_of(sim_node(element));
  }

  Result<std::vector<std::optional<TreeNode>>> children(const TreeNode& node, std::uint64_t) override {
    const auto& sim = sim_node(node.element);
    if (sim->children_fail) return fail("GetCachedChildren failed");
    std::vector<std::optional<TreeNode>> out;
    for (const auto& child : sim->children) {
      if (child->read_fails) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(node_of(child));
      }
    }
    return out;
  }

  Result<std::vector<RootChild>> root_children() override {
    if (desktop_.root_error) return fail(*desktop_.root_error);
    std::vector<RootChild> out = desktop_.root_extra;
    for (const auto& w : desktop_.windows) {
      if (!w.tree) continue;
      std::optional<std::uint32_t> pid = w.pid;
      out.push_back({ElementRef(std::make_shared<SimElement>(w.tree)), pid});
    }
    return out;
  }

 private:
  SimDesktop& desktop_;
};

// ---- the port ----

SimWindow* SimDesktop::find(WindowId id) {
  for (auto& w : windows) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

SimWindow& SimDesktop::window(WindowId id) {
  if (SimWindow* w = find(id)) return *w;
  throw std::out_of_range("no simulated window " + std::to_string(id));
}

std::vector<WindowId> SimDesktop::top_level_windows() {
  std::vector<WindowId> ids;
  for (const auto& w : windows) ids.push_back(w.id);
  return ids;
}

bool SimDesktop::is_visible(WindowId window) {
  const SimWindow* w = find(window);
  return w && w->visible;
}

bool SimDesktop::is_minimized(WindowId window) {
  const SimWindow* w = find(window);
  return w && w->minimized;
}

bool SimDesktop::minimize_window(WindowId window) {
  SimWindow* w = find(window);
  if (!w) return false;
  w->minimized = true;
  return true;
}

std::optional<std::uint32_t> SimDesktop::window_pid(WindowId window) {
  const SimWindow* w = find(window);
  return w ? w->pid : std::nullopt;
}

std::optional<std::string> SimDesktop::window_title(WindowId window) {
  const SimWindow* w = find(window);
  if (!w || w->title.empty()) return std::nullopt;
  return w->title;
}

Result<Rect> SimDesktop::window_rect(WindowId window) {
  const SimWindow* w = find(window);
  if (!w) return fail("Invalid window handle. (0x80070578)");
  return w->rect;
}

std::optional<Rect> SimDesktop::extended_frame_bounds(WindowId window) {
  const SimWindow* w = find(window);
  return w ? w->frame_bounds : std::nullopt;
}

std::optional<bool> SimDesktop::is_cloaked(WindowId window) {
  const SimWindow* w = find(window);
  return w ? w->cloaked : std::nullopt;
}

std::optional<std::string> SimDesktop::class_name(WindowId window) {
  const SimWindow* w = find(window);
  if (!w || w->class_name.empty()) return std::nullopt;
  return w->class_name;
}

std::optional<std::string> SimDesktop::process_image_path(WindowId window) {
  const SimWindow* w = find(window);
  if (!w || w->image_path.empty()) return std::nullopt;
  return w->image_path;
}

std::optional<std::string> SimDesktop::process_image(std::uint32_t pid) {
  for (const auto& w : windows) {
    if (w.pid == pid && !w.image_path.empty()) return w.image_path;
  }
  return std::nullopt;
}

std::optional<WindowId> SimDesktop::window_at(std::int32_t x, std::int32_t y) {
  for (const auto& w : windows) {
    if (!w.visible || w.minimized || !w.rect) continue;
    const Rect& r = *w.rect;
    if (r.left <= x && x < r.right && r.top <= y && y < r.bottom) return w.id;
  }
  return std::nullopt;
}

Result<std::unique_ptr<TreeReader>> SimDesktop::open_tree_reader() {
  if (open_tree_error) return fail(*open_tree_error);
  return std::unique_ptr<TreeReader>(std::make_unique<SimTreeReader>(*this));
}

Result<LegacyNode> SimDesktop::legacy_object(WindowId window) {
  const SimWindow* w = find(window);
  if (!w || !w->legacy) return fail("Ok(null)");
  if (!*w->legacy) return std::unexpected(w->legacy->error());
  return legacy_of(**w->legacy);
}

std::vector<LegacyNode> SimDesktop::legacy_children(const LegacyNode& node) {
  std::vector<LegacyNode> out;
  for (const auto& child : static_cast<const SimLegacyObject&>(*node.object).node->children) {
    out.push_back(legacy_of(child));
  }
  return out;
}

Result<std::uint8_t> SimDesktop::click_patterns(const ElementRef& element) {
  return static_cast<std::uint8_t>(sim_node(element)->props.patterns &
                                   (kInvoke | kToggle | kSelectionItem | kExpandCollapse));
}

Result<void> SimDesktop::do_click_pattern(const ElementRef& element, Pattern pattern) {
  pattern_calls.push_back(pattern);
  const auto& node = sim_node(element);
  if (!(node->props.patterns & pattern)) return fail("the element offers no such pattern");
  if (!(node->failing_patterns & pattern)) return {};
  if (node->calls_before_failing > 0) {
    --node->calls_before_failing;
    return {};
  }
  return fail("the pattern call failed (E_FAIL)");
}

Result<std::vector<ActionElement>> SimDesktop::window_elements(WindowId window) {
  const SimWindow* w = find(window);
  if (!w || !w->tree) return fail("no accessibility objects are listed for the window");
  std::vector<ActionElement> out;
  std::vector<std::shared_ptr<SimNode>> pending{w->tree};
  while (!pending.empty()) {
    auto node = std::move(pending.back());
    pending.pop_back();
    out.push_back({element_of(node), node->props.name});
    pending.insert(pending.end(), node->children.rbegin(), node->children.rend());
  }
  return out;
}

Result<std::vector<ElementAction>> SimDesktop::element_actions(const ElementRef& element) {
  return sim_node(element)->actions;
}

Result<void> SimDesktop::do_element_action(const ElementRef& element, std::size_t index) {
  const auto& node = sim_node(element);
  if (index >= node->actions.size()) return fail("no such action");
  action_calls.push_back(node->props.name.value_or("") + ":" + node->actions[index].name);
  if (node->action_fails) return fail("the action failed");
  return {};
}

Result<void> SimDesktop::scroll_element(const ElementRef&, bool horizontal, std::int32_t steps, bool page) {
  scroll_calls.push_back(std::string(horizontal ? "h " : "v ") + std::to_string(steps) + (page ? " page" : " line"));
  if (scrolls_before_failing && scroll_calls.size() > *scrolls_before_failing) return fail("the scroll call failed");
  if (front_after_scroll) front = *front_after_scroll;
  return {};
}

void SimDesktop::request_foreground(WindowId window) {
  if (foreground_locked) return;
  const SimWindow* w = find(window);
  if (!w) return;
  front = window;
}

bool SimDesktop::activation_processed(WindowId window) {
  if (front != window) return false;
  const SimWindow* w = find(window);
  if (w && !w->processes_activation) return false;
  if (w && w->then_in_front) front = w->then_in_front;
  return true;
}

SimDesktop::QueueFocus SimDesktop::queue_focus(WindowId window) {
  const SimWindow* w = find(window);
  if (!w || !w->processes_activation) return {};
  return {window, window};
}

std::optional<WindowId> SimDesktop::owner_window(WindowId window) {
  const SimWindow* w = find(window);
  return w ? w->owner : std::nullopt;
}

namespace {

// Input to one window: inserted up to the desktop's limit, read when the
// window's thread reads.
class SimAttachment final : public InputAttachment {
 public:
  SimAttachment(SimDesktop& desktop, WindowId window) : desktop_(desktop), window_(window) {}
  [[nodiscard]] bool confirms_reading() const override { return desktop_.reading_confirmed; }
  std::size_t send(std::span<const InputEvent> events) override {
    std::size_t n = events.size();
    if (auto& limit = desktop_.insert_limit) {
      n = std::min(n, *limit);
      *limit -= n;
    }
    desktop_.sent.insert(desktop_.sent.end(), events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
    if (auto& after = desktop_.front_after_sent; after && desktop_.sent.size() >= after->first) {
      desktop_.front = after->second;
    }
    for (const auto& e : events.first(n)) {
      if (e.kind == InputEvent::Kind::button && e.button == 1 && e.down && desktop_.click_focus) {
        desktop_.focused_node = desktop_.click_focus;
      }
    }
    return n;
  }
  bool wait_read(std::chrono::milliseconds) override { return window_ == 0 || desktop_.window(window_).reads_input; }
  std::string diagnostics() override { return "the target thread did not read its queue"; }

 private:
  SimDesktop& desktop_;
  WindowId window_;
};

}  // namespace

// Window 0 is the desktop as a whole, as input at a desktop point takes it.
Result<std::unique_ptr<InputAttachment>> SimDesktop::attach_input(WindowId window) {
  if (window != 0 && !find(window)) return fail("invalid window handle");
  return std::unique_ptr<InputAttachment>(std::make_unique<SimAttachment>(*this, window));
}

Result<void> SimDesktop::focus_element(const ElementRef& element) {
  const auto& node = sim_node(element);
  if (node->focus_error) return fail(*node->focus_error);
  if (node->takes_focus) focused_node = node;
  return {};
}

std::optional<bool> SimDesktop::element_has_focus(const ElementRef& element) {
  return focused_node == sim_node(element);
}

Result<void> SimDesktop::scroll_element_into_view(const ElementRef& element) {
  const auto& node = sim_node(element);
  if (!node->scrolled_rect) return fail("the element cannot be scrolled into view on this desktop");
  node->props.rect = node->scrolled_rect;
  node->offscreen = false;
  return {};
}

std::optional<bool> SimDesktop::element_offscreen(const ElementRef& element) {
  if (!element) return std::nullopt;
  return sim_node(element)->offscreen;
}

ElementRef SimDesktop::element_of(std::shared_ptr<SimNode> node) { return std::make_shared<SimElement>(std::move(node)); }

Result<std::optional<ElementRef>> SimDesktop::focused_editable(WindowId window) {
  park(focus_read_hang);
  auto it = focused_fields.find(window);
  if (it == focused_fields.end()) return std::optional<ElementRef>();
  return std::optional<ElementRef>(element_of(it->second));
}

Result<void> SimDesktop::insert_text_at_caret(const ElementRef& element, std::string_view text) {
  const auto& node = sim_node(element);
  if (!node->props.value) return fail("the element is not editable text");
  node->inserts.emplace_back(std::string(text), clock_ ? clock_->now() : velmoran::time::Clock::Instant{});
  std::size_t keeps = text.size();
  if (!node->insert_keeps.empty()) {
    keeps = node->insert_keeps.front();
    node->insert_keeps.pop_front();
  }
  *node->props.value += std::string(text.substr(0, keeps));
  return {};
}

Result<std::string> SimDesktop::element_text(const ElementRef& element) {
  const auto& node = sim_node(element);
  if (!node->props.value) return fail("the element offers no text");
  return *node->props.value;
}

Result<void> SimDesktop::set_element_text(const ElementRef& element, std::string_view text) {
  const auto& node = sim_node(element);
  if (node->text_write_fails) return fail("the value could not be set (E_FAIL)");
  if (node->text_write_throws) throw std::runtime_error("the provider crashed");
  park(text_write_hang);
  if (node->text_write_lags) return {};
  std::string stored(text);
  if (node->text_write_keeps_line_feeds) {
    std::string kept;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (stored[i] != '\r') kept += stored[i];
      else if (i + 1 == stored.size() || stored[i + 1] != '\n') kept += '\n';
    }
    stored = std::move(kept);
  }
  node->props.value = std::move(stored);
  if (node->caret) node->caret = std::min(*node->caret, characters(*node->props.value));
  return {};
}

bool SimDesktop::same_element(const ElementRef& a, const ElementRef& b) { return sim_node(a) == sim_node(b); }

Result<std::int32_t> SimDesktop::caret_offset(const ElementRef& element) {
  const auto& node = sim_node(element);
  if (!node->caret) return fail("the element has no caret");
  return *node->caret;
}

Result<void> SimDesktop::set_caret_offset(const ElementRef& element, std::int32_t offset) {
  const auto& node = sim_node(element);
  if (!node->caret || !node->props.value || offset < 0 || offset > characters(*node->props.value)) {
    return fail("the caret did not move");
  }
  if (!node->caret_stays) node->caret = offset;
  return {};
}

std::optional<bool> SimDesktop::set_window_enabled(WindowId window, bool enabled) {
  auto* w = find(window);
  if (!w) return std::nullopt;
  enable_calls.emplace_back(window, enabled);
  return std::exchange(w->enabled, enabled);
}

Result<ValueWrite> SimDesktop::write_element_value(const ElementRef& element, std::string_view value) {
  if (!value_write) return DesktopPort::write_element_value(element, value);
  return *value_write;
}

Result<void> SimDesktop::probe_accessibility() {
  ++accessibility_probes;
  park(accessibility_hang);
  if (accessibility_throws) throw std::runtime_error("the provider crashed");
  if (accessibility_error) return fail(*accessibility_error);
  return {};
}

void SimDesktop::park(std::optional<velmoran::time::Clock::Duration>& hang) {
  if (!hang || !clock_) return;
  {
    std::lock_guard lock(hang_mutex_);
    hung_ = true;
  }
  hang_changed_.notify_all();
  velmoran::time::wait_blocking(*clock_, *hang);
  {
    std::lock_guard lock(hang_mutex_);
    hung_ = false;
  }
  hang.reset();
}

void SimDesktop::wait_for_hung_probe() {
  std::unique_lock lock(hang_mutex_);
  hang_changed_.wait(lock, [&] { return hung_; });
}

Result<BgraFrame> SimDesktop::render_window(WindowId window, const ScreenRect& area) {
  ++renders;
  park(capture_hang);
  SimWindow& w = this->window(window);
  if (w.rendered) return *w.rendered;
  return solid_frame(static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height), w.fill);
}

Result<BgraFrame> SimDesktop::grab_wgc_frame(WindowId window, GraphicsDevice device) {
  ++compositor_grabs;
  SimWindow& w = this->window(window);
  if (w.minimized) {
    return fail("WGC cannot capture a minimized window (no rendered content). Call bring_to_front with this "
                "window_id to restore it first. `get_window_state` still returns the UIA tree for a minimized "
                "window (the screenshot is reported unavailable).");
  }
  if (auto it = w.compositor.find(device); it != w.compositor.end()) return it->second;
  if (!w.rect) return std::unexpected(w.rect.error());
  return solid_frame(static_cast<std::uint32_t>(w.rect->right - w.rect->left),
                     static_cast<std::uint32_t>(w.rect->bottom - w.rect->top), w.fill);
}

std::expected<BgraFrame, ScreenCopyError> SimDesktop::copy_screen(const ScreenRect& area) {
  ++screen_copies;
  if (copy_error) return std::unexpected(*copy_error);
  BgraFrame frame = solid_frame(static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height),
                                0xff000000);
  for (std::int32_t y = 0; y < area.height; ++y) {
    for (std::int32_t x = 0; x < area.width; ++x) {
      const auto id = window_at(area.x + x, area.y + y);
      if (!id) continue;
      const std::uint32_t colour = find(*id)->fill;
      std::uint8_t* p = frame.pixels.data() + (static_cast<std::size_t>(y) * frame.width + x) * 4;
      p[0] = static_cast<std::uint8_t>(colour);
      p[1] = static_cast<std::uint8_t>(colour >> 8);
      p[2] = static_cast<std::uint8_t>(colour >> 16);
      p[3] = static_cast<std::uint8_t>(colour >> 24);
    }
  }
  return frame;
}

Result<ScreenRect> SimDesktop::primary_screen() {
  if (monitors_list.empty()) return fail("no monitor");
  const Rect& m = monitors_list.front();
  return ScreenRect{m.left, m.top, m.right - m.left, m.bottom - m.top};
}

Result<void> SimDesktop::probe_capture_device() {
  if (capture_device_error) return fail("D3D11CreateDevice: " + *capture_device_error);
  return {};
}

// ---- scenarios ----

namespace {

Rect rect_of(const json::value& v) {
  const auto& a = v.as_array();
  if (a.size() != 4) throw std::invalid_argument("a rectangle is [left, top, right, bottom]");
  return {static_cast<std::int32_t>(a[0].to_number<std::int64_t>()), static_cast<std::int32_t>(a[1].to_number<std::int64_t>()),
          static_cast<std::int32_t>(a[2].to_number<std::int64_t>()), static_cast<std::int32_t>(a[3].to_number<std::int64_t>())};
}

std::optional<std::string> text_of(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key)) return std::string(v->as_string());
  return std::nullopt;
}

std::uint8_t pattern_of(std::string_view name) {
  static const std::pair<std::string_view, Pattern> kNames[] = {
      {"invoke", kInvoke},      {"toggle", kToggle},          {"selection_item", kSelectionItem},
      {"expand", kExpandCollapse}, {"value", kValue},         {"range_value", kRangeValue},
      {"text", kText},          {"scroll", kScroll}};
  for (const auto& [n, p] : kNames) {
    if (n == name) return p;
  }
  throw std::invalid_argument("no pattern " + std::string(name));
}

std::shared_ptr<SimNode> node_from(const json::value& v) {
  const auto& o = v.as_object();
  auto node = std::make_shared<SimNode>();
  ElementProps& p = node->props;
  if (auto type = text_of(o, "type")) p.control_type = *type;
  p.name = text_of(o, "name");
  p.value = text_of(o, "value");
  p.automation_id = text_of(o, "id");
  p.help_text = text_of(o, "help");
  if (const auto* e = o.if_contains("enabled")) p.enabled = e->as_bool();
  if (const auto* e = o.if_contains("password")) p.is_password = e->as_bool();
  if (const auto* e = o.if_contains("selected")) p.selection_selected = e->as_bool();
  if (auto toggle = text_of(o, "toggle")) {
    p.toggle_state = *toggle == "on" ? ToggleState::on : *toggle == "off" ? ToggleState::off : ToggleState::indeterminate;
  }
  if (const auto* list = o.if_contains("patterns")) {
    for (const auto& name : list->as_array()) p.patterns |= pattern_of(name.as_string());
  }
  if (const auto* r = o.if_contains("rect")) p.rect = rect_of(*r);
  if (const auto* f = o.if_contains("read_fails")) node->read_fails = f->as_bool();
  if (const auto* f = o.if_contains("children_fail")) node->children_fail = f->as_bool();
  if (const auto* children = o.if_contains("children")) {
    for (const auto& child : children->as_array()) node->children.push_back(node_from(child));
  }
  return node;
}

std::uint32_t colour_of(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') throw std::invalid_argument("a colour is #rrggbb");
  return 0xff000000u | static_cast<std::uint32_t>(std::stoul(std::string(hex.substr(1)), nullptr, 16));
}

}  // namespace

void load_scenario(SimDesktop& desktop, std::string_view text) {
  const json::value scenario = json::parse(text);
  const auto& root = scenario.as_object();
  if (const auto* monitors = root.if_contains("monitors")) {
    desktop.monitors_list.clear();
    for (const auto& m : monitors->as_array()) desktop.monitors_list.push_back(rect_of(m));
  }
  if (const auto* windows = root.if_contains("windows")) {
    for (const auto& entry : windows->as_array()) {
      const auto& o = entry.as_object();
      SimWindow w;
      w.id = static_cast<WindowId>(o.at("id").to_number<std::uint64_t>());
      w.title = text_of(o, "title").value_or("");
      if (const auto* pid = o.if_contains("pid")) w.pid = static_cast<std::uint32_t>(pid->to_number<std::uint64_t>());
      w.class_name = text_of(o, "class").value_or("");
      w.image_path = text_of(o, "image").value_or("");
      if (const auto* r = o.if_contains("rect")) w.rect = rect_of(*r);
      if (const auto* f = o.if_contains("frame")) w.frame_bounds = rect_of(*f);
      if (const auto* m = o.if_contains("minimized")) w.minimized = m->as_bool();
      if (const auto* c = o.if_contains("cloaked")) w.cloaked = c->as_bool();
      if (auto fill = text_of(o, "fill")) w.fill = colour_of(*fill);
      if (const auto* tree = o.if_contains("tree")) w.tree = node_from(*tree);
      desktop.windows.push_back(std::move(w));
    }
  }
}

// ---- frames ----

Result<void> SimDesktop::apply_window_frame(WindowId id, const ScreenRect& outer) {
  auto* w = find(id);
  if (!w || !w->rect) return fail("Invalid window handle.");
  if (move_error) return fail(*move_error);
  const Rect old = *w->rect;
  const std::int32_t width = w->fixed_size ? old.right - old.left : outer.width;
  const std::int32_t height = w->fixed_size ? old.bottom - old.top : outer.height;
  const Rect now{outer.x, outer.y, outer.x + width, outer.y + height};
  // The invisible borders move with the window.
  if (w->frame_bounds) {
    const Rect f = *w->frame_bounds;
    w->frame_bounds = Rect{now.left + (f.left - old.left), now.top + (f.top - old.top),
                           now.right - (old.right - f.right), now.bottom - (old.bottom - f.bottom)};
  }
  w->rect = now;
  return {};
}

Result<void> SimDesktop::set_topmost(WindowId id, bool above) {
  auto* w = find(id);
  if (!w || restack_fails) return fail("Access is denied.");
  w->topmost = above;
  return {};
}

bool SimDesktop::is_maximized(WindowId id) {
  auto* w = find(id);
  return w && w->maximized;
}

}  // namespace quv::desktop::testing
