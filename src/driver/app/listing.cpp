#include "driver/app/listing.hpp"

#include <algorithm>
#include <iostream>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json_indent.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "driver/app/daemon_control.hpp"
#include "driver/app/manifest.hpp"
#include "driver/cli/command_docs.hpp"
#include "driver/cli/options.hpp"
#include "driver/mcp/engine_host.hpp"
#include "driver/runtime/direct_runtime.hpp"

namespace quv::app {

using cli::complete_cli_docs;
using cli::option_value;
using cli::print_err;
using cli::print_out;
using cli::Args;

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

std::string pretty(const value& v) { return velmoran::json::write_indented(v, velmoran::json::KeyOrder::sorted); }
std::string compact(const value& v) { return velmoran::json::write_sorted(v); }

const array& tools_of(const value& document) {
  static const array kNone;
  const auto* o = document.if_object();
  const value* tools = o ? o->if_contains("tools") : nullptr;
  return tools && tools->is_array() ? tools->get_array() : kNone;
}

const boost::json::string* name_of(const value& tool) {
  const auto* o = tool.if_object();
  const value* name = o ? o->if_contains("name") : nullptr;
  return name && name->is_string() ? &name->get_string() : nullptr;
}

std::string_view description_of(const value& tool) {
  const auto* o = tool.if_object();
  const value* d = o ? o->if_contains("description") : nullptr;
  return d && d->is_string() ? std::string_view(d->get_string()) : std::string_view();
}

std::vector<std::string_view> sorted_names(const value& document) {
  std::vector<std::string_view> names;
  for (const auto& t : tools_of(document)) {
    if (const auto* n = name_of(t)) names.emplace_back(*n);
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

}  // namespace

velmoran::Result<value> build_tool_list_document() {
  // Nothing runs on it: it needs no desktop session to list its tools.
  runtime::DirectRuntimeOptions options;
  options.not_interactive_reason = [] { return std::optional<std::string>(); };
  auto runtime = runtime::create_direct_runtime(std::move(options));
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  return mcp::EngineToolHost((*runtime)->engine()).list_tools();
}

std::string tool_summary(std::string_view description) {
  std::string_view text = velmoran::text::trim(description);
  if (const std::size_t blank = text.find("\n\n"); blank != std::string_view::npos) text = text.substr(0, blank);
  std::string joined(text);
  std::replace(joined.begin(), joined.end(), '\n', ' ');
  for (std::size_t i = 0; i + 1 < joined.size(); ++i) {
    if ((joined[i] == '.' || joined[i] == '?' || joined[i] == '!') && joined[i + 1] == ' ') {
      joined.resize(i + 1);
      break;
    }
  }
  std::string out(velmoran::text::trim(joined));
  if (out.ends_with('.')) out.pop_back();
  return out;
}

void print_tool_list(const value& document, std::ostream& out) {
  std::vector<const value*> tools;
  for (const auto& t : tools_of(document)) tools.push_back(&t);
  std::stable_sort(tools.begin(), tools.end(), [](const value* a, const value* b) {
    const auto* x = name_of(*a);
    const auto* y = name_of(*b);
    return std::string_view(x ? *x : "") < std::string_view(y ? *y : "");
  });
  for (const value* t : tools) {
    const auto* name = name_of(*t);
    if (!name) continue;
    const std::string summary = tool_summary(description_of(*t));
    out << std::string_view(*name) << (summary.empty() ? "" : ": " + summary) << '\n';
  }
}

CommandOutput describe_tool(const value& document, std::string_view name) {
  for (const auto& t : tools_of(document)) {
    const auto* n = name_of(t);
    if (!n || *n != name) continue;
    std::string out = "name: " + std::string(name) + "\n";
    const std::string_view description = description_of(t);
    if (!description.empty()) {
      out += "\ndescription:\n" + std::string(description) + (description.ends_with('\n') ? "" : "\n");
    }
    const value* schema = t.get_object().if_contains("inputSchema");
    out += "\ninput_schema:\n" + pretty(schema ? *schema : value(object{{"type", "object"}})) + "\n";
    return {std::move(out), "", 0};
  }
  std::string err = "Unknown tool: " + std::string(name) + "\nAvailable tools:\n";
  for (const auto n : sorted_names(document)) err += "  " + std::string(n) + "\n";
  return {"", std::move(err), 64};
}

void print_cli_manifest(bool pretty_form, std::ostream& out) {
  const value manifest = build_cli_manifest();
  out << (pretty_form ? pretty(manifest) : compact(manifest)) << '\n';
}

value mcp_tool_entry(const value& descriptor) {
  const auto* o = descriptor.if_object();
  const auto member = [o](std::string_view key) -> value {
    const value* v = o ? o->if_contains(key) : nullptr;
    return v ? *v : value(nullptr);
  };
  const value* notes = o ? o->if_contains("annotations") : nullptr;
  const auto hint = [notes](std::string_view key) -> value {
    const value* v = notes && notes->is_object() ? notes->get_object().if_contains(key) : nullptr;
    return v ? *v : value(false);
  };
  const value* schema = o ? o->if_contains("inputSchema") : nullptr;
  return object{{"description", member("description")},
                {"destructive", hint("destructiveHint")},
                {"idempotent", hint("idempotentHint")},
                {"input_schema", schema ? *schema : value(object{{"type", "object"}})},
                {"name", member("name")},
                {"read_only", hint("readOnlyHint")}};
}

std::string dump_docs_text(const value& document, bool pretty_form, std::string_view type) {
  array tools;
  for (const auto& t : tools_of(document)) tools.push_back(mcp_tool_entry(t));
  value mcp = object{{"tools", std::move(tools)}, {"version", velmoran::kDriverVersion}};
  value chosen;
  if (type == "cli") {
    chosen = complete_cli_docs();
  } else if (type == "mcp") {
    chosen = std::move(mcp);
  } else {
    chosen = object{{"cli", complete_cli_docs()}, {"mcp", std::move(mcp)}};
  }
  return (pretty_form ? pretty(chosen) : compact(chosen)) + "\n";
}

namespace {

// The tool list, or the status after saying why there is none.
std::optional<value> tool_list_or_report() {
  auto document = build_tool_list_document();
  if (document) return std::move(*document);
  print_err("Error: " + document.error().message + "\n");
  return std::nullopt;
}

bool pretty_flag(const Args& args) {
  return std::find(args.begin(), args.end(), "--pretty") != args.end() ||
         std::find(args.begin(), args.end(), "-p") != args.end();
}

}  // namespace

int run_list_tools_command() {
  const auto document = tool_list_or_report();
  if (!document) return 1;
  print_tool_list(*document, std::cout);
  std::cout.flush();
  return 0;
}

int run_describe_command(std::string_view name) {
  const auto document = tool_list_or_report();
  if (!document) return 1;
  const auto printed = describe_tool(*document, name);
  print_out(printed.out);
  print_err(printed.err);
  return printed.status;
}

int run_manifest_command(const Args& args) {
  print_cli_manifest(pretty_flag(args), std::cout);
  std::cout.flush();
  return 0;
}

int run_dump_docs(const Args& args) {
  const auto document = tool_list_or_report();
  if (!document) return 1;
  const std::string type = option_value(args, "--type").value_or(std::string(cli::default_docs_type()));
  print_out(dump_docs_text(*document, pretty_flag(args), type));
  return 0;
}

}  // namespace quv::app
