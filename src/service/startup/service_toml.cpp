/*
 * Turns service.toml into settings and keeps two kinds of trouble apart: an unknown name becomes a
 * warning, while a known key with a wrong type or value fails the whole parse. read_service_toml
 * loads the file and checks its encoding, then parse_service_toml runs the TOML parser and hands
 * the document to read_public and read_computer in turn. Both add to one list of warnings, which
 * reaches the caller only when both succeed.
 */
#include "service/startup/service_toml.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace velmoran::service::startup {
namespace {

std::string at(const toml::source_region& where) {
  return fmt::format("at line {} column {}", where.begin.line, where.begin.column);
}


constexpr std::string_view kAddressForm = "an IP address and port, such as 0.0.0.0:7788";

constexpr std::string_view kTables = "the tables [public] and [computer]";

// Besides [public], this checks the top-level names of the document, [computer] among them, so
// read_computer need not. A new table must be added to this check and to kTables, or it is
// reported as unknown.
Result<std::optional<Public>> read_public(const toml::table& doc, std::vector<std::string>& warnings) {
  for (const auto& [key, value] : doc) {
    if (key.str() == "public" || key.str() == "computer") continue;
    warnings.push_back(fmt::format("unknown {} {} {}, ignored: service.toml knows {}", value.is_table() ? "table" : "key",
                                   value.is_table() ? "[" + std::string(key.str()) + "]"
                                                    : "`" + std::string(key.str()) + "`",
                                   at(value.source()), kTables));
  }
  const toml::node* node = doc.get("public");
  // Having no table is no error: it means no public listener. The check follows the loop above so
  // that a misspelt [public] still gets its warning.
  if (node == nullptr) return std::nullopt;
  const toml::table* table = node->as_table();
  if (table == nullptr) return fail(fmt::format("invalid type: expected a table for `public` {}", at(node->source())));
  for (const auto& [key, value] : *table) {
    if (key.str() == "listen" || key.str() == "url") continue;
    warnings.push_back(fmt::format("unknown key `{}` in [public] {}, ignored: [public] knows `listen` and `url`",
                                   key.str(), at(value.source())));
  }

  const toml::node* listen = table->get("listen");
  // Once the table is there, `listen` is required. The missing key has no place of its own, so the
  // message gives that of the table.
  if (listen == nullptr) {
    return fail(fmt::format("missing field `listen` ({}) in [public] {}", kAddressForm, at(table->source())));
  }
  const auto* listen_text = listen->as_string();
  if (listen_text == nullptr) {
    return fail(fmt::format("invalid type: expected a socket address ({}) for `listen` {}", kAddressForm,
                            at(listen->source())));
  }
  // Takes an IP address and a port, not a host name: "localhost:80" ends in the error below.
  auto address = parse_socket_address(listen_text->get());
  if (!address) {
    return fail(fmt::format("{} ({}) {}", address.error().message, kAddressForm, at(listen->source())));
  }

  // `url` stays empty when the key is absent, which callers can tell from a url that was given.
  Public out{*address, std::nullopt};
  if (const toml::node* url = table->get("url")) {
    const auto* url_text = url->as_string();
    if (url_text == nullptr) return fail(fmt::format("invalid type: expected a string for `url` {}", at(url->source())));
    // The host-address check comes later and only takes forge tokens away.
    out.url = url_text->get();
  }
  return out;
}

// Without a [computer] table both settings stay empty. Each key is optional, unlike `listen` in
// [public].
Result<ComputerSettings> read_computer(const toml::table& doc, std::vector<std::string>& warnings) {
  ComputerSettings out;
  const toml::node* node = doc.get("computer");
  if (node == nullptr) return out;
  const toml::table* table = node->as_table();
  if (table == nullptr) return fail(fmt::format("invalid type: expected a table for `computer` {}", at(node->source())));
  for (const auto& [key, value] : *table) {
    if (key.str() == "screen_user" || key.str() == "driver_quickstart") continue;
    warnings.push_back(fmt::format("unknown key `{}` in [computer] {}, ignored: [computer] knows `screen_user` and "
                                   "`driver_quickstart`",
                                   key.str(), at(value.source())));
  }
  if (const toml::node* user = table->get("screen_user")) {
    const auto* name = user->as_string();
    // The null check must come first, as a value that is not a string has no text to look at. An
    // empty name gets the same message as a wrong type.
    if (name == nullptr || name->get().empty()) {
      return fail(fmt::format("invalid type: expected a user name for `screen_user` {}", at(user->source())));
    }
    // The private screen exists to keep an agent away from the service's rights.
    if (name->get() == "root") {
      return fail(fmt::format("`screen_user` must not be root: the private screen never runs as root {}",
                              at(user->source())));
    }
    out.screen_user = name->get();
  }
  if (const toml::node* page = table->get("driver_quickstart")) {
    const auto* url = page->as_string();
    const std::string scheme = url ? text::ascii_lower(std::string_view(url->get()).substr(0, 8)) : "";
    if (!scheme.starts_with("https://") && !scheme.starts_with("http://")) {
      return fail(fmt::format("`driver_quickstart` must be an https:// or http:// address {}", at(page->source())));
    }
    out.driver_quickstart = url->get();
  }
  return out;
}

}  // namespace

Result<ServiceToml> parse_service_toml(std::string_view text, const std::string& path,
                                                 std::vector<std::string>* warnings) {
  toml::table doc;
  try {
    // The parser reports bad syntax, a repeated key included, by throwing; the handler turns that
    // into an ordinary error with its place.
    doc = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return std::unexpected(Error(fmt::format("{} {}", e.description(), at(e.source())))
                               .context(fmt::format("parse {}", path)));
  }
  std::vector<std::string> ignored;
  auto pub = read_public(doc, ignored);
  // The context puts "parse <path>" in front of the cause, so the readers above need not know the
  // file's name.
  if (!pub) return std::unexpected(std::move(pub.error()).context(fmt::format("parse {}", path)));
  auto computer = read_computer(doc, ignored);
  if (!computer) return std::unexpected(std::move(computer.error()).context(fmt::format("parse {}", path)));
  if (warnings) {
    for (auto& line : ignored) warnings->push_back(path + ": " + std::move(line));
  }
  return ServiceToml{std::move(*pub), std::move(*computer)};
}

Result<ServiceToml> read_service_toml(const std::filesystem::path& config_dir) {
  auto path = config_dir / "service.toml";
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // The outer result says whether reading worked, the inner optional whether there is a file. A
  // missing file gives the same settings as an empty one.
  if (!*text) return ServiceToml{};
  // Checked before parsing, so that bad bytes are reported as a failure to read and not as a
  // syntax error.
  if (!text::is_valid_utf8(**text)) {
    return std::unexpected(Error("stream did not contain valid UTF-8").context(fmt::format("read {}", path.string())));
  }
  std::vector<std::string> warnings;
  auto parsed = parse_service_toml(**text, path.string(), &warnings);
  // A typo would otherwise pass without a word.
  for (const auto& line : warnings) log::warn("velmoran_service", line);
  return parsed;
}

}  // namespace velmoran::service::startup
