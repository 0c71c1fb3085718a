#include "driver/frontends/stdio.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include "base/json_tree.hpp"
#include "base/lines.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "driver/frontends/jsonrpc.hpp"
#include "driver/mcp/meta.hpp"

namespace quv::frontends {

namespace asio = boost::asio;
namespace log = velmoran::log;

namespace {

constexpr std::string_view kProxyTarget = "quv_driver::proxy";

std::string id_text(const mcp::Request& request) {
  return request.id ? velmoran::json::write_sorted(*request.id) : std::string("null");
}

}  // namespace

asio::awaitable<std::optional<std::string>> serve_stdio_lines(Answer answer, LoopOptions options) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor in(ex, ::dup(STDIN_FILENO));
  asio::posix::stream_descriptor out(ex, ::dup(STDOUT_FILENO));
  bool legacy_initialized = false;
  velmoran::lines::LineBuffer buffer;
  bool at_end = false;
  char chunk[8192];
  // Fired on this loop's thread, so the read it cancels is ours.
  velmoran::async::Signal::Hook stopping;
  if (options.stop) stopping = options.stop->on_fire([&in] { in.cancel(); });
  const auto stopped = [&] { return options.stop && options.stop->fired(); };
  for (;;) {
    std::optional<std::string> next;
    while (!(next = buffer.next_line()) && !at_end) {
      if (stopped()) {
        at_end = true;
        break;
      }
      auto [ec, n] = co_await in.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      buffer.append({chunk, n});
      if (ec == asio::error::eof || (ec == asio::error::operation_aborted && stopped())) {
        at_end = true;
      } else if (ec) {
        co_return ec.message();
      }
    }
    if (!next && buffer.empty()) co_return std::nullopt;
    std::string line = next ? std::move(*next) : buffer.take_rest();
    if (!velmoran::text::is_valid_utf8(line)) co_return std::string("stream did not contain valid UTF-8");
    const std::string_view trimmed = velmoran::text::trim(line);
    if (trimmed.empty()) continue;

    std::optional<mcp::Response> reply;
    bool early = false;
    auto request = parse_request(trimmed);
    if (!request) {
      log::error(kProxyTarget, "JSON parse error: " + request.error().message);
      reply = parse_error_response(trimmed);
    } else if (!request->id) {
      continue;  // a notification
    } else {
      // Sizes, never the lines: they carry typed text, clipboard contents
      // and screen captures.
      if (options.log_exchanges) {
        log::write(log::Level::debug, kProxyTarget, "\xE2\x86\x92 proxy request",
                   {{"method", request->method}, {"id", id_text(*request)}, {"bytes", std::to_string(trimmed.size())}});
      }
      std::optional<mcp::Response> refused;
      if (auto gate = mcp::check_mcp_metadata(*request, legacy_initialized); !gate) {
        refused = std::move(gate.error());
      } else if (request->method == "tools/call" && options.advertises) {
        // The reader moves the arguments out; they go back for the front end
        // rather than the whole request being copied for the check.
        auto params = mcp::parse_tool_call_params(*request);
        refused = mcp::check_tool_call_request(params, mcp::id_of(*request), *gate, options.advertises);
        if (params) {
          if (auto* arguments = request->params->as_object().if_contains("arguments")) {
            *arguments = std::move(params->second);
          }
        }
      }
      if (refused) {
        reply = std::move(refused);
        early = true;
      } else {
        reply = co_await answer(std::move(*request));
      }
    }
    std::string text = early ? mcp::write_response(*reply) : response_text(*reply);
    if (options.log_exchanges && !early) {
      log::write(log::Level::debug, kProxyTarget, "\xE2\x86\x90 proxy response", {{"bytes", std::to_string(text.size())}});
    }
    text += '\n';
    auto [ec, n] = co_await asio::async_write(out, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec.message();
  }
}

}  // namespace quv::frontends
