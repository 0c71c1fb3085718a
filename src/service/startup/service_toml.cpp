#include "service/startup/service_toml.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace velmoran::service::startup {
namespace {

std::string at(const toml::source_region& where) {
  return fmt::format("at line {} column {}", where.begin.line, where.begin.column);
}


Result<std::optional<Public>> read_public(const toml::table& doc) {
  const toml::node* node = doc.get("public");
  if (node == nullptr) return std::nullopt;
  const toml::table* table = node->as_table();
  if (table == nullptr) return fail(fmt::format("invalid type: expected a table for `public` {}", at(node->source())));

  const toml::node* listen = table->get("listen");
  if (listen == nullptr) return fail(fmt::format("missing field `listen` in [public] {}", at(table->source())));
  const auto* listen_text = listen->as_string();
  if (listen_text == nullptr) {
    return fail(fmt::format("invalid type: expected a socket address for `listen` {}", at(listen->source())));
  }
  auto address = parse_socket_address(listen_text->get());
  if (!address) return fail(fmt::format("{} {}", address.error().message, at(listen->source())));

  Public out{*address, std::nullopt};
  if (const toml::node* url = table->get("url")) {
    const auto* url_text = url->as_string();
    if (url_text == nullptr) return fail(fmt::format("invalid type: expected a string for `url` {}", at(url->source())));
    out.url = url_text->get();
  }
  return out;
}

}  // namespace

Result<std::optional<Public>> parse_service_toml(std::string_view text, const std::string& path) {
  toml::table doc;
  try {
    doc = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return std::unexpected(Error(fmt::format("{} {}", e.description(), at(e.source())))
                               .context(fmt::format("parse {}", path)));
  }
  auto pub = read_public(doc);
  if (!pub) return std::unexpected(std::move(pub.error()).context(fmt::format("parse {}", path)));
  return pub;
}

Result<std::optional<Public>> read_service_toml(const std::filesystem::path& config_dir) {
  auto path = config_dir / "service.toml";
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  if (!text::is_valid_utf8(**text)) {
    return std::unexpected(Error("stream did not contain valid UTF-8").context(fmt::format("read {}", path.string())));
  }
  return parse_service_toml(**text, path.string());
}

}  // namespace velmoran::service::startup
