#include "driver/frontends/jsonrpc.hpp"

#include "base/json_tree.hpp"

namespace quv::frontends {

using boost::json::value;

namespace {

std::optional<value> present(const value* v) {
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

}  // namespace

std::expected<mcp::Request, std::string> parse_request(std::string_view text) {
  auto tree = velmoran::json::parse_tree(text);
  if (!tree) return std::unexpected(tree.error().message);
  mcp::Request r;
  if (const auto* o = tree->if_object()) {
    const value* jsonrpc = o->if_contains("jsonrpc");
    const value* method = o->if_contains("method");
    if (!jsonrpc || !jsonrpc->is_string()) return std::unexpected(std::string("missing or invalid `jsonrpc`"));
    if (!method || !method->is_string()) return std::unexpected(std::string("missing or invalid `method`"));
    r.jsonrpc = jsonrpc->get_string();
    r.method = method->get_string();
    r.id = present(o->if_contains("id"));
    r.params = present(o->if_contains("params"));
    return r;
  }
  if (const auto* a = tree->if_array()) {
    if (a->size() != 4) return std::unexpected(std::string("expected an array of 4 elements"));
    if (!(*a)[0].is_string() || !(*a)[1].is_string()) return std::unexpected(std::string("invalid array form"));
    r.jsonrpc = (*a)[0].get_string();
    r.method = (*a)[1].get_string();
    r.id = present(&(*a)[2]);
    r.params = present(&(*a)[3]);
    return r;
  }
  return std::unexpected(std::string("a request is an object or an array"));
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
