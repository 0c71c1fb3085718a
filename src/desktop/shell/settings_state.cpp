// What Settings' state computes on its own: the fonts a record resolves
// to, the host form's checks, the theme list, the text size in force and
// the MCP server form's texts.

#include "desktop/shell/settings_state.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "desktop/services/net.hpp"
#include "desktop/shell/counts.hpp"
#include "desktop/shell/labels.hpp"
#include "desktop/widgets/theme.hpp"
#include "service/hosts/hosts_file.hpp"
#include "ui/text/text_system.hpp"

namespace velmoran::desktop::shell {
namespace {

namespace bj = boost::json;

// Tries the built-in name, the configured family, the role's generic family and last the fixed
// fallback. `missing` is shared by the three calls of resolve_fonts, hence the search before
// adding: one uninstalled family set for both ui and prose is listed once.
std::string resolve_family(ui::text::FontRegistry& registry, const std::string& name, std::string_view generic,
                           std::string_view fallback, std::vector<std::string>& missing) {
  if (text::ascii_iequals(name, "lilex")) return "Lilex";  // the family built in
  if (auto found = registry.installed_family(name)) return *found;
  // Recorded before the generic lookup, so the family is reported even when a substitute is found.
  if (std::ranges::find(missing, name) == missing.end()) missing.push_back(name);
  if (auto found = registry.installed_family(generic)) return *found;
  return std::string(fallback);
}

}  // namespace

FontResolution resolve_fonts(const services::FontConfig& fonts, ui::text::FontRegistry& registry) {
  FontResolution out;
  out.fonts.ui = resolve_family(registry, fonts.ui, "sans-serif", "DejaVu Sans", out.missing);
  out.fonts.prose = resolve_family(registry, fonts.prose, "sans-serif", "DejaVu Sans", out.missing);
  out.fonts.code = resolve_family(registry, fonts.code, "monospace", "DejaVu Sans Mono", out.missing);
  return out;
}

// Stops at the first failed check, so the order decides which message shows when several fields
// are wrong. A name already in use isn't noticed here, since the form doesn't know the table;
// put_host_entry refuses it.
Result<std::pair<std::string, services::HostAddress>> validate_host_form(const HostForm& form) {
  const std::string name(text::trim(form.name));
  const std::string address(text::trim(form.address));
  const std::string key(text::trim(form.key));
  if (name == services::kLocalHost) return fail("`local` is this machine: pick another name");
  if (name.empty()) return fail("Give the host a name");
  if (address.empty()) return fail("Enter the host's address");
  auto url = service::hosts::host_url(address);
  if (!url) return fail("Address: " + url.error().full());
  if (form.auth == HostAuthChoice::Key && key.empty()) return fail("Paste the host's API key");
  // Key text left in the form is ignored unless Key is chosen, and the check above means KeyAuth
  // is never built with an empty key.
  service::hosts::HostAuth auth = service::hosts::NoAuth{};
  if (form.auth == HostAuthChoice::Key) auth = service::hosts::KeyAuth{key};
  if (form.auth == HostAuthChoice::Forge) auth = service::hosts::ForgeAuth{};
  return std::pair(name, services::HostAddress{std::move(*url), std::move(auth)});
}

std::optional<std::string> put_host_entry(service::hosts::HostTable& hosts, const std::optional<std::string>& old_name,
                                          const std::string& name, services::HostAddress address) {
  // Checked before anything is erased, so a refusal leaves the table as it was. Renaming "crate"
  // to a taken "box" is refused, while saving "box" under its own name passes.
  if ((!old_name || *old_name != name) && hosts.contains(name)) return "There's already a host named " + name;
  // Without this, a renamed host would stay in the table under its old name as well.
  if (old_name) hosts.erase(*old_name);
  hosts.insert_or_assign(name, std::move(address));
  return std::nullopt;
}

// NaN needs its own test because it compares false with both bounds, so std::clamp would hand it
// back; infinities do clamp, to 10 or 24.
float effective_text_size(float size) { return std::isnan(size) ? 13.0f : std::clamp(size, 10.0f, 24.0f); }

std::string title_test_line(const protocol::ServerMessage::Title& title) {
  // Amounts below a cent keep four decimals so that they don't round away: 0.0042 reads "$0.0042",
  // and 0 reads "$0.0000".
  const std::string cost = title.cost < 0.01 ? fmt::format("${:.4f}", title.cost) : format_cost(title.cost);
  return fmt::format("{} · {} in · {} out · {} · {}", model_chip_label(title.model), format_count(title.input),
                     format_count(title.output), cost, format_duration(title.duration_ms));
}

// Judges the name alone and never opens the file. The split is at the last dot, so "a.b.toml"
// offers "a.b"; ".toml" has no stem and is skipped, and so is "notes.TOML", as the extension is
// compared by case.
std::optional<std::string> theme_file_name(const std::filesystem::path& entry, const std::vector<std::string>& builtin) {
  const std::string file = entry.filename().native();
  const auto dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string stem = file.substr(0, dot);
  // File names on Linux are plain bytes and need not be UTF-8, so the stem is checked before it
  // can be used as text.
  if (file.substr(dot + 1) != "toml" || !text::is_valid_utf8(stem) || stem == "default.example") return std::nullopt;
  if (std::ranges::find(builtin, stem) != builtin.end()) return std::nullopt;
  return stem;
}

std::vector<std::string> theme_names(const std::filesystem::path& config_dir) {
  std::vector<std::string> names;
  for (const auto& builtin : widgets::builtin_themes()) names.emplace_back(builtin.name);
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: the loop just ends,
  // and the built-in names are returned with whatever was found until then. `names` still holds
  // only the built-ins here, which is what theme_file_name compares against.
  for (std::filesystem::directory_iterator it(config_dir / "theme", ec), end; !ec && it != end; it.increment(ec)) {
    if (auto name = theme_file_name(it->path(), names)) found.push_back(std::move(*name));
  }
  // Only the user's themes are sorted, so the built-ins keep their own order; by bytes "Ocean"
  // comes before "abc".
  std::ranges::sort(found);
  names.insert(names.end(), found.begin(), found.end());
  return names;
}

bool is_web_address(std::string_view url) {
  for (const std::string_view scheme : {"https://", "http://"}) {
    if (url.size() > scheme.size() && text::ascii_iequals(url.substr(0, scheme.size()), scheme)) {
      // A host must follow: not a path, a query or white space.
      const char first = url[scheme.size()];
      return first != '/' && first != '?' && first != '#' && text::leading_white_space(url.substr(scheme.size())) == 0;
    }
  }
  return false;
}

std::string host_error_text(std::string_view message) {
  if (message.starts_with("bad request: unknown variant")) return "This host's service is too old for this; update it";
  return std::string(message);
}

bool server_enabled(const bj::value& config) {
  const auto* object = config.if_object();
  const auto* enabled = object ? object->if_contains("enabled") : nullptr;
  // A missing member, a non-object entry and a value of another type, such as "enabled": 0, all
  // count as on.
  return !(enabled && enabled->is_bool() && !enabled->get_bool());
}

bool is_server_address(std::string_view target) {
  std::string_view t = target;
  while (const std::size_t n = text::leading_white_space(t)) t.remove_prefix(n);
  return t.starts_with("https://") || t.starts_with("http://");
}

// The inverse of split_command_line, so a change to the quoting of one needs the same in the
// other. The splitter has no escape character, so a backslash needs no quoting.
std::string quote_word(std::string_view word) {
  // The splitter's white space, so that every word reads back as one.
  bool blank_inside = false;
  for (std::size_t i = 0; i < word.size() && !blank_inside; ++i) blank_inside = text::leading_white_space(word.substr(i)) > 0;
  // An empty word has to be quoted, or it would vanish when the line is split again.
  const bool plain = !word.empty() && word.find_first_of("\"'") == std::string_view::npos && !blank_inside;
  if (plain) return std::string(word);
  if (word.find('\'') == std::string_view::npos) return "'" + std::string(word) + "'";
  if (word.find('"') == std::string_view::npos) return "\"" + std::string(word) + "\"";
  std::string out = "'";
  for (const char c : word) {
    // Closes the run, adds the apostrophe inside double quotes and opens a new run; the splitter
    // joins adjacent runs into one word. So a'b"c becomes 'a'"'"'b"c'.
    if (c == '\'') out += "'\"'\"'";
    else out.push_back(c);
  }
  return out + "'";
}

std::vector<std::string> string_member_lines(const bj::object& object, std::string_view separator) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object) {
    if (value.is_string()) out.push_back(std::string(key) + std::string(separator) + std::string(value.get_string()));
  }
  return out;
}

McpEntryTexts mcp_entry_texts(const bj::value& entry) {
  McpEntryTexts out;
  const auto* object = entry.if_object();
  if (!object) return out;
  if (const auto* d = object->if_contains("description"); d && d->is_string()) out.description = d->get_string();
  const auto lines = [](const bj::value* pairs, std::string_view separator) {
    if (!pairs || !pairs->is_object()) return std::string();
    return fmt::format("{}", fmt::join(string_member_lines(pairs->get_object(), separator), "\n"));
  };
  // The presence of "url" alone makes this an address entry, even if its value isn't a string; the
  // target is then empty, and command, args and env are not looked at.
  if (const auto* url = object->if_contains("url")) {
    if (url->is_string()) out.target = url->get_string();
    out.pairs = lines(object->if_contains("headers"), ": ");
    return out;
  }
  const auto* command = object->if_contains("command");
  // Arguments are shown only after a non-empty command; otherwise the first argument would read
  // back as the command. With "npx" and ["-y", "a b"] the target is npx -y 'a b'.
  if (command && command->is_string() && !command->get_string().empty()) {
    out.target = quote_word(command->get_string());
    if (const auto* args = object->if_contains("args"); args && args->is_array()) {
      for (const auto& arg : args->get_array()) {
        if (arg.is_string()) out.target += " " + quote_word(arg.get_string());
      }
    }
  }
  out.pairs = lines(object->if_contains("env"), "=");
  return out;
}

Result<std::vector<std::string>> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  // Disengaged means no word has begun, which differs from an empty word: '' engages it without
  // adding characters, so an empty argument survives.
  std::optional<std::string> word;
  std::size_t i = 0;
  while (i < line.size()) {
    if (const std::size_t blank = text::leading_white_space(line.substr(i)); blank > 0) {
      if (word) words.push_back(std::move(*word));
      // A moved-from optional stays engaged, so without the reset a second blank would push
      // another word.
      word.reset();
      i += blank;
      continue;
    }
    const char c = line[i];
    if (c == '"' || c == '\'') {
      // Only the same kind of quote closes a run, so "it's" in double quotes keeps its apostrophe.
      // The run is appended to the word in progress: a"b c"d gives the single word ab cd.
      const std::size_t close = line.find(c, i + 1);
      if (close == std::string_view::npos) return fail(std::string("A ") + c + " isn't closed");
      if (!word) word.emplace();
      word->append(line.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    if (!word) word.emplace();
    word->push_back(c);
    ++i;
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

Result<bj::object> parse_pair_lines(std::string_view text, char separator, std::string_view label,
                               std::string_view form) {
  bj::object pairs;
  std::size_t number = 0;
  // Runs once even for an empty text, and ends when start passes the size. With no newline left,
  // end is the size, so start becomes size + 1.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    ++number;
    if (text::trim(line).empty()) continue;
    const std::size_t at = line.find(separator);
    // A line without a separator and a line with nothing before it both leave the key empty and
    // fail alike. Past that check `at` is a valid position, which the substr below relies on.
    const std::string_view key = at == std::string_view::npos ? std::string_view() : text::trim(line.substr(0, at));
    if (key.empty()) {
      return fail(std::string(label) + " line " + std::to_string(number) + " isn't " + std::string(form));
    }
    // Assigning to a known key replaces the value but keeps its place: B=1, A=2, B=3 gives B "3",
    // then A "2". An empty value is allowed.
    pairs[key] = text::trim(line.substr(at + 1));
  }
  return pairs;
}

// Works on a copy, so a failure at any step leaves the edited entry untouched. The target's scheme
// picks the kind of entry, and the other kind's keys are removed so that the result never mixes
// the two.
Result<bj::value> build_mcp_entry(const bj::value& existing, std::string_view command_or_url, std::string_view pairs,
                                  std::string_view client_name, std::string_view description) {
  bj::object entry = existing.is_object() ? existing.get_object() : bj::object();
  // Only clientName belongs to the form; the table's other members are carried over when the entry
  // is an address.
  bj::object oauth;
  if (const auto* found = entry.if_contains("oauth"); found && found->is_object()) oauth = found->get_object();
  if (const auto client = text::trim(client_name); !client.empty()) oauth["clientName"] = client;
  else oauth.erase("clientName");
  const std::string_view target = text::trim(command_or_url);
  if (target.empty()) return fail("Enter the command that runs the server, or its URL");
  if (target.starts_with("https://") || target.starts_with("http://")) {
    for (const auto* key : {"type", "command", "args", "env", "cwd"}) entry.erase(key);
    entry["url"] = target;
    auto headers = parse_pair_lines(pairs, ':', "Header", "Name: value");
    if (!headers) return std::unexpected(std::move(headers.error()));
    if (!headers->empty()) entry["headers"] = std::move(*headers);
    else entry.erase("headers");
    if (!oauth.empty()) entry["oauth"] = std::move(oauth);
    else entry.erase("oauth");
  } else {
    // "cwd" isn't in this list because it belongs to command entries: it passes through here,
    // while the address branch drops it.
    for (const auto* key : {"type", "url", "headers", "oauth"}) entry.erase(key);
    auto words = split_command_line(target);
    if (!words) return std::unexpected(std::move(words.error()));
    // front() relies on the target being non-empty after trimming: its first character starts a
    // word, so a successful split holds at least one, even if it is the empty one from ''.
    entry["command"] = words->front();
    if (words->size() > 1) {
      bj::array args;
      for (auto it = words->begin() + 1; it != words->end(); ++it) args.emplace_back(*it);
      entry["args"] = std::move(args);
    } else {
      // Otherwise the arguments of the earlier command would stay behind the new one.
      entry.erase("args");
    }
    auto env = parse_pair_lines(pairs, '=', "Environment", "KEY=value");
    if (!env) return std::unexpected(std::move(env.error()));
    if (!env->empty()) entry["env"] = std::move(*env);
    else entry.erase("env");
  }
  if (const auto text = text::trim(description); !text.empty()) entry["description"] = text;
  else entry.erase("description");
  return bj::value(std::move(entry));
}

}  // namespace velmoran::desktop::shell
