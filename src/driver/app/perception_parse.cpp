/*
 * Turns a capture metadata file and a PNG into one JSON document of visual regions, or into one
 * JSON error. Control runs in a fixed order: arguments, metadata text, metadata rules, image
 * bytes, PNG header limits, then the worker request and the check of its answer; the first failure
 * ends the run. Failures travel upward as PerceptionCliError values inside std::expected, and
 * run_perception_parse alone writes to the stream and picks the exit status. The SHA-256 of the
 * image bytes ties the stages together, as it names the capture, the screenshot reference and the
 * local_input block.
 */
#include "driver/app/perception_parse.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <cerrno>
#include <chrono>
#include <expected>
#include <ostream>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_indent.hpp"
#include "base/picture/picture.hpp"
#include "base/proc.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "driver/app/local_capture.hpp"
#include "driver/extensions/runtime.hpp"
#include "driver/extensions/store.hpp"
#include "driver/perception/client.hpp"
#include "driver/perception/results.hpp"

namespace quv::app {

namespace {

using boost::json::object;
using boost::json::value;

// The two file limits also set memory use: read_bounded_input allocates its limit plus one byte up
// front, whatever the size of the file.
constexpr std::size_t kCaptureLimit = 1048576;
constexpr std::size_t kPngLimit = 67108864;
constexpr std::uint32_t kMaxSide = 16384;
// Needed beside the side limit: 16384 x 16384 at 8 bytes per pixel passes the side limit yet
// decodes to 2 GiB, four times this value. 16384 x 8192 at 4 bytes meets it exactly and is
// allowed.
constexpr std::uint64_t kDecodedLimit = 536870912;
constexpr std::string_view kUsage = "usage: quv-driver perception parse --image <png> --capture <capture.json> --json";

PerceptionCliError cli_error(std::string code, std::string message) {
  return {std::move(code), std::move(message), std::nullopt, false};
}

PerceptionCliError cli_error_with_detail(std::string code, std::string message, std::string detail) {
  return {std::move(code), std::move(message), std::move(detail), false};
}

PerceptionCliError too_large_error(std::string message) { return cli_error("input_too_large", std::move(message)); }

// Takes the errno value itself, so a caller has to read errno before a later system call replaces
// it.
std::string os_text(int error) { return std::generic_category().message(error); }

template <class T>
using CliResult = std::expected<T, PerceptionCliError>;

// ---- arguments ----

struct ParseArguments {
  std::string image;
  std::string capture;
};

// One pass collects the options in whatever order they come, then the missing ones are reported:
// --json first, then --image, then --capture. A mistake met during the pass therefore wins over a
// missing option: `parse --json --json` reports the duplicate, not the missing image.
CliResult<ParseArguments> read_arguments(const std::vector<std::string>& args) {
  const auto invalid = [](std::string message) { return std::unexpected(cli_error("invalid_arguments", message)); };
  if (args.empty() || args[0] != "parse") return invalid(std::string(kUsage));
  bool json = false;
  std::optional<std::string> image, capture;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      if (json) return invalid("duplicate flag --json");
      json = true;
    } else if (arg == "--image" || arg == "--capture") {
      // An empty value is a path (it fails later, as a path).
      if (i + 1 >= args.size() || (!args[i + 1].empty() && args[i + 1][0] == '-')) {
        // A value that starts with '-' is taken for the next flag, so `--image --json` fails here.
        // A file named -a.png has to be given as ./-a.png.
        return invalid(arg + " requires a path");
      }
      auto& slot = arg == "--image" ? image : capture;
      // Whether the optional is set marks the option as seen, not whether its text is empty, so an
      // empty path followed by a second one is still a duplicate.
      if (slot) return invalid("duplicate option " + arg);
      // Steps over the value, so the loop does not read it as an argument of its own.
      slot = args[++i];
    } else {
      // The cut drops the first seven characters of describe_string's text and leaves the quoted,
      // escaped argument. It depends on the length of that lead-in and has to change with it.
      return invalid("unknown perception parse argument " + velmoran::json::describe_string(arg).substr(7));
    }
  }
  if (!json) return invalid("perception parse requires --json");
  if (!image) return invalid("perception parse requires --image <png>");
  if (!capture) return invalid("perception parse requires --capture <capture.json>");
  return ParseArguments{std::move(*image), std::move(*capture)};
}

// ---- the input files ----

// The parent's directory components and the final one, or why the path has
// no such shape.
struct PathShape {
  bool rooted = false;
  // Views into the path given to shape_of, as is `name`; they are valid only as long as that text
  // lives.
  std::vector<std::string_view> directories;
  std::string_view name;
};

// Splits without touching the file system. "/a/./b//c.json" gives rooted, directories a and b, and
// name c.json. Empty parts are dropped, so a trailing slash does not matter.
velmoran::Result<PathShape> shape_of(std::string_view path) {
  PathShape shape;
  shape.rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  // Running up to and including path.size() handles the last part, which has no slash after it; an
  // empty path makes one round and adds nothing.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    // "." inside a path is dropped, as a leading one is kept only to be skipped.
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    at = end + 1;
  }
  if (path.empty() || (shape.rooted && parts.empty())) return velmoran::fail("path has no parent");
  // "." can stand last only when it is the sole part: "a/." has already lost its dot and names a.
  if (parts.empty() || parts.back() == "." || parts.back() == "..") {
    return velmoran::fail("path has no final component");
  }
  shape.name = parts.back();
  parts.pop_back();
  for (auto part : parts) {
    if (part == ".") continue;
    // O_NOFOLLOW does not stop "..", which would lead the walk back up, so it is refused before a
    // folder is opened.
    if (part == "..") return velmoran::fail("path must not contain parent traversal");
    shape.directories.push_back(part);
  }
  return shape;
}

// Each component is opened relative to the handle of the one before, so renaming a folder already
// passed cannot redirect the rest of the walk. The handle returned is O_PATH: it can be inspected
// with fstat but not read.
velmoran::Result<velmoran::proc::Fd> open_without_links(std::string_view path) {
  auto shape = shape_of(path);
  if (!shape) return std::unexpected(std::move(shape.error()));
  // Folders are only passed through, so they need search permission alone
  // (O_PATH), not the right to list them.
  velmoran::proc::Fd dir(::open(shape->rooted ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return velmoran::fail(os_text(errno));
  for (auto part : shape->directories) {
    // With O_DIRECTORY and O_NOFOLLOW together, a link in place of a folder fails as "Not a
    // directory". The copy into a string supplies the terminating zero that a view lacks.
    velmoran::proc::Fd next(
        ::openat(dir.get(), std::string(part).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return velmoran::fail(os_text(errno));
    dir = std::move(next);
  }
  // O_PATH opens a link itself, so that it is reported as one.
  velmoran::proc::Fd file(::openat(dir.get(), std::string(shape->name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return velmoran::fail(os_text(errno));
  return file;
}

}  // namespace

// Type and size are judged on the O_PATH handle before the file is opened for reading, because
// opening a FIFO or a device can itself block or have effects.
CliResult<std::string> read_bounded_input(std::string_view path, std::size_t limit, std::string_view label) {
  const std::string shown(path);
  const std::string name(label);
  auto handle = open_without_links(path);
  if (!handle) return std::unexpected(cli_error_with_detail("input_open_failed", "cannot open " + name,
                                                            shown + ": " + handle.error().message));
  struct stat st{};
  if (::fstat(handle->get(), &st) != 0) {
    return std::unexpected(
        cli_error_with_detail("input_open_failed", "cannot inspect " + name, shown + ": " + os_text(errno)));
  }
  // Tested before S_ISREG, which a link would fail too, so that a link gets its own message.
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(cli_error("input_not_regular_file", name + " must not be a symlink or reparse point"));
  }
  // Only regular files: a FIFO or device would block or never end.
  if (!S_ISREG(st.st_mode)) return std::unexpected(cli_error("input_not_regular_file", name + " is not a regular file"));
  const std::string too_large = name + " exceeds the " + std::to_string(limit) + "-byte limit";
  // Refuses a large file before the buffer is allocated. The check after reading is still needed:
  // a file can grow in between, and files under /proc report size 0.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(too_large_error(too_large));
  // Reopened through the handle itself: the same file, never a path again.
  velmoran::proc::Fd file(
      ::open(("/proc/self/fd/" + std::to_string(handle->get())).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  // Missing read permission shows up here, since the O_PATH open does not ask for it.
  if (!file) {
    return std::unexpected(
        cli_error_with_detail("input_open_failed", "cannot open " + name, shown + ": " + os_text(errno)));
  }
  std::string bytes;
  // The extra byte tells a file at the limit from one beyond it: with a limit of 15, a sixteenth
  // byte read proves the excess without reading further.
  bytes.resize(limit + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    // A signal may interrupt the read before it delivers data; that is no failure, and the same
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          cli_error_with_detail("input_read_failed", "cannot read " + name, shown + ": " + os_text(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::unexpected(too_large_error(too_large));
  bytes.resize(got);
  return bytes;
}

CliResult<std::pair<std::uint32_t, std::uint32_t>> check_png_dimensions(std::string_view png) {
  const auto invalid = [](std::string detail) {
    return std::unexpected(cli_error_with_detail("invalid_png", "PNG image is invalid", std::move(detail)));
  };
  // An oversized side, a zero side or bytes that are no PNG end here with the reader's own text;
  // the fixed text below covers the decoded size.
  auto layout = velmoran::picture::read_png_layout(png, kMaxSide, kDecodedLimit);
  if (!layout) return invalid(layout.error().full());
  const std::uint64_t decoded =
      static_cast<std::uint64_t>(layout->width) * layout->height * layout->bytes_per_pixel;  // < 2^64 at 16384²
  if (layout->width == 0 || layout->height == 0 || decoded > kDecodedLimit) {
    return invalid("PNG dimensions exceed local perception limits");
  }
  return std::pair{layout->width, layout->height};
}

// Ten characters of prefix and 24 hex digits make 34. Equal bytes give an equal id, and the full
// digest is reported separately.
std::string local_capture_id(std::string_view sha256_hex) { return "local_png_" + std::string(sha256_hex.substr(0, 24)); }

// A returned value is the failure; nullopt means the block was set. An existing `local_input` is
// replaced, and a missing snapshot id is written as null so that the key is present either way.
std::optional<PerceptionCliError> add_local_input(value& result, const std::optional<std::string>& snapshot_id,
                                                  std::string_view sha256_hex) {
  auto* o = result.if_object();
  if (!o) return cli_error("internal_error", "perception result is not an object");
  (*o)["local_input"] = object{
      {"kind", "local_file"},
      {"snapshot_id", snapshot_id ? value(*snapshot_id) : value(nullptr)},
      {"sha256", sha256_hex},
      {"action_eligible", false},
      {"action_authority", "none"},
      {"reason", "Local image input is not a Driver-owned capture and cannot authorize input."}};
  return std::nullopt;
}

namespace {

// A path or argument may hold any bytes; the document stays valid JSON.
object error_object(const PerceptionCliError& error) {
  using velmoran::text::lossy_utf8;
  // The code is written as it is, since it comes from literals or enum names. `detail` is left out
  // when absent, not set to null.
  object inner{{"code", error.code}, {"message", lossy_utf8(error.message)}, {"retryable", error.retryable}};
  if (error.detail) inner["detail"] = lossy_utf8(*error.detail);
  return inner;
}

// Keeps the retryable flag of the perception layer, where the cli_error helpers set it to false.
PerceptionCliError perception_error_record(const contract::VisualParseError& error) {
  return {std::string(velmoran::json::enum_name(error.code)), error.message, error.detail, error.retryable};
}

}  // namespace

std::string write_error_document(const PerceptionCliError& error) {
  return velmoran::json::serialize(object{{"ok", false}, {"error", error_object(error)}});
}

CliResult<perception::PerceptionClient> open_perception_runtime() {
  const auto invalid = [](std::string detail) {
    return std::unexpected(cli_error_with_detail("artifact_invalid", "the installed quv-perception extension is invalid",
                                                 std::move(detail)));
  };
  auto root = extensions::extensions_root();
  if (!root) return invalid(root.error().full());
  auto loaded = extensions::load_active_perception(*root);
  if (!loaded) return invalid(loaded.error().full());
  if (!*loaded) return perception::PerceptionClient{};  // its requests end "not_installed"
  auto runtime = extensions::new_perception_runtime(**loaded);
  // The inner error becomes JSON text inside `detail`: the outer code stays "artifact_invalid",
  // and the inner code and retryable flag appear only in that text.
  if (!runtime) return invalid(velmoran::json::serialize(error_object(perception_error_record(runtime.error()))));
  return std::move(*runtime);
}

namespace {

// Calls `open` only after both inputs have passed, so a bad file is reported even where no
// extension is installed.
CliResult<std::string> parse(const std::vector<std::string>& args, const PerceptionOpener& open) {
  auto arguments = read_arguments(args);
  if (!arguments) return std::unexpected(arguments.error());
  auto metadata_text = read_bounded_input(arguments->capture, kCaptureLimit, "capture metadata");
  if (!metadata_text) return std::unexpected(metadata_text.error());
  auto metadata = parse_local_capture_metadata(std::move(*metadata_text));
  if (!metadata) {
    return std::unexpected(cli_error_with_detail("invalid_capture_metadata", "capture metadata is invalid",
                                                 metadata.error().full()));
  }
  // Here a returned value is the broken rule and becomes the message itself; a reading failure
  // above puts its text, with line and column, in `detail`.
  if (auto broken = validate_local_capture_metadata(*metadata)) {
    return std::unexpected(cli_error("invalid_capture_metadata", *broken));
  }
  auto png = read_bounded_input(arguments->image, kPngLimit, "PNG image");
  if (!png) return std::unexpected(png.error());
  auto size = check_png_dimensions(*png);
  if (!size) return std::unexpected(size.error());
  const auto [width, height] = *size;

  // Taken over the encoded file, not the pixels: the same picture encoded differently is another
  // capture.
  const std::string digest = velmoran::digest::sha256_hex(*png);
  contract::ParseVisualRegionsInput request;
  request.capture_id = local_capture_id(digest);
  contract::VisualCaptureProvenance provenance;
  provenance.source = visual_capture_source(metadata->source);
  provenance.capture_id = request.capture_id;
  provenance.action_coordinate_space = contract::VisualScreenshotPixels{};
  provenance.screenshot = {"local-png-sha256:" + digest, width, height, "image/png", digest};
  provenance.captured_at = metadata->captured_at;

  auto opened = open();
  if (!opened) return std::unexpected(opened.error());
  const perception::PerceptionClient client = std::move(*opened);
  boost::asio::io_context io(1);
  // Started after the client is opened, so the reported time leaves out loading the extension.
  const auto started = std::chrono::steady_clock::now();
  perception::CancelSignal cancel;  // nothing cancels a command-line parse
  // Stays empty unless the coroutine delivers, which keeps "no answer" apart from an answer that
  // is an error.
  std::optional<perception::ParseResult<perception::WorkerValue>> worker;
  // A view of `png`, which has to stay unchanged until io.run() returns.
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(png->data()), png->size());
  // The coroutine runs on this thread inside io.run(), so it can hold the locals by reference.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        worker.emplace(co_await perception::run_perception_request(client, cancel, request.capture_id, bytes, width,
                                                                   height));
      },
      [&](std::exception_ptr e) {
        // Carries an exception of the coroutine out through io.run().
        if (e) std::rethrow_exception(e);
        io.stop();  // a warm worker's idle watch is not waited for
      });
  io.run();
  if (!worker) return std::unexpected(cli_error("internal_error", "create perception runtime"));
  if (!*worker) return std::unexpected(perception_error_record(worker->error()));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  auto output = perception::validate_parse_request_and_result(request, std::move(provenance), (*worker)->value, ms);
  if (!output) return std::unexpected(perception_error_record(output.error()));
  value result = perception::visual_output_to_json(*output);
  if (auto failed = add_local_input(result, metadata->snapshot_id, digest)) return std::unexpected(*failed);
  // Success is indented with sorted keys, unlike the compact error document.
  return velmoran::json::write_indented(result, velmoran::json::KeyOrder::sorted);
}

}  // namespace

int run_perception_parse(const std::vector<std::string>& args, std::ostream& out, const PerceptionOpener& open) {
  auto document = parse(args, open);
  if (document) {
    out << *document << '\n' << std::flush;
    return 0;
  }
  out << write_error_document(document.error()) << '\n' << std::flush;
  return 1;
}

}  // namespace quv::app
