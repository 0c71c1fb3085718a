#include "driver/frontends/jsonrpc.hpp"

#include "base/json_record.hpp"

namespace quv::frontends {

using boost::json::value;

namespace {

// Params given as null stay apart from none: a tool call then names its
// tool as missing.
bool keep_params(velmoran::json::View v, std::optional<value>& out, std::string&) {
  out = velmoran::json::to_value(v);
  return true;
}

// The four members of a request; read by the one set of record rules (keys
// in any order, unknown ones skipped, a known one twice refused, or an
// array of all four).
struct Wire {
  std::string jsonrpc;
  std::string method;
  std::optional<value> id;
  std::optional<value> params;

  static constexpr std::string_view json_name = "Request";
  static constexpr auto json_fields =
      std::tuple{velmoran::json::required("jsonrpc", &Wire::jsonrpc), velmoran::json::required("method", &Wire::method),
                 velmoran::json::optional("id", &Wire::id), velmoran::json::optional("params", &Wire::params).read_with(&keep_params)};
};

std::optional<value> present(std::optional<value> v) {
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

}  // namespace

velmoran::Result<mcp::Request> parse_request(std::string_view text) {
  auto wire = velmoran::json::read_text<Wire>(std::string(text));
  if (!wire) return std::unexpected(std::move(wire.error()));
  return mcp::Request{std::move(wire->jsonrpc), std::move(wire->method), present(std::move(wire->id)),
                      std::move(wire->params)};
}

std::string response_text(const mcp::Response& response) {
  try {
    return mcp::write_response(response);
  } catch (const std::exception& e) {
    std::string message = "serialize error: ";
    message += e.what();
    return mcp::write_response(mcp::error_response(nullptr, -32603, std::move(message)));
  }
}

}  // namespace quv::frontends
