/*
 * Edits TOML as text in two ways. without_table parses the document, turns the node positions of
 * toml++ into line ranges, drops those lines, then parses the result and compares it with the
 * document minus the table. set_table needs no tree: Scanner walks the text once and gives the
 * byte range of each statement, and the new table is spliced over the ranges that belong to the
 * target, or appended. Both build a new string and leave the input as it was, so offsets taken
 * from the input stay valid throughout an edit.
 */
#include "base/toml/toml_edit.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cmath>
#include <set>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/toml/toml.hpp"

namespace velmoran::toml_text {

namespace {

// Where each line starts, line 1 first.
std::vector<std::size_t> line_starts(std::string_view text) {
  // A text that ends in a line break gets one more, empty line: "a\nb\n" gives 0, 2, 4. The last
  // start may therefore equal text.size().
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

// toml++ counts columns in characters; the byte they fall on.
std::optional<std::size_t> byte_at(std::string_view text, const std::vector<std::size_t>& starts,
                                   const toml::source_position& at) {
  // Lines and columns count from 1, so a 0 means the node has no position in the text.
  if (at.line == 0 || at.line > starts.size() || at.column == 0) return std::nullopt;
  std::size_t i = starts[at.line - 1];
  // Column 1 is the line's first byte; each further column steps over one lead byte and its
  // continuation bytes. In "é = 1", column 2 falls on byte 2. The result may be text.size(), so
  // check it before reading there.
  for (std::uint32_t chars = 1; chars < at.column; ++chars) {
    if (i >= text.size()) return std::nullopt;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// The document, or the reader's own description of what is wrong.
std::expected<toml::table, std::string> read_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()));
  }
}

// Both ends are included and count from 1, as toml++ counts lines.
struct LineRange {
  std::uint32_t first;
  std::uint32_t last;
};

// A table written with a header line, or an array of such tables: its lines
// are the header's section. Anything else is a value on the lines it spans.
bool is_section(const toml::node& node) {
  // Tables made by dotted keys are not inline either, so they count as sections here although they
  // have no header line; starts_header tells them apart.
  if (const auto* table = node.as_table()) return !table->is_inline();
  const auto* array = node.as_array();
  // The first element decides for the whole array: [1, 2] and an array of inline tables are
  // values, while one written with [[name]] headers is a section.
  return array != nullptr && !array->empty() && is_section((*array)[0]);
}

struct Layout {
  std::string_view text;
  std::vector<std::size_t> starts;

  bool starts_header(const toml::node& node) const {
    // Only tables are asked, so a '[' at their position is a header and not the start of an array
    // value.
    auto at = byte_at(text, starts, node.source().begin);
    return at && *at < text.size() && text[*at] == '[';
  }

  // Header lines of every section under `node`, and (when asked) the lines
  // of every value that no section of its own holds.
  void collect(const toml::node& node, std::set<std::uint32_t>& headers,
               std::vector<LineRange>* values) const {
    if (!is_section(node)) {
      // A value may span lines, as a multi-line array does, so both its first and last line are
      // kept.
      if (values != nullptr) values->push_back({node.source().begin.line, node.source().end.line});
      return;
    }
    if (const auto* table = node.as_table()) {
      // headers is a set, so nodes that point at the same header line count once, and it stays
      // sorted for the upper_bound search in without_table.
      if (starts_header(node)) headers.insert(node.source().begin.line);
      for (const auto& [key, child] : *table) collect(child, headers, values);
    } else {
      for (const auto& child : *node.as_array()) collect(child, headers, values);
    }
  }
};

bool bare(std::string_view key) {
  // An empty key is legal in TOML only in quotes, and so is one with bytes outside ASCII, which
  // fail the ranges below.
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

std::string key_text(std::string_view key) { return bare(key) ? std::string(key) : quoted(key); }

// Joins the keys from index `from` on, quoting where needed: {"a", "b.c"} gives a."b.c", and with
// from = 1 just "b.c" in quotes. Callers skip the keys that the enclosing header already gives.
std::string dotted(const std::vector<std::string>& keys, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < keys.size(); ++i) {
    if (i > from) out += '.';
    out += key_text(keys[i]);
  }
  return out;
}

void value_text(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    // TOML has no null, so it is written as an empty string and reads back as one.
    case boost::json::kind::null: out += "\"\""; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64:
      // TOML integers are signed 64-bit. A larger value, from 2^63 up, goes through the double
      // case instead and may lose its low digits.
      if (v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        out += std::to_string(v.get_uint64());
      } else {
        value_text(out, static_cast<double>(v.get_uint64()));
      }
      break;
    case boost::json::kind::double_: {
      const double d = v.get_double();
      if (std::isnan(d)) {
        out += "nan";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
      } else {
        std::string f = json::format_f64(d);
        // Text without a point or exponent would read back as an integer, so 3 becomes 3.0 and
        // keeps its type.
        if (f.find_first_of(".eE") == std::string::npos) f += ".0";
        out += f;
      }
      break;
    }
    case boost::json::kind::string: out += quoted(v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        value_text(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      std::vector<const boost::json::key_value_pair*> ms;
      for (const auto& m : o) ms.push_back(&m);
      // Nested objects are written in key order, so equal objects give equal text; the top-level
      // entries keep the order the caller gave.
      std::sort(ms.begin(), ms.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "{ ";
      bool first = true;
      for (const auto* m : ms) {
        if (!first) out += ", ";
        first = false;
        out += key_text(m->key());
        out += " = ";
        value_text(out, m->value());
      }
      out += " }";
      break;
    }
  }
}

std::string inline_entry(const Entries& entry) {
  if (entry.empty()) return "{}";
  std::string out = "{ ";
  bool first = true;
  for (const auto& [k, v] : entry) {
    if (!first) out += ", ";
    first = false;
    out += key_text(k) + " = ";
    value_text(out, v);
  }
  return out + " }";
}

// One statement of the document at the top level.
struct Statement {
  // Under [a.b], the line c.d = 1 has key a.b.c.d and table_keys 2. The full key lets set_table
  // match a target however it was split between header and key.
  enum class Kind { header, array_header, keyval } kind;
  std::size_t begin = 0, end = 0;  // whole lines, terminators included
  std::vector<std::string> key;    // the header's key, or the key/value's full key
  std::size_t table_keys = 0;      // keyval: how many of `key` the enclosing header gave
  std::size_t value_begin = 0, value_end = 0;
};

// A cursor over well-formed TOML: i_ is the only state, and every helper starts at it and leaves
// it just past what it read. Several reads of t_[i_] have no bounds check and rely on the text
// having parsed. statements() starts from the cursor and runs to the end, so it is good for one
// pass; inline_members() sets the cursor itself.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  // Every header and key/value, in order; the text has been read by toml++
  // already, so it is well formed.
  std::vector<Statement> statements() {
    std::vector<Statement> out;
    std::vector<std::string> table;
    while (i_ < t_.size()) {
      const std::size_t line_begin = i_;
      skip_blank();
      if (i_ >= t_.size()) break;
      const char c = t_[i_];
      if (c == '\n' || c == '\r' || c == '#') {
        // Blank and comment lines belong to no statement, so they survive an edit unless they lie
        // between statements that are replaced as one range.
        to_line_end();
        continue;
      }
      Statement s;
      s.begin = line_begin;
      if (c == '[') {
        const bool array = i_ + 1 < t_.size() && t_[i_ + 1] == '[';
        i_ += array ? 2 : 1;
        s.kind = array ? Statement::Kind::array_header : Statement::Kind::header;
        s.key = keys();
        skip_blank();
        i_ += array ? 2 : 1;
        // Stays in force for the key/values that follow, until the next header replaces it.
        table = s.key;
      } else {
        s.kind = Statement::Kind::keyval;
        s.key = table;
        s.table_keys = table.size();
        auto own = keys();
        s.key.insert(s.key.end(), own.begin(), own.end());
        skip_blank();
        ++i_;  // '='
        skip_blank();
        s.value_begin = i_;
        skip_value();
        s.value_end = i_;
      }
      // Taken from the end of the value, which may be lines below the key; a trailing comment on
      // that last line falls inside the statement.
      to_line_end();
      s.end = i_;
      out.push_back(std::move(s));
    }
    return out;
  }

  // Members of the inline table whose '{' is at `at`: key parts, key start,
  // value range; `close` gets the position of its '}'.
  struct Member {
    std::vector<std::string> key;
    std::size_t key_begin, value_begin, value_end;
  };
  // Positions are offsets into the whole text, not into the inline table, so edit_inline can
  // splice with them directly.
  std::vector<Member> inline_members(std::size_t at, std::size_t& close) {
    std::vector<Member> out;
    i_ = at + 1;
    while (true) {
      skip_space();
      if (t_[i_] == '}') break;
      if (t_[i_] == ',') {
        ++i_;
        continue;
      }
      Member m;
      m.key_begin = i_;
      m.key = keys();
      skip_space();
      ++i_;  // '='
      skip_space();
      m.value_begin = i_;
      skip_value();
      m.value_end = i_;
      out.push_back(std::move(m));
    }
    close = i_;
    return out;
  }

 private:
  void skip_blank() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }
  // Also line breaks and comments, as inside arrays.
  void skip_space() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }
  void to_line_end() {
    const auto nl = t_.find('\n', i_);
    i_ = nl == std::string_view::npos ? t_.size() : nl + 1;
  }

  std::string string_token() {
    std::string out;
    const char q = t_[i_];
    // Three quotes open a multi-line string. Keys cannot be written that way, so its content is
    // skipped and an empty string returned; skip_value uses only where the cursor ends.
    const bool multi = t_.substr(i_, 3) == std::string(3, q);
    if (multi) {
      const auto close = t_.find(std::string(3, q), i_ + 3);
      // In """a""""" the first closing run is found at 4, so end starts at 7 and moves to 9,
      // taking in the two quotes that belong to the content.
      std::size_t end = close + 3;
      while (end < t_.size() && t_[end] == q && end < close + 5) ++end;  // quotes right before the closing ones
      i_ = end;
      return out;
    }
    ++i_;
    while (i_ < t_.size() && t_[i_] != q) {
      // Only double-quoted strings have escapes; in single quotes a backslash is an ordinary
      // character.
      if (q == '"' && t_[i_] == '\\') {
        const char e = t_[i_ + 1];
        i_ += 2;
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'e': out += '\x1b'; break;
          case 'u':
          case 'U': {
            const std::size_t n = e == 'u' ? 4 : 8;
            std::uint32_t cp = 0;
            for (std::size_t k = 0; k < n && i_ < t_.size(); ++k, ++i_) {
              const char h = t_[i_];
              cp = cp * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            text::append_utf8(out, cp);
            break;
          }
          case 'x': {
            std::uint32_t cp = 0;
            for (int k = 0; k < 2 && i_ < t_.size(); ++k, ++i_) {
              const char h = t_[i_];
              cp = cp * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            text::append_utf8(out, cp);
            break;
          }
          default: out += e; break;
        }
      } else {
        out += t_[i_++];
      }
    }
    ++i_;
    return out;
  }

  // Reads a dotted key into its parts, with escapes decoded, so a . "b.c" gives {a, b.c} and
  // compares equal to a path however it was quoted. The cursor stops after any blanks, on the '='
  // or ']' that follows.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    while (true) {
      skip_blank();
      if (t_[i_] == '"' || t_[i_] == '\'') {
        out.push_back(string_token());
      } else {
        const std::size_t from = i_;
        while (i_ < t_.size() && bare(t_.substr(i_, 1))) ++i_;
        out.emplace_back(t_.substr(from, i_ - from));
      }
      skip_blank();
      if (i_ < t_.size() && t_[i_] == '.') {
        ++i_;
        continue;
      }
      return out;
    }
  }

  void skip_value() {
    const char c = t_[i_];
    if (c == '"' || c == '\'') {
      // The decoded text is dropped; the call is made to move the cursor past the closing quote.
      string_token();
      return;
    }
    if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      ++i_;
      while (true) {
        skip_space();
        if (t_[i_] == close) {
          ++i_;
          return;
        }
        if (t_[i_] == ',') {
          ++i_;
          continue;
        }
        // Inside a table the key and its '=' come first; from there on array elements and member
        // values are read alike, by recursion.
        if (c == '{') {
          keys();
          skip_space();
          ++i_;  // '='
          skip_space();
        }
        skip_value();
      }
    }
    while (i_ < t_.size()) {
      const char d = t_[i_];
      // These end a number, boolean or date; the comma and closing brackets matter when the value
      // sits inside an array or inline table.
      if (d == ',' || d == ']' || d == '}' || d == '#' || d == '\n' || d == '\r') break;
      if (d == ' ' || d == '\t') {
        // A date and a time may stand apart by one space.
        if (i_ + 1 < t_.size() && t_[i_ + 1] >= '0' && t_[i_ + 1] <= '9' && i_ > 0 && t_[i_ - 1] >= '0' &&
            t_[i_ - 1] <= '9' && d == ' ') {
          ++i_;
          continue;
        }
        break;
      }
      ++i_;
    }
    // Trailing blanks are not part of the value.
    while (i_ > 0 && (t_[i_ - 1] == ' ' || t_[i_ - 1] == '\t')) --i_;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
  // Compares whole key parts, so a.bc is not under a.b; a key counts as a prefix of itself.
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Inside the inline table at `open`, the entry at the remaining keys.
std::string edit_inline(std::string_view text, std::size_t open, const std::vector<std::string>& rest,
                        const Entries& entry) {
  // The scan covers the full text from `open`, so a nested table is edited by recursion on the
  // same text and the result is the whole document.
  Scanner scanner(text);
  std::size_t close = 0;
  const auto members = scanner.inline_members(open, close);
  std::string out(text);
  // The member that is the entry, or an inline table on the way to it.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == rest) {
      out.replace(it->value_begin, it->value_end - it->value_begin, inline_entry(entry));
      return out;
    }
    // Goes one level down with the keys this member covers removed: for rest b.c and member b, the
    // next call looks for c.
    if (starts_with(rest, it->key) && text[it->value_begin] == '{') {
      return edit_inline(text, it->value_begin,
                         std::vector<std::string>(rest.begin() + static_cast<std::ptrdiff_t>(it->key.size()), rest.end()),
                         entry);
    }
  }
  std::size_t at = close;
  while (at > open + 1 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  // Goes in after the last member and before the blanks that precede '}': adding b with x = 2 to {
  // a = 1 } gives { a = 1, b = { x = 2 } }. Keys not yet present on the way become one dotted key.
  const std::string member = dotted(rest) + " = " + inline_entry(entry);
  out.insert(at, members.empty() ? " " + member + " " : ", " + member + (at == close ? "" : ""));
  return out;
}

}  // namespace

std::optional<std::size_t> byte_offset(std::string_view text, std::uint32_t line, std::uint32_t column) {
  return byte_at(text, line_starts(text), toml::source_position{line, column});
}

// path must hold at least one key, since found and path.back() are read without a check. Where the
// table is absent, the text comes back unchanged with no position, which is a success and not an
// error.
Result<CutText> without_table(std::string_view text, const std::vector<std::string>& path) {
  auto doc = read_document(text);
  if (!doc) return fail("the file does not parse: " + doc.error());
  const toml::table* parent = &*doc;
  const toml::node* found = nullptr;
  for (std::size_t k = 0; k < path.size(); ++k) {
    found = parent->get(path[k]);
    if (found == nullptr) return CutText{std::string(text), std::nullopt};
    if (k + 1 < path.size()) {
      parent = found->as_table();
      if (parent == nullptr) return CutText{std::string(text), std::nullopt};
    }
  }

  const Layout layout{text, line_starts(text)};
  std::set<std::uint32_t> all_headers;
  // Headers of the whole document are needed, not just the table's, because the next header of any
  // table ends a section.
  layout.collect(*doc, all_headers, nullptr);
  std::set<std::uint32_t> table_headers;
  std::vector<LineRange> table_values;
  layout.collect(*found, table_headers, &table_values);

  std::vector<LineRange> cut = table_values;
  for (std::uint32_t header : table_headers) {
    // A section runs to its last value: comments and blank lines after it
    // usually introduce the next section and stay.
    auto next = all_headers.upper_bound(header);
    std::uint32_t end = next == all_headers.end() ? UINT32_MAX : *next;
    LineRange section{header, header};
    for (const auto& value : table_values) {
      if (value.first > header && value.first < end) section.last = std::max(section.last, value.last);
    }
    cut.push_back(section);
  }

  CutText out;
  out.text.reserve(text.size());
  for (std::size_t line = 1; line <= layout.starts.size(); ++line) {
    bool dropped = std::ranges::any_of(cut, [&](const LineRange& r) { return line >= r.first && line <= r.last; });
    std::size_t begin = layout.starts[line - 1];
    if (dropped) {
      // Everything before the first cut line was copied, so this offset is the same in the old and
      // the new text; later cuts leave it alone.
      if (!out.at) out.at = out.text.size();
      continue;
    }
    std::size_t end = line < layout.starts.size() ? layout.starts[line] : text.size();
    out.text.append(text.substr(begin, end - begin));
  }
  if (!out.at) out.at = out.text.size();

  // Proof that only the table went: the rest must read back the same.
  toml::table expected = std::move(*doc);
  // The tree has moved into expected, so doc, parent and found must not be read from here on; the
  // path is walked again.
  toml::table* owner = &expected;
  for (std::size_t k = 0; k + 1 < path.size(); ++k) owner = (*owner)[path[k]].as_table();
  owner->erase(path.back());
  auto reread = read_document(out.text);
  // A parent that only the table made (an implicit [a] of [a.b]) goes with it.
  for (std::size_t depth = path.size() - 1; reread && *reread != expected && depth > 0; --depth) {
    // Cutting the only [a.b] leaves expected as {a = {}} while the new text reads as {}. Removing
    // the empty a makes them equal; the walk goes upwards and stops at a match or at a parent that
    // still holds something.
    toml::table* parent_table = &expected;
    for (std::size_t k = 0; k + 1 < depth; ++k) parent_table = (*parent_table)[path[k]].as_table();
    const auto* child = parent_table->get(path[depth - 1]);
    if (child == nullptr || !child->is_table() || !child->as_table()->empty()) break;
    parent_table->erase(path[depth - 1]);
  }
  if (!reread || *reread != expected) {
    return fail("the " + path.back() + " table could not be cut out cleanly; remove it by hand");
  }
  return out;
}

std::string set_table(std::string_view text, const std::vector<std::string>& target, const Entries& entry) {
  // One CRLF anywhere makes the added lines end in CRLF.
  const std::string newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  Scanner scanner(text);
  const auto statements = scanner.statements();

  // Reached through an inline table (or the entry is one key/value).
  for (const auto& s : statements) {
    // This pass comes first because a target inside an inline value has no statement of its own;
    // the search below would miss it and append a second definition.
    if (s.kind != Statement::Kind::keyval || !starts_with(target, s.key)) continue;
    std::string out(text);
    if (s.key == target) {
      out.replace(s.value_begin, s.value_end - s.value_begin, inline_entry(entry));
      return out;
    }
    if (text[s.value_begin] == '{') {
      return edit_inline(text, s.value_begin,
                         std::vector<std::string>(target.begin() + static_cast<std::ptrdiff_t>(s.key.size()), target.end()),
                         entry);
    }
  }

  // The entry's own statements: its headers with their bodies, dotted keys below it.
  std::vector<std::pair<std::size_t, std::size_t>> owned;
  std::optional<std::size_t> first;
  bool first_is_header = false;
  std::size_t first_table_keys = 0;
  for (std::size_t k = 0; k < statements.size(); ++k) {
    const auto& s = statements[k];
    // Sub-tables such as [t.x] match too, so they go with the target and the entries become its
    // whole content.
    if (s.kind != Statement::Kind::keyval && starts_with(s.key, target)) {
      std::size_t end = s.end;
      // The body runs to the next header, so comments between its key/values go with it, while
      // those after the last one stay. Setting k to j - 1 resumes the loop at that header.
      std::size_t j = k + 1;
      while (j < statements.size() && statements[j].kind == Statement::Kind::keyval) end = statements[j++].end;
      if (!first) {
        first = s.begin;
        first_is_header = true;
      }
      owned.emplace_back(s.begin, end);
      k = j - 1;
    } else if (s.kind == Statement::Kind::keyval && s.table_keys < target.size() && starts_with(s.key, target)) {
      // These are dotted keys written outside the target's own header: b.c = 1 under [a] for
      // target a.b. Their table_keys is kept so that the replacement repeats only what [a] does
      // not give.
      if (!first) {
        first = s.begin;
        first_table_keys = s.table_keys;
      }
      owned.emplace_back(s.begin, s.end);
    }
  }
  std::string section = "[" + dotted(target) + "]" + newline;
  for (const auto& [k, v] : entry) {
    section += key_text(k) + " = ";
    value_text(section, v);
    section += newline;
  }
  std::string out;
  out.reserve(text.size() + 256);
  if (!first) {
    out = text;
    // Ends an unfinished last line first, or the header would land on it; then a blank line sets
    // the section apart. "x = 1" becomes "x = 1", an empty line, and the section. A text of only
    // whitespace gets no extra line.
    if (!out.empty() && !out.ends_with('\n')) out += newline;
    if (!out.empty() && text::trim(out).size() > 0) out += newline;
    out += section;
    return out;
  }
  // A dotted form becomes a single inline table at its place, since a header there would take over
  // the key/values after it.
  const std::string replacement =
      first_is_header ? section : dotted(target, first_table_keys) + " = " + inline_entry(entry) + newline;
  std::size_t from = 0;
  // Ranges were collected in text order and do not overlap, so one forward copy is enough. The
  // first is replaced and the others are dropped.
  for (const auto& [b, e] : owned) {
    out.append(text.substr(from, b - from));
    if (b == *first) out += replacement;
    from = e;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace velmoran::toml_text
