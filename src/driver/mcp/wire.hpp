#pragma once

// One JSON-RPC exchange of the driver's MCP server: the request as the
// front ends decode it, the response they write back (keys in the order
// jsonrpc, id, then result or error), the error responses the protocol
// checks share, and the reading of a tools/call request's parameters.

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.hpp"

namespace quv::mcp {

struct Request {
  std::string jsonrpc;
  std::string method;
  std::optional<boost::json::value> id;  // none for a notification; a null id is an id
  std::optional<boost::json::value> params;  // a null one is kept
};

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<boost::json::value> data;
};

// A result written once as compact JSON, keys in byte order, and shared by
// the responses that carry it (a fixed tools listing).
using WrittenResult = std::shared_ptr<const std::string>;

struct Response {
  boost::json::value id;  // null when the request had none
  std::variant<boost::json::value, RpcError, WrittenResult> body;

  [[nodiscard]] bool ok() const { return body.index() != 1; }
  [[nodiscard]] const boost::json::value* result() const { return std::get_if<0>(&body); }
  [[nodiscard]] boost::json::value* result() { return std::get_if<0>(&body); }
  [[nodiscard]] const RpcError* error() const { return std::get_if<1>(&body); }
};

Response result_response(boost::json::value id, boost::json::value result);
Response result_response(boost::json::value id, WrittenResult result);
Response error_response(boost::json::value id, std::int64_t code, std::string message,
                        std::optional<boost::json::value> data = std::nullopt);

// The request's id, or null.
boost::json::value id_of(const Request& request);

// -32602 with the message, no data, the request's id.
Response invalid_params_response(const Request& request, std::string message);
// -32022 "Unsupported protocol version" with the data.
Response unsupported_protocol_version_response(boost::json::value id, boost::json::value data);

// One line of compact JSON; the result's objects with their keys in byte order.
std::string write_response(const Response& response);

// The same text in the pieces a gathered write sends one after another, so
// a shared written result is not copied: `head`, the shared result (when
// the response carries one) and "}" after it; else `head` is the whole text.
struct ResponsePieces {
  std::string head;
  WrittenResult shared;
  [[nodiscard]] std::size_t size() const { return head.size() + (shared ? shared->size() + 1 : 0); }
};
ResponsePieces write_response_pieces(const Response& response);

// A request line; a line that is no JSON is answered -32700, one that is no
// request -32600, both with id null.
std::expected<Request, Response> read_request(std::string_view line);

// The tool name and the arguments of a tools/call (an empty object when
// absent, else as sent, null included), moved out of the request; "missing
// params" when there are none, "missing tool name" for params that are no
// object (null included) or name no tool.
using ToolCallParams = std::pair<std::string, boost::json::value>;
velmoran::Result<ToolCallParams> parse_tool_call_params(Request& request);

}  // namespace quv::mcp
