#include "agent/settings/agent_toml.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <toml++/toml.h>

#include "agent/settings/files.hpp"
#include "base/fs.hpp"
#include "base/toml/toml_edit.hpp"

namespace velmoran::agent::settings {

namespace {

bool continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

std::string description(std::string_view message) {
  constexpr std::string_view expected = ", expected ";
  if (auto at = message.find(expected); at != std::string_view::npos) {
    if (message.substr(0, at).find_first_of("\"`") != std::string_view::npos) {
      return "expected " + std::string(message.substr(at + expected.size()));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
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

std::optional<std::size_t> byte_at(std::string_view text, const toml::source_position& at) {
  return toml_text::byte_offset(text, at.line, at.column);
}

TomlError error_at(std::string message, std::string_view text, const toml::node& node) {
  return {std::move(message), byte_at(text, node.source().begin)};
}

std::expected<toml::table, TomlError> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(TomlError{std::string(e.description()), byte_at(text, e.source().begin)});
  }
}

// Which file was read: the atomic writer always makes another one, and an
// edit in place changes its size or times.
struct Cached {
  FileStamp stamp;
  Result<std::shared_ptr<const AgentToml>> read;
};

Result<std::shared_ptr<const AgentToml>> read_uncached(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::shared_ptr<const AgentToml>();
  auto doc = parse(**text);
  if (!doc) return std::unexpected(toml_file_error(path, doc.error(), **text));
  return std::make_shared<const AgentToml>(AgentToml{std::move(**text), std::move(*doc)});
}

}  // namespace

std::expected<toml::table, TomlError> parse_toml(std::string_view text) { return parse(text); }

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
  return Before{std::move(old)};
}

Result<std::string> without_proxy_table(std::string_view text) {
  auto cut = toml_text::without_table(text, {"proxy"});
  if (!cut) return std::unexpected(std::move(cut.error()));
  return std::move(cut->text);
}

}  // namespace velmoran::agent::settings
