#include "driver/app/command_docs.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/version.hpp"
#include "driver/app/options.hpp"

namespace quv::app {

using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

// One entry of the tree as it is written here.
struct Doc {
  std::string_view name;
  std::initializer_list<std::string_view> arguments = {};
  std::initializer_list<std::string_view> options = {};
  std::initializer_list<std::string_view> flags = {};
  std::vector<Doc> subcommands = {};
};

array switches(std::initializer_list<std::string_view> names) {
  array out;
  for (std::string_view name : names) {
    object entry{{"name", name}};
    if (name == "pretty") entry["short_name"] = "p";
    out.push_back(std::move(entry));
  }
  return out;
}

value to_json(const Doc& d) {
  object entry{{"name", d.name}};
  if (d.arguments.size()) {
    array arguments;
    for (std::string_view a : d.arguments) arguments.push_back(object{{"name", a}});
    entry["arguments"] = std::move(arguments);
  }
  if (d.options.size()) entry["options"] = switches(d.options);
  if (d.flags.size()) entry["flags"] = switches(d.flags);
  if (!d.subcommands.empty()) {
    array subs;
    for (const auto& s : d.subcommands) subs.push_back(to_json(s));
    entry["subcommands"] = std::move(subs);
  }
  return entry;
}

const std::vector<Doc>& tree() {
  static const std::vector<Doc> commands = {
      {"mcp", {}, {"socket", "host-bundle-id", "cursor-theme", "cursor-reduced-motion", "grant"}, {"direct", "embedded"}},
      {"list-tools"},
      {"describe", {"tool-name"}},
      {"call", {"tool-name", "json-args"}, {"screenshot-out-file", "socket"}, {"text"}},
      {"serve",
       {},
       {"socket", "pid-file", "permission-mode", "grant", "capability-manifest", "host-bundle-id", "cursor-theme",
        "cursor-reduced-motion", "glide-ms", "dwell-ms", "idle-hide-ms"},
       {"dangerously-bypass-approvals", "approve-capability-manifest", "no-permissions-gate", "no-automation-prompts",
        "embedded", "no-overlay", "experimental-history"}},
      {"stop", {}, {"socket", "expected-pid"}},
      {"revoke", {}, {"session", "socket"}, {"all"}},
      {"status", {}, {"socket", "pid-file"}},
      {"sessions", {}, {"socket"}, {"json"}, {{"list"}}},
      {"history",
       {},
       {"socket"},
       {"json"},
       {{"enable"},
        {"disable"},
        {"pause"},
        {"resume"},
        {"status", {}, {}, {"json"}},
        {"flush"},
        {"list", {"limit"}, {}, {"json"}},
        {"show", {"sequence"}, {}, {"json"}},
        {"delete", {}, {}, {"yes"}}}},
      {"permissions",
       {},
       {},
       {},
       {{"status", {}, {}, {"json"}},
        {"grant"},
        {"vnc",
         {},
         {},
         {},
         {{"shot", {"out"}, {"server"}},
          {"click", {"x", "y"}, {"server", "label"}},
          {"type-env", {"name"}, {"server"}}}}}},
      {"connect", {}, {"client"}, {"dry-run", "replace", "json"}},
      {"mcp-config", {}, {"client"}, {"no-skills"}},
      {"recording",
       {},
       {"socket"},
       {},
       {{"start", {"output-dir"}}, {"stop"}, {"status"}, {"render", {"input-dir", "out-mp4"}, {"scale"}, {"no-zoom"}}}},
      {"config", {}, {"socket"}, {}, {{"show"}, {"get", {"key"}}, {"set", {"key", "value"}}, {"reset"}}},
      {"telemetry",
       {},
       {},
       {},
       {{"enable"}, {"disable"}, {"status", {}, {}, {"json"}}, {"reset-id"}, {"inspect", {"event"}, {}, {"json"}}}},
      {"check-update", {}, {}, {"json", "no-cache"}},
      {"update", {}, {}, {"apply", "json"}},
      {"channel", {}, {}, {}, {{"status", {}, {}, {"json"}}, {"set", {"channel"}, {}, {"json"}}}},
      {"doctor", {}, {}, {"json", "fix"}},
      {"test", {}, {}, {"json"}},
      {"diagnose"},
      {"autostart", {}, {}, {}, {{"enable"}, {"disable"}, {"status"}, {"kick"}}},
      {"kwin-capture", {}, {}, {}, {{"status"}, {"on", {}, {}, {"override-portal-deny"}}, {"off"}}},
      {"skills",
       {},
       {},
       {},
       {{"install", {}, {"from"}, {"all-platforms", "force"}},
        {"update", {}, {"from"}, {"all-platforms"}},
        {"uninstall", {}, {}, {"all"}},
        {"status"},
        {"path"}}},
      {"extension",
       {},
       {},
       {},
       {{"list", {}, {}, {"json"}},
        {"info", {"name"}, {}, {"json"}},
        {"inspect", {"name"}, {"catalog", "archive"}, {"allow-unsigned-local", "json"}},
        {"status", {"name"}, {}, {"self-test", "json"}},
        {"install", {"name"}, {"catalog", "archive"}, {"allow-unsigned-local"}},
        {"update", {"name"}, {"catalog", "archive"}, {"allow-unsigned-local"}},
        {"remove", {"name"}},
        {"path", {"name"}}}},
      {"perception", {}, {}, {}, {{"parse", {}, {"image", "capture"}, {"json"}}}},
      {"manifest", {}, {}, {"pretty"}},
      {"cursor-theme",
       {},
       {},
       {},
       {{"validate", {"source"}, {}, {"development"}},
        {"build", {"source"}, {"output"}, {"development"}},
        {"inspect", {"theme"}, {}, {"json"}},
        {"preview", {"theme"}, {"output"}},
        {"install", {"theme"}},
        {"list", {}, {}, {"json"}},
        {"uninstall", {"theme-id"}}}},
      {"cursor", {}, {}, {}, {{"motion", {}, {"session", "style", "timing", "effects", "glide-ms", "socket"}}}},
      {"dump-docs", {}, {"type"}, {"pretty"}},
  };
  return commands;
}

const Doc* find(const std::vector<Doc>& docs, std::string_view name) {
  auto it = std::find_if(docs.begin(), docs.end(), [&](const Doc& d) { return d.name == name; });
  return it == docs.end() ? nullptr : &*it;
}

}  // namespace

value build_cli_docs() {
  array commands;
  for (const auto& d : tree()) commands.push_back(to_json(d));
  return object{{"commands", std::move(commands)}};
}

value default_subcommand_for() {
  value model = build_cli_docs();
  static constexpr std::pair<std::string_view, std::string_view> defaults[] = {
      {"sessions", "list"}, {"history", "status"}, {"permissions", "status"},
      {"recording", "status"}, {"config", "show"}, {"skills", "status"},
      {"extension", "list"}, {"channel", "status"}, {"kwin-capture", "status"}};
  for (auto& entry : model.get_object()["commands"].get_array()) {
    for (const auto& [name, sub] : defaults) {
      if (entry.get_object()["name"].get_string() == name) entry.get_object()["default_subcommand"] = sub;
    }
  }
  return model;
}

void write_help_section(std::string& out, std::string_view title,
                        const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& [label, help] : rows) width = std::max(width, label.size());
  out += "\n";
  out += title;
  out += ":\n";
  for (const auto& [label, help] : rows) {
    std::string line = "  " + label;
    if (!help.empty()) line += std::string(width - label.size(), ' ') + "  " + help;
    out += line + "\n";
  }
}

std::optional<std::string> render_cli_docs(const std::vector<std::string>& args) {
  const auto positionals = positional_args(args);
  if (positionals.empty()) return std::nullopt;
  const Doc* doc = find(tree(), positionals[0]);
  if (!doc) return std::nullopt;
  std::string path(doc->name);
  for (std::size_t i = 1; i < positionals.size(); ++i) {
    const Doc* sub = find(doc->subcommands, positionals[i]);
    if (!sub) break;
    doc = sub;
    path += " " + std::string(sub->name);
  }
  std::string usage = "Usage: quv-driver " + path;
  for (std::string_view a : doc->arguments) usage += " <" + std::string(a) + ">";
  if (!doc->subcommands.empty()) usage += " <command>";
  if (doc->options.size() || doc->flags.size()) usage += " [options]";
  std::string out = usage + "\n";
  std::vector<std::pair<std::string, std::string>> subs, arguments, options, flags;
  for (const auto& s : doc->subcommands) subs.emplace_back(std::string(s.name), "");
  for (std::string_view a : doc->arguments) arguments.emplace_back("<" + std::string(a) + ">", "");
  for (std::string_view o : doc->options) options.emplace_back("--" + std::string(o) + " <value>", "");
  for (std::string_view f : doc->flags) {
    flags.emplace_back(f == "pretty" ? std::string("-p, --pretty") : "--" + std::string(f), "");
  }
  write_help_section(out, "Commands", subs);
  write_help_section(out, "Arguments", arguments);
  write_help_section(out, "Options", options);
  write_help_section(out, "Flags", flags);
  return out;
}

std::string general_help() {
  std::string out = "quv-driver " + std::string(velmoran::kDriverVersion) +
                    ": computer-use driver for coding agents.\n\nUsage: quv-driver [command] [options]\n";
  std::vector<std::pair<std::string, std::string>> rows{
      {"mcp", "serve MCP on standard input and output (the default)"},
      {"serve", "run the per-user daemon"},
      {"--help", "this text; `quv-driver <command> --help` for one command"},
      {"--version", "the version"}};
  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& d : tree()) commands.emplace_back(std::string(d.name), "");
  write_help_section(out, "Start", rows);
  write_help_section(out, "Commands", commands);
  return out;
}

}  // namespace quv::app
