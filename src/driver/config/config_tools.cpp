/*
 * Implements the set_config and get_config tools over cells that both share through
 * ConfigToolParts. set_config takes its fields straight from the raw JSON object: cursor keys go
 * to the cursor writers, capture settings are changed in memory under a lock and then saved, and
 * the fast path mode is only set for the running process. get_config reads the capture settings
 * from memory and adds the saved cursor section. Both answers are built by `report` and
 * `report_result`, which give the same document as text and as structured content.
 */
#include "driver/config/config_tools.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_indent.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "driver/config/cursor_settings.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/results.hpp"
#include "driver/engine/tool_hooks.hpp"

namespace quv::config {

namespace {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;

constexpr std::string_view kSetConfigDescription =
    "Write a setting into the persistent driver config. Values take effect immediately. Pass each setting as its own "
    "field. Known keys: `capture_mode` (string: `vision` | `ax` | `som`) — DEPRECATED and ignored; `get_window_state` "
    "always returns both the UIA tree and a screenshot. Still accepted/persisted for back-compat but has no effect. "
    "`max_image_dimension` (integer). `cursor.motion.style`, `cursor.motion.timing` and "
    "`cursor.motion.effects.<trail|glow|magnet|ripple|squish>` (`on`, `off` or `default`) save the default cursor "
    "motion for sessions started afterwards; `cursor.motion: \"default\"` clears every saved cursor motion default. "
    "`cursor.badges` (`minimal` default, `verbose` or `off`) applies to every cursor at once. `cursor.float` and "
    "`cursor.halo` (`on` default, `off` or `default`) and `cursor.rotate` (`heading` default, `lean`, `off` or "
    "`default`) apply to every cursor at once. The cursor never draws action marks (`cursor.marks` is retired and "
    "ignored). Returns the full updated config in the same shape as `get_config`.";

// The names each setting takes, for set_config's schema; the body reads and
// checks the values itself.
enum class CaptureModeName : std::uint8_t { ax, vision };
// Strings follow the order of the enumerators, here and in the pairs below, so keep both in step.
// This list bounds only the schema: invoke stores whatever string it is given, `som` included.
constexpr auto json_enum(CaptureModeName) { return velmoran::json::EnumSpec<CaptureModeName, 2>{{"ax", "vision"}}; }
enum class FastPathName : std::uint8_t { off, shadow, guard, on };
constexpr auto json_enum(FastPathName) {
  return velmoran::json::EnumSpec<FastPathName, 4>{{"off", "shadow", "guard", "on"}};
}
enum class MotionStyleName : std::uint8_t { signature_arc, spring_settle, magnetic, comet_swoop, adaptive, classic };
constexpr auto json_enum(MotionStyleName) {
  return velmoran::json::EnumSpec<MotionStyleName, 6>{
      {"signature_arc", "spring_settle", "magnetic", "comet_swoop", "adaptive", "classic"}};
}
enum class MotionTimingName : std::uint8_t { native, fitts, fixed, relaxed, steady, calm, deliberate };
constexpr auto json_enum(MotionTimingName) {
  return velmoran::json::EnumSpec<MotionTimingName, 7>{{"native", "fitts", "fixed", "relaxed", "steady", "calm", "deliberate"}};
}
enum class SwitchName : std::uint8_t { on, off, fallback };
// `default` is a C++ keyword and cannot name an enumerator, so `fallback` takes its place and
// pairs with the string "default".
constexpr auto json_enum(SwitchName) { return velmoran::json::EnumSpec<SwitchName, 3>{{"on", "off", "default"}}; }
enum class ClearName : std::uint8_t { fallback };
constexpr auto json_enum(ClearName) { return velmoran::json::EnumSpec<ClearName, 1>{{"default"}}; }
enum class BadgesName : std::uint8_t { minimal, verbose, off, fallback };
constexpr auto json_enum(BadgesName) {
  return velmoran::json::EnumSpec<BadgesName, 4>{{"minimal", "verbose", "off", "default"}};
}
enum class RotateName : std::uint8_t { off, lean, heading, on, fallback };
constexpr auto json_enum(RotateName) {
  return velmoran::json::EnumSpec<RotateName, 5>{{"off", "lean", "heading", "on", "default"}};
}

// Serves to generate the input schema in descriptor(); invoke does not decode into it. A new
// setting therefore needs a field and an entry in `json_fields` for callers to see it, and
// separate code in invoke or one of the writers to take effect.
struct SetConfigInput {
  std::optional<CaptureModeName> capture_mode;
  std::optional<std::int64_t> max_image_dimension;
  std::optional<FastPathName> fast_path;
  std::optional<MotionStyleName> motion_style;
  std::optional<MotionTimingName> motion_timing;
  std::optional<SwitchName> trail, glow, magnet, ripple, squish;
  std::optional<ClearName> motion;
  std::optional<BadgesName> badges;
  std::optional<SwitchName> marks, float_, halo;
  std::optional<RotateName> rotate;
  static constexpr std::string_view json_name = "SetConfigInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = SetConfigInput;
  // The dotted names are flat keys of the argument object, not paths into nested objects: a caller
  // sends {"cursor.motion.style": "magnetic"}, with the dots inside the key.
  static constexpr auto json_fields = std::tuple{
      contract::optional("capture_mode", &S::capture_mode)
          .describe("DEPRECATED and ignored \u2014 get_window_state always returns both the UIA tree and a "
                    "screenshot. Still accepted/persisted for back-compat but has no effect. (\"som\" and "
                    "\"screenshot\" still decode as deprecated aliases.)"),
      contract::optional("max_image_dimension", &S::max_image_dimension)
          .with_schema(&contract::integer_schema)
          .describe("Max dimension for screenshot resizing (0 = no limit)."),
      contract::optional("fast_path", &S::fast_path)
          .describe("Experimental fast path, default off. shadow: checks cached targets at act time and reports "
                    "would-refuse verdicts; guard: refuses an action whose target changed since it was read "
                    "(target_changed); on: guard plus a small delta in each action result and tree-only re-reads. "
                    "Runtime only, not saved; env QUV_DRIVER_FAST_PATH seeds it at start."),
      contract::optional("cursor.motion.style", &S::motion_style)
          .describe("Saved default cursor motion style for new sessions. Overridden by start_session cursor_motion "
                    "and set_agent_cursor_motion; reduced motion always wins. Built-in default: signature_arc."),
      contract::optional("cursor.motion.timing", &S::motion_timing)
          .describe("Saved default cursor move timing for new sessions. Built-in default: steady (a 600 ms floor "
                    "on every move)."),
      contract::optional("cursor.motion.effects.trail", &S::trail)
          .describe("Saved default for the `trail` cursor effect: on, off, or default (the style's own). Omit the "
                    "key to leave it unchanged."),
      contract::optional("cursor.motion.effects.glow", &S::glow)
          .describe("Saved default for the `glow` cursor effect: on, off, or default (the style's own). Omit the "
                    "key to leave it unchanged."),
      contract::optional("cursor.motion.effects.magnet", &S::magnet)
          .describe("Saved default for the `magnet` cursor effect: on, off, or default (the style's own). Omit the "
                    "key to leave it unchanged."),
      contract::optional("cursor.motion.effects.ripple", &S::ripple)
          .describe("Saved default for the `ripple` cursor effect: on, off, or default (the style's own). Omit the "
                    "key to leave it unchanged."),
      contract::optional("cursor.motion.effects.squish", &S::squish)
          .describe("Saved default for the `squish` cursor effect: on, off, or default (the style's own). Omit the "
                    "key to leave it unchanged."),
      contract::optional("cursor.motion", &S::motion)
          .describe("Pass `default` to clear every saved cursor motion default."),
      contract::optional("cursor.badges", &S::badges)
          .describe("Agent cursor badge. minimal (default): no badge at rest, a brief chip for a foreground moment "
                    "or a key combo, the session name on hover or when two or more agent cursors are on screen. "
                    "verbose: the session name and delivery and target chips on every action. off: no badge. "
                    "Applies immediately to every cursor."),
      contract::optional("cursor.marks", &S::marks)
          .describe("Retired and ignored: the agent cursor never draws action marks, so it is always a plain arrow "
                    "whatever the agent does. Still accepted so existing configs and callers keep working."),
      contract::optional("cursor.float", &S::float_)
          .describe("Agent cursor float: a slow four-second sway, bob and slight tilt at rest and while moving, "
                    "easing to zero on every arrival and holding there for the click, drag, drop, scroll or "
                    "typing. on (default). off: never floats and a resting overlay stops redrawing. Applies "
                    "immediately to every cursor."),
      contract::optional("cursor.halo", &S::halo)
          .describe("Agent cursor halo: a soft glow in the cursor's colour behind the arrow, so it is easier to "
                    "follow on any background. on (default). off: no halo. Applies immediately to every cursor."),
      contract::optional("cursor.rotate", &S::rotate)
          .describe("Agent cursor rotation while moving. heading (default): the tip points along the path. lean: "
                    "the arrow tilts at most 30 degrees toward where it is going. on: the same as heading. Both "
                    "return upright before arrival. off: always upright. Applies immediately to every cursor.")};
};

constexpr std::string_view kGetConfigDescription =
    "Report the current persistent driver config. Pure read-only. Returns defaults when the underlying state is unset "
    "— same fallback the daemon uses at startup. Sibling to `set_config`.\n\nCurrent schema (Windows):\n  {\n"
    "    \"schema_version\": 1,\n    \"version\": \"<driver version>\",\n"
    "    \"source_sha\": \"<maintainer build commit, or null>\",\n    \"platform\": \"windows\",\n"
    "    \"capture_mode\": \"ax\" | \"vision\",  // deprecated, ignored\n    \"max_image_dimension\": 0\n  }\n\n"
    "`capture_mode` is deprecated and no longer affects behavior — `get_window_state` always returns both the UIA tree "
    "and a screenshot.";

// The members both reports share, get_config's saved cursor section and
// set_config's word on settings it could not save, in byte order: the
// structured content keeps the order the text shows.
object report(const engine::CaptureSettings& settings, bool cursor_enabled,
              std::optional<object> cursor_section = std::nullopt,
              std::optional<std::string> not_saved = std::nullopt) {
  // A boost::json object keeps insertion order, so the order of these statements is the order of
  // the members. A new member named `display`, say, would have to be added between `cursor` and
  // `fast_path`.
  object body{{"agent_cursor", object{{"enabled", cursor_enabled}}}, {"capture_mode", settings.capture_mode}};
  if (cursor_section) body["cursor"] = std::move(*cursor_section);
  // Read from the process-wide mode rather than from `settings`, so set_config has to set a new
  // mode before it calls this function.
  body["fast_path"] = engine::fast_path_name_value();
  body["max_image_dimension"] = settings.max_image_dimension;
  if (not_saved) body["not_saved"] = std::move(*not_saved);
  body["platform"] = "linux";
  body["schema_version"] = 1;
  body["source_sha"] = nullptr;
  body["version"] = velmoran::kDriverVersion;
  return body;
}

ToolResult report_result(object body) {
  // The text has to be written first, because the next step moves `body` away. The writer sorts
  // the keys itself, while the structured copy keeps the order it was built in; the two agree only
  // because `report` inserts in sorted order.
  ToolResult r = engine::text_tool_result(
      "✅ " + velmoran::json::write_indented(body, velmoran::json::KeyOrder::sorted));
  r.structured = std::move(body);
  return r;
}

// Handles one call in a fixed order: retired keys, cursor settings, capture settings, fast path.
// There is no rollback, so an error at a later step leaves what earlier steps applied. invoke is
// const, yet it changes shared state through the pointers in `parts_` and process-wide setters.
class SetConfigTool final : public engine::DriverTool {
 public:
  explicit SetConfigTool(ConfigToolParts parts) : parts_(std::move(parts)) {}

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor kDescriptor{
        "set_config", std::string(kSetConfigDescription),
        contract::input_schema_for<SetConfigInput>(false, contract::EmptyRequired::left_out),
        contract::ToolAnnotations{.read_only = false, .destructive = false, .idempotent = true, .open_world = false}};
    return kDescriptor;
  }

  asio::awaitable<ToolResult> invoke(const engine::CallScope&, value arguments) const override {
    static const object kNone;
    // Arguments that are not an object, such as `[]`, are read as an empty one and end in the
    // unknown-field error below. `args` refers into the by-value parameter, which the coroutine
    // frame keeps alive until invoke ends.
    const object& args = arguments.is_object() ? arguments.get_object() : kNone;
    // Has to come before the first write: a call with a retired key is turned away whole, so
    // {"capture_scope":"window","capture_mode":"ax"} leaves the capture mode as it was.
    if (auto refusal = engine::set_config_key_refusal(args)) co_return std::move(*refusal);
    bool known = false;
    // A writer answers with an error, or with whether it found a known key of its own. The braces
    // need one common pointer type, so a new writer must have the same signature. With a good
    // motion style and a bad badge value, the style is already saved when the error returns.
    for (const auto writer : {&write_motion_keys, &write_badge_mode, &write_cursor_options}) {
      auto wrote = writer(args);
      if (!wrote) co_return engine::tool_error_result(wrote.error().full());
      known = known || *wrote;
    }
    // Held to the end, so a concurrent get_config sees all of this call's
    // capture settings or none.
    auto held = parts_.capture_settings->lock();
    // Valid only while `held` lives. The body has no co_await, so the lock is not carried across a
    // suspension; adding one below would change that. Saving under the same lock also keeps file
    // and memory in the same order when two calls overlap.
    engine::CaptureSettings& settings = *held;
    std::vector<std::string> unsaved;
    if (const value* mode = args.if_contains("capture_mode"); mode && mode->is_string()) {
      settings.capture_mode = std::string(mode->get_string());
      persist("capture_mode", *mode, unsaved);
      known = true;
    }
    if (const value* dim = args.if_contains("max_image_dimension")) {
      // A negative number or a double such as 900.0 gives no value and is passed over like a
      // missing field. Boost.JSON parses 900 as signed and uses the unsigned kind for numbers too
      // large for int64, so both are tested.
      const auto n = dim->is_uint64() ? std::optional<std::uint64_t>(dim->get_uint64())
                     : dim->is_int64() && dim->get_int64() >= 0 ? std::optional<std::uint64_t>(dim->get_int64())
                                                                 : std::nullopt;
      // Saved as given; above 32 bits the daemon runs with the default the
      // next start reads such a value as, so both agree.
      if (n) {
        // 4294967295 still fits and is used as it is; 4294967296 runs as the default taken from a
        // fresh CaptureSettings. The cast comes after the comparison, since casting first would
        // turn 4294967296 into 0, which means no limit.
        settings.max_image_dimension =
            *n <= UINT32_MAX ? static_cast<std::uint32_t>(*n) : engine::CaptureSettings{}.max_image_dimension;
        persist("max_image_dimension", *dim, unsaved);
        known = true;
      }
    }
    if (const value* fast = args.if_contains("fast_path")) {
      std::optional<engine::FastPathMode> mode;
      // Here the key's presence is enough to demand a good value: null, a number or an unknown
      // name leaves `mode` empty and becomes an error, where the capture fields above would be
      // skipped.
      if (fast->is_string()) mode = engine::parse_fast_path_mode(fast->get_string());
      else if (fast->is_bool()) mode = fast->get_bool() ? engine::FastPathMode::on : engine::FastPathMode::off;
      if (!mode) {
        // Serializing the value keeps its JSON form, so the string "bogus" is shown in quotes and
        // the number 2 without. A dimension sent in the same call has been applied by now and
        // stays.
        co_return engine::tool_error_result("fast_path must be one of off, shadow, guard, on (got " +
                                            velmoran::json::serialize(*fast) + ")");
      }
      engine::set_fast_path_mode(*mode);
      known = true;
    }
    if (!known) co_return engine::tool_error_result("set_config did not contain a known field.");
    const auto records = parts_.cursors->snapshot();
    std::optional<std::string> not_saved;
    if (!unsaved.empty()) not_saved = fmt::format("{}; mend that and set it again", fmt::join(unsaved, "; "));
    // This call does not use its scope, so the first cursor on record speaks for the rest, and an
    // empty registry counts as enabled. get_config looks a cursor up by session name instead.
    co_return report_result(
        report(settings, records.empty() || records.front().settings.enabled, std::nullopt, std::move(not_saved)));
  }

 private:
  // The running value stays; a save that failed is said in the answer, so
  // the caller knows the next start goes back to what the file holds.
  static void persist(std::string_view key, const value& v, std::vector<std::string>& unsaved) {
    if (auto saved = engine::persist_config_key(key, v); !saved) {
      velmoran::log::warn("set_config", "set_config: failed to persist " + std::string(key) + ": " +
                                            saved.error().full());
      unsaved.push_back(std::string(key) + " applies until the driver stops but was not saved: " +
                        saved.error().full());
    }
  }

  ConfigToolParts parts_;
};

// Draws on two sources: capture settings and cursor state from memory, the cursor section from
// saved_cursor_section(). A hand edit of the file can therefore show in that section while
// `capture_mode` keeps its running value.
class GetConfigTool final : public engine::DriverTool {
 public:
  explicit GetConfigTool(ConfigToolParts parts) : parts_(std::move(parts)) {}

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor kDescriptor{
        "get_config", std::string(kGetConfigDescription),
        contract::input_schema_for<contract::NoArguments>(false, contract::EmptyRequired::left_out),
        contract::ToolAnnotations{.read_only = true, .destructive = false, .idempotent = true, .open_world = false}};
    return kDescriptor;
  }

  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value) const override {
    const std::string label = engine::session_name_arg(scope).value_or("");
    // Takes a copy in one step, so the dimension and the mode belong together even if a set_config
    // runs while the report is being built.
    const auto settings = parts_.capture_settings->get();
    co_return report_result(
        report(settings, cursor::overlay::cursor_registry_lookup(parts_.cursors.get(), label), saved_cursor_section()));
  }

 private:
  ConfigToolParts parts_;
};

}  // namespace

// The tool classes are local to this file, so these two functions are the way to create them. Both
// tools must get the same parts, or get_config would report cells that set_config does not touch.
// The caller owns the result.
std::unique_ptr<engine::DriverTool> make_set_config_tool(ConfigToolParts parts) {
  return std::make_unique<SetConfigTool>(std::move(parts));
}
std::unique_ptr<engine::DriverTool> make_get_config_tool(ConfigToolParts parts) {
  return std::make_unique<GetConfigTool>(std::move(parts));
}

}  // namespace quv::config
