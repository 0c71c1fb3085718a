#include "driver/tools/clipboard_tools.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "base/async.hpp"
#include "driver/contract/clipboard_inputs.hpp"
#include "driver/contract/descriptors.hpp"
#include "driver/engine/results.hpp"

namespace quv::tools {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;
using velmoran::Result;

namespace {

const engine::ToolDescriptor& descriptor_of(std::string_view name) {
  const auto* d = contract::contract_tool_descriptor(name);
  if (!d) contract::contract_stop(fmt::format("missing {} clipboard contract", name));
  return *d;
}

array sorted_types(std::vector<std::string> types) {
  std::ranges::sort(types);
  types.erase(std::unique(types.begin(), types.end()), types.end());
  array out;
  for (auto& t : types) out.emplace_back(t);
  return out;
}

ToolResult unavailable(std::string_view operation, const velmoran::Error& error) {
  ToolResult r = engine::tool_error_result(fmt::format("Clipboard {} is unavailable: {}", operation, error.full()));
  r.structured = object{{"supported", false},
                        {"capability", fmt::format("clipboard.{}", operation)},
                        {"status", "unavailable"},
                        {"error_code", "clipboard_unavailable"},
                        {"privacy_sensitive", true},
                        {"content_redacted_from_telemetry", true}};
  return r;
}

class ClipboardReadTool final : public engine::DriverTool {
 public:
  explicit ClipboardReadTool(ClipboardParts parts) : parts_(std::move(parts)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return descriptor_of("clipboard_read"); }

  asio::awaitable<ToolResult> invoke(const engine::CallScope&, value arguments) const override {
    auto input = contract::read_tool_arguments<contract::ClipboardReadInput>("clipboard_read", arguments);
    if (!input) co_return engine::argument_refusal_result(std::move(input.error()));
    struct Read {
      std::vector<std::string> types;
      std::optional<std::string> text;
    };
    auto reading = [backend = parts_.backend, include_text = input->include_text]() -> Result<Read> {
      auto clipboard = backend();
      if (!clipboard) return std::unexpected(clipboard.error());
      auto types = (*clipboard)->list_clipboard_formats();
      if (!types) return std::unexpected(types.error());
      Read out{std::move(*types), std::nullopt};
      if (include_text) {
        auto text = (*clipboard)->read_clipboard_text();
        if (!text) return std::unexpected(text.error());
        out.text = std::move(*text);
      }
      return out;
    };
    auto read = co_await velmoran::async::run_blocking_checked(parts_.blocking, "worker failed", reading);
    if (!read) co_return unavailable("read", read.error());
    if (!*read) co_return unavailable("read", read->error());
    auto types = sorted_types(std::move((*read)->types));
    ToolResult r = engine::text_tool_result(fmt::format("Clipboard read succeeded ({} available type(s); text {}).",
                                                        types.size(), input->include_text ? "requested" : "omitted"));
    r.structured = object{{"supported", true},
                          {"types", std::move(types)},
                          {"text", (*read)->text ? value(std::string_view(*(*read)->text)) : value(nullptr)},
                          {"privacy_sensitive", true},
                          {"content_redacted_from_telemetry", true}};
    co_return r;
  }

 private:
  ClipboardParts parts_;
};

class ClipboardWriteTool final : public engine::DriverTool {
 public:
  explicit ClipboardWriteTool(ClipboardParts parts) : parts_(std::move(parts)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return descriptor_of("clipboard_write"); }

  asio::awaitable<ToolResult> invoke(const engine::CallScope&, value arguments) const override {
    auto input = contract::read_tool_arguments<contract::ClipboardWriteInput>("clipboard_write", arguments);
    if (!input) co_return engine::argument_refusal_result(std::move(input.error()));
    if (auto refused = contract::clipboard_write_choice(*input)) {
      co_return engine::argument_refusal_result(std::move(*refused));
    }
    const std::string written = input->text ? "text" : input->image_path ? "image" : "file_url";
    auto writing = [backend = parts_.backend, in = std::move(*input)]() mutable -> Result<std::vector<std::string>> {
      auto clipboard = backend();
      if (!clipboard) return std::unexpected(clipboard.error());
      auto& c = **clipboard;
      auto done = in.text ? c.write_clipboard_text(std::move(*in.text))
                  : in.image_path ? c.write_clipboard_image(*in.image_path)
                                  : c.write_clipboard_file(*in.file_path);
      if (!done) return std::unexpected(done.error());
      return c.list_clipboard_formats();
    };
    auto types = co_await velmoran::async::run_blocking_checked(parts_.blocking, "worker failed", std::move(writing));
    if (!types) co_return unavailable("write", types.error());
    if (!*types) co_return unavailable("write", types->error());
    ToolResult r = engine::text_tool_result(
        fmt::format("Clipboard write succeeded as {}; inspect structuredContent.types before paste.", written));
    r.structured = object{{"supported", true},
                          {"written_type", written},
                          {"types", sorted_types(std::move(**types))},
                          {"privacy_sensitive", true},
                          {"content_redacted_from_telemetry", true}};
    co_return r;
  }

 private:
  ClipboardParts parts_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_clipboard_read_tool(ClipboardParts parts) {
  return std::make_unique<ClipboardReadTool>(std::move(parts));
}
std::unique_ptr<engine::DriverTool> make_clipboard_write_tool(ClipboardParts parts) {
  return std::make_unique<ClipboardWriteTool>(std::move(parts));
}

}  // namespace quv::tools
