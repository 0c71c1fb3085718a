#include "driver/engine/arguments.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "driver/contract/descriptors.hpp"
#include "driver/engine/key_names.hpp"
#include "driver/engine/pipeline.hpp"

namespace quv::engine {

namespace text = velmoran::text;
using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

constexpr std::string_view kArrow = "\xE2\x86\x92";  // U+2192

// Integer text as a JSON integer: signed 64-bit after an optional "+" or
// "-", else unsigned 64-bit after an optional "+".
std::optional<value> read_integer(std::string_view s) {
  std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
  if (digits.empty() || (s.starts_with('+') && digits.starts_with('-'))) return std::nullopt;
  std::int64_t i = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  if (ec == std::errc{} && end == digits.data() + digits.size()) return value(i);
  if (digits.starts_with('-')) return std::nullopt;
  std::uint64_t u = 0;
  auto [uend, uec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  if (uec == std::errc{} && uend == digits.data() + digits.size()) return value(u);
  return std::nullopt;
}

// A number stored back into the arguments: a float, null when not finite.
value stored_number(double d) { return std::isfinite(d) ? value(d) : value(nullptr); }

std::optional<double> number_of(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

// The type names a property schema declares: its "type" (a name or a list
// of names), then those of each object alternative of "anyOf" and "oneOf".
std::vector<std::string_view> declared_types(const value& schema) {
  std::vector<std::string_view> out;
  auto take = [&](const value* type) {
    if (!type) return;
    if (type->is_string()) out.push_back(type->get_string());
    if (const auto* list = type->if_array()) {
      for (const auto& t : *list) {
        if (t.is_string()) out.push_back(t.get_string());
      }
    }
  };
  const auto* o = schema.if_object();
  if (!o) return out;
  take(o->if_contains("type"));
  for (auto key : {"anyOf", "oneOf"}) {
    if (const auto* alts = o->if_contains(key); alts && alts->is_array()) {
      for (const auto& alt : alts->get_array()) {
        if (const auto* a = alt.if_object()) take(a->if_contains("type"));
      }
    }
  }
  return out;
}

std::vector<std::string_view> split_any(std::string_view s, std::initializer_list<std::string_view> seps) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    bool hit = false;
    for (auto sep : seps) {
      if (s.substr(i).starts_with(sep)) {
        out.push_back(s.substr(start, i - start));
        i += sep.size();
        start = i;
        hit = true;
        break;
      }
    }
    if (!hit) ++i;
  }
  out.push_back(s.substr(start));
  return out;
}

std::string shortest(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

[[gnu::noinline]] void normalize_zoom(object& args) {
  for (auto key : {"x1", "y1", "x2", "y2", "x", "y", "width", "height", "w", "h"}) {
    auto* v = args.if_contains(key);
    if (!v || !v->is_string()) continue;
    if (auto d = text::decimal_number(text::trim(v->get_string()))) *v = stored_number(*d);
  }
  for (auto [short_name, long_name] : {std::pair{"w", "width"}, {"h", "height"}}) {
    if (args.contains(long_name) || !args.contains(short_name)) continue;
    value moved = std::move(args.at(short_name));
    args.erase(short_name);
    args[long_name] = std::move(moved);
  }
  for (auto [origin, size, first, second] :
       {std::tuple{"x", "width", "x1", "x2"}, {"y", "height", "y1", "y2"}}) {
    if (args.contains(first) || args.contains(second)) continue;
    auto o = number_of(args.if_contains(origin));
    auto n = number_of(args.if_contains(size));
    if (!o || !n) continue;
    args.erase(origin);
    args.erase(size);
    args[first] = stored_number(*o);
    args[second] = stored_number(*o + *n);
  }
}

[[gnu::noinline]] void normalize_hotkey(object& args) {
  auto* keys = args.if_contains("keys");
  if (!keys) return;
  if (keys->is_string()) *keys = split_plus_keys(keys->get_string());
  if (auto* list = keys->if_array()) {
    for (auto& k : *list) {
      if (!k.is_string()) continue;
      if (auto canonical = canonical_key_name(k.get_string())) k = *canonical;
    }
  }
}

[[gnu::noinline]] void normalize_press_key(object& args) {
  auto* key = args.if_contains("key");
  if (!key || !key->is_string()) return;
  std::string trimmed(text::trim(key->get_string()));
  std::string chosen = trimmed;
  if (char_count(trimmed) >= 2 && is_key_combination(trimmed) && !trimmed.ends_with('+')) {
    auto pieces = split_plus_keys_list(trimmed);
    if (std::none_of(pieces.begin(), pieces.end(), [](const auto& p) { return p.empty(); })) {
      chosen = pieces.back();
      auto* mods = args.if_contains("modifiers");
      if (!mods || !mods->is_array()) {
        args["modifiers"] = array();
        mods = args.if_contains("modifiers");
      }
      auto& list = mods->get_array();
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        std::string lower = text::unicode_lower(pieces[i]);
        bool present = std::any_of(list.begin(), list.end(), [&](const value& m) {
          return m.is_string() && m.get_string() == lower;
        });
        if (!present) list.emplace_back(lower);
      }
    }
  }
  if (auto canonical = canonical_key_name(chosen)) chosen = *canonical;
  args["key"] = chosen;
}

[[gnu::noinline]] void normalize_invoke_menu(object& args) {
  if (!args.contains("path")) {
    for (auto alias : {"menu_path", "menu", "items"}) {
      if (!args.contains(alias)) continue;
      value moved = std::move(args.at(alias));
      args.erase(alias);
      args["path"] = std::move(moved);
      break;
    }
  }
  auto* path = args.if_contains("path");
  if (!path || !path->is_string()) return;
  std::string_view trimmed = text::trim(path->get_string());
  std::vector<std::string> titles;
  bool from_json = false;
  std::string_view rest = trimmed;
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\n' || rest[0] == '\r')) {
    rest.remove_prefix(1);
  }
  if (rest.starts_with('[')) {
    if (auto tree = velmoran::json::parse_tree(trimmed); tree && tree->is_array()) {
      from_json = std::all_of(tree->get_array().begin(), tree->get_array().end(),
                              [](const value& e) { return e.is_string(); });
      if (from_json) {
        for (const auto& e : tree->get_array()) titles.emplace_back(e.get_string());
      }
    }
  }
  if (!from_json) titles = menu_path_segments(trimmed);
  if (titles.empty()) return;
  array out;
  for (auto& t : titles) out.emplace_back(t);
  *path = std::move(out);
}

[[gnu::noinline]] std::optional<std::string> normalize_scroll(object& args) {
  if (!args.contains("dx") && !args.contains("dy")) return std::nullopt;
  std::optional<value> dx_value, dy_value;
  if (auto* v = args.if_contains("dx")) dx_value = std::move(*v);
  if (auto* v = args.if_contains("dy")) dy_value = std::move(*v);
  args.erase("dx");
  args.erase("dy");
  auto dx = scroll_delta_arg(dx_value ? &*dx_value : nullptr);
  if (!dx) return dx.error().message;
  auto dy = scroll_delta_arg(dy_value ? &*dy_value : nullptr);
  if (!dy) return dy.error().message;
  if (args.contains("direction")) return std::nullopt;
  if (*dx != 0 && *dy != 0) {
    return "scroll moves along one axis per call, got dx=" + shortest(*dx) + " and dy=" + shortest(*dy) +
           ". Pass only dx or dy (or direction and amount), or use two scroll steps in run_steps.";
  }
  if (*dx == 0 && *dy == 0) {
    return std::string(
        "dx and dy are both 0, so there is nothing to scroll. Pass direction (up, down, left or right) "
        "and amount (wheel notches). To hover without scrolling, use move_cursor.");
  }
  double offset = *dx != 0 ? *dx : *dy;
  std::string_view direction = *dx != 0 ? (*dx > 0 ? "right" : "left") : (*dy > 0 ? "down" : "up");
  double m = std::abs(offset);
  if (m > 50) m /= 100;
  double notches = std::clamp(std::round(m), 1.0, 50.0);
  args["direction"] = direction;
  if (!args.contains("amount")) args["amount"] = static_cast<std::int64_t>(notches);
  return std::nullopt;
}

[[gnu::noinline]] std::optional<std::string> normalize_set_config(object& args) {
  std::optional<value> key, val;
  if (auto* k = args.if_contains("key")) key = std::move(*k);
  if (auto* v = args.if_contains("value")) val = std::move(*v);
  args.erase("key");
  args.erase("value");
  if (!key && !val) return std::nullopt;
  if (!key) return std::string("value requires an exact key");
  if (!val || !key->is_string()) return std::string("key requires an exact value");
  std::string name(key->get_string());
  if (name.starts_with('_') || name == "session" || name == "key" || name == "value") {
    return "key '" + name + "' is reserved";
  }
  args[name] = std::move(*val);
  return std::nullopt;
}

}  // namespace

// The schema's object, or an empty one when it is none.
const object& schema_object(const value& schema) {
  static const object none;
  const auto* o = schema.if_object();
  return o ? *o : none;
}

std::optional<std::string> unknown_arguments_message(std::string_view tool, const value& schema_value,
                                                     const value& arguments) {
  static constexpr std::string_view kHintTools[] = {"click", "double_click", "right_click", "drag", "scroll",
                                                    "move_cursor", "type_text", "press_key", "hotkey", "set_value"};
  static constexpr std::string_view kHintMembers[] = {"role", "name", "app", "window", "label", "nth"};
  const object& schema = schema_object(schema_value);
  const auto* closed = schema.if_contains("additionalProperties");
  if (!closed || !closed->is_bool() || closed->get_bool()) return std::nullopt;
  const auto* args = arguments.if_object();
  if (!args || args->empty()) return std::nullopt;
  const auto* props_value = schema.if_contains("properties");
  const auto* props = props_value ? props_value->if_object() : nullptr;
  std::vector<std::string_view> unknown;
  for (const auto& m : *args) {
    if (!props || !props->contains(m.key())) unknown.push_back(m.key());
  }
  if (unknown.empty()) return std::nullopt;
  std::ranges::sort(unknown);
  std::vector<std::string_view> accepted;
  if (props) {
    for (const auto& m : *props) {
      if (m.key() != "session") accepted.push_back(m.key());
    }
  }
  std::ranges::sort(accepted);
  const auto joined = [](const std::vector<std::string_view>& names) {
    std::string out;
    for (auto name : names) {
      if (!out.empty()) out += ", ";
      out += name;
    }
    return out;
  };
  std::string text = unknown.size() == 1 ? "argument " : "arguments ";
  text += joined(unknown) + "; accepted: " + joined(accepted);
  const bool hint = std::ranges::find(kHintTools, tool) != std::end(kHintTools) &&
                    std::ranges::all_of(unknown, [](std::string_view name) {
                      return std::ranges::find(kHintMembers, name) != std::end(kHintMembers);
                    });
  if (hint) {
    text += ". To target by role/name/app/window, send the same arguments as one run_steps step: run_steps "
            "{\"steps\":[{\"";
    text += tool;
    text += "\": {...}}]}";
  }
  return text;
}

std::vector<CoercibleMember> coercible_members(const value& schema_value) {
  std::vector<CoercibleMember> out;
  const auto* props_value = schema_object(schema_value).if_contains("properties");
  const auto* props = props_value ? props_value->if_object() : nullptr;
  if (!props) return out;
  for (const auto& p : *props) {
    const auto types = declared_types(p.value());
    const auto declares = [&](std::string_view t) { return std::ranges::find(types, t) != types.end(); };
    if (types.empty() || declares("string")) continue;
    out.push_back({std::string(p.key()), declares("boolean"), declares("integer"), declares("number")});
  }
  return out;
}

[[gnu::hot]] void coerce_string_arguments(const std::vector<CoercibleMember>& members, value& arguments) {
  if (members.empty()) return;  // most schemas: asked first, it costs a compare
  auto* args = arguments.if_object();
  if (!args) return;
  for (auto& m : *args) {
    if (!m.value().is_string()) continue;
    const auto member = std::ranges::find(members, std::string_view(m.key()), &CoercibleMember::name);
    if (member == members.end()) continue;
    const std::string_view s = m.value().get_string();
    if (member->boolean && (text::ascii_iequals(s, "true") || text::ascii_iequals(s, "false"))) {
      m.value() = text::ascii_iequals(s, "true");
    } else if (member->integer) {
      if (auto i = read_integer(s)) m.value() = std::move(*i);
    } else if (member->number) {
      if (auto d = text::decimal_number(s); d && std::isfinite(*d)) m.value() = *d;
    }
  }
}

void coerce_string_arguments(const value& schema, value& arguments) {
  coerce_string_arguments(coercible_members(schema), arguments);
}

void normalize_delivery_mode(const value& schema_value, value& arguments) {
  const object& schema = schema_object(schema_value);
  const auto* props = schema.if_contains("properties");
  const auto* declared =
      props && props->is_object() ? props->get_object().if_contains("delivery_mode") : nullptr;
  auto* args = arguments.if_object();
  if (!declared || !declared->is_object() || !args || args->empty()) return;
  const value* given = args->if_contains("delivery_mode");
  if (!given) given = args->if_contains("dispatch");
  if (!given) return;
  bool foreground = given->is_string() && given->get_string().size() == 10 &&
                    text::ascii_iequals(given->get_string(), "foreground");
  args->erase("dispatch");
  (*args)["delivery_mode"] = foreground ? "foreground" : "background";
}

[[gnu::hot]] std::optional<std::string> normalize_tool_arguments(std::string_view tool, value& arguments) {
  auto* args = arguments.if_object();
  if (!args) return std::nullopt;
  // By length first: most tools have nothing rewritten. The rewrites stay
  // out of line, so that this stays a leaf for them.
  switch (tool.size()) {
    case 4:
      if (tool == "zoom") normalize_zoom(*args);
      break;
    case 6:
      if (tool == "hotkey") normalize_hotkey(*args);
      if (tool == "scroll") return normalize_scroll(*args);
      break;
    case 9:
      if (tool == "press_key") normalize_press_key(*args);
      break;
    case 10:
      if (tool == "set_config") return normalize_set_config(*args);
      break;
    case 11:
      if (tool == "invoke_menu") normalize_invoke_menu(*args);
      break;
    default: break;
  }
  return std::nullopt;
}

velmoran::Result<double> scroll_delta_arg(const value* v) {
  if (!v || v->is_null()) return 0.0;
  std::optional<double> d = number_of(v);
  if (!d && v->is_string()) d = text::decimal_number(text::trim(v->get_string()));
  if (d && std::isfinite(*d)) return *d;
  return velmoran::fail("dx/dy must be numbers, got " + velmoran::json::serialize(*v));
}

array split_plus_keys(std::string_view s) {
  array out;
  for (auto piece : split_any(s, {"+"})) {
    auto t = text::trim(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> split_plus_keys_list(std::string_view s) {
  std::vector<std::string> out;
  for (auto piece : split_any(s, {"+"})) out.emplace_back(text::trim(piece));
  return out;
}

std::vector<std::string> menu_path_segments(std::string_view s) {
  std::vector<std::string> out;
  for (auto piece : split_any(s, {">", kArrow})) {
    auto t = text::trim(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::optional<std::uint32_t> parse_pid_value(const value& v) {
  std::uint64_t n = 0;
  if (v.is_uint64()) {
    n = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() > 0) {
    n = static_cast<std::uint64_t>(v.get_int64());
  } else {
    return std::nullopt;
  }
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

const value* member(const value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

std::optional<std::string_view> string_at(const value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_string());
}

const value* pointer(const value& v, std::string_view json_pointer) {
  boost::system::error_code ec;
  return v.find_pointer(json_pointer, ec);
}

std::optional<std::string_view> string_pointer(const value& v, std::string_view json_pointer) {
  const auto* m = pointer(v, json_pointer);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_string());
}

std::optional<std::string> session_name_arg(const CallScope& scope) {
  const auto key = scope.session ? scope.session->cursor_key() : std::nullopt;
  return key ? std::optional<std::string>(*key) : std::nullopt;
}

std::optional<std::string_view> caller_session_key(const value& arguments) {
  auto key = string_at(arguments, "session");
  if (!key || key->empty()) return std::nullopt;
  return key;
}

std::optional<std::string_view> caller_session_label(const value& arguments) {
  auto key = caller_session_key(arguments);
  return key ? session_label_of(*key) : std::nullopt;
}

[[gnu::hot]] std::optional<std::string_view> session_label_of(std::string_view session) {
  if (session.empty() || session == "default") return std::nullopt;
  return session;
}

boost::json::object session_property_schema() { return contract::engine_member_schema("session"); }

boost::json::object typed_input_fields(const value& arguments, const std::set<std::string, std::less<>>& declared) {
  boost::json::object out;
  if (const auto* o = arguments.if_object()) {
    for (const auto& m : *o) {
      if (declared.contains(std::string_view(m.key()))) out[m.key()] = m.value();
    }
  }
  return out;
}

}  // namespace quv::engine
