#pragma once

// The worker's framed protocol: each message is a 4-byte big-endian length
// and that many bytes of JSON. The driver writes one request (health or
// parse) and reads exactly one response before the next.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/proc.hpp"
#include "driver/perception/config.hpp"
#include "driver/perception/errors.hpp"

namespace quv::perception {

inline constexpr std::string_view kProtocol = "quv-perception/1";

// One end of a protocol pipe on the I/O runtime. Closing it (or dropping
// it) ends the stream for the worker.
class WorkerPipe {
 public:
  WorkerPipe(boost::asio::any_io_executor executor, velmoran::proc::Fd fd);
  WorkerPipe(WorkerPipe&&) noexcept;
  WorkerPipe& operator=(WorkerPipe&&) noexcept;
  ~WorkerPipe();

  [[nodiscard]] bool is_open() const;
  void close();
  // Every byte, or the I/O error's text.
  boost::asio::awaitable<std::optional<std::string>> write_all(std::string_view bytes);
  // Exactly bytes.size() bytes; "early eof" when the stream ends first.
  boost::asio::awaitable<std::optional<std::string>> read_exact(std::span<char> bytes);
  // Some bytes; 0 at the end of the stream or on an error.
  boost::asio::awaitable<std::size_t> read_some(std::span<char> bytes);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A request frame under construction: four bytes of room for the header,
// then the compact JSON body, written in one piece once it is complete.
struct RequestFrame {
  std::string bytes = std::string(4, '\0');
};

struct WorkerError {
  std::string code;
  std::string message;
  std::optional<std::string> details;  // compact JSON, members sorted
};

// A decoded reply. `result` points into `document`.
struct WorkerResponse {
  velmoran::json::Document document;
  std::string protocol;
  std::string status;
  std::optional<std::string> request_id;
  std::optional<WorkerError> error;
  std::optional<velmoran::json::View> result;
};

// The value a checked reply carried, with the document that holds it.
struct WorkerValue {
  velmoran::json::Document document;
  velmoran::json::View value;
};

// The parse request's frame: the image's base64 is written straight into
// the one buffer.
RequestFrame build_parse_request(std::string_view request_id, std::string_view capture_id,
                                 std::span<const unsigned char> png, std::uint32_t width, std::uint32_t height);
RequestFrame build_health_request(std::string_view request_id);

// Checks the body against the limit, fills the header and writes it.
boost::asio::awaitable<ParseResult<void>> write_worker_frame(WorkerPipe& pipe, RequestFrame frame,
                                                             std::uint64_t limit);
boost::asio::awaitable<ParseResult<WorkerResponse>> read_worker_response(WorkerPipe& pipe, std::uint64_t limit);
// A body as the reader decodes it (the frame already taken off).
ParseResult<WorkerResponse> decode_worker_response(std::string body);
ParseResult<velmoran::json::View> check_worker_response(const WorkerResponse& response,
                                                        std::string_view expected_request_id);
VisualParseError map_worker_error(const WorkerError& error);
ParseResult<void> check_worker_identity_binding(velmoran::json::View result,
                                                const std::optional<ExpectedIdentity>& identity);

boost::asio::awaitable<ParseResult<WorkerValue>> exchange_parse_request(
    WorkerPipe& requests, WorkerPipe& responses, const PerceptionWorkerLaunch& config, std::string_view capture_id,
    std::span<const unsigned char> png, std::uint32_t width, std::uint32_t height);
boost::asio::awaitable<ParseResult<WorkerValue>> exchange_health_request(WorkerPipe& requests,
                                                                         WorkerPipe& responses,
                                                                         const PerceptionWorkerLaunch& config);

}  // namespace quv::perception
