// YAML: read through libfyaml into JSON values; an entry is written by
// inserting its lines into the text where that reads back as intended, else
// the whole file is written anew, which a file with comments refuses.

#include <algorithm>
#include <libfyaml.h>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <charconv>
#include <cmath>
#include <memory>
#include <tuple>

#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "driver/agent_setup/config_edit.hpp"

namespace quv::agent_setup {

namespace {

// Checks digits only, without a sign, and an empty string is no number. Any base other than 10 or
// 8 is taken as hexadecimal, where setting bit 0x20 folds upper case to lower.
bool is_int(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 10 ? (c >= '0' && c <= '9')
                    : base == 8 ? (c >= '0' && c <= '7')
                                : ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));
    if (!ok) return false;
  }
  return true;
}

// A plain scalar by the core schema.
boost::json::value resolve_plain(std::string_view s) {
  // An empty plain scalar is null, which is how "key:" with nothing after it reads.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view digits = s;
  const bool negative = digits.front() == '-';
  if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a leading minus but no plus, so negatives are parsed from the full text and
  // others from after the sign. A number too large for 64 bits falls through to the float branch:
  // 18446744073709551616 becomes a double.
  if (is_int(digits, 10)) {
    if (negative) {
      std::int64_t v = 0;
      if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc()) return v;
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc()) return v;
    }
  }
  // Octal and hexadecimal take no sign: 0o17 is 15 and 0x1F is 31, but -0x1F ends up a string. A
  // leading zero alone changes nothing, so 017 is decimal 17.
  if (s.starts_with("0o") && is_int(s.substr(2), 8)) {
    std::uint64_t v = 0;
    if (std::from_chars(s.data() + 2, s.data() + s.size(), v, 8).ec == std::errc()) return v;
  }
  if (s.starts_with("0x") && is_int(s.substr(2), 16)) {
    std::uint64_t v = 0;
    if (std::from_chars(s.data() + 2, s.data() + s.size(), v, 16).ec == std::errc()) return v;
  }
  const std::string_view word = digits;
  // Infinity may carry a sign and so is compared without it, while NaN may not: "-.nan" stays a
  // string. Both become null, as JSON cannot hold them.
  if (word == ".inf" || word == ".Inf" || word == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return nullptr;
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  // Steps over a run of digits and returns how many there were.
  const auto run = [&] {
    const std::size_t from = i;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
    return i - from;
  };
  const std::size_t whole = run();
  bool ok = true;
  if (i < word.size() && word[i] == '.') {
    ++i;
    const std::size_t frac = run();
    // One side of the point is enough: ".5" and "5." are numbers, a lone "." is not.
    ok = whole > 0 || frac > 0;
  } else {
    ok = whole > 0;
  }
  if (ok && i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
    ++i;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
    // An exponent needs at least one digit, so "1e" stays a string.
    ok = run() > 0;
  }
  // The pattern must use up the whole word: "1.2.3" stops at the second point and is returned as a
  // string.
  if (ok && i == word.size()) {
    double d = 0;
    std::string copy(s);
    // from_chars does not accept a leading plus.
    if (copy.front() == '+') copy.erase(0, 1);
    std::from_chars(copy.data(), copy.data() + copy.size(), d);
    return d;
  }
  return boost::json::string(s);
}

// Turns a node and all below it into JSON. The depth limit bounds the recursion, so a deeply
// nested file gives an error and not a stack overflow.
velmoran::Result<boost::json::value> to_json(fy_node* node, int depth) {
  if (depth > 256) return velmoran::fail("recursion limit exceeded");
  if (!node) return boost::json::value(nullptr);
  switch (fy_node_get_type(node)) {
    case FYNT_SCALAR: {
      std::size_t len = 0;
      const char* s = fy_node_get_scalar(node, &len);
      const std::string_view text(s ? s : "", s ? len : 0);
      // Only unquoted scalars get a type: true is a boolean, "true" in quotes stays a string.
      if (fy_node_get_style(node) == FYNS_PLAIN) return resolve_plain(text);
      return boost::json::value(boost::json::string(text));
    }
    case FYNT_SEQUENCE: {
      boost::json::array a;
      void* it = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(node, &it)) {
        auto v = to_json(item, depth + 1);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return boost::json::value(std::move(a));
    }
    case FYNT_MAPPING: {
      boost::json::object o;
      void* it = nullptr;
      while (fy_node_pair* pair = fy_node_mapping_iterate(node, &it)) {
        fy_node* key = fy_node_pair_key(pair);
        std::string k;
        // Scalar keys keep their text and are not resolved, so the key in "1: x" is the string
        // "1". A key that is itself a list or mapping becomes its JSON text.
        if (key && fy_node_get_type(key) == FYNT_SCALAR) {
          std::size_t len = 0;
          const char* s = fy_node_get_scalar(key, &len);
          k.assign(s ? s : "", s ? len : 0);
        } else if (key) {
          auto kv = to_json(key, depth + 1);
          if (!kv) return kv;
          k = velmoran::json::serialize(*kv);
        }
        auto v = to_json(fy_node_pair_value(pair), depth + 1);
        if (!v) return v;
        // If two keys come out as the same text, the later value is kept.
        o[k] = std::move(*v);
      }
      return boost::json::value(std::move(o));
    }
  }
  return boost::json::value(nullptr);
}

// Reads exactly one YAML document. The diagnostics object is declared before the parser and the
// documents after it, so they are released in the reverse of the order in which they depend on
// each other.
velmoran::Result<boost::json::value> read_yaml(std::string_view text) {
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  // Discards what the library would print; errors are collected below instead, so reader_error can
  // turn the first of them into a message with line and column.
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  std::unique_ptr<fy_diag, void (*)(fy_diag*)> diag(fy_diag_create(&diag_cfg), fy_diag_unref);
  if (!diag) return velmoran::fail("the YAML reader could not start");
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, void (*)(fy_parser*)> parser(fy_parser_create(&cfg), fy_parser_destroy);
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return velmoran::fail("the YAML reader could not start");
  }
  const auto reader_error = [&]() -> velmoran::Error {
    void* it = nullptr;
    if (fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &it)) {
      return velmoran::Error(std::string(e->msg ? e->msg : "invalid YAML") + " at line " + std::to_string(e->line) +
                             " column " + std::to_string(e->column));
    }
    return velmoran::Error("invalid YAML");
  };
  using Doc = std::unique_ptr<fy_document, void (*)(fy_document*)>;
  Doc first(fy_parse_load_document(parser.get()), fy_document_destroy);
  if (!first) {
    // Loading gives null both on a syntax error and at the end of the input; the stream error
    // tells the two apart.
    if (fy_parser_get_stream_error(parser.get())) return std::unexpected(reader_error());
    return velmoran::fail("EOF while parsing a value");
  }
  // Replaces aliases by what they refer to, so to_json need not deal with them.
  if (fy_document_resolve(first.get()) != 0) return std::unexpected(reader_error());
  // Loading once more finds a second document, and also an error that stands after the end of the
  // first.
  Doc second(fy_parse_load_document(parser.get()), fy_document_destroy);
  if (second) return velmoran::fail("deserializing from YAML containing more than one document is not supported");
  if (fy_parser_get_stream_error(parser.get())) return std::unexpected(reader_error());
  return to_json(fy_document_root(first.get()), 0);
}

// ---- the writer ----

bool plain_key(std::string_view k) {
  // The set is narrow on purpose of the line scanner: a key that passes holds no space, colon,
  // quote or "#", so it can be written bare and found again by yaml_split_key.
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

// A key the core schema reads back as the same string.
std::string key_text(std::string_view k) {
  // Passing plain_key is not enough: "12", "true" and "null" would read as other types, so such
  // keys are quoted, and so are keys starting with "-" or ".".
  if (plain_key(k) && !k.starts_with('-') && !k.starts_with('.') && resolve_plain(k).is_string()) return std::string(k);
  std::string out;
  velmoran::json::append_string(out, k);
  return out;
}

std::string scalar_text(const boost::json::value& v) {
  if (v.is_string()) {
    // Strings are written in JSON form, which YAML reads as a double-quoted scalar, so a string
    // like "true" or "12" keeps its type.
    std::string out;
    velmoran::json::append_string(out, v.get_string());
    return out;
  }
  if (v.is_double() && !std::isfinite(v.get_double())) return std::isnan(v.get_double()) ? ".nan" : v.get_double() < 0 ? "-.inf" : ".inf";
  // Callers send containers with content to write_block, so only empty ones arrive here.
  if (v.is_object()) return "{}";
  if (v.is_array()) return "[]";
  return velmoran::json::serialize(v);
}

// True for a container that needs lines of its own; an empty one fits on its key's line.
bool nested(const boost::json::value& v) {
  return (v.is_object() && !v.get_object().empty()) || (v.is_array() && !v.get_array().empty());
}

// Block lines of a value, each without its line ending.
void write_block(std::vector<std::string>& lines, const boost::json::value& v, const std::string& indent) {
  // An object like {"a": {"b": [1, 2]}} gives "a:", "  b:", "    - 1" and "    - 2". An empty
  // container passed in directly gives no line at all, which the caller must handle.
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      if (nested(m.value())) {
        lines.push_back(indent + key_text(m.key()) + ":");
        write_block(lines, m.value(), indent + "  ");
      } else {
        lines.push_back(indent + key_text(m.key()) + ": " + scalar_text(m.value()));
      }
    }
    return;
  }
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (nested(e)) {
        // The dash stands alone and the element follows two spaces deeper, so mappings and lists
        // inside a list need no special first line.
        lines.push_back(indent + "-");
        write_block(lines, e, indent + "  ");
      } else {
        lines.push_back(indent + "- " + scalar_text(e));
      }
    }
    return;
  }
  lines.push_back(indent + scalar_text(v));
}

// ---- the line-based insertion ----

struct Line {
  // A view into the caller's text, which must outlive the line.
  std::string_view whole;  // with its terminator
  [[nodiscard]] std::string_view bare() const {
    std::string_view b = whole;
    while (!b.empty() && (b.back() == '\n' || b.back() == '\r')) b.remove_suffix(1);
    return b;
  }
  // Blank lines and lines with only a comment are not content; the scanners below never let them
  // start or end a block.
  [[nodiscard]] bool content() const {
    const auto t = velmoran::text::trim(bare());
    return !t.empty() && t.front() != '#';
  }
  // Counts spaces only, so a line indented by a tab has indentation 0.
  [[nodiscard]] std::size_t indent() const {
    std::size_t n = 0;
    while (n < whole.size() && whole[n] == ' ') ++n;
    return n;
  }
};

// Each byte lands in exactly one line, so joining the lines gives the text back unchanged. The
// last line may lack a terminator: "a\nb" gives "a\n" and "b".
std::vector<Line> cut_lines(std::string_view text) {
  std::vector<Line> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back({text.substr(0, n)});
    text.remove_prefix(n);
  }
  return out;
}

struct Split {
  std::string_view key, rest;
};
// A plain key, a colon, then a blank or nothing: a quoted key never splits.
std::optional<Split> yaml_split_key(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || !plain_key(s.substr(0, colon))) return std::nullopt;
  if (colon + 1 < s.size() && s[colon + 1] != ' ' && s[colon + 1] != '\t') return std::nullopt;
  return Split{s.substr(0, colon), s.substr(colon + 1)};
}

// Where the top-level key stands; unusable for a second match, a document
// marker or an inline value with content.
struct TopLevelKey {
  // The line index means something only for the kinds block and empty_inline.
  enum class Kind { absent, block, empty_inline, unusable } kind = Kind::absent;
  std::size_t line = 0;
};
TopLevelKey yaml_find_top_level_key(const std::vector<Line>& lines, std::string_view key) {
  TopLevelKey found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Indented lines belong to some other key's value and cannot be the top-level key.
    if (!lines[i].content() || lines[i].indent() != 0) continue;
    const auto bare = lines[i].bare();
    if (bare == "---" || bare == "...") return {TopLevelKey::Kind::unusable};
    const auto split = yaml_split_key(bare);
    if (!split || split->key != key) continue;
    // The scan goes on after a match just to find a second one, since it would then be unclear
    // which to edit.
    if (found.kind != TopLevelKey::Kind::absent) return {TopLevelKey::Kind::unusable};
    found.line = i;
    const auto rest = velmoran::text::trim(split->rest);
    // A comment after the colon still leaves the value to the lines below.
    if (rest.empty() || rest.front() == '#') {
      found.kind = TopLevelKey::Kind::block;
    } else if (rest == "~" || rest == "null" || rest == "{}") {
      // An empty value can be replaced by a block. With anything after it, as in "key: {} # none",
      // the line is unusable, so that the remark is not lost.
      found.kind = TopLevelKey::Kind::empty_inline;
    } else {
      return {TopLevelKey::Kind::unusable};
    }
  }
  return found;
}

// The first content line at indentation 0 after the key's line, or the end.
std::size_t yaml_block_end(const std::vector<Line>& lines, std::size_t key_line) {
  // Comments at indentation 0 do not end the block, so the end may lie past comments that come
  // just before the next key.
  std::size_t end = key_line + 1;
  while (end < lines.size() && !(lines[end].content() && lines[end].indent() == 0)) ++end;
  return end;
}

// The named child of the block's lines [from, to): its indentation and its
// lines; none for a sequence or children at indentation 0.
struct ChildEntry {
  // Two spaces are used when the block has no child to copy the indentation from.
  std::size_t indent = 2;
  std::optional<std::pair<std::size_t, std::size_t>> lines;  // [first, last + 1)
};
std::optional<ChildEntry> yaml_find_child_entry(const std::vector<Line>& lines, std::size_t from, std::size_t to,
                                                std::string_view name) {
  std::size_t first = from;
  while (first < to && !lines[first].content()) ++first;
  if (first == to) return ChildEntry{};
  // The first child sets the indentation for all: other lines count as siblings only if they match
  // it exactly.
  ChildEntry child{lines[first].indent()};
  if (child.indent == 0 || velmoran::text::trim(lines[first].bare()).starts_with('-')) return std::nullopt;
  for (std::size_t i = first; i < to; ++i) {
    if (!lines[i].content() || lines[i].indent() != child.indent) continue;
    const auto split = yaml_split_key(lines[i].bare().substr(child.indent));
    if (!split || split->key != name) continue;
    // The entry reaches to its last deeper content line. Blank and comment lines after that stay
    // outside the range, so replacing the entry keeps them.
    std::size_t last = i;
    for (std::size_t j = i + 1; j < to; ++j) {
      if (!lines[j].content()) continue;
      if (lines[j].indent() <= child.indent) break;
      last = j;
    }
    child.lines = std::make_pair(i, last + 1);
    break;
  }
  return child;
}

// Puts the name at n spaces, its fields at n + 2 and the lines of nested values at n + 4. Gives
// none when the name or a field's key would need quotes, which sends the caller to the full
// rewrite.
std::optional<std::string> yaml_render_entry(std::string_view name, const Entry& entry, std::size_t n,
                                             const std::string& eol) {
  if (!plain_key(name)) return std::nullopt;
  const std::string s(n, ' ');
  std::string out = s + std::string(name) + ":" + eol;
  for (const auto& [k, v] : entry) {
    if (!plain_key(k)) return std::nullopt;
    if (nested(v)) {
      out += s + "  " + k + ":" + eol;
      std::vector<std::string> lines;
      write_block(lines, v, "");
      for (const auto& l : lines) out += s + "    " + l + eol;
    } else {
      out += s + "  " + k + ": " + scalar_text(v) + eol;
    }
  }
  return out;
}

// The text with the entry's lines put in under the top-level key, every
// other byte as it was; none where the layout is not one it can read.
std::optional<std::string> insert_lines(std::string_view text, std::string_view key, std::string_view name,
                                        const Entry& entry) {
  // A single CRLF anywhere makes the new lines use CRLF.
  const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const auto lines = cut_lines(text);
  const TopLevelKey found = yaml_find_top_level_key(lines, key);
  if (found.kind == TopLevelKey::Kind::unusable) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 256);
  // Without this, a last line lacking its newline would run into the first line added.
  const auto ensure_eol = [&] {
    if (!out.empty() && !out.ends_with('\n')) out += eol;
  };
  if (found.kind != TopLevelKey::Kind::block) {
    auto block = yaml_render_entry(name, entry, 2, eol);
    if (!block) return std::nullopt;
    // A missing key goes at the end of the file; with an empty text the result starts directly
    // with the key.
    if (found.kind == TopLevelKey::Kind::absent) {
      out = text;
      ensure_eol();
      out += std::string(key) + ":" + eol + *block;
      return out;
    }
    // Only the line with the empty value is replaced, by the bare key and the new block.
    for (std::size_t i = 0; i < found.line; ++i) out += lines[i].whole;
    out += std::string(key) + ":" + eol + *block;
    for (std::size_t i = found.line + 1; i < lines.size(); ++i) out += lines[i].whole;
    return out;
  }
  const std::size_t end = yaml_block_end(lines, found.line);
  const auto child = yaml_find_child_entry(lines, found.line + 1, end, name);
  if (!child) return std::nullopt;
  auto block = yaml_render_entry(name, entry, child->indent, eol);
  if (!block) return std::nullopt;
  // A new entry goes after the block's last content line, so blank lines and comments before the
  // next key stay below it. In the lines "m:", "  a:", "    x: 1", "", "n: 2" under key "m", a new
  // name goes in at index 3.
  std::size_t a = found.line + 1;
  for (std::size_t i = found.line + 1; i < end; ++i) {
    if (lines[i].content()) a = i + 1;
  }
  std::size_t b = a;
  // An existing entry's lines are replaced: for the name "a" in that example the range is [1, 3).
  // Otherwise a equals b and nothing is removed.
  if (child->lines) std::tie(a, b) = *child->lines;
  for (std::size_t i = 0; i < a; ++i) out += lines[i].whole;
  ensure_eol();
  out += *block;
  for (std::size_t i = b; i < lines.size(); ++i) out += lines[i].whole;
  return out;
}

// Leans towards yes: " #" inside a quoted string counts as a comment too, which at worst refuses a
// rewrite that would have lost nothing.
bool yaml_has_comments(std::string_view text) {
  for (const auto& line : cut_lines(text)) {
    const auto bare = line.bare();
    const auto start = bare.substr(velmoran::text::leading_white_space(bare));
    if (start.starts_with('#') || bare.find(" #") != std::string_view::npos) return true;
  }
  return false;
}

// The value with every object's members in key order.
boost::json::value sorted(boost::json::value v) {
  velmoran::json::sort_keys(v);
  return v;
}

// The whole document written anew: keys in byte order, the entry's own
// fields in the entry's order, "\n" line endings.
SetupResult<std::string> yaml_rewrite_document(const boost::json::object& edited, const KeyPath& key_path,
                                               std::string_view name, const Entry& entry) {
  // Sorts everything first, the entry included; its own fields are put back in their given order
  // below.
  boost::json::value whole = sorted(edited);
  boost::json::object* place = &whole.get_object();
  for (const auto& k : key_path) {
    auto* next = place->if_contains(k);
    // The caller has already created every step of the path, so this guards only against a broken
    // call.
    if (!next || !next->is_object()) return refuse(SetupError::internal("yaml path vanished"));
    place = &next->get_object();
  }
  // Assigning to a name that is already present keeps its place among the sorted keys, so only the
  // order inside the entry changes.
  boost::json::object own;
  for (const auto& [k, v] : entry) own[k] = sorted(v);
  (*place)[name] = std::move(own);
  std::vector<std::string> lines;
  write_block(lines, whole, "");
  std::string out;
  // write_block gives no lines for an empty object, and an empty file would read as null rather
  // than as a mapping.
  if (whole.get_object().empty()) out = "{}\n";
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

SetupResult<boost::json::object> parse_yaml_config(const stdfs::path& path, std::string_view text) {
  // Blank text and a lone null both count as an empty config, so an entry can be added to either.
  if (velmoran::text::is_blank(text)) return boost::json::object{};
  auto v = read_yaml(text);
  if (!v) return refuse(SetupError::unchanged(path, "YAML parse error: " + v.error().full()));
  if (v->is_null()) return boost::json::object{};
  if (!v->is_object()) return refuse(SetupError::unchanged(path, "the top level is not a YAML mapping"));
  return std::move(v->get_object());
}

SetupResult<std::string> set_yaml_entry(const stdfs::path& path, std::string_view text, const KeyPath& key_path,
                                        std::string_view name, const Entry& entry) {
  // Builds the intended result as JSON first, then looks for a text that reads back as it. Nothing
  // is written here; the caller gets the new text or a refusal.
  auto root = parse_yaml_config(path, text);
  if (!root) return std::unexpected(root.error());
  boost::json::object edited = std::move(*root);
  boost::json::object* at = &edited;
  for (std::size_t i = 0; i < key_path.size(); ++i) {
    // Indexing adds a missing key as null, so missing and null steps both become an empty mapping.
    // Only the local copy changes, so a later refusal has no effect on the file.
    auto& slot = (*at)[key_path[i]];
    if (slot.is_null()) slot = boost::json::object{};
    if (!slot.is_object()) {
      return refuse(not_a_container(ConfigFormat::yaml, path, key_path, i));
    }
    at = &slot.get_object();
  }
  (*at)[name] = entry_object(entry);
  // The line scanner knows top-level keys only, so longer paths go straight to the rewrite.
  if (key_path.size() == 1) {
    if (auto inserted = insert_lines(text, key_path[0], name, entry)) {
      // The scanner can misjudge a layout, for instance when a multi-line string holds a line that
      // looks like a key. Reading the result back and comparing it with the intended value catches
      // that; object comparison ignores member order. On a mismatch the code goes on to the
      // rewrite.
      auto back = parse_yaml_config(path, *inserted);
      if (back && *back == edited) return *inserted;
    }
  }
  // Checked only now, as the insertion above keeps comments and just the rewrite would drop them.
  if (yaml_has_comments(text)) {
    return refuse(SetupError::unchanged(
        path, "the YAML file has comments that an automatic edit would drop; add the entry by hand"));
  }
  return yaml_rewrite_document(edited, key_path, name, entry);
}

}  // namespace quv::agent_setup
