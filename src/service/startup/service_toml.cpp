#include "service/startup/service_toml.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <toml++/toml.h>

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
  auto read_error = [&](std::string cause) {
    return std::unexpected(Error(std::move(cause)).context(fmt::format("read {}", path.string())));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return read_error(std::strerror(errno));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      ::close(fd);
      return read_error(std::strerror(err));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!text::is_valid_utf8(text)) return read_error("stream did not contain valid UTF-8");
  return parse_service_toml(text, path.string());
}

}  // namespace velmoran::service::startup
