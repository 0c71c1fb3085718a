#include "driver/browser/tools.hpp"


#include "base/json.hpp"
#include "base/text.hpp"
#include "driver/authorization/launch_grants.hpp"
#include "driver/browser/existing_profile.hpp"
#include "driver/browser/page_state.hpp"
#include "driver/browser/prepare.hpp"
#include "driver/browser/targets.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/engine/runtime.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;

namespace {

constexpr std::string_view kPrepareDescription =
    "Launch a separate driver-owned Chromium on an isolated profile (allow_launch with profile), or attach to the "
    "user's own running Chromium window after approval (strategy existing_profile with pid and window_id). Bind its "
    "window with get_browser_state next.";

enum class DeliveryModeName : std::uint8_t { background, foreground };
constexpr auto json_enum(DeliveryModeName) {
  return velmoran::json::EnumSpec<DeliveryModeName, 2>{{"background", "foreground"}};
}
enum class ProfileModeName : std::uint8_t { isolated_new, isolated_named };
constexpr auto json_enum(ProfileModeName) {
  return velmoran::json::EnumSpec<ProfileModeName, 2>{{"isolated_new", "isolated_named"}};
}
enum class StrategyKindName : std::uint8_t { isolated_profile, existing_profile };
constexpr auto json_enum(StrategyKindName) {
  return velmoran::json::EnumSpec<StrategyKindName, 2>{{"isolated_profile", "existing_profile"}};
}

// browser_prepare's input, for its schema; the body reads the members with
// its own texts.
struct PrepareProfileInput {
  ProfileModeName mode = ProfileModeName::isolated_new;
  std::optional<std::string> name;
  static constexpr std::string_view json_name = "PrepareProfileInput";
  static constexpr auto json_rules = contract::kClosedRules;
  static constexpr auto json_fields = std::tuple{
      contract::required("mode", &PrepareProfileInput::mode),
      contract::optional("name", &PrepareProfileInput::name)
          .describe("1-64 ASCII letters, digits, '-' or '_'; with isolated_named.")};
};
struct PrepareStrategyInput {
  StrategyKindName kind = StrategyKindName::isolated_profile;
  static constexpr std::string_view json_name = "PrepareStrategyInput";
  static constexpr auto json_rules = contract::kClosedRules;
  static constexpr auto json_fields = std::tuple{contract::required("kind", &PrepareStrategyInput::kind)};
};
struct PrepareInput {
  std::optional<bool> allow_launch;
  std::optional<DeliveryModeName> delivery_mode;
  std::optional<std::int64_t> pid;
  std::optional<PrepareProfileInput> profile;
  std::optional<std::string> session;
  std::optional<PrepareStrategyInput> strategy;
  std::optional<std::uint64_t> window_id;
  static constexpr std::string_view json_name = "PrepareInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = PrepareInput;
  static constexpr auto json_fields = std::tuple{
      contract::optional("allow_launch", &S::allow_launch)
          .describe("Allow launching a separate driver-owned browser."),
      contract::optional("delivery_mode", &S::delivery_mode),
      contract::optional("pid", &S::pid)
          .with_schema(&contract::positive_integer_schema)
          .describe("A running browser's process id."),
      contract::optional("profile", &S::profile),
      contract::optional("session", &S::session),
      contract::optional("strategy", &S::strategy),
      contract::optional("window_id", &S::window_id)
          .describe("The browser's native window id from list_windows.")};
};

constexpr std::string_view kStateDescription =
    "Bind a browser window (pid and window_id from list_windows) to its DevTools page: returns a target_id and one "
    "tab_id per tab of that window. Then read a bound tab (target_id and tab_id): a ranked outline of its visible "
    "nodes, 300 to a page, with refs p<snapshot>:<index> for the browser tools and a continuation for the next page "
    "(format semantic_v2), or a list of its interactive elements (dom_refs_v1); include_screenshot adds a PNG of "
    "its viewport. Reading never activates the tab.";

enum class SnapshotFormatName : std::uint8_t { semantic_v2, dom_refs_v1 };
constexpr auto json_enum(SnapshotFormatName) {
  return velmoran::json::EnumSpec<SnapshotFormatName, 2>{{"semantic_v2", "dom_refs_v1"}};
}

// get_browser_state's input, for its schema; the body reads the members with
// its own texts.
struct StateInput {
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window_id;
  std::optional<std::string> target_id, tab_id;
  std::optional<SnapshotFormatName> format;
  std::optional<std::string> scope_ref, query, continuation;
  std::optional<bool> include_screenshot;
  std::optional<std::string> session;
  static constexpr std::string_view json_name = "StateInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = StateInput;
  static constexpr auto json_fields = std::tuple{
      contract::optional("pid", &S::pid)
          .with_schema(&contract::positive_integer_schema)
          .describe("The browser's process id (to bind)."),
      contract::optional("window_id", &S::window_id)
          .describe("The browser's native window id from list_windows (to bind)."),
      contract::optional("target_id", &S::target_id).describe("A bound target, to read one of its tabs."),
      contract::optional("tab_id", &S::tab_id),
      contract::optional("format", &S::format),
      contract::optional("scope_ref", &S::scope_ref)
          .describe("Only the subtree of this ref of an earlier snapshot."),
      contract::optional("query", &S::query).describe("Only nodes whose role, name or value match."),
      contract::optional("continuation", &S::continuation)
          .describe("The token of an earlier page, for the next one."),
      contract::optional("include_screenshot", &S::include_screenshot),
      contract::optional("session", &S::session)};
};

const object& members(const value& arguments) {
  static const object kEmpty;
  return arguments.is_object() ? arguments.get_object() : kEmpty;
}

std::optional<std::string> text_of(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::uint64_t> whole_number(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

ToolResult refusal(const BrowserError& error) { return browser_refusal_result(error); }

// A prepare that was refused prepared nothing: unlike an action's refusal,
// which reports what happened in the page, it is a failed call.
ToolResult prepare_refusal(const BrowserError& error) {
  ToolResult r = browser_refusal_result(error);
  r.is_error = true;
  return r;
}

ToolResult success(const object& structured, std::string text) {
  ToolResult r = engine::text_tool_result(std::move(text));
  value sorted = structured;
  velmoran::json::sort_keys(sorted);
  r.structured = std::move(sorted);
  return r;
}

BrowserError invalid(std::string message) {
  return cdp::browser_error(BrowserErrorKind::browser_route_unavailable, std::move(message));
}

class BrowserPrepareTool final : public engine::DriverTool {
 public:
  explicit BrowserPrepareTool(BrowserEngineRef engine) : engine_(std::move(engine)) {}

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor kDescriptor{
        "browser_prepare", std::string(kPrepareDescription),
        contract::input_schema_for<PrepareInput>(false, contract::EmptyRequired::left_out),
        contract::ToolAnnotations{.read_only = false, .destructive = false, .idempotent = false, .open_world = true}};
    return kDescriptor;
  }

  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    const object& o = members(arguments);
    const auto delivery = parse_browser_delivery_mode(arguments);
    if (!delivery) co_return prepare_refusal(invalid(delivery.error().full()));
    PrepareRequest request;
    boost::system::error_code ec;
    if (const auto* kind = arguments.find_pointer("/strategy/kind", ec); kind && kind->is_string()) {
      if (kind->get_string() == "existing_profile") request.strategy = PrepareStrategy::existing_profile;
    }
    if (auto pid = whole_number(o.if_contains("pid"))) request.pid = static_cast<std::int64_t>(*pid);
    request.window_id = whole_number(o.if_contains("window_id"));
    request.session_key = std::string(scope.session_id().value_or(""));
    if (auto transport = scope.transport_session()) request.transport_session = std::string(*transport);
    if (const auto* allow = o.if_contains("allow_launch"); allow && allow->is_bool()) {
      request.allow_launch = allow->get_bool();
    }
    if (const auto* profile = o.if_contains("profile"); profile && profile->is_object()) {
      PrepareProfile p;
      const auto mode = text_of(profile->get_object(), "mode");
      if (mode == "isolated_named") {
        p.mode = ProfileMode::isolated_named;
      } else if (mode != "isolated_new") {
        co_return prepare_refusal(cdp::browser_error(BrowserErrorKind::browser_consent_required,
                                             "acting setup requires profile.mode=isolated_new or isolated_named"));
      }
      if (const auto* name = profile->get_object().if_contains("name"); name && name->is_string()) {
        p.name = std::string(name->get_string());
      }
      request.profile = std::move(p);
    }
    request.record_launched = [&table = scope.runtime.process_table()](const std::string& session,
                                                                       const ProcessFingerprint& fingerprint) {
      authorization::record_consent_grant(table, session, fingerprint);
    };
    BrowserResult<PrepareOutcome> outcome;
    if (request.strategy == PrepareStrategy::existing_profile) {
      ExistingProfileAttachRequest attach{request.pid,
                                          request.window_id,
                                          request.session_key,
                                          request.transport_session,
                                          authorization::consent_session_text(scope.authorization, request.session_key),
                                          request.profile.has_value(),
                                          request.allow_launch};
      attach.skip_background_check = *delivery == "foreground";
      attach.authority.mode = scope.authorization.mode;
      attach.authority.context = &scope.authorization;
      attach.authority.consent = &scope.runtime.consent_store().context();
      attach.authority.launch_grant = authorization::has_launch_grant("existing_profile");
      auto attaching = attach_existing_profile(*engine_, std::move(attach));
      outcome = co_await std::move(attaching);
    } else {
      auto prepare = prepare_isolated_profile(*engine_, std::move(request));
      outcome = co_await std::move(prepare);
    }
    if (!outcome) co_return prepare_refusal(outcome.error());
    object structured{{"status", "prepared"},
                      {"lifecycle", lifecycle_value(outcome->lifecycle)},
                      {"browser_pid", outcome->browser_pid},
                      {"message", outcome->message},
                      {"next_action", outcome->next_action.value_or("call get_browser_state with pid " +
                                                                    std::to_string(outcome->browser_pid) +
                                                                    " and the window_id list_windows reports for it")},
                      {"capabilities_invalidated", outcome->capabilities_invalidated},
                      {"side_effects", outcome->side_effects.to_json()}};
    if (outcome->engine_family) structured["engine_family"] = *outcome->engine_family;
    co_return success(structured, outcome->message + " Browser pid " + std::to_string(outcome->browser_pid) + ".");
  }

 private:
  BrowserEngineRef engine_;
};

class GetBrowserStateTool final : public engine::DriverTool {
 public:
  explicit GetBrowserStateTool(BrowserEngineRef engine) : engine_(std::move(engine)) {}

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor kDescriptor{
        "get_browser_state", std::string(kStateDescription),
        contract::input_schema_for<StateInput>(false, contract::EmptyRequired::left_out),
        contract::ToolAnnotations{.read_only = true, .destructive = false, .idempotent = false, .open_world = false}};
    return kDescriptor;
  }

  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    if (is_snapshot_request(arguments)) {
      auto reading = browser_state_snapshot(*engine_, scope, std::move(arguments));
      co_return co_await std::move(reading);
    }
    const object& o = members(arguments);
    const auto pid = whole_number(o.if_contains("pid"));
    const auto window = whole_number(o.if_contains("window_id"));
    if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) || !window) {
      // An argument error, whose hint says to resend the call.
      ToolResult refused = engine::tool_error_result(
          "get_browser_state requires a positive integer pid and an integer window_id (from list_windows) to bind a "
          "browser window, or a bound tab's target_id and tab_id to read it");
      refused.structured = object{{"code", "invalid_arguments"}};
      co_return refused;
    }
    const std::string session(scope.session_id().value_or(""));
    std::optional<std::string> transport;
    if (auto t = scope.transport_session()) transport = std::string(*t);
    auto bind = bind_native_window(*engine_, session, std::move(transport),
                                   static_cast<std::int64_t>(*pid), *window, scope.authorization.mode);
    auto bound = co_await std::move(bind);
    if (!bound) co_return refusal(bound.error());
    array tabs;
    for (const auto& [id, tab] : bound->tabs)
      tabs.push_back(object{{"tab_id", id}, {"title", tab.title}, {"url", tab.url}});
    const std::size_t count = tabs.size();
    object structured{{"status", "bound"},
                      {"mode", "bind"},
                      {"target_id", bound->target_id},
                      {"tabs", std::move(tabs)},
                      {"endpoint_transport", endpoint_transport_value(bound->endpoint_transport)},
                      {"endpoint_access_class", access_class_value(bound->endpoint_access_class)},
                      {"heuristic", bound->heuristic}};
    co_return success(structured, "Bound window " + std::to_string(*window) + " of pid " + std::to_string(*pid) +
                                      " as " + bound->target_id + " with " + std::to_string(count) + " tab(s).");
  }

  // A read names the exact tab and the origin of its live document.
  asio::awaitable<engine::ToolOutcome<std::optional<value>>> attest_resource(
      std::string_view protected_class, const engine::HookRequest& request) const override {
    if (protected_class != "private_observation" || !is_snapshot_request(request.arguments)) {
      auto inner = engine::DriverTool::attest_resource(protected_class, request);
      co_return co_await std::move(inner);
    }
    auto attesting = attest_observed_tab(*engine_, request);
    co_return co_await std::move(attesting);
  }

 private:
  BrowserEngineRef engine_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_browser_prepare_tool(BrowserEngineRef engine) {
  return std::make_unique<BrowserPrepareTool>(std::move(engine));
}

std::unique_ptr<engine::DriverTool> make_get_browser_state_tool(BrowserEngineRef engine) {
  return std::make_unique<GetBrowserStateTool>(std::move(engine));
}

velmoran::Result<std::string> parse_browser_delivery_mode(const value& arguments) {
  const value* v = arguments.is_object() ? arguments.get_object().if_contains("delivery_mode") : nullptr;
  if (!v || !v->is_string()) return "background";
  const std::string lowered = velmoran::text::ascii_lower(std::string_view(v->get_string()));
  if (v->get_string().size() == 10 && (lowered == "background" || lowered == "foreground")) return lowered;
  std::string quoted;
  velmoran::json::append_string(quoted, std::string_view(v->get_string()));
  return velmoran::fail("delivery_mode must be \"background\" or \"foreground\", got " + quoted);
}

asio::awaitable<BrowserResult<BrowserBinding>> bind_native_window(BrowserEngine& engine, std::string session,
                                                                  std::optional<std::string> transport,
                                                                  std::int64_t pid, std::uint64_t window,
                                                                  std::optional<PermissionMode> mode) {
  BrowserPlatform& platform = *engine.platform;
  auto identity = co_await platform.identify_browser_process(pid);
  if (!identity) co_return std::unexpected(identity.error());
  if (!identity->supported || identity->engine != EngineFamily::chromium) {
    co_return std::unexpected(unsupported_engine_refusal(identity->engine, identity->product, "bind_native_window"));
  }
  auto fingerprint = co_await platform.browser_process_fingerprint(pid);
  if (!fingerprint) co_return std::unexpected(fingerprint.error());
  auto native = co_await prove_native_window_owner(platform, pid, window);
  if (!native) co_return std::unexpected(native.error());

  BrowserBinding binding;
  binding.pid = pid;
  binding.window_id = window;
  binding.fingerprint = *fingerprint;
  binding.native_title = native->title;
  binding.native_bounds = native->bounds;
  binding.transport_session = transport;
  cdp::CdpSocketRef socket;
  auto grant = co_await check_browser_grant(engine, session, transport, static_cast<std::uint64_t>(pid), mode);
  if (!grant) co_return std::unexpected(grant.error());
  if (*grant) {
    auto reconnect = reconnect_browser(engine, session, transport, static_cast<std::uint64_t>(pid), mode);
    auto reconnected = co_await std::move(reconnect);
    if (!reconnected) co_return std::unexpected(reconnected.error());
    const BrowserGrant& live = reconnected->second;
    auto prove = prove_existing_profile_endpoint(platform, live.endpoint_url, pid);
    auto endpoint = co_await std::move(prove);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    socket = reconnected->first;
    binding.endpoint_url = endpoint->url;
    binding.endpoint_owner_pid = endpoint->owner_pid;
    binding.endpoint_transport = endpoint->transport;
    binding.endpoint_access_class = AccessClass::existing_profile_approved;
    binding.connection_generation = live.connection_generation;
    binding.transport_session = live.transport_session;
    binding.existing_profile_window_id = live.window_id;
  } else {
    auto endpoint = co_await prove_owned_endpoint(platform, pid);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    auto connect = connect_owned_endpoint(engine, endpoint->url);
    auto connected = co_await std::move(connect);
    if (!connected) co_return std::unexpected(connected.error());
    socket = *connected;
    binding.endpoint_url = endpoint->url;
    binding.endpoint_owner_pid = endpoint->owner_pid;
    binding.endpoint_transport = endpoint->transport;
    bool owned = co_await is_owned_isolated_browser(engine, session, pid);
    if (!owned && transport && *transport != session)
      owned = co_await is_owned_isolated_browser(engine, *transport, pid);
    binding.endpoint_access_class = owned ? AccessClass::driver_owned : AccessClass::external_consumer_browser;
  }

  auto discover = discover_page_targets(socket);
  auto discovered = co_await std::move(discover);
  if (!discovered) co_return std::unexpected(discovered.error());
  const auto& candidates = *discovered;
  std::optional<PageTargetCandidate> chosen;
  std::vector<PageTargetCandidate> exact;
  for (const auto& c : candidates) {
    if (bounds_match_exactly(c, native->bounds)) exact.push_back(c);
  }
  if (auto groups = group_candidates_by_window(native->title, exact); groups.size() == 1) chosen = groups[0];
  if (!chosen) {
    auto single = co_await platform.enumerate_browser_windows(pid, window);
    if (!single) co_return std::unexpected(single.error());
    chosen = correlate_native_window(native->title, candidates, *single);
  }
  if (!chosen) {
    std::vector<PageTargetCandidate> titled;
    for (const auto& c : candidates) {
      if (!c.title.empty() && native->title.find(c.title) != std::string::npos) titled.push_back(c);
    }
    if (titled.size() == 1) {
      chosen = titled[0];
      binding.heuristic = true;
    }
  }
  if (!chosen) {
    co_return std::unexpected(cdp::browser_error(
        BrowserErrorKind::browser_binding_ambiguous,
        "window " + std::to_string(window) + " of pid " + std::to_string(pid) +
            " does not correlate with exactly one DevTools page target; bring the window to the front or close "
            "other browser windows, then call get_browser_state again"));
  }
  binding.cdp_window_id = chosen->cdp_window_id;
  binding.cdp_target_id = chosen->cdp_target_id;
  for (const auto& c : candidates) {
    const bool same_window =
        chosen->cdp_window_id ? c.cdp_window_id == chosen->cdp_window_id : c.cdp_target_id == chosen->cdp_target_id;
    if (!same_window) continue;
    TabEntry tab;
    tab.tab_id = mint_prefixed_id("tab-");
    tab.cdp_target_id = c.cdp_target_id;
    tab.title = c.title;
    tab.url = c.url;
    tab.generation = binding.connection_generation;
    binding.tabs.emplace_back(tab.tab_id, std::move(tab));
  }
  const std::string id = engine.bindings.insert_binding(session, std::move(binding));
  co_return engine.bindings.lookup_binding(session, id);
}

}  // namespace quv::browser
