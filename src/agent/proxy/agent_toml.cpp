/*
 * Reads agent.toml into a parsed document that is cached per path, and cuts one table out of TOML
 * text line by line so that the rest keeps its bytes. Everything goes through one parse wrapper,
 * which turns toml++ exceptions into error values. A table of line starts converts the parser's
 * line and character positions into the byte offsets that errors carry. Those offsets mean
 * something only in the text that was parsed, so the same text has to be passed along with a
 * document or an error.
 */
#include "agent/proxy/agent_toml.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <toml++/toml.h>

#include "agent/proxy/settings.hpp"
#include "base/fs.hpp"

namespace velmoran::agent::proxy {

namespace {

// Bytes after the first of a UTF-8 character look like 10xxxxxx: 0xA9 masked gives 0x80, while 'a'
// (0x61) gives 0x40.
bool continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Drops the part of a message that quotes the input: `found "x", expected a digit` becomes
// `expected a digit`. Without a quote or backtick before ", expected " the message keeps its
// wording, as "invalid type for proxy, expected a table" does.
std::string description(std::string_view message) {
  constexpr std::string_view expected = ", expected ";
  if (auto at = message.find(expected); at != std::string_view::npos) {
    if (message.substr(0, at).find_first_of("\"`") != std::string_view::npos) {
      return "expected " + std::string(message.substr(at + expected.size()));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Skipping the \r of a \r\n pair lets the \n alone add the separator, so "a\r\nb" reads "a, b"
    // and not "a, , b".
    if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    if (message[i] == '\n' || message[i] == '\r') {
      out += ", ";
    } else {
      out += message[i];
    }
  }
  return out;
}

}  // namespace

std::string describe_toml_error(const TomlError& error, std::string_view text) {
  std::string desc = description(error.message);
  // An offset equal to the size is accepted, since an error can point at the end of the text. No
  // byte exists there, hence the size check before the next read.
  if (!error.begin || *error.begin > text.size()) return desc;
  std::size_t start = *error.begin;
  if (start < text.size() && continuation_byte(static_cast<unsigned char>(text[start]))) return desc;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < start; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Columns count characters from 1. In "é = 1" the equals sign is at byte 3 but in column 3, not
  // 4, because the second byte of é is not counted.
  std::size_t column = 1;
  for (std::size_t i = line_start; i < start; ++i) {
    if (!continuation_byte(static_cast<unsigned char>(text[i]))) ++column;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + desc;
}

Error toml_file_error(const std::filesystem::path& path, const TomlError& error, std::string_view text) {
  return Error(path.string() + ": " + describe_toml_error(error, text));
}

namespace {

// Where each line starts, line 1 first.
std::vector<std::size_t> line_starts(std::string_view text) {
  // There is at least one entry, even for empty text. A final newline adds an entry equal to the
  // size: "a\nb\n" gives 0, 2, 4.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

// toml++ counts columns in characters; the byte they fall on.
std::optional<std::size_t> byte_at(std::string_view text, const std::vector<std::size_t>& starts,
                                   const toml::source_position& at) {
  // toml++ counts lines and columns from 1 and uses 0 for an unknown position.
  if (at.line == 0 || at.line > starts.size() || at.column == 0) return std::nullopt;
  std::size_t i = starts[at.line - 1];
  // Each round passes one whole character, so column 1 takes no step. In the text "ab" column 3
  // gives offset 2, the end, and column 4 gives none.
  for (std::uint32_t chars = 1; chars < at.column; ++chars) {
    if (i >= text.size()) return std::nullopt;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

TomlError error_at(std::string message, std::string_view text, const toml::node& node) {
  return {std::move(message), byte_at(text, line_starts(text), node.source().begin)};
}

std::expected<toml::table, TomlError> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(TomlError{std::string(e.description()), byte_at(text, line_starts(text), e.source().begin)});
  }
}

// Which file was read: the atomic writer always makes another one, and an
// edit in place changes its size or times.
struct Cached {
  FileStamp stamp;
  // Failures are kept as well, so a broken file is not parsed again until its stamp changes.
  Result<std::shared_ptr<const AgentToml>> read;
};

// Has three outcomes: an error, a null pointer when read_file succeeds but holds no text, or the
// text together with its document. Callers must test for null after testing for an error.
Result<std::shared_ptr<const AgentToml>> read_uncached(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::shared_ptr<const AgentToml>();
  auto doc = parse(**text);
  if (!doc) return std::unexpected(toml_file_error(path, doc.error(), **text));
  return std::make_shared<const AgentToml>(AgentToml{std::move(**text), std::move(*doc)});
}

// Lines count from 1 and both ends belong to the range.
struct LineRange {
  std::uint32_t first;
  std::uint32_t last;
};

// A table written with a header line, or an array of such tables: its lines
// are the header's section. Anything else is a value on the lines it spans.
bool is_section(const toml::node& node) {
  if (const auto* table = node.as_table()) return !table->is_inline();
  const auto* array = node.as_array();
  // The first element can speak for the array: one written with [[x]] headers holds only header
  // tables, and an empty array can only have been written as a value.
  return array != nullptr && !array->empty() && is_section((*array)[0]);
}

// Holds a view, so the text must outlive it and be the one the nodes were parsed from.
struct Layout {
  std::string_view text;
  std::vector<std::size_t> starts;

  // Dotted keys such as `proxy.url = "x"` also make a table that is not inline, but it has no
  // header line to cut; the bracket tells the two apart.
  bool starts_header(const toml::node& node) const {
    auto at = byte_at(text, starts, node.source().begin);
    return at && *at < text.size() && text[*at] == '[';
  }

  // Header lines of every section under `node`, and (when asked) the lines
  // of every value that no section of its own holds.
  void collect(const toml::node& node, std::set<std::uint32_t>& headers,
               std::vector<LineRange>* values) const {
    if (!is_section(node)) {
      // A multi-line string or array is recorded with its full span, so it is cut whole or not at
      // all.
      if (values != nullptr) values->push_back({node.source().begin.line, node.source().end.line});
      return;
    }
    if (const auto* table = node.as_table()) {
      if (starts_header(node)) headers.insert(node.source().begin.line);
      for (const auto& [key, child] : *table) collect(child, headers, values);
    } else {
      for (const auto& child : *node.as_array()) collect(child, headers, values);
    }
  }
};

}  // namespace

std::expected<toml::table, TomlError> parse_toml(std::string_view text) { return parse(text); }

Result<std::shared_ptr<const AgentToml>> read_agent_toml(const Directories& dirs) {
  const auto path = agent_file_path(dirs);
  const auto stamped = file_stamp(path);
  if (!stamped) return read_uncached(path);  // says why it cannot be read
  const FileStamp now = *stamped;
  // One entry per path, shared by all callers in the process. A caller keeps its document alive
  // through the shared pointer after the entry is replaced.
  static std::mutex mutex;
  static std::map<std::filesystem::path, Cached> cache;
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(path); it != cache.end() && it->second.stamp == now) return it->second.read;
  }
  // Read after the stat, and outside the lock: a file replaced in between
  // has another stamp, so it is read again next time.
  auto read = read_uncached(path);
  // Threads that miss together may each read the file, and the last one stores its result. Each
  // stores the stamp it took before reading, so an outdated entry fails the next comparison.
  std::lock_guard lock(mutex);
  cache.insert_or_assign(path, Cached{now, read});
  return read;
}

std::expected<Before, TomlError> parse_before(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return proxy_section(*doc, text);
}

std::expected<Before, TomlError> proxy_section(const toml::table& doc, std::string_view text) {
  const toml::node* node = doc.get("proxy");
  if (node == nullptr) return Before{};
  const toml::table* table = node->as_table();
  if (table == nullptr) return std::unexpected(error_at("invalid type for proxy, expected a table", text, *node));
  Old old;
  // A missing key leaves its field empty, but one of another type fails the whole read: `url = 5`
  // reports proxy.url at the position of the 5.
  for (auto [name, field] : {std::pair{"url", &old.url}, std::pair{"key", &old.key}}) {
    const toml::node* value = table->get(name);
    if (value == nullptr) continue;
    const auto* string = value->as_string();
    if (string == nullptr) {
      return std::unexpected(error_at("invalid type for proxy." + std::string(name) + ", expected a string",
                                      text, *value));
    }
    *field = string->get();
  }
  // A table with neither key still yields a value here, which keeps it distinct from an absent
  // table.
  return Before{std::move(old)};
}

std::optional<std::size_t> toml_byte_offset(std::string_view text, std::uint32_t line, std::uint32_t column) {
  return byte_at(text, line_starts(text), toml::source_position{line, column});
}

// `path` must name at least one key. The parsed document only decides which lines go; the output
// is copied from the text, so comments and spacing outside the cut survive.
Result<CutText> without_table(std::string_view text, const std::vector<std::string>& path) {
  auto doc = parse(text);
  if (!doc) return fail("the file does not parse: " + doc.error().message);
  const toml::table* parent = &*doc;
  const toml::node* found = nullptr;
  for (std::size_t k = 0; k < path.size(); ++k) {
    found = parent->get(path[k]);
    // Having nothing to cut is a success: the text comes back unchanged, with no cut position.
    if (found == nullptr) return CutText{std::string(text), std::nullopt};
    if (k + 1 < path.size()) {
      parent = found->as_table();
      if (parent == nullptr) return CutText{std::string(text), std::nullopt};
    }
  }

  const Layout layout{text, line_starts(text)};
  std::set<std::uint32_t> all_headers;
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
      // Records where the first cut line stood, as an offset into the new text.
      if (!out.at) out.at = out.text.size();
      continue;
    }
    std::size_t end = line < layout.starts.size() ? layout.starts[line] : text.size();
    out.text.append(text.substr(begin, end - begin));
  }
  if (!out.at) out.at = out.text.size();

  // Proof that only the table went: the rest must read back the same.
  toml::table expected = std::move(*doc);
  // The lookup above found each step to be a table, so as_table gives no null here.
  toml::table* owner = &expected;
  for (std::size_t k = 0; k + 1 < path.size(); ++k) owner = (*owner)[path[k]].as_table();
  owner->erase(path.back());
  auto reread = parse(out.text);
  // A parent that only the table made (an implicit [a] of [a.b]) goes with it.
  for (std::size_t depth = path.size() - 1; reread && *reread != expected && depth > 0; --depth) {
    toml::table* parent_table = &expected;
    for (std::size_t k = 0; k + 1 < depth; ++k) parent_table = (*parent_table)[path[k]].as_table();
    const auto* child = parent_table->get(path[depth - 1]);
    if (child == nullptr || !child->is_table() || !child->as_table()->empty()) break;
    parent_table->erase(path[depth - 1]);
  }
  // Whole lines are cut, so removing b from `a = {b = {x = 1}, c = 2}` would take c along. The
  // comparison notices that and the cut is refused.
  if (!reread || *reread != expected) {
    return fail("the " + path.back() + " table could not be cut out cleanly; remove it by hand");
  }
  return out;
}

Result<std::string> without_proxy_table(std::string_view text) {
  auto cut = without_table(text, {"proxy"});
  if (!cut) return std::unexpected(std::move(cut.error()));
  return std::move(cut->text);
}

}  // namespace velmoran::agent::proxy
