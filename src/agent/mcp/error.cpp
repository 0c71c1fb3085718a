/*
 * Turns each kind of MCP failure into the sentence a user reads, wraps HTTP client faults as
 * Network errors, and sorts failures into those worth another try and those not. The HTTP
 * transport calls all three, feeding what error_chain_text makes back into is_transient and
 * mcp_error_text.
 */
#include "agent/mcp/error.hpp"

#include <charconv>

#include "base/net/http.hpp"

namespace velmoran::agent::mcp {

namespace {

// Seconds as the shortest single-precision decimal, without exponent or
// trailing zeros: 60, 2.5, 0.25.
std::string seconds_text(std::chrono::nanoseconds limit) {
  // Splitting off the whole seconds first keeps the fraction exact until the float sum: 2500 ms
  // gives 2 and 500000000 ns, so "2.5".
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const auto nanos = (limit - whole).count();
  const float seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos) / 1e9f;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(whole.count());
  return std::string(buffer, end);
}

void erase_all(std::string& text, std::string_view what) {
  // An empty search text is found at every position and erases nothing, so the loop below would
  // never end.
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

std::string mcp_error_text(const McpError& error) {
  struct Text {
    std::string operator()(const McpError::Rpc& e) const { return e.message; }
    std::string operator()(const McpError::Timeout& e) const {
      return "No answer from the server within " + seconds_text(e.limit) + " s";
    }
    std::string operator()(const McpError::Aborted&) const { return "The call was cancelled"; }
    std::string operator()(const McpError::Closed&) const { return "The connection to the server closed"; }
    std::string operator()(const McpError::Network& e) const { return e.text; }
    std::string operator()(const McpError::Http& e) const { return e.message; }
    std::string operator()(const McpError::AuthRequired&) const { return "The server wants a sign-in"; }
    std::string operator()(const McpError::SessionExpired&) const { return "The server forgot the session"; }
    std::string operator()(const McpError::Other& e) const { return e.text; }
  };
  // Text needs an overload for each alternative of Kind; a new kind without one fails to compile
  // here.
  return std::visit(Text{}, error.kind);
}

McpError error_chain_text(const http::Fault& fault, std::string_view url) {
  std::string text = fault.error.full();
  erase_all(text, url);
  return McpError{McpError::Network{std::move(text)}};
}

bool is_transient(const McpError& error) {
  if (error.is<McpError::Network>()) return true;
  const auto* http = error.get<McpError::Http>();
  if (!http) return false;
  // 503 passes and 404 doesn't; 501 is left out because a method the server doesn't implement
  // stays so on a retry.
  return http->status == 408 || http->status == 429 || (http->status >= 500 && http->status != 501);
}

}  // namespace velmoran::agent::mcp
