/*
 * Builds escaped text and tagged blocks by appending to one string.
 */
#include "base/xml.hpp"

namespace velmoran::text {

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass never rescans its own output, but text already escaped is escaped again: &lt; becomes
  // &amp;lt;.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string tag_block(std::string_view tag, std::string_view body) {
  std::string out;
  // The 7 counts the fixed characters: three angle brackets, the slash, and the two newlines, with
  // the closing tag's own bracket.
  out.reserve(body.size() + 2 * tag.size() + 7);
  out += '<';
  out += tag;
  out += ">\n";
  out += body;
  out += "\n</";
  out += tag;
  out += '>';
  return out;
}

}  // namespace velmoran::text
