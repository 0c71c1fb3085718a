#pragma once

// Every tool result that leaves through MCP: the error results the surface
// builds itself, a code on every tool error's structured content, and for
// the tools that publish an output document the check of a successful
// result against it and against the tool's typed record. A result that
// breaks its contract is replaced by an error that says the tool may have
// run and keeps what it produced. Nothing here fails.

#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "driver/contract/validator.hpp"

namespace quv::mcp {

// {"content":[{"text","type":"text"}],"isError":true,"structuredContent":structured}.
boost::json::value mcp_error_result(std::string_view message, boost::json::object structured);

// The message and "; the tool may have executed. Verify state before
// retrying.", coded "tool_output_invalid" with "execution_state":"unknown".
boost::json::value internal_error_result(std::string_view message);

// The replacement of a result that broke its contract: the result's own
// content after the message, its structured content under "invalid_output".
boost::json::value check_structured_output(const boost::json::value& result, std::string_view message);

// Each tool's output validator, compiled once on first need; a schema that
// is missing or does not compile is remembered as its error text.
class OutputSchemaCache {
 public:
  using Source = std::function<std::optional<boost::json::value>(std::string_view tool)>;
  explicit OutputSchemaCache(Source advertised) : advertised_(std::move(advertised)) {}

  using Entry = std::variant<std::shared_ptr<const contract::SchemaValidator>, std::string>;
  Entry lookup(std::string_view tool);
  // Preparations made so far, one per tool at most.
  [[nodiscard]] std::size_t preparations() const;

 private:
  Source advertised_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process's cache, over the output documents clients are offered.
OutputSchemaCache& output_schema_cache();

// The action tools, list_windows, and every entry of the contract that
// publishes an output document.
bool publishes_output_schema(std::string_view tool);

boost::json::value shape_tool_result(std::string_view tool, boost::json::value result, bool publishes_schema,
                                     OutputSchemaCache& cache = output_schema_cache());

// shape_tool_result with the tool's own answer to publishes_output_schema.
boost::json::value annotate_tool_result(std::string_view tool, boost::json::value result);

// Why a daemon that advertises `daemon_schema` as the output document of
// `tool` cannot be served: it is not exactly this build's (1 and 1.0
// differ), or this build publishes none.
std::optional<std::string> daemon_output_schema_mismatch(std::string_view tool,
                                                         const boost::json::value& daemon_schema);

// A daemon's result as the stdio proxy passes it on: refused when the
// daemon advertised an output document for the tool that is not exactly
// this build's (1 and 1.0 differ), else shaped, checked against the
// document only when the daemon advertised one.
velmoran::Result<boost::json::value> check_daemon_output_schema(
    std::string_view tool, boost::json::value result, const std::optional<boost::json::value>& daemon_schema);

}  // namespace quv::mcp
