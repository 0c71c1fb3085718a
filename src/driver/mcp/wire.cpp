/*
 * Turns one line of JSON text into a Request and a Response back into one line. Reading reports
 * failure as a ready-made error Response, so a caller can write it out like any other answer. The
 * two writers call each other: write_response joins the pieces when the body is a shared written
 * result, and write_response_pieces hands the other bodies to write_response. The test on the
 * body's alternative at the top of each keeps that from looping.
 */
#include "driver/mcp/wire.hpp"

#include "base/json.hpp"
#include "base/json_tree.hpp"

namespace quv::mcp {

namespace json = velmoran::json;
using boost::json::value;

Response result_response(value id, value result) { return {std::move(id), std::move(result)}; }

Response result_response(value id, WrittenResult result) { return {std::move(id), std::move(result)}; }

Response error_response(value id, std::int64_t code, std::string message, std::optional<value> data) {
  return {std::move(id), RpcError{code, std::move(message), std::move(data)}};
}

value id_of(const Request& request) { return request.id ? *request.id : value(nullptr); }

Response invalid_params_response(const Request& request, std::string message) {
  return error_response(id_of(request), -32602, std::move(message));
}

Response unsupported_protocol_version_response(value id, value data) {
  return error_response(std::move(id), -32022, "Unsupported protocol version", std::move(data));
}

namespace {

// The response's object opened, up to its id.
json::Writer response_opened(const Response& response, std::size_t reserve) {
  json::Writer w(reserve);
  w.non_finite_as_null();
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  json::write_sorted(w, response.id);
  return w;
}

}  // namespace

std::string write_response(const Response& response) {
  if (std::holds_alternative<WrittenResult>(response.body)) {
    ResponsePieces pieces = write_response_pieces(response);
    // size() already counts the shared text and the closing brace, so one reservation covers both
    // appends: a head of 34 bytes and a result of 100 make 135. A WrittenResult body must hold a
    // non-null pointer.
    pieces.head.reserve(pieces.size());
    pieces.head += *pieces.shared;
    pieces.head += '}';
    return std::move(pieces.head);
  }
  json::Writer w = response_opened(response, 256);
  if (const auto* result = response.result()) {
    w.key("result");
    json::write_sorted(w, *result);
  } else {
    // The body is neither a written result nor a value here, so error() cannot be null.
    const auto& e = *response.error();
    w.key("error");
    w.begin_object();
    w.key("code");
    w.i64(e.code);
    w.key("message");
    w.string(e.message);
    if (e.data) {
      w.key("data");
      json::write_sorted(w, *e.data);
    }
    w.end_object();
  }
  w.end_object();
  return std::move(w).str();
}

ResponsePieces write_response_pieces(const Response& response) {
  const auto* written = std::get_if<WrittenResult>(&response.body);
  if (!written) return {write_response(response), nullptr};
  json::Writer w = response_opened(response, 64);
  w.key("result");
  // The object is left open: for id 7 the head is {"jsonrpc":"2.0","id":7,"result": and the sender
  // adds the shared text and the last brace.
  return {std::move(w).str(), *written};
}

std::expected<Request, Response> read_request(std::string_view line) {
  auto tree = json::parse_tree(line);
  if (!tree) return std::unexpected(error_response(nullptr, -32700, "Parse error"));
  auto* o = tree->if_object();
  const value* jsonrpc = o ? o->if_contains("jsonrpc") : nullptr;
  const value* method = o ? o->if_contains("method") : nullptr;
  // Valid JSON that is no object, such as [] or 5, leaves both pointers null and ends here too.
  // The version's text is not compared, so "1.0" passes on to the caller.
  if (!jsonrpc || !jsonrpc->is_string() || !method || !method->is_string()) {
    return std::unexpected(error_response(nullptr, -32600, "Invalid Request"));
  }
  Request r{std::string(jsonrpc->get_string()), std::string(method->get_string()), std::nullopt, std::nullopt};
  // An id given as null is one (the request is answered, and a versioned
  // one refused for it); params given as null are kept apart from none, so
  // a tool call names its tool as missing rather than its params.
  if (auto* id = o->if_contains("id")) r.id = std::move(*id);
  if (auto* params = o->if_contains("params")) r.params = std::move(*params);
  return r;
}

velmoran::Result<ToolCallParams> parse_tool_call_params(Request& request) {
  if (!request.params) return velmoran::fail("missing params");
  auto* o = request.params->if_object();
  const value* name = o ? o->if_contains("name") : nullptr;
  if (!name || !name->is_string()) return velmoran::fail("missing tool name");
  value* arguments = o->if_contains("arguments");
  // The arguments are moved, so a second call on the same request would not find them again.
  return ToolCallParams{std::string(name->get_string()),
                        arguments ? std::move(*arguments) : value(boost::json::object{})};
}

}  // namespace quv::mcp
