#pragma once

// JSON-RPC requests as the stdio front ends read them: an object, or an
// array of exactly four (jsonrpc, method, id, params); a null id or params
// reads as absent, so a request with a null id is a notification.

#include <expected>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "driver/mcp/wire.hpp"

namespace quv::frontends {

// The request, or the reader's reason (never shown to the peer).
velmoran::Result<mcp::Request> parse_request(std::string_view text);
// The same from a value already parsed, as the envelope stream's frames are.
velmoran::Result<mcp::Request> request_from_value(const boost::json::value& value);

// The -32700 answer to a line `parse_request` refused. Its id is the
// envelope's own when that can still be read (a string or an integer member
// "id" of a whole top-level object, say one whose params nest too deep),
// else null, so the caller hears by its id where it can.
mcp::Response parse_error_response(std::string_view text);

// The refusal of a request over the bound of requests in flight.
mcp::Response in_flight_limit_error(boost::json::value id);

// The response's line, or the fixed fallback line when it cannot be written.
std::string response_text(const mcp::Response& response);
// The same in the pieces of a gathered write (a shared result not copied).
mcp::ResponsePieces response_pieces(const mcp::Response& response);

}  // namespace quv::frontends
