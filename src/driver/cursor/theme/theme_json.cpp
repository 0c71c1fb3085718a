/*
 * Turns a parsed JSON value into a CursorTheme. Small typed readers each check one value and throw
 * Bad with the path of the offending place; shape and command build on them, and theme_from_json
 * catches Bad and returns it as a Result error. Only structure and integer ranges are checked
 * here. Rules such as frame counts, tangent lengths or stroke caps are left to
 * validate_cursor_theme, which runs when the written artifact is read back.
 */
#include <boost/json.hpp>

#include <cmath>

#include "base/digest.hpp"
#include "driver/cursor/theme/theme.hpp"

namespace quv::cursor::theme {

namespace {

namespace json = boost::json;
using velmoran::fail;
using velmoran::Result;

// The reader's one failure: a value that is not what its place needs.
struct Bad {
  // Dotted path of the value at fault, such as theme.animations.idle.frames[0].shapes[1]; it ends
  // up in the error message.
  std::string where;
};

// For required keys: absence throws with the key added to the path. The reference points into `o`,
// so it lasts no longer than the parsed value.
const json::value& member(const json::object& o, std::string_view key, const std::string& where) {
  const json::value* v = o.if_contains(key);
  if (!v) throw Bad{where + "." + std::string(key)};
  return *v;
}

const json::object& object(const json::value& v, const std::string& where) {
  if (!v.is_object()) throw Bad{where};
  return v.get_object();
}
const json::array& array(const json::value& v, const std::string& where) {
  if (!v.is_array()) throw Bad{where};
  return v.get_array();
}
std::string text(const json::value& v, const std::string& where) {
  if (!v.is_string()) throw Bad{where};
  return std::string(v.get_string());
}
// Takes integers as well as fractions, so 2 and 2.0 read alike.
double number(const json::value& v, const std::string& where) {
  if (!v.is_number()) throw Bad{where};
  return v.to_number<double>();
}
// Callers narrow the result, so `max` must be the largest value their target type holds: 65535 for
// the 16-bit fields, 255 for bytes.
std::uint64_t whole(const json::value& v, const std::string& where, std::uint64_t max) {
  const double d = number(v, where);
  // The range test is written as a negation so that NaN would fail it too. 3.0 passes; 2.5, -1 and
  // max + 1 throw.
  if (!(d >= 0 && d <= static_cast<double>(max)) || std::floor(d) != d) throw Bad{where};
  return static_cast<std::uint64_t>(d);
}

Point point(const json::value& v, const std::string& where) {
  const auto& a = array(v, where);
  if (a.size() != 2) throw Bad{where};
  return {static_cast<float>(number(a[0], where)), static_cast<float>(number(a[1], where))};
}
// The fallback stands in for a missing key only. A key that is present with a wrong value, null
// included, still throws.
Point point_or(const json::object& o, std::string_view key, Point fallback, const std::string& where) {
  return o.contains(key) ? point(o.at(key), where + "." + std::string(key)) : fallback;
}
// A bad entry is reported under the list's path, without its index.
std::vector<Point> points(const json::value& v, const std::string& where) {
  std::vector<Point> out;
  for (const auto& p : array(v, where)) out.push_back(point(p, where));
  return out;
}
Rgba colour(const json::value& v, const std::string& where) {
  const auto& a = array(v, where);
  if (a.size() != 4) throw Bad{where};
  Rgba out{};
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(whole(a[i], where, 255));
  return out;
}

// The keys are tried in the order path, ellipse, rectangle, and the first one found decides;
// further keys in the object are ignored. Field paths sit directly under the shape, so a missing
// list reads as shapes[0].vertices.
VectorShape shape(const json::value& v, const std::string& where) {
  const auto& o = object(v, where);
  if (const auto* p = o.if_contains("path")) {
    const auto& po = object(*p, where + ".path");
    PathShape s;
    s.vertices = points(member(po, "vertices", where), where + ".vertices");
    // Omitted tangents become zero points, one for each vertex, so the vertices must be read
    // first. A list that is given keeps its own length, whether or not it matches.
    s.in_tangents = po.contains("in") ? points(po.at("in"), where + ".in") : std::vector<Point>(s.vertices.size());
    s.out_tangents = po.contains("out") ? points(po.at("out"), where + ".out") : std::vector<Point>(s.vertices.size());
    if (const auto* c = po.if_contains("closed")) {
      if (!c->is_bool()) throw Bad{where + ".closed"};
      s.closed = c->get_bool();
    }
    return s;
  }
  if (const auto* e = o.if_contains("ellipse")) {
    const auto& eo = object(*e, where + ".ellipse");
    return EllipseShape{point(member(eo, "center", where), where + ".center"),
                        point(member(eo, "size", where), where + ".size")};
  }
  if (const auto* r = o.if_contains("rectangle")) {
    const auto& ro = object(*r, where + ".rectangle");
    RectangleShape s{point(member(ro, "center", where), where + ".center"),
                     point(member(ro, "size", where), where + ".size"), 0};
    if (ro.contains("radius")) s.radius = static_cast<float>(number(ro.at("radius"), where + ".radius"));
    return s;
  }
  throw Bad{where};
}

// Anything but "shapes" may be left out, in which case the defaults of VectorCommand stay. A
// command with neither fill nor stroke is accepted here and refused by validation.
VectorCommand command(const json::value& v, const std::string& where) {
  const auto& o = object(v, where);
  VectorCommand c;
  const auto& shapes = array(member(o, "shapes", where), where + ".shapes");
  for (std::size_t i = 0; i < shapes.size(); ++i) c.shapes.push_back(shape(shapes[i], where + ".shapes[" + std::to_string(i) + "]"));
  c.anchor = point_or(o, "anchor", {}, where);
  c.position = point_or(o, "position", {}, where);
  // The fallback must be 1, 1: the zero default of Point would scale the drawing to nothing.
  c.scale = point_or(o, "scale", {1, 1}, where);
  if (o.contains("rotation")) c.rotation = static_cast<float>(number(o.at("rotation"), where + ".rotation"));
  if (o.contains("opacity")) c.opacity = static_cast<float>(number(o.at("opacity"), where + ".opacity"));
  if (o.contains("fill")) c.fill = colour(o.at("fill"), where + ".fill");
  if (const auto* s = o.if_contains("stroke")) {
    const auto& so = object(*s, where + ".stroke");
    ThemeStroke stroke;
    // Once a stroke is given, colour and width are required, even though ThemeStroke has defaults
    // for them; cap and join may be omitted and stay at 1.
    stroke.colour = colour(member(so, "colour", where + ".stroke"), where + ".stroke.colour");
    stroke.width = static_cast<float>(number(member(so, "width", where + ".stroke"), where + ".stroke.width"));
    // Bounded only so that it fits the byte. A cap of 4 passes here and is refused by validation.
    if (so.contains("cap")) stroke.cap = static_cast<std::uint8_t>(whole(so.at("cap"), where + ".stroke.cap", 255));
    if (so.contains("join")) stroke.join = static_cast<std::uint8_t>(whole(so.at("join"), where + ".stroke.join", 255));
    c.stroke = stroke;
  }
  return c;
}

}  // namespace

Result<CursorTheme> theme_from_json(const json::value& value, std::string_view source) {
  try {
    const auto& o = object(value, "theme");
    CursorTheme t;
    // Read in this order, so with several strings missing the first in the list is the one
    // reported.
    for (const auto& [key, field] : {std::pair{"id", &t.id}, std::pair{"name", &t.name}, std::pair{"version", &t.version},
                                     std::pair{"author", &t.author}, std::pair{"license", &t.license},
                                     std::pair{"profile", &t.profile}}) {
      *field = text(member(o, key, "theme"), std::string("theme.") + key);
    }
    const auto hotspot = array(member(o, "hotspot", "theme"), "theme.hotspot");
    if (hotspot.size() != 2) throw Bad{"theme.hotspot"};
    t.hotspot_x = static_cast<std::uint16_t>(whole(hotspot[0], "theme.hotspot", 65535));
    t.hotspot_y = static_cast<std::uint16_t>(whole(hotspot[1], "theme.hotspot", 65535));
    for (const auto& [name, anim] : object(member(o, "animations", "theme"), "theme.animations")) {
      const std::string where = "theme.animations." + std::string(name);
      const auto& ao = object(anim, where);
      ThemeAnimation a;
      // Without the key the still frame is 0, the first frame. Whether the index lies within the
      // frames is not checked here.
      if (ao.contains("still_frame")) {
        a.still_frame = static_cast<std::uint16_t>(whole(ao.at("still_frame"), where + ".still_frame", 65535));
      }
      const auto& frames = array(member(ao, "frames", where), where + ".frames");
      for (std::size_t f = 0; f < frames.size(); ++f) {
        const std::string at = where + ".frames[" + std::to_string(f) + "]";
        ThemeFrame frame;
        // Commands get the frame's path, so an error tells which frame it is in but not which
        // command.
        for (const auto& c : array(frames[f], at)) frame.push_back(command(c, at));
        a.frames.push_back(std::move(frame));
      }
      t.animations.insert_or_assign(std::string(name), std::move(a));
    }
    // Hashes the text, not the parsed value, so a change of spacing alone gives another hash.
    t.source_hash = velmoran::digest::sha256(source);
    return t;
  } catch (const Bad& bad) {
    // Only Bad becomes an error result; any other exception passes through to the caller.
    return fail("the theme's " + bad.where + " is missing or not of its kind; fix the theme source");
  }
}

}  // namespace quv::cursor::theme
