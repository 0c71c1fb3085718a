/*
 * Carries out one request and one reply with the perception worker over a pair of pipes. Each
 * message is a JSON object behind a four-byte big-endian length. A request is built as text,
 * framed and written; the reply is read by its length, decoded into views of its own document,
 * then checked for protocol, request id, status and identity before its result is handed out
 * together with that document. Every failure becomes a VisualParseError: broken pipes and worker
 * error codes outside the mapping table are retryable, malformed or mismatched replies are not.
 */
#include "driver/perception/protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <mutex>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"

namespace quv::perception {

namespace asio = boost::asio;
namespace json = velmoran::json;

// The stream owns the descriptor once constructed and closes it when destroyed, which is why the
// constructor below releases it from its Fd.
struct WorkerPipe::Impl {
  asio::posix::stream_descriptor stream;
  Impl(asio::any_io_executor executor, int fd) : stream(std::move(executor), fd) {}
};

WorkerPipe::WorkerPipe(asio::any_io_executor executor, velmoran::proc::Fd fd)
    : impl_(std::make_unique<Impl>(std::move(executor), fd.release())) {
  // A worker gone mid-request is an error of the write, not SIGPIPE.
  static std::once_flag once;
  // Ignoring the signal affects the whole process, and ignored signals stay ignored in programs it
  // executes.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}
// These are defaulted here, where Impl is complete, because unique_ptr needs the full type to
// delete it.
WorkerPipe::WorkerPipe(WorkerPipe&&) noexcept = default;
WorkerPipe& WorkerPipe::operator=(WorkerPipe&&) noexcept = default;
WorkerPipe::~WorkerPipe() = default;

// A moved-from pipe has no Impl and reads as closed, so the reads and writes below return early
// instead of dereferencing null.
bool WorkerPipe::is_open() const { return impl_ && impl_->stream.is_open(); }

// Closing twice or after a move does nothing harmful. Operations still waiting on the stream end
// with an aborted error.
void WorkerPipe::close() {
  boost::system::error_code ignored;
  if (impl_) impl_->stream.close(ignored);
}

// Returns nothing on success and the reason on failure. The caller must keep the bytes alive until
// the await finishes, as they are not copied.
asio::awaitable<std::optional<std::string>> WorkerPipe::write_all(std::string_view bytes) {
  if (!is_open()) co_return std::string("the pipe is closed");
  auto [ec, n] = co_await asio::async_write(impl_->stream, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> WorkerPipe::read_exact(std::span<char> bytes) {
  if (!is_open()) co_return std::string("the pipe is closed");
  auto [ec, n] = co_await asio::async_read(impl_->stream, asio::buffer(bytes.data(), bytes.size()),
                                           asio::as_tuple(asio::use_awaitable));
  // The pipe ended before the span was full. Bytes that did arrive stay in the span, but the read
  // as a whole has failed.
  if (ec == asio::error::eof) co_return std::string("early eof");
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

// Zero stands for a closed pipe, the end of the stream and any error alike; a caller cannot tell
// them apart.
asio::awaitable<std::size_t> WorkerPipe::read_some(std::span<char> bytes) {
  if (!is_open()) co_return 0;
  auto [ec, n] = co_await impl_->stream.async_read_some(asio::buffer(bytes.data(), bytes.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  co_return ec ? 0 : n;
}

namespace {

VisualParseError invalid_json(std::string what) {
  return parse_error(Code::invalid_frame, "perception worker returned invalid JSON", false, std::move(what));
}

void append_string(std::string& out, std::string_view text) { json::append_string(out, text); }

// The closing members every request shares, in name order after `params`.
void close_request(std::string& out, std::string_view request_id) {
  out += R"(,"protocol":")";
  // The protocol name goes in unescaped, so it must not contain a quote, backslash or control
  // character.
  out += kProtocol;
  out += R"(","request_id":)";
  // append_string supplies the quotes itself, so the literals around it have none for this value.
  append_string(out, request_id);
  // This brace closes the request object, so the caller must already have closed `params`.
  out += '}';
}

using Slot = std::optional<json::View>;

// The members of a record given as an object (by name, unknown ones
// ignored, a repeated one refused) or as an array (by position); null
// counts as absent.
std::optional<std::string> take_members(json::View v, std::span<const std::string_view> names,
                                        std::span<Slot> slots, std::string_view record) {
  if (v.is_object()) {
    // Tracked apart from the slots because a null leaves its slot empty: {"code":null,"code":"x"}
    // must still be refused as a repeat.
    std::vector<bool> seen(names.size(), false);
    for (json::View member : v) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (member.key() != names[i]) continue;
        if (seen[i]) return json::duplicate_field(names[i]);
        seen[i] = true;
        if (!member.is_null()) slots[i] = member;
      }
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    if (v.size() > names.size()) {
      return json::invalid_length(v.size(), fmt::format("{} with {} elements", record, names.size()));
    }
    // A shorter array leaves the remaining slots empty: ["x"] fills slot 0 only, and take_string
    // then reports any required member after it as missing.
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_null()) slots[i] = v[i];
    }
    return std::nullopt;
  }
  return json::invalid_type(json::describe(v), record);
}

std::optional<std::string> take_string(const Slot& slot, std::string_view name, bool required,
                                       std::optional<std::string>& out) {
  // An optional member that is absent or null leaves `out` untouched and is no error.
  if (!slot) return required ? std::optional(json::missing_field(name)) : std::nullopt;
  if (!slot->is_string()) return json::invalid_type(json::describe(*slot), "a string");
  out = std::string(slot->text());
  return std::nullopt;
}

std::optional<std::string> read_error(json::View v, WorkerError& out) {
  // Positions here are the slot numbers used below and also the order of the array form, so the
  // three must change together.
  static constexpr std::string_view kNames[] = {"code", "message", "details"};
  Slot slots[3];
  if (auto bad = take_members(v, kNames, slots, "struct WorkerError")) return bad;
  std::optional<std::string> code, message;
  if (auto bad = take_string(slots[0], "code", true, code)) return bad;
  if (auto bad = take_string(slots[1], "message", true, message)) return bad;
  // Both were asked for as required, so they hold a value once take_string has passed.
  out.code = std::move(*code);
  out.message = std::move(*message);
  // Details may be any JSON value. They are kept as text of their own, which no longer depends on
  // the reply's document and can serve as an error detail.
  if (slots[2]) out.details = json::write_sorted(json::to_value(*slots[2]));
  return std::nullopt;
}

}  // namespace

// Gives {"method":"health","params":{},"protocol":…,"request_id":…}, appended after whatever the
// frame already holds. write_worker_frame needs the first four bytes to be room for the length.
RequestFrame build_health_request(std::string_view request_id) {
  RequestFrame frame;
  frame.bytes.reserve(128);
  frame.bytes += R"({"method":"health","params":{})";
  close_request(frame.bytes, request_id);
  return frame;
}

RequestFrame build_parse_request(std::string_view request_id, std::string_view capture_id,
                                 std::span<const unsigned char> png, std::uint32_t width, std::uint32_t height) {
  RequestFrame frame;
  std::string& out = frame.bytes;
  const std::size_t encoded = velmoran::text::base64_size(png.size());
  out.reserve(encoded + capture_id.size() * 6 + 256);
  out += R"({"method":"parse","params":{"capture_id":)";
  append_string(out, capture_id);
  out += R"(,"image":{"byte_length":)";
  // This is the size of the raw PNG, not of its base64 text.
  out += std::to_string(png.size());
  out += R"(,"data_base64":")";
  // The image is encoded straight into the request, which spares a second large string. The place
  // is kept as an offset because resize may move the buffer. The computed size has to match what
  // the encoder writes, or zero bytes would be left inside the JSON.
  const std::size_t at = out.size();
  out.resize(at + encoded);
  velmoran::text::base64_encode_into(png, out.data() + at);
  out += R"(","height":)";
  out += std::to_string(height);
  out += R"(,"media_type":"image/png","width":)";
  out += std::to_string(width);
  // Closes `image` and `params`; close_request adds the rest and the outer brace.
  out += "}}";
  close_request(out, request_id);
  return frame;
}

asio::awaitable<ParseResult<void>> write_worker_frame(WorkerPipe& pipe, RequestFrame frame, std::uint64_t limit) {
  // The four bytes of the length field are not part of the length. An empty or oversized request
  // is refused before anything is written, so the worker never sees half a frame.
  const std::uint64_t n = frame.bytes.size() - 4;
  if (n == 0 || n > limit) {
    co_return std::unexpected(parse_error(Code::resource_limit_exceeded,
                                          "perception request exceeds the framed IPC limit", false, std::to_string(n)));
  }
  // The length is filled in last, once the body is complete, highest byte first: 300 is 0x12C and
  // goes out as 00 00 01 2C.
  for (int i = 0; i < 4; ++i) frame.bytes[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  // The frame was taken by value, so its bytes live in this coroutine for as long as the write is
  // suspended.
  if (auto failed = co_await pipe.write_all(frame.bytes)) {
    co_return std::unexpected(parse_error(Code::worker_crashed, "perception worker IPC failed", true, *failed));
  }
  co_return ParseResult<void>{};
}

asio::awaitable<ParseResult<WorkerResponse>> read_worker_response(WorkerPipe& pipe, std::uint64_t limit) {
  // A pipe that fails in the header or in the body is reported the same way: the worker is taken
  // as gone, and a retry may succeed.
  auto exited = [](std::string why) {
    return std::unexpected(parse_error(Code::worker_crashed, "perception worker exited before completing its response",
                                       true, std::move(why)));
  };
  // Unsigned bytes matter: a signed 0x80 would be sign-extended before the shifts and spoil the
  // length.
  unsigned char header[4];
  if (auto failed = co_await pipe.read_exact(std::span(reinterpret_cast<char*>(header), 4))) {
    co_return exited(*failed);
  }
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | header[3];
  // Tested before the body is allocated, so a wrong length cannot ask for up to 4 GiB. The body
  // stays unread, which leaves the pipe off a frame boundary and unfit for another reply.
  if (n == 0 || n > limit) {
    co_return std::unexpected(parse_error(Code::invalid_frame, "perception worker returned an invalid frame length",
                                          false, std::to_string(n)));
  }
  std::string body(n, '\0');
  if (auto failed = co_await pipe.read_exact(std::span(body.data(), body.size()))) co_return exited(*failed);
  co_return decode_worker_response(std::move(body));
}

ParseResult<WorkerResponse> decode_worker_response(std::string body) {
  auto parsed = json::Document::parse(std::move(body));
  if (!parsed) return std::unexpected(invalid_json(parsed.error().message()));
  WorkerResponse out;
  out.document = std::move(*parsed);
  // Taken from the document in its final place, since `parsed` has been moved from. The slots, and
  // so out.result, are views of this document and must not outlive it.
  const json::View root = out.document.root();
  // The order sets the slot numbers below and the positions when the worker answers with an array.
  static constexpr std::string_view kNames[] = {"protocol", "status", "request_id", "error", "result"};
  Slot slots[5];
  if (auto bad = take_members(root, kNames, slots, "struct WorkerResponse")) return std::unexpected(invalid_json(*bad));
  std::optional<std::string> protocol, status;
  if (auto bad = take_string(slots[0], "protocol", true, protocol)) return std::unexpected(invalid_json(*bad));
  if (auto bad = take_string(slots[1], "status", true, status)) return std::unexpected(invalid_json(*bad));
  // The id may be missing at this stage; check_worker_response then refuses the reply, because an
  // empty optional equals no string.
  if (auto bad = take_string(slots[2], "request_id", false, out.request_id)) return std::unexpected(invalid_json(*bad));
  out.protocol = std::move(*protocol);
  out.status = std::move(*status);
  if (slots[3]) {
    WorkerError error;
    if (auto bad = read_error(*slots[3], error)) return std::unexpected(invalid_json(*bad));
    out.error = std::move(error);
  }
  // The result is not examined here. A null one was dropped by take_members and therefore counts
  // as omitted.
  out.result = slots[4];
  return out;
}

ParseResult<json::View> check_worker_response(const WorkerResponse& response, std::string_view expected_request_id) {
  // The protocol comes first, so that a worker of another version is reported as incompatible and
  // not as sending a wrong id or status.
  if (response.protocol != kProtocol) {
    return std::unexpected(parse_error(Code::incompatible_protocol,
                                       "perception worker returned an incompatible protocol version", false,
                                       response.protocol));
  }
  // Ids are fresh for each exchange, so a late reply to an earlier request is caught here.
  if (response.request_id != expected_request_id) {
    return std::unexpected(parse_error(Code::invalid_frame, "perception worker response request_id did not match",
                                       false, response.request_id));
  }
  // The status decides which member counts: an "ok" reply that also carries an error still
  // succeeds, and an "error" reply has its result ignored.
  if (response.status == "ok") {
    if (response.result) return *response.result;
    return std::unexpected(parse_error(Code::invalid_frame, "perception worker success omitted its result"));
  }
  if (response.status == "error") {
    if (response.error) return std::unexpected(map_worker_error(*response.error));
    return std::unexpected(parse_error(Code::invalid_frame, "perception worker error omitted its payload"));
  }
  return std::unexpected(
      parse_error(Code::invalid_frame, "perception worker returned an unknown status", false, response.status));
}

VisualParseError map_worker_error(const WorkerError& error) {
  struct Mapping {
    std::string_view worker;
    Code code;
  };
  // The codes listed here are not retryable, since sending the same request again would meet the
  // same refusal.
  static constexpr Mapping kTable[] = {
      {"invalid_json", Code::invalid_frame},
      {"invalid_frame", Code::invalid_frame},
      {"invalid_request", Code::invalid_frame},
      {"invalid_image", Code::artifact_invalid},
      {"unsupported_platform", Code::unsupported_platform},
      {"incompatible_protocol", Code::incompatible_protocol},
      {"resource_limit_exceeded", Code::resource_limit_exceeded},
  };
  for (const auto& m : kTable) {
    if (m.worker == error.code) return parse_error(m.code, error.message, false, error.details);
  }
  // An unlisted code counts as a failure of the inference itself and may be retried.
  return parse_error(Code::inference_failed, error.message, true, error.details);
}

ParseResult<void> check_worker_identity_binding(json::View result, const std::optional<ExpectedIdentity>& identity) {
  // Without an expected identity there is nothing to compare, and any result passes.
  if (!identity) return {};
  // A missing or non-object level gives nothing, and that carries through the calls below, so a
  // gap anywhere in identity.extension ends in the mismatch error.
  auto member = [](std::optional<json::View> v, std::string_view key) -> std::optional<json::View> {
    if (!v || !v->is_object()) return std::nullopt;
    return v->find(key);
  };
  auto extension = member(member(result, "identity"), "extension");
  auto id = member(extension, "id");
  auto version = member(extension, "version");
  // Both texts must be equal character for character: "1.0" does not match "1.0.0".
  if (id && version && id->is_string() && version->is_string() && id->text() == identity->extension_id &&
      version->text() == identity->extension_version) {
    return {};
  }
  return std::unexpected(
      parse_error(Code::artifact_invalid, "perception worker identity did not match the verified signed extension manifest"));
}

namespace {

asio::awaitable<ParseResult<WorkerValue>> exchange(WorkerPipe& requests, WorkerPipe& responses,
                                                   const PerceptionWorkerLaunch& config, RequestFrame frame,
                                                   std::string request_id, bool health) {
  // The request is written completely before any reply is read, and both directions obey the same
  // frame limit.
  auto written = co_await write_worker_frame(requests, std::move(frame), config.frame_limit);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto response = co_await read_worker_response(responses, config.frame_limit);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto result = check_worker_response(*response, request_id);
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (health) {
    // `ready` must be the boolean true; 1 or "true" is refused. The type tests come before the
    // accessors. The protocol is compared once more because the health result names it separately
    // from the envelope.
    auto ready = result->is_object() ? result->find("ready") : std::nullopt;
    auto protocol = result->is_object() ? result->find("protocol") : std::nullopt;
    if (!ready || ready->type() != json::Type::boolean || !ready->as_bool() || !protocol || !protocol->is_string() ||
        protocol->text() != kProtocol) {
      co_return std::unexpected(parse_error(Code::incompatible_protocol, "perception worker health response is incompatible"));
    }
  }
  // Applies to health and parse replies alike, so neither gets through with another identity.
  if (auto bound = check_worker_identity_binding(*result, config.identity); !bound) {
    co_return std::unexpected(std::move(bound.error()));
  }
  // The value is a view of the reply's document, so the two are returned together and the caller
  // must keep the document while using the value.
  const json::View value = *result;
  co_return WorkerValue{std::move(response->document), value};
}

}  // namespace

asio::awaitable<ParseResult<WorkerValue>> exchange_parse_request(WorkerPipe& requests, WorkerPipe& responses,
                                                                 const PerceptionWorkerLaunch& config,
                                                                 std::string_view capture_id,
                                                                 std::span<const unsigned char> png,
                                                                 std::uint32_t width, std::uint32_t height) {
  // Tested before the image is encoded, so no work is spent on a pipe known to be closed.
  if (!requests.is_open()) {
    co_return std::unexpected(
        parse_error(Code::worker_crashed, "the perception worker request pipe was already closed", true));
  }
  std::string request_id = "parse-" + velmoran::ids::uuid_v4();
  // The frame must be built before request_id is moved into exchange, which compares the reply
  // with it.
  RequestFrame frame = build_parse_request(request_id, capture_id, png, width, height);
  co_return co_await exchange(requests, responses, config, std::move(frame), std::move(request_id), false);
}

asio::awaitable<ParseResult<WorkerValue>> exchange_health_request(WorkerPipe& requests, WorkerPipe& responses,
                                                                  const PerceptionWorkerLaunch& config) {
  // There is no test for a closed pipe here; write_all notices it, and the caller gets the general
  // IPC failure, also retryable.
  std::string request_id = "health-" + velmoran::ids::uuid_v4();
  RequestFrame frame = build_health_request(request_id);
  co_return co_await exchange(requests, responses, config, std::move(frame), std::move(request_id), true);
}

}  // namespace quv::perception
