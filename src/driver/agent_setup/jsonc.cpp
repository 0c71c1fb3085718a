/*
 * Parses JSON with comments and trailing commas, and edits it as text so that what the user wrote
 * around a change stays as it was. Document::parse keeps the text and a flat list of nodes, which
 * refer to one another by index and to the text by byte offsets. Lookups walk the nodes, and
 * to_value turns a node into a plain JSON value. The editing methods leave the document alone and
 * return a new text, whose offsets differ, so a further edit needs that text parsed again.
 */
#include "driver/agent_setup/jsonc.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <charconv>

#include "base/json.hpp"
#include "base/json_escape.hpp"
#include "base/text.hpp"

namespace quv::agent_setup::jsonc {

namespace {

// The root is at depth 0, so depths 0 to 512 are accepted and the next one is refused. The bound
// keeps hostile or broken nesting from exhausting the stack, here and in to_value, which recurses
// the same way.
constexpr int kMaxDepth = 512;

// Recursive descent over one cursor, i_. A step that fails records its message through fail_at and
// returns false or nullopt; callers pass that up untouched, and document() turns it into the error
// result.
class Parser {
 public:
  // Both the text and the node list are held by reference, so they must outlive the parser.
  Parser(std::string_view text, std::vector<Node>& nodes) : t_(text), nodes_(nodes) {}

  velmoran::Result<std::optional<std::size_t>> document() {
    if (!skip()) return std::unexpected(error_);
    // Nothing but white space and comments is a success without a root, which callers can tell
    // from an error.
    if (i_ == t_.size()) return std::optional<std::size_t>{};
    auto v = value(0);
    if (!v) return std::unexpected(error_);
    if (!skip()) return std::unexpected(error_);
    if (i_ != t_.size()) return fail_at("end of file expected");
    return std::optional<std::size_t>(*v);
  }

 // One string that starts at the beginning of the text.
  bool read_string(std::string& out) { return string(out); }

 private:
  std::unexpected<velmoran::Error> fail_at(std::string_view what) {
    std::size_t line = 1, col = 1;
    for (std::size_t k = 0; k < i_ && k < t_.size(); ++k) {
      if (t_[k] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    error_ = velmoran::Error(std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(col));
    return std::unexpected(error_);
  }

  // White space and comments; false on an unclosed block comment.
  bool skip() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (c == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '/') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '*') {
        const auto close = t_.find("*/", i_ + 2);
        if (close == std::string_view::npos) {
          fail_at("unterminated comment");
          return false;
        }
        i_ = close + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // Expects white space and comments to be skipped already. On success the cursor stands just past
  // the value and the node's index is returned.
  std::optional<std::size_t> value(int depth) {
    if (depth > kMaxDepth) {
      fail_at("nesting too deep");
      return std::nullopt;
    }
    if (i_ >= t_.size()) {
      fail_at("value expected");
      return std::nullopt;
    }
    // The node is added before its children, so the root gets index 0. It is addressed by index
    // throughout, because adding children can move the vector's storage and would leave a
    // reference dangling.
    const std::size_t at = nodes_.size();
    nodes_.emplace_back();
    nodes_[at].begin = i_;
    const char c = t_[i_];
    if (c == '{') {
      nodes_[at].kind = Kind::object;
      ++i_;
      while (true) {
        if (!skip()) return std::nullopt;
        // Checked at the top of the loop, this accepts both an empty object and a trailing comma,
        // as in {"a":1,}. A lone comma, as in {,}, still fails as a missing property name.
        if (i_ < t_.size() && t_[i_] == '}') break;
        if (i_ >= t_.size() || t_[i_] != '"') {
          fail_at("property name expected");
          return std::nullopt;
        }
        const std::size_t key_begin = i_;
        std::string key;
        if (!string(key)) return std::nullopt;
        if (!skip()) return std::nullopt;
        if (i_ >= t_.size() || t_[i_] != ':') {
          fail_at("colon expected");
          return std::nullopt;
        }
        ++i_;
        if (!skip()) return std::nullopt;
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        // Members and key offsets are pushed together and must stay parallel; appended relies on
        // the last of each belonging to the same member. Duplicate keys are all kept.
        nodes_[at].members.emplace_back(std::move(key), *v);
        nodes_[at].member_key_begin.push_back(key_begin);
        if (!skip()) return std::nullopt;
        if (i_ < t_.size() && t_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < t_.size() && t_[i_] == '}') break;
        fail_at("comma or closing brace expected");
        return std::nullopt;
      }
      ++i_;
    } else if (c == '[') {
      nodes_[at].kind = Kind::array;
      ++i_;
      while (true) {
        if (!skip()) return std::nullopt;
        // Allows [] and [1,] in the same way, while [,] fails in value().
        if (i_ < t_.size() && t_[i_] == ']') break;
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        nodes_[at].elements.push_back(*v);
        if (!skip()) return std::nullopt;
        if (i_ < t_.size() && t_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < t_.size() && t_[i_] == ']') break;
        fail_at("comma or closing bracket expected");
        return std::nullopt;
      }
      ++i_;
    } else if (c == '"') {
      nodes_[at].kind = Kind::string;
      // Decoded just to check the escapes and find the end; to_value decodes the text again when
      // it is wanted.
      std::string ignored;
      if (!string(ignored)) return std::nullopt;
    } else if (t_.substr(i_, 4) == "true" || t_.substr(i_, 4) == "null") {
      // Just the word itself is matched. In "nullx" the "x" stays unread and fails as whatever the
      // caller expected next.
      nodes_[at].kind = t_[i_] == 't' ? Kind::boolean : Kind::null;
      i_ += 4;
    } else if (t_.substr(i_, 5) == "false") {
      nodes_[at].kind = Kind::boolean;
      i_ += 5;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      nodes_[at].kind = Kind::number;
      if (!number()) return std::nullopt;
    } else {
      fail_at("value expected");
      return std::nullopt;
    }
    // One past the last byte, so begin and end cut out exactly the value's text.
    nodes_[at].end = i_;
    return at;
  }

  // Follows the strict JSON form: "1." and "1e+" are refused because digits() must read at least
  // one digit.
  bool number() {
    const std::size_t start = i_;
    if (t_[i_] == '-') ++i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (i_ < t_.size() && t_[i_] == '0') {
      // A leading zero stands alone. "01" ends after the 0, and the caller then trips over the 1.
      ++i_;
    } else if (!digits()) {
      // A lone "-" is reported at the sign, not after it.
      i_ = start;
      fail_at("invalid number");
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) {
        fail_at("invalid number");
        return false;
      }
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) {
        fail_at("invalid number");
        return false;
      }
    }
    return true;
  }

  // Expects the cursor on the opening quote. Plain runs are copied whole up to the next quote,
  // backslash or line feed, and escapes are decoded in between. A raw line feed ends the string
  // with an error; other raw control characters pass.
  bool string(std::string& out) {
    ++i_;
    while (true) {
      const auto stop = t_.find_first_of("\"\\\n", i_);
      if (stop == std::string_view::npos || t_[stop] == '\n') {
        i_ = stop == std::string_view::npos ? t_.size() : stop;
        fail_at("unterminated string");
        return false;
      }
      out.append(t_.substr(i_, stop - i_));
      i_ = stop;
      if (t_[i_] == '"') {
        ++i_;
        return true;
      }
      const auto escape = velmoran::json::decode_escape(t_, i_, out, velmoran::json::LoneSurrogate::replace);
      if (escape.fault == velmoran::json::EscapeFault::none) {
        i_ = escape.end;
        continue;
      }
      if (escape.fault == velmoran::json::EscapeFault::end) {
        fail_at("unterminated string");
        return false;
      }
      // Moved before fail_at, which derives the reported position from the cursor.
      i_ = escape.end;
      fail_at(escape.fault == velmoran::json::EscapeFault::hex ? "invalid unicode escape" : "invalid escape character");
      return false;
    }
  }

  std::string_view t_;
  std::vector<Node>& nodes_;
  std::size_t i_ = 0;
  velmoran::Error error_;
};

// With no indent the value goes on one line, as in { "a": 1 }. With one, members get their own
// lines at indent plus step, and the closing brace returns to indent. The indent is that of the
// line where the value starts, and the first line is written without it, since the caller has
// already placed the cursor there.
void layout_into(std::string& out, const boost::json::value& v, const std::optional<std::string>& indent,
                 const std::string& step, const std::string& newline) {
  if (const auto* o = v.if_object(); o && !o->empty()) {
    out += '{';
    bool first = true;
    for (const auto& m : *o) {
      if (!first) out += ',';
      first = false;
      std::optional<std::string> inner;
      if (indent) {
        inner = *indent + step;
        out += newline;
        out += *inner;
      } else {
        out += ' ';
      }
      out += Document::quoted(m.key());
      out += ": ";
      // Without an indent, inner is empty too, so a whole subtree stays on one line.
      layout_into(out, m.value(), inner, step, newline);
    }
    if (indent) {
      out += newline;
      out += *indent;
    } else {
      out += ' ';
    }
    out += '}';
    return;
  }
  if (const auto* a = v.if_array(); a && !a->empty()) {
    // An array without objects or arrays in it stays on one line even in an indented layout: [1,
    // 2]. One that holds either gets a line for each element.
    bool scalars = true;
    for (const auto& e : *a) scalars = scalars && !e.is_object() && !e.is_array();
    if (scalars || !indent) {
      out += '[';
      for (std::size_t k = 0; k < a->size(); ++k) {
        if (k) out += ", ";
        layout_into(out, (*a)[k], std::nullopt, step, newline);
      }
      out += ']';
      return;
    }
    out += '[';
    const std::string inner = *indent + step;
    for (std::size_t k = 0; k < a->size(); ++k) {
      if (k) out += ',';
      out += newline;
      out += inner;
      layout_into(out, (*a)[k], inner, step, newline);
    }
    out += newline;
    out += *indent;
    out += ']';
    return;
  }
  // Scalars end up here, and so do empty objects and arrays, which the branches above leave out.
  out += velmoran::json::serialize(v);
}

}  // namespace

std::string Document::quoted(std::string_view s) {
  std::string out;
  velmoran::json::append_string(out, s);
  return out;
}

std::string layout(const boost::json::value& v, const std::optional<std::string>& indent, const std::string& step,
                   const std::string& newline) {
  std::string out;
  layout_into(out, v, indent, step, newline);
  return out;
}

velmoran::Result<Document> Document::parse(std::string_view text) {
  // A byte order mark is dropped before the text is stored, so node offsets count from the byte
  // after it and edited texts come out without it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Document doc;
  // Copied first and parsed from the copy, so the offsets in the nodes belong to the text the
  // document keeps.
  doc.text_ = std::string(text);
  Parser parser(doc.text_, doc.nodes_);
  auto root = parser.document();
  if (!root) return std::unexpected(root.error());
  doc.root_ = *root;
  // A single CRLF anywhere makes the line breaks of inserted text CRLF.
  if (doc.text_.find("\r\n") != std::string::npos) doc.newline_ = "\r\n";
  // The indentation step: the first indented line's leading white space.
  for (std::size_t nl = doc.text_.find('\n'); nl != std::string::npos; nl = doc.text_.find('\n', nl + 1)) {
    std::size_t k = nl + 1;
    while (k < doc.text_.size() && (doc.text_[k] == ' ' || doc.text_[k] == '\t')) ++k;
    // Lines of white space alone say nothing about the step and are passed over. If no line is
    // indented, step_ keeps its initial value.
    if (k > nl + 1 && k < doc.text_.size() && doc.text_[k] != '\r' && doc.text_[k] != '\n') {
      doc.step_ = doc.text_.substr(nl + 1, k - nl - 1);
      break;
    }
  }
  return doc;
}

std::optional<std::size_t> Document::member(std::size_t object, std::string_view key) const {
  const auto& ms = nodes_[object].members;
  // Searched from the back so that the last of several equal keys wins, as it does in to_value.
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

// Rebuilds the value from the node's span and its children. The text was checked by the parser, so
// the decoding steps here do not test for malformed input.
boost::json::value Document::to_value(std::size_t i) const {
  const Node& n = nodes_[i];
  switch (n.kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return text_[n.begin] == 't';
    case Kind::number: {
      const std::string_view tok(text_.data() + n.begin, n.end - n.begin);
      // Whole numbers stay integers when they fit: signed with a minus, unsigned without. One that
      // does not fit, such as 18446744073709551616, one above the unsigned maximum, falls through
      // to double.
      if (tok.find_first_of(".eE") == std::string_view::npos) {
        if (tok.front() == '-') {
          std::int64_t v = 0;
          if (std::from_chars(tok.data(), tok.data() + tok.size(), v).ec == std::errc()) return v;
        } else {
          std::uint64_t v = 0;
          if (std::from_chars(tok.data(), tok.data() + tok.size(), v).ec == std::errc()) return v;
        }
      }
      double d = 0;
      std::from_chars(tok.data(), tok.data() + tok.size(), d);
      return d;
    }
    case Kind::string: {
      std::vector<Node> scratch;
      // A fresh parser over just this token, opening quote included, since read_string expects to
      // start on it.
      Parser again(std::string_view(text_.data() + n.begin, n.end - n.begin), scratch);
      std::string decoded;
      again.read_string(decoded);
      return boost::json::string(decoded);
    }
    case Kind::array: {
      boost::json::array a;
      a.reserve(n.elements.size());
      for (auto e : n.elements) a.push_back(to_value(e));
      return a;
    }
    case Kind::object: {
      boost::json::object o;
      // Assigning through the key lets a later duplicate overwrite an earlier one.
      for (const auto& [k, v] : n.members) o[k] = to_value(v);
      return o;
    }
  }
  return nullptr;
}

// Swaps just the node's own bytes; comments and spacing around it are kept. The new text goes in
// as given, without a check that it is JSON.
std::string Document::replaced(std::size_t i, std::string_view json) const {
  const Node& n = nodes_[i];
  std::string out;
  out.reserve(text_.size() + json.size());
  out.append(text_, 0, n.begin);
  out += json;
  out.append(text_, n.end, std::string::npos);
  return out;
}

std::string Document::line_indent(std::size_t at) const {
  // At offset 0 there is nothing before, and at - 1 would wrap around.
  const auto nl = at == 0 ? std::string::npos : text_.rfind('\n', at - 1);
  const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
  std::size_t k = start;
  while (k < at && (text_[k] == ' ' || text_[k] == '\t')) ++k;
  // The leading blanks of the line that holds the offset, cut off at the offset itself. For a
  // brace in the middle of a line this is the line's indentation, not the brace's column.
  return text_.substr(start, k - start);
}

// Adds a member after the last one in the style the object already has. It does not look for an
// existing member of that name. In an empty object, {} with a step of two spaces becomes "{", then
// the member indented by two, then "}" on its own line.
std::string Document::appended(std::size_t object, std::string_view key, const boost::json::value& v) const {
  const Node& o = nodes_[object];
  // The end lies one past the closing brace, so this is the brace itself.
  const std::size_t close = o.end - 1;
  const std::string outer = line_indent(o.begin);
  std::string out;
  out.reserve(text_.size() + 256);
  if (o.members.empty()) {
    const std::string_view inside(text_.data() + o.begin + 1, close - o.begin - 1);
    const std::string inner = outer + step_;
    std::string member = newline_ + inner + quoted(key) + ": " + layout(v, inner, step_, newline_) + newline_ + outer;
    out.append(text_, 0, o.begin + 1);
    // Mere white space between the braces is replaced, since the new member brings its own line
    // breaks.
    if (velmoran::text::is_blank(inside)) {
      out += member;
    } else {
      // Comments inside stay before the new member.
      out.append(inside);
      out += member;
    }
    out.append(text_, close, std::string::npos);
    return out;
  }
  const std::size_t last_key = o.member_key_begin.back();
  const std::size_t last_end = nodes_[o.members.back().second].end;
  // The object counts as multiline when a line break lies between its opening brace and its last
  // key. If there is none in the rest of the text, find gives npos, which is not below last_key.
  const bool multiline = text_.find('\n', o.begin) < last_key;
  // What follows the last value: a trailing comma, a comment on its line.
  std::size_t k = last_end;
  std::optional<std::size_t> comma;
  std::size_t line_end = last_end;  // after a comment that ends the last member's line
  while (k < close) {
    const char c = text_[k];
    if (c == ',') {
      comma = k;
      // White space alone does not move line_end, so blanks at the end of the line stay behind the
      // new member.
      line_end = k + 1;
      ++k;
    } else if (c == ' ' || c == '\t') {
      ++k;
    } else if (c == '/' && text_[k + 1] == '/') {
      k = text_.find('\n', k);
      if (k == std::string::npos || k > close) k = close;
      // Steps back over the carriage return so that the insertion does not split a CRLF pair.
      if (k < close && text_[k - 1] == '\r') --k;
      line_end = k;
      break;
    } else if (c == '/' && text_[k + 1] == '*') {
      // The parser has already refused unclosed comments, so the closing pair is found.
      k = text_.find("*/", k + 2) + 2;
      line_end = k;
    } else {
      break;
    }
  }
  const std::string indent = multiline ? line_indent(last_key) : outer;
  const std::string value = multiline ? layout(v, indent, step_, newline_) : layout(v, std::nullopt, step_, newline_);
  const std::string lead = multiline ? newline_ + indent : std::string(" ");
  out.append(text_, 0, last_end);
  // The comma goes right after the value, before a comment on that line, which would otherwise
  // swallow it: "a": 1 // one becomes "a": 1, // one, with the new member on the next line.
  if (!comma) out += ',';
  out.append(text_, last_end, line_end - last_end);
  out += lead + quoted(key) + ": " + value;
  // An object that ended with a trailing comma keeps that habit after the new member.
  if (comma) out += ',';
  out.append(text_, line_end, std::string::npos);
  return out;
}

// Meant for a document without a root, such as one of comments alone; it does not check that. The
// value starts on a fresh line so that a closing // comment cannot take it in.
std::string Document::with_root(std::string_view json) const {
  std::string out = text_;
  if (!out.empty() && !out.ends_with('\n')) out += newline_;
  out += json;
  out += newline_;
  return out;
}

}  // namespace quv::agent_setup::jsonc
