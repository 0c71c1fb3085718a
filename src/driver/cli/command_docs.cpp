#include "driver/cli/command_docs.hpp"

#include <algorithm>
#include <span>

#include "base/text.hpp"
#include "base/version.hpp"
#include "driver/cli/command_catalogue.hpp"
#include "driver/cli/options.hpp"

namespace quv::cli {

using boost::json::array;
using boost::json::object;
using boost::json::value;
namespace catalogue = cli::catalogue;

namespace {

std::string_view type_name(catalogue::Type type) {
  switch (type) {
    case catalogue::Type::number:
      return "Number";
    case catalogue::Type::path:
      return "Path";
    default:
      return "String";
  }
}

value text_or_null(std::string_view s) { return s.empty() ? value(nullptr) : value(s); }

struct Members {
  array arguments, options, flags;
};

void add_member(Members& m, const catalogue::Line& line) {
  switch (line.kind) {
    case catalogue::Kind::argument:
      m.arguments.push_back(object({{"help", line.text},
                                    {"is_optional", line.optional},
                                    {"name", line.name},
                                    {"type", type_name(line.type)}}));
      return;
    case catalogue::Kind::option: {
      object option({{"default_value", text_or_null(line.default_value)},
                     {"help", line.text},
                     {"is_optional", line.optional},
                     {"name", line.name},
                     {"short_name", text_or_null(line.short_name)},
                     {"type", type_name(line.type)}},
                    7);
      if (line.repeatable) option["is_repeatable"] = true;
      m.options.push_back(std::move(option));
      return;
    }
    case catalogue::Kind::flag:
      m.flags.push_back(object({{"default_value", false},
                                {"help", line.text},
                                {"name", line.name},
                                {"short_name", text_or_null(line.short_name)}}));
      return;
    case catalogue::Kind::entry:
      return;
  }
}

// The entries at `depth` from lines[i] on, each with its members and its
// subcommands (the deeper entries that follow it).
array entries(std::span<const catalogue::Line> lines, std::size_t& i, std::uint8_t depth) {
  array out;
  while (i < lines.size() && lines[i].kind == catalogue::Kind::entry && lines[i].depth == depth) {
    const auto& head = lines[i++];
    Members m;
    while (i < lines.size() && lines[i].kind != catalogue::Kind::entry) add_member(m, lines[i++]);
    array subcommands = i < lines.size() && lines[i].depth > depth ? entries(lines, i, depth + 1) : array();
    // Room for the examples and the default subcommand that completion adds.
    out.push_back(object({{"abstract", head.text},
                          {"arguments", std::move(m.arguments)},
                          {"discussion", head.discussion},
                          {"flags", std::move(m.flags)},
                          {"name", head.name},
                          {"options", std::move(m.options)},
                          {"subcommands", std::move(subcommands)}},
                         9));
  }
  return out;
}

// The examples table's rows of each path, found by binary search.
struct ExampleRows {
  std::string_view path;
  std::span<const catalogue::Example> rows;
};
const std::vector<ExampleRows>& example_index() {
  static const std::vector<ExampleRows> index = [] {
    std::vector<ExampleRows> out;
    const auto all = catalogue::examples();
    for (std::size_t i = 0; i < all.size();) {
      std::size_t j = i;
      while (j < all.size() && all[j].path == all[i].path) ++j;
      out.push_back({all[i].path, all.subspan(i, j - i)});
      i = j;
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
  }();
  return index;
}

// A string member, trimmed; "" when missing or no string.
std::string_view text_of(const value& entry, std::string_view key) {
  const auto* o = entry.if_object();
  const value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? velmoran::text::trim(v->get_string()) : std::string_view();
}

bool is_true(const value& entry, std::string_view key) {
  const auto* o = entry.if_object();
  const value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_bool() && v->get_bool();
}

const array& list_of(const value& entry, std::string_view key) {
  static const array kEmpty;
  const auto* o = entry.if_object();
  const value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_array() ? v->get_array() : kEmpty;
}

// The first member of the list that is an object of that "name".
template <class List>
auto* named(List& list, std::string_view name) {
  decltype(&*list.begin()) none = nullptr;
  for (auto& member : list) {
    const auto* o = member.if_object();
    const value* n = o ? o->if_contains("name") : nullptr;
    if (n && n->is_string() && n->get_string() == name) return &member;
  }
  return none;
}

std::string render_entry(const value& entry, const std::string& path) {
  std::string out;
  for (auto key : {"abstract", "discussion"}) {
    if (auto text = text_of(entry, key); !text.empty()) out.append(text).append("\n\n");
  }
  const auto& arguments = list_of(entry, "arguments");
  const auto& options = list_of(entry, "options");
  const auto& flags = list_of(entry, "flags");
  const auto& subcommands = list_of(entry, "subcommands");
  const value* default_subcommand = entry.get_object().if_contains("default_subcommand");

  out += "Usage: " + path;
  if (!options.empty() || !flags.empty()) out += " [OPTIONS]";
  for (const auto& a : arguments) {
    const std::string name(text_of(a, "name"));
    out += is_true(a, "is_optional") ? " [<" + name + ">]" : " <" + name + ">";
  }
  if (!subcommands.empty()) out += default_subcommand && !default_subcommand->is_null() ? " [COMMAND]" : " <COMMAND>";
  out += "\n";
  if (default_subcommand && default_subcommand->is_string()) {
    out += "\nWithout a subcommand, runs " + path + " " + std::string(default_subcommand->get_string()) + ".\n";
  }

  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& a : arguments) rows.emplace_back("<" + std::string(text_of(a, "name")) + ">", text_of(a, "help"));
  write_help_section(out, "Arguments", rows);
  rows.clear();
  for (const auto& o : options) {
    std::string label = option_label(o) + " <" + velmoran::text::ascii_lower(text_of(o, "type")) + ">";
    if (is_true(o, "is_repeatable")) label += "...";
    rows.emplace_back(std::move(label), text_of(o, "help"));
  }
  for (const auto& f : flags) rows.emplace_back(option_label(f), text_of(f, "help"));
  write_help_section(out, "Options", rows);
  rows.clear();
  for (const auto& s : subcommands) rows.emplace_back(text_of(s, "name"), text_of(s, "abstract"));
  write_help_section(out, "Commands", rows);

  if (const auto& examples = list_of(entry, "examples"); !examples.empty()) {
    out += "\nExamples:\n";
    for (const auto& e : examples) {
      if (auto description = text_of(e, "description"); !description.empty()) out.append("  # ").append(description) += "\n";
      out.append("  ").append(text_of(e, "command")) += "\n";
    }
  }
  return out;
}

}  // namespace

value build_cli_docs() {
  array exit_codes;
  for (const auto& e : catalogue::exit_codes()) {
    exit_codes.push_back(object({{"code", e.code}, {"meaning", e.meaning}}));
  }
  std::size_t i = 0;
  return object({{"abstract", catalogue::kProgramAbstract},
                 {"commands", entries(catalogue::lines(), i, 0)},
                 {"exit_codes", std::move(exit_codes)},
                 {"name", "quv-driver"},
                 {"version", velmoran::kDriverVersion}});
}

void cli_command_examples(value& commands, std::string_view parent) {
  auto* list = commands.if_array();
  if (!list) return;
  const auto& index = example_index();
  for (auto& member : *list) {
    auto* entry = member.if_object();
    if (!entry) continue;
    const value* name = entry->if_contains("name");
    std::string path(parent);
    if (!path.empty()) path += ' ';
    if (name && name->is_string()) path += name->get_string();
    const auto at = std::lower_bound(index.begin(), index.end(), path,
                                     [](const ExampleRows& r, std::string_view p) { return r.path < p; });
    if (at != index.end() && at->path == path) {
      array examples(entry->storage());
      examples.reserve(at->rows.size());
      for (const auto& r : at->rows) {
        examples.push_back(object({{"command", r.command}, {"description", r.description}}, 0, entry->storage()));
      }
      (*entry)["examples"] = std::move(examples);
    }
    if (value* subcommands = entry->if_contains("subcommands")) cli_command_examples(*subcommands, path);
  }
}

value complete_cli_docs() {
  value docs = build_cli_docs();
  auto& commands = docs.get_object()["commands"];
  cli_command_examples(commands);
  static constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
      {"sessions", "list"},  {"history", "status"},   {"permissions", "status"},
      {"recording", "status"}, {"config", "show"},    {"skills", "status"},
      {"extension", "list"}, {"channel", "status"},   {"kwin-capture", "status"}};
  for (const auto& [name, sub] : kDefaults) {
    if (auto* entry = named(commands.get_array(), name)) entry->get_object()["default_subcommand"] = sub;
  }
  return docs;
}

std::string option_label(const value& entry) {
  const auto* o = entry.if_object();
  const value* short_name = o ? o->if_contains("short_name") : nullptr;
  std::string label = short_name && short_name->is_string() ? "-" + std::string(short_name->get_string()) + ", --" : "--";
  return label.append(text_of(entry, "name"));
}

void write_help_section(std::string& out, std::string_view title,
                        const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& [first, second] : rows) width = std::max(width, first.size());
  out.append("\n").append(title).append(":\n");
  for (const auto& [first, second] : rows) {
    out.append("  ").append(first).append(width - first.size() + 2, ' ').append(second).append("\n");
  }
}

std::optional<std::string> render_cli_docs(const std::vector<std::string>& args) {
  const value docs = complete_cli_docs();
  const auto* root = docs.if_object();
  const value* commands = root ? root->if_contains("commands") : nullptr;
  if (!commands || !commands->is_array()) return std::nullopt;
  std::string path = "quv-driver";
  const array* list = &commands->get_array();
  const value* entry = nullptr;
  for (const auto& word : positional_args(args)) {
    if (list->empty()) break;
    const value* member = named(*list, word);
    if (!member) break;
    entry = member;
    path += " " + word;
    const value* subcommands = member->get_object().if_contains("subcommands");
    if (!subcommands || !subcommands->is_array()) break;
    list = &subcommands->get_array();
  }
  if (!entry) return std::nullopt;
  return render_entry(*entry, path);
}

}  // namespace quv::cli
