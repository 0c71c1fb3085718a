// agent.toml: its reader, its one written layout, and the edits of one
// entry that keep the rest of the user's text.

#include <toml++/toml.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <functional>

#include "agent/mcp/config.hpp"
#include "agent/settings/agent_toml.hpp"
#include "agent/proxy/migrate.hpp"
#include "base/fs.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/toml/toml_edit.hpp"

namespace velmoran::agent::mcp {

namespace {

constexpr std::string_view kComment = "# Velmoran's agent. Also edited from Settings in the app.";

// ---- reading ----

struct ValueError {
  std::string message;
  // Points into the parsed table, so the error has to be turned into a position while that table
  // is still alive; config_of does this before it returns.
  const toml::node* at;
};

// Names a value the way the JSON reader's errors do, so 1.5 becomes "floating point `1.5`" in
// either format. What is left at the end is one of TOML's date and time types.
std::string describe(const toml::node& node) {
  if (const auto* s = node.as_string()) return json::describe_string(s->get());
  if (const auto* i = node.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
  if (const auto* f = node.as_floating_point()) return "floating point `" + json::format_f64(f->get()) + "`";
  if (const auto* b = node.as_boolean()) return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
  if (node.is_table()) return "map";
  if (node.is_array()) return "sequence";
  return "date-time";
}

using settings::WideIntegers;

std::expected<std::uint64_t, ValueError> read_u64(const toml::node& node, const WideIntegers& wide) {
  // The wide lookup has to come first: toml++ integers are signed 64-bit, so a number such as
  // 18446744073709551615 is found only through this side table.
  if (auto big = settings::wide_integer(wide, node)) return *big;
  const auto* integer = node.as_integer();
  if (integer == nullptr) return std::unexpected(ValueError{json::invalid_type(describe(node), "u64"), &node});
  // After this check the cast below cannot change the value.
  if (integer->get() < 0) return std::unexpected(ValueError{json::invalid_value(describe(node), "u64"), &node});
  return static_cast<std::uint64_t>(integer->get());
}

// The caller passes the wording for what belongs here, such as "struct Compaction" or "a map",
// since the same check serves the sections and the single models.
std::expected<const toml::table*, ValueError> read_table(const toml::node& node, std::string_view expected) {
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(ValueError{json::invalid_type(describe(node), expected), &node});
  return table;
}

// TOML as the JSON value the entry reader takes; a date-time becomes a value
// no field accepts.
boost::json::value as_json(const toml::node& node, const WideIntegers& wide) {
  if (auto big = settings::wide_integer(wide, node)) return boost::json::value(*big);
  if (const auto* s = node.as_string()) return boost::json::value(s->get());
  if (const auto* i = node.as_integer()) return boost::json::value(i->get());
  if (const auto* f = node.as_floating_point()) return boost::json::value(f->get());
  if (const auto* b = node.as_boolean()) return boost::json::value(b->get());
  if (const auto* a = node.as_array()) {
    boost::json::array out;
    for (const auto& e : *a) out.push_back(as_json(e, wide));
    return out;
  }
  if (const auto* t = node.as_table()) {
    boost::json::object out;
    for (const auto& [key, value] : *t) out[std::string(key.str())] = as_json(value, wide);
    return out;
  }
  return boost::json::object{{"date-time", boost::json::value(nullptr)}};
}

std::expected<Server, ValueError> read_server(const toml::node& node, const WideIntegers& wide) {
  // Going through the JSON reader gives agent.toml and requests the same rules and messages for an
  // entry, so a new Server field needs no reading code here.
  auto whole = server_from_json(as_json(node, wide));
  if (whole) return std::move(*whole);
  // Point at the first value that fails on its own.
  const toml::node* at = &node;
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      // A one-key object can be tested alone because no Server field is required. For command =
      // "a" and timeout = -1, the object holding only the timeout fails, so the error points at
      // the -1. When no single value fails, it points at the entry itself.
      boost::json::object one{{std::string(key.str()), as_json(value, wide)}};
      if (!server_from_json(one)) {
        at = &value;
        break;
      }
    }
  }
  return std::unexpected(ValueError{whole.error().message, at});
}

// Starts from the defaults and overwrites what the file names; absent sections and unknown keys
// cause no error. The first wrong value ends the read, so one bad server entry makes the whole
// file fail to load.
std::expected<Config, ValueError> read_config(const toml::table& doc, const WideIntegers& wide) {
  Config config;
  if (const auto* node = doc.get("compaction")) {
    auto table = read_table(*node, "struct Compaction");
    if (!table) return std::unexpected(table.error());
    for (auto [key, field] :
         {std::pair{"reserve", &config.compaction.reserve}, std::pair{"keep_recent", &config.compaction.keep_recent}}) {
      // An absent key leaves the field's default: a table with just keep_recent = 5000 keeps
      // reserve at 16384.
      if (const auto* value = (*table)->get(key)) {
        auto number = read_u64(*value, wide);
        if (!number) return std::unexpected(number.error());
        *field = *number;
      }
    }
  }
  if (const auto* node = doc.get("models")) {
    auto table = read_table(*node, "a map");
    if (!table) return std::unexpected(table.error());
    for (const auto& [id, value] : **table) {
      auto model = read_table(value, "struct ModelConfig");
      if (!model) return std::unexpected(model.error());
      ModelConfig entry;
      if (const auto* reserve = (*model)->get("reserve")) {
        auto number = read_u64(*reserve, wide);
        if (!number) return std::unexpected(number.error());
        entry.reserve = *number;
      }
      // A model without a reserve is kept as well, so a rewrite of the whole document still writes
      // its header.
      config.models.emplace(std::string(id.str()), entry);
    }
  }
  if (const auto* node = doc.get("mcp")) {
    auto table = read_table(*node, "a map");
    if (!table) return std::unexpected(table.error());
    for (const auto& [name, value] : **table) {
      auto entry = read_server(value, wide);
      if (!entry) return std::unexpected(entry.error());
      config.mcp.emplace(std::string(name.str()), std::move(*entry));
    }
  }
  return config;
}

// ---- writing ----

bool control(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7f; }
bool has(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }
bool any_control(std::string_view s) { return std::ranges::any_of(s, control); }

std::string unicode_escape(char c) { return "\\u00" + digest::hex(std::string_view(&c, 1)); }

// A basic string's body; line feeds stay as they are in the multi-line form.
std::string escaped(std::string_view s, bool keep_line_feeds) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"':
        // Every quote is escaped, so three in a row cannot close a multi-line string early.
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += keep_line_feeds ? "\n" : "\\n";
        break;
      default:
        // Catches the control characters that have no short escape of their own in the cases
        // above.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += unicode_escape(c);
        } else {
          out += c;
        }
    }
  }
  return out;
}

// A line feed right after the opening quotes would be dropped by readers.
std::string multi_line(std::string_view quotes, std::string_view body) {
  return std::string(quotes) + (body.starts_with('\n') ? "\n" : "") + std::string(body) + std::string(quotes);
}

// Tries the forms from plainest to escaped and takes the first that can hold the text. A Windows
// path like C:\tools\x.exe goes in single quotes with its backslashes untouched, "it's" stays in
// double quotes, and two lines of plain text take the triple-quoted form.
std::string toml_string(std::string_view s) {
  const bool line_feed = has(s, "\n");
  const bool controls = any_control(s);
  if (!has(s, "\"") && !has(s, "\\") && !line_feed && !controls) return "\"" + std::string(s) + "\"";
  if (!has(s, "'") && !line_feed && !controls) return "'" + std::string(s) + "'";
  // A backslash rules this form out because it would start an escape. One or two quotes are fine,
  // even at the end of the text, where TOML lets them touch the closing three.
  if (!has(s, "\\") && !controls && !has(s, "\"\"\"")) return multi_line("\"\"\"", s);
  if (!controls && !has(s, "'''")) return multi_line("'''", s);
  // Reached when the text has a control character, or when neither raw triple-quoted form can hold
  // it. Line breaks stay visible here: "a", carriage return, line feed, "b" is written over two
  // lines with only the carriage return escaped.
  if (line_feed) return multi_line("\"\"\"", escaped(s, true));
  return "\"" + escaped(s, false) + "\"";
}

// Characters outside the bare set force quotes. Without them the dot in "model.next" would split
// it into a table "model" holding a table "next". An empty key becomes a pair of quotes.
std::string toml_key(std::string_view key) {
  const bool bare = !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (bare) return std::string(key);
  // Unlike control above, this counts a line feed, because TOML keys have no multi-line form; such
  // a key ends up in double quotes with the line feed escaped.
  const bool key_controls =
      std::ranges::any_of(key, [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; });
  if ((has(key, "\\") || has(key, "\"")) && !has(key, "'") && !key_controls) return "'" + std::string(key) + "'";
  return "\"" + escaped(key, false) + "\"";
}

// The text of tables: a blank line before every header but the first.
class TomlText {
 public:
  // The path is written as given, so its parts must already have been through toml_key; quoting
  // the joined path here would turn its dots into part of one key.
  void header(const std::string& path) {
    if (!text_.empty()) text_ += '\n';
    text_ += "[" + path + "]\n";
  }
  // Quotes the key but not the value, which must already be finished TOML, such as "false" or a
  // bracketed array.
  void line(std::string_view key, const std::string& value) { text_ += toml_key(key) + " = " + value + "\n"; }
  void string(std::string_view key, std::string_view value) { line(key, toml_string(value)); }
  void number(std::string_view key, std::uint64_t value) { line(key, std::to_string(value)); }
  // The map iterates in key order, so the same settings give the same text whatever order they
  // were entered in.
  void strings(const std::map<std::string, std::string>& values) {
    for (const auto& [k, v] : values) string(k, v);
  }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Plain keys must come before the env, headers and oauth tables, since a key written after one of
// those headers would belong to that table. Empty and default values are left out; the reader
// fills them in again, so the entry compares equal after a round trip.
void write_server(TomlText& out, const std::string& name, const Server& entry) {
  const std::string path = "mcp." + toml_key(name);
  out.header(path);
  if (entry.command) out.string("command", *entry.command);
  if (!entry.args.empty()) {
    std::string items;
    // The test for a separator holds because a quoted string is never empty: the arguments "" and
    // "b" give ["", "b"].
    for (const auto& arg : entry.args) items += (items.empty() ? "" : ", ") + toml_string(arg);
    out.line("args", "[" + items + "]");
  }
  if (entry.cwd) out.string("cwd", *entry.cwd);
  if (entry.url) out.string("url", *entry.url);
  if (entry.type) out.string("type", *entry.type);
  if (!entry.enabled) out.line("enabled", "false");
  if (entry.description) out.string("description", *entry.description);
  if (entry.timeout) out.number("timeout", *entry.timeout);
  if (entry.exposure == Exposure::direct) out.string("exposure", "direct");
  if (!entry.env.empty()) {
    out.header(path + ".env");
    out.strings(entry.env);
  }
  if (!entry.headers.empty()) {
    out.header(path + ".headers");
    out.strings(entry.headers);
  }
  if (entry.oauth) {
    const OAuth& o = *entry.oauth;
    // Written even when no oauth field is set, because an empty oauth record and none at all are
    // different settings.
    out.header(path + ".oauth");
    if (o.client_id) out.string("clientId", *o.client_id);
    if (o.client_secret) out.string("clientSecret", *o.client_secret);
    if (o.callback_port) out.number("callbackPort", *o.callback_port);
    if (o.callback_url) out.string("callbackUrl", *o.callback_url);
    if (o.scope) out.string("scope", *o.scope);
    if (o.client_name) out.string("clientName", *o.client_name);
    if (o.auth_server_metadata_url) out.string("authServerMetadataUrl", *o.auth_server_metadata_url);
  }
}

// A fresh TomlText puts no blank line before its first header, so edited_text alone decides the
// spacing around the entry.
std::string server_text(const std::string& name, const Server& entry) {
  TomlText out;
  write_server(out, name, entry);
  return out.text();
}

std::filesystem::path agent_path(const Directories& dirs) { return settings::agent_file_path(dirs); }

// The file's text with `name`'s entry replaced, added or taken out, every
// other line kept; none when the text does not allow it.
std::optional<std::string> edited_text(const std::string& text, const std::string& name, const Server* entry) {
  // When this gives none, as for entries inside an inline table, change_entry writes the whole
  // document.
  auto cut = toml_text::without_table(text, {"mcp", name});
  if (!cut) return std::nullopt;
  std::string out = std::move(cut->text);
  const std::string section = entry ? server_text(name, *entry) : std::string();
  if (cut->at) {
    // The blank lines where the entry stood: as many as stood before it, a
    // new entry between them and what follows, none at the end.
    std::size_t begin = *cut->at;
    // Steps back over empty lines and stops at the end of the last line with text. In "x = 1",
    // line feed, line feed, with the entry cut at offset 7, begin moves to 6 and before is 1: one
    // blank line is put back.
    std::size_t before = 0;
    while (begin >= 1 && out[begin - 1] == '\n' && (begin == 1 || out[begin - 2] == '\n')) {
      --begin;
      ++before;
    }
    std::size_t end = *cut->at;
    while (end < out.size() && out[end] == '\n') ++end;
    // At the end of the file a new entry gets no blank line after it, and a removal also drops the
    // blank lines that stood before the entry.
    const bool last = end == out.size();
    const std::string blanks(before, '\n');
    if (entry) {
      out.replace(begin, end - begin, blanks + section + (last ? "" : "\n"));
    } else {
      out.replace(begin, end - begin, last ? "" : blanks);
    }
    return out;
  }
  if (!entry) return out;
  // A new entry goes before the first entry that sorts after it.
  try {
    // Plain toml++ refuses integers beyond the signed 64-bit range, so adding an entry to a file
    // with such a number ends in the catch below and the whole document is rewritten, with the
    // number intact.
    const toml::table doc = toml::parse(out);
    if (const auto* mcp = doc.get_as<toml::table>("mcp")) {
      for (const auto& [key, node] : *mcp) {
        // toml++ tables iterate in key order, not file order, so the first key past this test is
        // the nearest one that sorts after the new name. Inline tables have no header line to
        // insert above.
        if (key.str() <= name || !node.is_table() || node.as_table()->is_inline()) continue;
        const auto begin = node.source().begin;
        auto at = toml_text::byte_offset(out, begin.line, begin.column);
        // Without a "[" at that place there is no header to insert before, so the new entry goes
        // to the end of the text.
        if (!at || *at >= out.size() || out[*at] != '[') break;
        // Comment lines right above a header belong to it, unless they open
        // the file.
        const std::size_t header = *at;
        while (*at > 0 && out[*at - 1] == '\n') {
          // Looks at the line above: newline is its end and start its first byte. An empty line,
          // where the two are equal, or one not starting with "#" ends the block. The search for
          // the line feed before it must not begin below offset 0, hence the special case.
          const std::size_t newline = *at - 1;
          const std::size_t before = newline == 0 ? std::string::npos : out.rfind('\n', newline - 1);
          const std::size_t start = before == std::string::npos ? 0 : before + 1;
          if (start == newline || out[start] != '#') break;
          *at = start;
        }
        // Comments that reach the top are taken as the file's own. With "# mine" directly above
        // the first header, the new entry goes between the two, and "# mine" stays the first line.
        if (*at == 0) *at = header;
        out.insert(*at, section + "\n");
        return out;
      }
    }
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  // Text without a final line feed would otherwise run into the new header. An empty file skips
  // both steps and gets the entry alone.
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  if (!out.empty()) out += '\n';
  out += section;
  return out;
}

using Change = std::function<Result<std::optional<Server>>(Config&)>;

// One read-change-write of the file under the settings lock; nothing is
// written when the change fails, nor for a removal that found nothing.
Result<std::optional<Server>> change_entry(const Directories& dirs, const std::string& name, const Change& change,
                                           bool removal) {
  // Held until the function returns, so another save that takes this lock cannot write between the
  // read and the write and have its change lost.
  auto guard = settings::config_write_lock();
  // Has to happen before the file is read: Config has no place for a proxy table, so the fallback
  // that rewrites the whole document would drop it.
  if (auto moved = proxy::move_proxy_out_of_agent_toml(dirs); !moved) return std::unexpected(std::move(moved.error()));
  const auto path = agent_path(dirs);
  auto text = settings::read_agent_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  Config config;
  if (*text) {
    auto parsed = parse_agent_config(path, **text);
    // A file with an error in it is left as it stands; going on with default settings would
    // overwrite what the user wrote.
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    config = std::move(*parsed);
  }
  auto previous = change(config);
  if (!previous) return previous;
  if (removal && !*previous) return previous;

  std::optional<std::string> written;
  if (*text) {
    const auto it = config.mcp.find(name);
    written = edited_text(**text, name, it == config.mcp.end() ? nullptr : &it->second);
    // The edit must read back as exactly the changed settings.
    if (written) {
      auto reread = parse_agent_config(path, *written);
      // Comparing whole settings catches an edit that still parses but moved or lost something.
      // The edit is then dropped, and the fallback saves the right values at the cost of the
      // user's comments.
      if (!reread || *reread != config) written.reset();
    }
  }
  // Also the path for a file that does not exist yet, which gets the full layout with its
  // defaults.
  if (!written) written = agent_toml_text(config);
  if (auto stored = fs::write_file_atomically(path, *written, fs::kPrivate); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return previous;
}

}  // namespace

std::uint64_t compaction_reserve(const Config& config, std::string_view model_id) {
  for (const auto& [id, model] : config.models) {
    // Both parts must hold: a model listed without a reserve falls through to the general one,
    // while a reserve of 0 is returned as set.
    if (id == model_id && model.reserve) return *model.reserve;
  }
  return config.compaction.reserve;
}

namespace {

// The settings out of a parsed document, a wrong value named at its place.
Result<Config> config_of(const std::filesystem::path& path, const toml::table& doc, const WideIntegers& wide,
                         std::string_view text) {
  auto config = read_config(doc, wide);
  if (!config) {
    // The node knows only line and column, so they are turned into a byte offset in the same text
    // that was parsed; any other text would put the error in the wrong place.
    const auto begin = config.error().at->source().begin;
    return std::unexpected(settings::toml_file_error(
        path, settings::TomlError{config.error().message, toml_text::byte_offset(text, begin.line, begin.column)}, text));
  }
  return std::move(*config);
}

}  // namespace

Result<Config> parse_agent_config(const std::filesystem::path& path, std::string_view text) {
  // Filled by the parser and tied to the nodes of this one document, so the two travel together
  // into config_of.
  WideIntegers wide;
  auto doc = settings::parse_toml(text, &wide);
  if (!doc) return std::unexpected(settings::toml_file_error(path, doc.error(), text));
  return config_of(path, *doc, wide, text);
}

Result<Config> load_agent_config(const Directories& dirs) {
  auto file = settings::read_agent_toml(dirs);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return Config{};
  return config_of(agent_path(dirs), (*file)->doc, (*file)->wide, (*file)->text);
}

// Models and servers follow their maps' key order. The header comment is added last because
// TomlText would otherwise have text already and put its own blank line before the first header.
std::string agent_toml_text(const Config& config) {
  TomlText out;
  out.header("compaction");
  out.number("reserve", config.compaction.reserve);
  out.number("keep_recent", config.compaction.keep_recent);
  for (const auto& [id, model] : config.models) {
    out.header("models." + toml_key(id));
    if (model.reserve) out.number("reserve", *model.reserve);
  }
  for (const auto& [name, entry] : config.mcp) write_server(out, name, entry);
  return std::string(kComment) + "\n\n" + out.text();
}

Result<void> write_agent_toml(const Config& config, const Directories& dirs) {
  return fs::write_file_atomically(agent_path(dirs), agent_toml_text(config), fs::kPrivate);
}

Result<std::optional<Server>> store_server_entry(const Directories& dirs, const std::string& name, Server entry) {
  return change_entry(
      dirs, name,
      [&](Config& config) -> Result<std::optional<Server>> {
        std::optional<Server> previous;
        if (auto it = config.mcp.find(name); it != config.mcp.end()) {
          // An existing name skips the namespace check, so when a file written by hand holds both
          // "a-b" and "a_b", either can still be changed.
          previous = it->second;
        } else {
          const std::string wanted = tool_namespace(name);
          for (const auto& [other, ignored] : config.mcp) {
            if (tool_namespace(other) == wanted) {
              return fail("\"" + name + "\" is too close to \"" + other +
                          "\": pick a name that differs in more than - and _");
            }
          }
        }
        // Runs before the entry goes into the settings, so the masking bullets are replaced by the
        // stored secrets or the save stops with nothing written.
        if (auto restored = restore_masked(name, entry, previous); !restored) {
          return std::unexpected(std::move(restored.error()));
        }
        config.mcp.insert_or_assign(name, std::move(entry));
        return previous;
      },
      false);
}

Result<std::optional<Server>> drop_server_entry(const Directories& dirs, const std::string& name) {
  return change_entry(
      dirs, name,
      [&](Config& config) -> Result<std::optional<Server>> {
        auto it = config.mcp.find(name);
        // The empty optional tells change_entry that nothing was found, and it returns without
        // writing.
        if (it == config.mcp.end()) return std::optional<Server>{};
        // Moved out before the erase, which destroys the entry in the map; the caller gets the
        // removed settings back.
        std::optional<Server> previous = std::move(it->second);
        config.mcp.erase(it);
        return previous;
      },
      true);
}

}  // namespace velmoran::agent::mcp
