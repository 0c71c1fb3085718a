#include "driver/browser/catalogue.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <vector>

#include "base/json_tree.hpp"
#include "driver/browser/action_steps.hpp"
#include "driver/browser/click.hpp"
#include "driver/browser/dialogs.hpp"
#include "driver/browser/download.hpp"
#include "driver/browser/file_input.hpp"
#include "driver/browser/page_state.hpp"
#include "driver/browser/page_tools.hpp"
#include "driver/browser/pointer.hpp"
#include "driver/browser/pointer_args.hpp"
#include "driver/browser/tools.hpp"
#include "driver/browser/typing.hpp"
#include "driver/input/readers.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

constexpr std::string_view kClickDescription =
    "Click a page element (by ref) or viewport coordinates in an exactly-bound tab. Default route is trusted "
    "hardware-like input (Input.dispatchMouseEvent), and refuses where that route cannot preserve standalone-browser "
    "background posture unless delivery_mode=\"foreground\" accepts that the browser window may activate (including "
    "Linux Chromium configurations whose trusted route cannot stay in the background; for example a browser inside a "
    "sandbox). input_route=\"dom_event\" (synthetic pointer and mouse down/up/click sequence at the element's center, "
    "ref required) is used only when explicitly requested; it proves dispatch, not control activation, because "
    "trust-gated controls may ignore synthetic events. If a click's handler opens a page-owned JavaScript dialog, on "
    "either route, the call returns at once with a dialog block (present, kind, dialog_id) to pass to browser_dialog. "
    "Refused while a page-owned dialog is open on the tab, and for heuristic bindings.";

constexpr std::string_view kDialogDescription =
    "Inspect or resolve a page-owned JavaScript alert, confirm, prompt, or beforeunload dialog on one exactly-bound "
    "tab. This never handles browser permission UI, extension UI, native dialogs, or file pickers. Inspect returns an "
    "opaque dialog_id; accept/dismiss require that exact current id. Resolution defaults to background delivery; "
    "Linux callers must explicitly request foreground delivery because Chromium's native modal cannot be resolved "
    "there without changing foreground posture.";

using Body = asio::awaitable<engine::ToolResult> (*)(BrowserEngine&, const engine::CallScope*, value);

// A browser action tool: its descriptor, the shared engine, the body, and
// the protected classes it answers for itself.
class BrowserActionTool final : public engine::DriverTool {
 public:
  BrowserActionTool(engine::ToolDescriptor descriptor, BrowserEngineRef engine, Body body,
                    std::vector<std::string_view> classes)
      : descriptor_(std::move(descriptor)), engine_(std::move(engine)), body_(body), classes_(std::move(classes)) {}

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return descriptor_; }

  asio::awaitable<engine::ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    auto running = body_(*engine_, &scope, std::move(arguments));
    co_return co_await std::move(running);
  }

  asio::awaitable<bool> is_exempt(std::string_view protected_class, const engine::HookRequest& request) const override {
    co_return answers(protected_class) && resolve_tab_for_session(*engine_, request);
  }

  asio::awaitable<engine::ToolOutcome<std::optional<value>>> attest_resource(
      std::string_view protected_class, const engine::HookRequest& request) const override {
    if (!answers(protected_class)) {
      auto inner = engine::DriverTool::attest_resource(protected_class, request);
      co_return co_await std::move(inner);
    }
    auto routing = route_page_request(*engine_, request, descriptor_.name);
    co_return co_await std::move(routing);
  }

 private:
  [[nodiscard]] bool answers(std::string_view cls) const {
    return std::find(classes_.begin(), classes_.end(), cls) != classes_.end();
  }

  engine::ToolDescriptor descriptor_;
  BrowserEngineRef engine_;
  Body body_;
  std::vector<std::string_view> classes_;
};

std::string_view request_kind(std::string_view tool) {
  if (tool == "browser_dialog") return "page_dialog_resolution";
  if (tool == "browser_navigate") return "navigation";
  if (tool == "get_browser_state") return "page_observation";
  return "page_input";
}

}  // namespace

asio::awaitable<engine::ToolOutcome<std::optional<value>>> route_page_request(BrowserEngine& engine,
                                                                             const engine::HookRequest& hook,
                                                                             std::string_view tool) {
  using Out = engine::ToolOutcome<std::optional<value>>;
  const value& arguments = hook.arguments;
  auto proving = prove_live_tab(engine, hook, tool == "browser_navigate");
  auto live = co_await std::move(proving);
  if (!live) co_return Out(std::unexpected(live.error()));
  if (!*live) co_return Out(std::nullopt);
  const LiveTab& tab = **live;
  object request{{"kind", request_kind(tool)},
                 {"target_id", tab.target_id},
                 {"tab_id", tab.tab_id},
                 {"live_origin", tab.origin},
                 {"binding",
                  object{{"fingerprint", authorization::serialize_process_fingerprint(tab.binding.fingerprint)},
                         {"window_id", tab.binding.window_id},
                         {"cdp_target_id", tab.tab.cdp_target_id},
                         {"endpoint_url", tab.binding.endpoint_url},
                         {"connection_generation", tab.binding.connection_generation}}}};
  if (tool == "browser_dialog") {
    const auto id = input::string_arg(arguments, "dialog_id");
    request["dialog_id"] = id ? value(*id) : value(nullptr);
    request["dialog_action"] = input::string_arg(arguments, "action").value_or("");
    request["delivery_mode"] = input::string_arg(arguments, "delivery_mode").value_or("background");
    request["prompt_text_present"] = input::string_arg(arguments, "prompt_text").has_value();
  }
  co_return Out(value(std::move(request)));
}

bool resolve_tab_for_session(BrowserEngine& engine, const engine::HookRequest& request) {
  const auto session = hook_session(request);
  const auto target_id = input::string_arg(request.arguments, "target_id");
  const auto tab_id = input::string_arg(request.arguments, "tab_id");
  if (!session || !target_id || !tab_id) return false;
  auto binding = engine.bindings.lookup_binding(*session, *target_id);
  return binding && find_tab(*binding, *tab_id) && binding->endpoint_access_class == AccessClass::driver_owned;
}

namespace {

// The inputs' tables, for their schemas; the calls read the members with
// their own texts.
struct BrowserClickInput {
  std::string target_id, tab_id;
  std::optional<std::string> ref, session;
  std::optional<double> x, y;
  contract::InputDeliveryMode delivery_mode = contract::InputDeliveryMode::background;
  std::optional<InputRoute> input_route;
  static constexpr std::string_view json_name = "BrowserClickInput";
  static constexpr auto json_rules = contract::kOpenRules;
  using S = BrowserClickInput;
  static constexpr auto json_fields = std::tuple{
      target_id_property_schema(&S::target_id),
      tab_id_property_schema(&S::tab_id),
      page_ref_property_schema(&S::ref),
      lifecycle_session_property_schema(&S::session),
      contract::optional("x", &S::x).describe("Viewport x (CSS px) \xE2\x80\x94 alternative to ref."),
      contract::optional("y", &S::y).describe("Viewport y (CSS px) \xE2\x80\x94 alternative to ref."),
      velmoran::json::defaulted("delivery_mode", &S::delivery_mode, &background_delivery)
          .describe(kTrustedDeliveryModeText),
      contract::optional("input_route", &S::input_route)
          .describe("\"trusted\" (default): Input.dispatchMouseEvent. It refuses rather than foregrounding a "
                    "standalone browser. \"dom_event\": synthetic full-background DOM click, only when explicitly "
                    "requested. Its effect is confirmed when the target's own state changes or the click's handlers "
                    "change the page; otherwise refresh page state and verify the expected postcondition.")};
};

enum class DialogAction : std::uint8_t { inspect, accept, dismiss };
constexpr auto json_enum(DialogAction) {
  return contract::contract_enum<DialogAction, 3>({"inspect", "accept", "dismiss"});
}

struct BrowserDialogInput {
  std::string target_id, tab_id;
  std::optional<std::string> session;
  DialogAction action{};
  std::optional<std::string> dialog_id, prompt_text;
  contract::InputDeliveryMode delivery_mode = contract::InputDeliveryMode::background;
  static constexpr std::string_view json_name = "BrowserDialogInput";
  static constexpr auto json_rules = contract::kOpenRules;
  using S = BrowserDialogInput;
  static constexpr auto json_fields = std::tuple{
      target_id_property_schema(&S::target_id),
      tab_id_property_schema(&S::tab_id),
      lifecycle_session_property_schema(&S::session),
      contract::required("action", &S::action)
          .describe("inspect returns the current dialog and its dialog_id; accept or dismiss resolves that exact "
                    "dialog."),
      contract::optional("dialog_id", &S::dialog_id)
          .describe("Opaque current dialog generation returned by action=inspect."),
      contract::optional("prompt_text", &S::prompt_text)
          .describe("Sensitive response text, valid only when accepting a prompt dialog."),
      velmoran::json::defaulted("delivery_mode", &S::delivery_mode, &background_delivery)
          .describe("Requested foreground posture for accept/dismiss. Linux Chromium requires foreground; inspect "
                    "is read-only.")};
};

}  // namespace

engine::ToolDescriptor browser_click_descriptor() {
  return browser_action_descriptor<BrowserClickInput>("browser_click", kClickDescription);
}

engine::ToolDescriptor browser_dialog_descriptor() {
  return browser_action_descriptor<BrowserDialogInput>("browser_dialog", kDialogDescription);
}

std::unique_ptr<engine::DriverTool> make_browser_click_tool(BrowserEngineRef engine) {
  return std::make_unique<BrowserActionTool>(browser_click_descriptor(), std::move(engine), &browser_click_call,
                                             std::vector<std::string_view>{"browser_bound_input"});
}

std::unique_ptr<engine::DriverTool> make_browser_dialog_tool(BrowserEngineRef engine) {
  return std::make_unique<BrowserActionTool>(
      browser_dialog_descriptor(), std::move(engine), &browser_dialog_call,
      std::vector<std::string_view>{"browser_consequential_action", "private_observation"});
}

std::unique_ptr<engine::DriverTool> make_browser_pointer_tool(BrowserEngineRef engine) {
  return std::make_unique<BrowserActionTool>(browser_pointer_descriptor(), std::move(engine), &browser_pointer_call,
                                             std::vector<std::string_view>{"browser_bound_input"});
}

std::unique_ptr<engine::DriverTool> make_browser_select_tool(BrowserEngineRef engine) {
  return std::make_unique<BrowserActionTool>(browser_select_descriptor(), std::move(engine), &browser_select_call,
                                             std::vector<std::string_view>{"browser_bound_input"});
}

std::unique_ptr<engine::DriverTool> make_browser_type_tool(BrowserEngineRef engine) {
  return std::make_unique<BrowserActionTool>(browser_type_descriptor(), std::move(engine), &browser_type_call,
                                             std::vector<std::string_view>{"browser_bound_input"});
}

// The file tools answer no page route and no tab: their consent is the
// engine's, over the paths they name.
std::unique_ptr<engine::DriverTool> make_browser_set_input_files_tool(BrowserEngineRef engine) {
  return std::make_unique<BrowserActionTool>(browser_set_input_files_descriptor(), std::move(engine),
                                             &browser_set_input_files_call, std::vector<std::string_view>{});
}

std::unique_ptr<engine::DriverTool> make_browser_download_tool(BrowserEngineRef engine) {
  return std::make_unique<BrowserActionTool>(browser_download_descriptor(), std::move(engine), &browser_download_call,
                                             std::vector<std::string_view>{});
}

std::unique_ptr<engine::DriverTool> make_browser_navigate_tool(BrowserEngineRef engine) {
  return std::make_unique<BrowserActionTool>(browser_navigate_descriptor(), std::move(engine), &browser_navigate_call,
                                             std::vector<std::string_view>{"browser_bound_input"});
}

std::unique_ptr<engine::DriverTool> make_browser_motion_policy_tool(BrowserEngineRef engine) {
  return std::make_unique<BrowserActionTool>(browser_motion_policy_descriptor(), std::move(engine),
                                             &browser_motion_policy_call,
                                             std::vector<std::string_view>{"browser_bound_input"});
}

void browser_tool_catalogue(engine::ToolRegistry& registry, const BrowserEngineRef& engine) {
  using Make = std::unique_ptr<engine::DriverTool> (*)(BrowserEngineRef);
  static constexpr Make kTools[] = {
      &make_get_browser_state_tool, &make_browser_prepare_tool, &make_browser_navigate_tool,
      &make_browser_motion_policy_tool, &make_browser_click_tool, &make_browser_type_tool,
      &make_browser_select_tool, &make_browser_dialog_tool, &make_browser_set_input_files_tool,
      &make_browser_download_tool, &make_browser_pointer_tool,
  };
  for (const Make make : kTools) registry.register_tool(make(engine));
}

}  // namespace quv::browser
