#include "driver/cli/cursor_motion.hpp"

#include <cmath>

#include "base/text.hpp"
#include "driver/contract/cursor.hpp"

namespace quv::cli {

namespace {

constexpr std::string_view kEffects[] = {"trail", "glow", "magnet", "ripple", "squish"};

template <class Range>
bool holds(const Range& r, std::string_view word) {
  return std::find(std::begin(r), std::end(r), word) != std::end(r);
}

velmoran::Result<boost::json::object> read_effects(std::string_view list) {
  boost::json::object effects;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view piece = velmoran::text::trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      return velmoran::fail("effect `" + std::string(piece) + "` must look like name=on|off|default");
    }
    const std::string name(velmoran::text::trim(piece.substr(0, eq)));
    const std::string_view value = velmoran::text::trim(piece.substr(eq + 1));
    if (!holds(kEffects, name)) {
      return velmoran::fail("unknown effect `" + name + "`; expected trail, glow, magnet, ripple or squish");
    }
    if (value == "on" || value == "true") {
      effects[name] = true;
    } else if (value == "off" || value == "false") {
      effects[name] = false;
    } else if (value == "default") {
      effects[name] = nullptr;
    } else {
      return velmoran::fail("effect `" + name + "` takes on, off or default, got `" + std::string(value) + "`");
    }
  }
  return effects;
}

}  // namespace

velmoran::Result<boost::json::object> cursor_motion_arguments(const Args& args) {
  boost::json::object out;
  const auto session = option_value(args, "--session");
  if (!session || session->empty()) return velmoran::fail("cursor motion needs --session <label>");
  out["session"] = *session;
  if (auto style = option_value(args, "--style")) {
    const auto found = contract::parse_motion_style_name(*style);
    if (!found) {
      return velmoran::fail("unknown style `" + *style +
                            "`; expected one of signature_arc, spring_settle, magnetic, comet_swoop, adaptive, classic");
    }
    out["style"] = velmoran::json::enum_name(*found);
  }
  if (auto timing = option_value(args, "--timing")) {
    if (!contract::parse_motion_timing(*timing)) {
      return velmoran::fail("unknown timing `" + *timing +
                            "`; expected one of native, fitts, fixed, relaxed, steady, calm, deliberate");
    }
    out["timing"] = *timing;
  }
  if (auto effects = option_value(args, "--effects")) {
    auto read = read_effects(*effects);
    if (!read) return std::unexpected(std::move(read.error()));
    out["effects"] = std::move(*read);
  }
  if (auto glide = option_value(args, "--glide-ms")) {
    const auto ms = velmoran::text::decimal_number(*glide);
    if (!ms) return velmoran::fail("--glide-ms takes a number of milliseconds, got `" + *glide + "`");
    out["glide_duration_ms"] = std::isfinite(*ms) ? boost::json::value(*ms) : boost::json::value(nullptr);
  }
  return out;
}

}  // namespace quv::cli
