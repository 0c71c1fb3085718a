#include "driver/tools/page_tool.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/async.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/desktop/page.hpp"
#include "driver/engine/results.hpp"

namespace quv::tools {

namespace asio = boost::asio;
using boost::json::value;
using engine::ToolResult;

namespace {

constexpr std::string_view kDescription =
    "Read-only legacy browser compatibility tool: read a page's text or query its DOM. Prefer the typed tools "
    "(`get_browser_state`, `browser_*`) for exact targeting, endpoint ownership, and consent; `page` remains for "
    "Safari and Firefox pages, which the typed tools do not cover. It cannot run JavaScript, click, or type: those "
    "page actions were removed, so act with the browser_* tools. Routes: Chrome, Brave, Edge, Safari (via "
    "AppleScript on macOS), Electron apps (via CDP), Chromium/Firefox on Windows (via UIA), and "
    "WKWebView/Tauri/AT-SPI fallbacks.\n\nActions:\n- get_text: Extract visible text from the page. The macOS "
    "fallback reports its `source` (javascript, cdp or ax_fallback) in structured content.\n- query_dom: Find "
    "elements matching a CSS selector. The macOS accessibility fallback reports its `source` in structured content "
    "and applies only to `*` (or a blank selector) and bare tag selectors.";

enum class PageAction : std::uint8_t { get_text, query_dom };
constexpr auto json_enum(PageAction) {
  return velmoran::json::EnumSpec<PageAction, 2>{{"get_text", "query_dom"}};
}

// The input's table, for its schema; the body reads the members with its own
// texts.
struct PageInput {
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window_id;
  PageAction action = PageAction::get_text;
  std::optional<std::string> css_selector;
  std::optional<std::vector<std::string>> attributes;
  static constexpr std::string_view json_name = "PageInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = PageInput;
  static constexpr auto json_fields = std::tuple{
      contract::optional("pid", &S::pid).with_schema(&contract::integer_schema).describe("Target process ID."),
      contract::optional("window_id", &S::window_id)
          .with_schema(&contract::integer_schema)
          .describe("Target window ID from list_windows."),
      contract::required("action", &S::action).describe("Action to perform."),
      contract::optional("css_selector", &S::css_selector)
          .describe("CSS selector for query_dom (e.g. 'a', 'button', 'input', 'h1'-'h6', 'p', 'img', 'select', "
                    "'*')."),
      contract::optional("attributes", &S::attributes)
          .describe("Element attributes to include in query_dom results.")};
};

constexpr std::string_view kRemoved[] = {"insert_text", "click_element", "type_keystrokes", "execute_javascript",
                                         "enable_javascript_apple_events"};

const value* member(const value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// A whole number that fits a signed 64-bit integer.
std::optional<std::int64_t> whole(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->as_uint64());
  }
  return std::nullopt;
}

// A whole number from 0 to the largest unsigned 64-bit one.
std::optional<std::uint64_t> window_number(const value* v) {
  if (v && v->is_uint64()) return v->as_uint64();
  if (v && v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

class PageTool final : public engine::DriverTool {
 public:
  explicit PageTool(PageParts parts) : parts_(std::move(parts)) {}

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor kDescriptor{
        "page", std::string(kDescription), contract::input_schema_for<PageInput>(false),
        contract::ToolAnnotations{.read_only = true, .destructive = false, .idempotent = true, .open_world = false}};
    return kDescriptor;
  }

  asio::awaitable<ToolResult> invoke(const engine::CallScope&, value arguments) const override {
    const value* action = member(arguments, "action");
    if (!action || !action->is_string()) co_return engine::tool_error_result("Missing required parameter: action");
    const auto pid = whole(member(arguments, "pid"));
    if (!pid) co_return engine::tool_error_result("Missing required parameter: pid");
    if (*pid < std::numeric_limits<std::int32_t>::min() || *pid > std::numeric_limits<std::int32_t>::max()) {
      co_return engine::tool_error_result(fmt::format("Invalid parameter: pid {} out of i32 range", *pid));
    }
    const auto window = window_number(member(arguments, "window_id"));
    if (!window) co_return engine::tool_error_result("Missing required parameter: window_id");
    const std::string name(action->as_string());
    if (std::ranges::find(kRemoved, name) != std::end(kRemoved)) {
      co_return engine::tool_error_result(fmt::format(
          "page action {} was removed; `page` only reads (get_text, query_dom). Use get_browser_state and the typed "
          "browser_* tools to act on a page.",
          name));
    }
    auto port = parts_.port();
    const auto id = static_cast<desktop::WindowId>(*window);
    if (name == "get_text") {
      auto reading = [port, id] { return desktop::read_page_text(*port, id); };
      auto text = co_await velmoran::async::run_blocking_checked(parts_.blocking, "the page read stopped", reading);
      if (text && *text) co_return engine::text_tool_result(std::move(**text));
      co_return engine::tool_error_result("Page text extraction failed: " +
                                          (text ? text->error().full() : text.error().full()));
    }
    if (name == "query_dom") {
      const value* css = member(arguments, "css_selector");
      std::string selector = css && css->is_string() ? std::string(css->as_string()) : std::string("*");
      std::vector<std::string> attributes;
      if (const value* a = member(arguments, "attributes"); a && a->is_array()) {
        for (const auto& item : a->as_array()) {
          if (item.is_string()) attributes.emplace_back(item.as_string());
        }
      }
      auto querying = [port, id, selector = std::move(selector), attributes = std::move(attributes)] {
        return desktop::query_page(*port, id, selector, attributes);
      };
      auto found = co_await velmoran::async::run_blocking_checked(parts_.blocking, "the page query stopped", querying);
      if (found && *found) co_return engine::text_tool_result(std::move(**found));
      co_return engine::tool_error_result("DOM query failed: " +
                                          (found ? found->error().full() : found.error().full()));
    }
    co_return engine::tool_error_result("Unknown action: " + name);
  }

 private:
  PageParts parts_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_page_tool(PageParts parts) {
  return std::make_unique<PageTool>(std::move(parts));
}

}  // namespace quv::tools
