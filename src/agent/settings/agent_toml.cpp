/*
 * Turns agent.toml into a shared document, takes the proxy table from it and words the errors.
 * read_agent_toml compares the file's stamp with a cache shared by the whole process and, when it
 * differs, reads the text, checks its encoding and parses it. The parse works around integers
 * above the signed 64-bit range by blanking them and keeping their values aside. Parse errors
 * carry a byte offset, which becomes a line and column only against the text that was parsed, so
 * that text has to be passed along with them.
 */
#include "agent/settings/agent_toml.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <vector>

#include <toml++/toml.h>

#include "agent/settings/files.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/toml/toml_edit.hpp"

namespace velmoran::agent::settings {

namespace {

bool continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Reduces a message that quotes something before ", expected " to its expectation: 'invalid type:
// string "yes", expected a boolean' becomes "expected a boolean". Without a quote or backtick
// there, as in "invalid type for proxy, expected a table", the message stays whole.
std::string description(std::string_view message) {
  constexpr std::string_view expected = ", expected ";
  if (auto at = message.find(expected); at != std::string_view::npos) {
    if (message.substr(0, at).find_first_of("\"`") != std::string_view::npos) {
      return "expected " + std::string(message.substr(at + expected.size()));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Skips the first half of a CRLF pair, so that the pair gives one ", " and not two.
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
  // An offset equal to the text's size still counts as a position: the one just past the last
  // character.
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
  // Columns count characters, not bytes: continuation bytes are passed over, so "é" moves the
  // column by one though it takes two bytes.
  std::size_t column = 1;
  for (std::size_t i = line_start; i < start; ++i) {
    if (!continuation_byte(static_cast<unsigned char>(text[i]))) ++column;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + desc;
}

Error toml_file_error(const std::filesystem::path& path, const TomlError& error, std::string_view text) {
  return Error(path.string() + ": " + describe_toml_error(error, text));
}

Result<std::optional<std::string>> read_agent_text(const std::filesystem::path& path) {
  // The path as the user wrote it, not the target of a link it may be.
  const auto failed = [&](std::vector<std::string> causes) {
    Error error("read " + path.string());
    error.causes = std::move(causes);
    return std::unexpected(std::move(error));
  };
  auto text = fs::read_file(path);
  if (!text) return failed(std::move(text.error().causes));
  // A missing file skips this check and is returned as an empty optional, which is not an error.
  if (*text && !text::is_valid_utf8(**text)) return failed({"the file is not UTF-8 text: save it as UTF-8"});
  return text;
}

namespace {

std::optional<std::size_t> byte_at(std::string_view text, const toml::source_position& at) {
  return toml_text::byte_offset(text, at.line, at.column);
}

TomlError error_at(std::string message, std::string_view text, const toml::node& node) {
  return {std::move(message), byte_at(text, node.source().begin)};
}

// Takes in more than integers are made of, so that one backward scan covers signs, prefixes, hex
// digits and underscores. What is no number is turned down later by unsigned_literal.
bool literal_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '+' || c == '-';
}

// A TOML integer literal (sign "+", base prefix, underscores) as 64
// unsigned bits; none for a negative one or one beyond them.
std::optional<std::uint64_t> unsigned_literal(std::string_view literal) {
  // Only a plus sign is removed. A minus stays, and from_chars refuses it for an unsigned type.
  if (literal.starts_with('+')) literal.remove_prefix(1);
  int base = 10;
  for (auto [prefix, b] : {std::pair{"0x", 16}, std::pair{"0o", 8}, std::pair{"0b", 2}}) {
    if (literal.starts_with(prefix)) {
      literal.remove_prefix(2);
      base = b;
    }
  }
  std::string digits;
  for (char c : literal) {
    if (c != '_') digits += c;
  }
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [at, ec] = std::from_chars(digits.data(), end, value, base);
  // The digits must be used up to the last one: "12z" stops early, and 18446744073709551616 is out
  // of range by one.
  if (digits.empty() || ec != std::errc() || at != end) return std::nullopt;
  return value;
}

// toml++'s parse, with each integer literal it cannot hold but 64 unsigned
// bits can read as a 0 padded to the literal's width (so every later place
// stays where it was) and kept in `wide` by that place.
std::expected<toml::table, TomlError> parse(std::string_view text, WideIntegers* wide = nullptr) {
  std::string padded;
  std::string_view current = text;
  // toml++ stops at the first error, so each round replaces one literal and parses again, until
  // the text parses or an error of another kind is returned.
  for (;;) {
    try {
      return toml::parse(current);
    } catch (const toml::parse_error& e) {
      const auto refused = [&] {
        // The place is looked up in the original text. That works even after replacements, because
        // they keep each line's length.
        return std::unexpected(TomlError{std::string(e.description()), byte_at(text, e.source().begin)});
      };
      const auto& after = e.source().begin;  // just past the literal
      // The case is recognised by the wording of toml++'s message; with any other wording such an
      // integer would be reported as an ordinary error.
      if (!std::string_view(e.description()).ends_with("is not representable in 64 bits") || after.column < 2) {
        return refused();
      }
      // Looks up the literal's last character and steps one byte on, which also works when the
      // literal ends the text.
      const std::optional<std::size_t> last = toml_text::byte_offset(current, after.line, after.column - 1);
      if (!last) return refused();
      const std::size_t end = *last + 1;
      std::size_t begin = end;
      while (begin > 0 && literal_char(current[begin - 1])) --begin;
      const std::size_t width = end - begin;
      const auto value = width > 0 && width < after.column ? unsigned_literal(current.substr(begin, width)) : std::nullopt;
      if (!value) return refused();
      if (wide) wide->insert_or_assign({after.line, static_cast<std::uint32_t>(after.column - width)}, *value);
      // The current view may point into padded itself, so the text is copied before padded is
      // assigned and the view is renewed afterwards.
      padded = std::string(current);
      padded.replace(begin, width, "0" + std::string(width - 1, ' '));
      current = padded;
    }
  }
}

// Which file was read: the atomic writer always makes another one, and an
// edit in place changes its size or times.
struct Cached {
  FileStamp stamp;
  // Failures are kept as well, so a broken file gives the same error without another parse until
  // its stamp changes.
  Result<std::shared_ptr<const AgentToml>> read;
};

Result<std::shared_ptr<const AgentToml>> read_uncached(const std::filesystem::path& path) {
  auto text = read_agent_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::shared_ptr<const AgentToml>();
  WideIntegers wide;
  auto doc = parse(**text, &wide);
  if (!doc) return std::unexpected(toml_file_error(path, doc.error(), **text));
  return std::make_shared<const AgentToml>(AgentToml{std::move(**text), std::move(*doc), std::move(wide)});
}

}  // namespace

std::optional<std::uint64_t> wide_integer(const WideIntegers& wide, const toml::node& node) {
  if (!node.is_integer()) return std::nullopt;
  const auto& at = node.source().begin;
  // The node itself reads 0, so only its place tells it from a 0 written in the file.
  if (auto it = wide.find({at.line, at.column}); it != wide.end()) return it->second;
  return std::nullopt;
}

std::expected<toml::table, TomlError> parse_toml(std::string_view text, WideIntegers* wide) { return parse(text, wide); }

Result<std::shared_ptr<const AgentToml>> read_agent_toml(const Directories& dirs) {
  const auto path = agent_file_path(dirs);
  const auto stamped = file_stamp(path);
  if (!stamped) return read_uncached(path);  // says why it cannot be read
  const FileStamp now = *stamped;
  static std::mutex mutex;
  static std::map<std::filesystem::path, Cached> cache;
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(path); it != cache.end() && it->second.stamp == now) return it->second.read;
  }
  // Read after the stat, and outside the lock: a file replaced in between
  // has another stamp, so it is read again next time.
  auto read = read_uncached(path);
  std::lock_guard lock(mutex);
  // Two callers that both miss the cache both parse, and the later one's entry stays. Documents
  // already handed out live on through their shared pointers.
  cache.insert_or_assign(path, Cached{now, read});
  return read;
}

std::expected<Before, TomlError> parse_before(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return proxy_section(*doc, text);
}

std::expected<Before, TomlError> proxy_section(const toml::table& doc, std::string_view text) {
  // Looks at the top level only; a proxy key inside another table is not found.
  const toml::node* node = doc.get("proxy");
  // No table leaves the optional empty, while a table without its keys gives an Old with empty
  // strings.
  if (node == nullptr) return Before{};
  const toml::table* table = node->as_table();
  if (table == nullptr) return std::unexpected(error_at("invalid type for proxy, expected a table", text, *node));
  Old old;
  for (auto [name, field] : {std::pair{"url", &old.url}, std::pair{"key", &old.key}}) {
    const toml::node* value = table->get(name);
    if (value == nullptr) continue;
    const auto* string = value->as_string();
    if (string == nullptr) {
      // Points at the value, not the key: "url = true" is reported at column 7.
      return std::unexpected(error_at("invalid type for proxy." + std::string(name) + ", expected a string",
                                      text, *value));
    }
    *field = string->get();
  }
  return Before{std::move(old)};
}

Result<std::string> without_proxy_table(std::string_view text) {
  auto cut = toml_text::without_table(text, {"proxy"});
  if (!cut) return std::unexpected(std::move(cut.error()));
  return std::move(cut->text);
}

}  // namespace velmoran::agent::settings
