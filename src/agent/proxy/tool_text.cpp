/*
 * Turns streamed tool arguments into a JSON value and call ids into a plain alphabet. Arguments
 * are parsed as they stand first and repaired only when that gives no object, so well-formed input
 * is never rewritten.
 */
#include "agent/proxy/tool_text.hpp"

#include <boost/json/object.hpp>

#include <cctype>
#include <optional>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace velmoran::agent::proxy {

namespace {

std::optional<boost::json::value> object_of(std::string text) {
  auto doc = json::Document::parse(std::move(text));
  if (!doc || !doc->root().is_object()) return std::nullopt;
  return json::to_value(doc->root());
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string repair(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      in_string = false;
      out += c;
    } else if (u < 32) {
      out += "\\u00" + digest::hex(&u, 1);
    } else if (c == '\\') {
      char next = i + 1 < text.size() ? text[i + 1] : '\0';
      if (i + 1 < text.size() && std::string_view("\"/\\bfnrt").find(next) != std::string_view::npos) {
        out += c;
        out += next;
        ++i;
      } else if (next == 'u' && i + 5 < text.size() && is_hex(text[i + 2]) && is_hex(text[i + 3]) &&
                 is_hex(text[i + 4]) && is_hex(text[i + 5])) {
        out.append(text.substr(i, 6));
        i += 5;
      } else {
        // Doubles a backslash that starts no valid escape, so C:\d becomes C:\\d. The character
        // after it is left for the next round, which may have to escape it too.
        out += "\\\\";
      }
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

boost::json::value parse_tool_input(std::string_view text) {
  if (text::is_blank(text)) return boost::json::object();
  if (auto obj = object_of(std::string(text))) return std::move(*obj);
  if (auto obj = object_of(repair(text))) return std::move(*obj);
  return boost::json::string(text);
}

std::string wire_call_id(std::string_view id) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < id.size() && chars < 64; ++chars) {
    auto c = static_cast<unsigned char>(id[i]);
    // The lead byte gives the character's length, so a three-byte character becomes one "_" and
    // counts once towards the 64.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len == 1 && (std::isalnum(c) || c == '-' || c == '_')) {
      out += static_cast<char>(c);
    } else {
      out += '_';
    }
    i += len;
  }
  return out;
}

}  // namespace velmoran::agent::proxy
