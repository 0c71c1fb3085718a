/*
 * Turns JSON text or a parsed value into an MCP request, and responses back into text. Both ways
 * in read the same Wire record and pass through request_of, so they agree on what counts as a
 * request. When the text is refused, parse_error_response goes over it again with EnvelopeScan,
 * which needs no full parse, to find an id to answer with. On the way out, an exception from the
 * writer becomes an internal error response, so the caller still has a line to send.
 */
#include "driver/frontends/jsonrpc.hpp"

#include "base/json_record.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"

namespace quv::frontends {

using boost::json::value;

namespace {

// Params given as null stay apart from none: a tool call then names its
// tool as missing.
bool keep_params(velmoran::json::View v, std::optional<value>& out, std::string&) {
  // With "params":null this leaves out holding a JSON null, so it still tests as present; the
  // field stays empty only when the member is absent.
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
  // Applied to the id alone: an id of null becomes none, and the request is then handled as a
  // notification.
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

velmoran::Result<mcp::Request> request_of(velmoran::Result<Wire> wire) {
  if (!wire) return std::unexpected(std::move(wire.error()));
  return mcp::Request{std::move(wire->jsonrpc), std::move(wire->method), present(std::move(wire->id)),
                      std::move(wire->params)};
}

// Scans a top-level object without reading its values, at any depth: the
// text of its one "id" member, if the object is whole and holds one.
class EnvelopeScan {
 public:
  // The scan keeps a view and id_text returns a part of it, so the text must outlive both. The
  // position only moves forward, so one scan serves one call.
  explicit EnvelopeScan(std::string_view text) : s_(text) {}

  std::optional<std::string_view> id_text() {
    skip_blanks();
    if (!take('{')) return std::nullopt;
    std::optional<std::string_view> id;
    skip_blanks();
    if (take('}')) return finished() ? id : std::nullopt;
    for (;;) {
      skip_blanks();
      const std::size_t key_at = at_;
      if (!skip_string()) return std::nullopt;
      const bool is_id = is_id_key(s_.substr(key_at, at_ - key_at));
      skip_blanks();
      if (!take(':')) return std::nullopt;
      skip_blanks();
      const std::size_t value_at = at_;
      if (!skip_value()) return std::nullopt;
      if (is_id) {
        if (id) return std::nullopt;  // twice: neither is the id
        id = s_.substr(value_at, at_ - value_at);
      }
      skip_blanks();
      if (take(',')) continue;
      if (take('}')) return finished() ? id : std::nullopt;
      return std::nullopt;
    }
  }

 private:
  static bool is_id_key(std::string_view quoted) {
    if (quoted == "\"id\"") return true;
    if (quoted.find('\\') == std::string_view::npos) return false;
    auto key = velmoran::json::parse_tree(quoted);  // an escaped spelling
    return key && key->is_string() && key->get_string() == "id";
  }
  bool take(char c) {
    if (at_ >= s_.size() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  void skip_blanks() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  bool finished() {
    skip_blanks();
    return at_ == s_.size();
  }
  bool skip_string() {
    if (!take('"')) return false;
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string. A backslash at the
        // very end puts the position past the text, which ends the loop and fails the scan.
        ++at_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  // A value is scanned, not checked: brackets are counted, strings skipped.
  bool skip_value() {
    // A counter instead of recursion, so deep nesting uses no stack. For {"a":[1]} it goes 1, 2,
    // 1, 0 and the scan stops behind the last bracket; a bare 7 runs on to the comma or closing
    // bracket at depth 0.
    std::size_t depth = 0;
    const std::size_t start = at_;
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (c == '"') {
        if (!skip_string()) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++at_;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
        ++at_;
      } else if (c == ',' && depth == 0) {
        break;
      } else {
        ++at_;
      }
      if (depth == 0 && (c == '"' || c == '}' || c == ']')) break;
    }
    // Fails on text that ends inside a bracket, and on an empty value as in "id":, where the
    // position has not moved.
    return depth == 0 && at_ > start;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

mcp::Response parse_error_response(std::string_view text) {
  value id;
  if (auto raw = EnvelopeScan(text).id_text()) {
    // The scan leaves blanks behind a bare number, hence the trim. Only now is the id really
    // parsed: 7 and "a" are sent back, while 1.5, true or an object leaves the id null.
    if (auto read = velmoran::json::parse_tree(velmoran::text::trim(*raw));
        read && (read->is_string() || read->is_int64() || read->is_uint64())) {
      id = std::move(*read);
    }
  }
  return mcp::error_response(std::move(id), -32700, "Parse error");
}

velmoran::Result<mcp::Request> parse_request(std::string_view text) {
  return request_of(velmoran::json::read_text<Wire>(std::string(text)));
}

velmoran::Result<mcp::Request> request_from_value(const value& v) {
  return request_of(velmoran::json::read_tree<Wire>(v));
}

mcp::Response in_flight_limit_error(value id) { return mcp::error_response(std::move(id), -32029, "in_flight_limit"); }

namespace {

std::string unwritable_response(const std::exception& e) {
  std::string message = "serialize error: ";
  message += e.what();
  return mcp::write_response(mcp::error_response(nullptr, -32603, std::move(message)));
}

}  // namespace

std::string response_text(const mcp::Response& response) {
  try {
    return mcp::write_response(response);
  } catch (const std::exception& e) {
    return unwritable_response(e);
  }
}

mcp::ResponsePieces response_pieces(const mcp::Response& response) {
  try {
    return mcp::write_response_pieces(response);
  } catch (const std::exception& e) {
    // With no shared part the first piece is the whole line, and the sender must add nothing
    // behind it.
    return {unwritable_response(e), nullptr};
  }
}

}  // namespace quv::frontends
