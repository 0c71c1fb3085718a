#include <boost/json/object.hpp>
#include <unistd.h>

#include <array>
#include <utility>

#include "base/async.hpp"
#include "base/json_indent.hpp"
#include "base/text.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/engine/results.hpp"
#include "driver/tools/window_actions.hpp"

namespace quv::tools {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;

constexpr std::string_view kDescription =
    "Diagnostic: dump everything the driver sees about a pid's top-level windows from the daemon's session "
    "perspective -- each window's class name and title, the owning executable's base name and path, and, when the "
    "accessibility layer is reachable, the element that holds the keyboard focus with the list of patterns it "
    "supports. Exists to design and debug input routing for XAML, UWP and WinUI 3 targets (see issue 147).";

// The input's table, for its schema; the body reads the members with its own
// texts.
struct DebugWindowInfoInput {
  std::int64_t pid = 0;
  static constexpr std::string_view json_name = "DebugWindowInfoInput";
  static constexpr auto json_rules = contract::kClosedRules;
  static constexpr auto json_fields = std::tuple{contract::required("pid", &DebugWindowInfoInput::pid)
                                                     .with_schema(&contract::integer_schema)
                                                     .describe("PID of the process to inspect.")};
};

constexpr std::array<std::string_view, 6> kXamlExecutables{"notepad.exe",         "calculatorapp.exe",
                                                           "calc.exe",            "applicationframehost.exe",
                                                           "photos.exe",          "systemsettings.exe"};
constexpr std::array<std::string_view, 4> kXamlClasses{"ApplicationFrameWindow", "WinUIDesktopWin32WindowClass",
                                                       "Windows.UI.Core.CoreWindow",
                                                       "Microsoft.UI.Content.DesktopChildSiteBridge"};

// The patterns probed, by the bit the port reports them with.
constexpr std::array<std::pair<std::uint8_t, std::string_view>, 6> kPatterns{{{desktop::kValue, "Value"},
                                                                              {desktop::kInvoke, "Invoke"},
                                                                              {desktop::kText, "Text"},
                                                                              {desktop::kToggle, "Toggle"},
                                                                              {desktop::kExpandCollapse, "ExpandCollapse"},
                                                                              {desktop::kSelectionItem, "SelectionItem"}}};

// UI Automation's control type ids, by control type name.
std::int64_t control_type_id(std::string_view type) {
  static constexpr std::array<std::string_view, 41> kTypes{
      "Button",   "Calendar",  "CheckBox",  "ComboBox",    "Edit",        "Hyperlink",    "Image",
      "ListItem", "List",      "Menu",      "MenuBar",     "MenuItem",    "ProgressBar",  "RadioButton",
      "ScrollBar", "Slider",   "Spinner",   "StatusBar",   "Tab",         "TabItem",      "Text",
      "ToolBar",  "ToolTip",   "Tree",      "TreeItem",    "Custom",      "Group",        "Thumb",
      "DataGrid", "DataItem",  "Document",  "SplitButton", "Window",      "Pane",         "Header",
      "HeaderItem", "Table",   "TitleBar",  "Separator",   "SemanticZoom", "AppBar"};
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    if (kTypes[i] == type) return 50000 + static_cast<std::int64_t>(i);
  }
  return 0;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (const auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// Every object of the report, this one too, has its keys in ascending order.
value report(desktop::DesktopPort& port, std::uint32_t pid) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  const auto exe = port.process_image(pid);
  std::optional<std::string> base;
  if (exe) {
    const auto cut = exe->find_last_of("/\\");
    base = velmoran::text::ascii_lower(cut == std::string::npos ? *exe : exe->substr(cut + 1));
  }
  const bool exe_match = base && listed(kXamlExecutables, *base);
  array windows;
  bool class_match = false;
  for (const auto window : port.top_level_windows()) {
    if (port.window_pid(window) != pid || !port.is_visible(window) || port.owner_window(window)) continue;
    const auto cls = port.class_name(window);
    const auto title = port.window_title(window);
    const bool xaml = cls && listed(kXamlClasses, *cls);
    class_match = class_match || xaml;
    windows.push_back(object{{"class_name", cls ? value(*cls) : value(nullptr)},
                             {"hwnd", window},
                             {"title", title ? value(*title) : value(nullptr)},
                             {"xaml_class_match", xaml}});
  }
  value focused = nullptr;
  if (auto found = port.focused_element(); found && *found) {
    const auto& p = (*found)->props;
    array patterns;
    for (const auto& [bit, name] : kPatterns) {
      if (p.patterns & bit) patterns.push_back(value(name));
    }
    const auto& read_only = (*found)->value_read_only;
    focused = object{{"class_name", (*found)->class_name},
                     {"control_type_id", control_type_id(p.control_type)},
                     {"name", p.name.value_or("")},
                     {"supported_patterns", std::move(patterns)},
                     {"value_pattern_is_read_only", read_only ? value(*read_only) : value(nullptr)}};
  }
  return object{{"daemon_pid", own},
                {"daemon_session_id", port.process_session(own).value_or(0)},
                {"exe_basename", base ? value(*base) : value(nullptr)},
                {"exe_path", exe ? value(*exe) : value(nullptr)},
                {"exe_xaml_match", exe_match},
                {"focused_element", std::move(focused)},
                {"pid", pid},
                {"session_id", port.process_session(pid).value_or(0)},
                {"windows", std::move(windows)},
                {"xaml_routing_recommended", exe_match || class_match}};
}

class DebugWindowInfoTool final : public engine::DriverTool {
 public:
  explicit DebugWindowInfoTool(input::InputServices s) : s_(std::move(s)) {}

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor kDescriptor{
        "debug_window_info", std::string(kDescription), contract::input_schema_for<DebugWindowInfoInput>(false),
        contract::ToolAnnotations{.read_only = true, .destructive = false, .idempotent = true, .open_world = false}};
    return kDescriptor;
  }

  boost::asio::awaitable<ToolResult> invoke(const engine::CallScope&, value arguments) const override {
    const auto* o = arguments.if_object();
    const value* v = o ? o->if_contains("pid") : nullptr;
    std::optional<std::uint32_t> pid;
    if (v && v->is_int64() && v->get_int64() >= 1 && v->get_int64() <= 0xFFFFFFFFll) pid = static_cast<std::uint32_t>(v->get_int64());
    if (v && v->is_uint64() && v->get_uint64() >= 1 && v->get_uint64() <= 0xFFFFFFFFull) pid = static_cast<std::uint32_t>(v->get_uint64());
    if (!pid) co_return engine::tool_error_result("debug_window_info: missing or invalid `pid`");
    auto build = [this, p = *pid] { return report(s_.desktop().port(), p); };
    auto built = co_await velmoran::async::run_blocking_checked(s_.blocking, "report", std::move(build));
    if (!built) co_return engine::tool_error_result("debug_window_info: join error: " + built.error().full());
    ToolResult r = engine::text_tool_result(velmoran::json::write_indented(*built, velmoran::json::KeyOrder::sorted));
    r.structured = std::move(*built);
    co_return r;
  }

 private:
  input::InputServices s_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_debug_window_info_tool(input::InputServices services) {
  return std::make_unique<DebugWindowInfoTool>(std::move(services));
}

}  // namespace quv::tools
