// The read tool's blocking part: which file a name means, pictures as
// images, and windows of text files streamed through a fixed buffer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "agent/tools/files.hpp"
#include "agent/tools/images.hpp"
#include "agent/tools/truncate.hpp"
#include "agent/tools/unicode_forms.hpp"
#include "base/text.hpp"

namespace velmoran::agent::tools {

namespace {

// How much of a file is read to tell whether it is a picture. It goes into the text buffer, so it
// must not exceed kBuffer.
constexpr std::size_t kSniffBytes = 4100;
constexpr std::size_t kBuffer = 64 * 1024;
// Larger files that begin like a picture are not read whole.
constexpr std::uint64_t kMaxPictureFileBytes = 128ULL * 1024 * 1024;

constexpr std::string_view kNarrowSpace = "\u202F";
constexpr std::string_view kRightQuote = "\u2019";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error path_error(const std::filesystem::path& path, int err) {
  return Error(std::generic_category().message(err)).context(path.string());
}

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Names as some systems write them: screenshots with a narrow no-break space
// before AM and PM, decomposed accents, a typographic apostrophe.
std::filesystem::path existing_variant(const std::filesystem::path& resolved) {
  if (path_exists(resolved)) return resolved;
  const std::string name = resolved.string();
  const std::string decomposed = nfd(name);
  const std::string candidates[] = {
      replace_all(replace_all(name, " AM.", std::string(kNarrowSpace) + "AM."), " PM.",
                  std::string(kNarrowSpace) + "PM."),
      decomposed,
      replace_all(name, "'", kRightQuote),
      replace_all(decomposed, "'", kRightQuote),
  };
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) return candidate;
  }
  // With no match the caller opens the name it asked for, and the error names that path.
  return resolved;
}

// Reads up to `want` bytes, fewer only at the end of the file.
Result<std::size_t> read_fully(int fd, char* into, std::size_t want, const std::filesystem::path& path) {
  // A single read may return less than asked, so it is repeated; a result of 0 for a `want` above
  // 0 tells the caller that the file has ended.
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, into + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(path_error(path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Line feeds in a stretch, sixteen bytes at a time.
std::uint64_t count_line_feeds(const char* p, std::size_t n) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  std::uint64_t total = 0;
  const Bytes feeds = {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};
  while (n >= 16) {
    Bytes sums = {};
    // Each byte of `sums` counts to at most 255 before it is added up.
    const std::size_t blocks = std::min<std::size_t>(n / 16, 255);
    for (std::size_t k = 0; k < blocks; ++k, p += 16) {
      Bytes v;
      std::memcpy(&v, p, 16);
      // The comparison gives 0xFF, which is -1, in each byte that is a line feed, so subtracting
      // it adds 1 to that counter.
      sums -= reinterpret_cast<Bytes>(v == feeds);
    }
    for (int k = 0; k < 16; ++k) total += sums[k];
    n -= blocks * 16;
  }
  for (; n > 0; --n, ++p) total += *p == '\n';
  return total;
}

std::uint64_t saturated(double v) {
  // Written as a negation so that not-a-number, which fails the comparison, also gives 0.
  if (!(v >= 0)) return 0;
  // The constant has no exact double and becomes 2^64, the first value that does not fit;
  // converting such a value would be undefined.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The lines of a window, kept within the output budget while every line of
// the file is counted.
class Window {
 public:
  // Lines are numbered from 0; `start` is the first one wanted and `end` the one after the last.
  Window(std::uint64_t start, std::uint64_t end) : start_(start), end_(end) {}

  // Takes the file in stretches cut at arbitrary places: a line left open is carried on in
  // current_ by the next call. Call finish() once after the last stretch.
  void feed(const char* p, std::size_t n) {
    while (n > 0) {
      if (line_ < start_) {
        // Lines before the window are only counted: whole stretches at once,
        // then line by line up to the window's first.
        const std::uint64_t needed = start_ - line_;
        const std::uint64_t feeds = count_line_feeds(p, n);
        if (feeds < needed) {
          line_ += feeds;
          return;
        }
        for (std::uint64_t k = 0; k < needed; ++k) {
          const std::size_t skip = static_cast<std::size_t>(static_cast<const char*>(std::memchr(p, '\n', n)) - p) + 1;
          p += skip;
          n -= skip;
        }
        line_ = start_;
        continue;
      }
      if (line_ >= end_ || !keeping_) {
        line_ += count_line_feeds(p, n);
        return;
      }
      const char* feed = static_cast<const char*>(std::memchr(p, '\n', n));
      const std::size_t part = feed ? static_cast<std::size_t>(feed - p) : n;
      if (line_ >= start_) {
        // The full length is counted even where the text is no longer kept, for the message about
        // a line that is too long.
        current_full_ += part;
        const std::size_t room = kKeepPerLine > current_.size() ? kKeepPerLine - current_.size() : 0;
        current_.append(p, std::min(part, room));
      }
      if (!feed) return;
      end_line();
      p += part + 1;
      n -= part + 1;
    }
  }

  // What follows the last line feed counts as a line, even when empty: "a\nb\n" has 3 lines and an
  // empty file has 1.
  void finish() { end_line(); }

  [[nodiscard]] std::uint64_t total() const { return line_; }
  [[nodiscard]] const std::string& kept() const { return kept_; }
  [[nodiscard]] std::uint64_t first_line_bytes() const { return first_line_bytes_; }

 private:
  // A line longer than the budget is kept in part, enough to tell.
  static constexpr std::size_t kKeepPerLine = MAX_BYTES + 1;

  void end_line() {
    if (line_ >= start_ && line_ < end_) {
      if (line_ == start_) first_line_bytes_ = current_full_;
      // The budget is tested before the line is added, so the kept text can go one line past it,
      // and truncate_head is given more than the budget when there is more.
      if (keeping_ && kept_lines_ <= MAX_LINES && kept_bytes_ <= MAX_BYTES) {
        // Asks for the number of lines, not for text, so that an empty first line keeps its line
        // feed.
        if (kept_lines_ > 0) kept_ += '\n';
        // Converted a whole line at a time, so a character split between two stretches has been
        // joined again.
        kept_ += text::lossy_utf8(current_);
        kept_bytes_ += current_.size() + 1;
        ++kept_lines_;
      } else {
        keeping_ = false;
      }
    }
    current_.clear();
    current_full_ = 0;
    ++line_;
  }

  std::uint64_t start_;
  std::uint64_t end_;
  std::uint64_t line_ = 0;
  std::string current_;
  std::uint64_t current_full_ = 0;
  std::string kept_;
  std::uint64_t kept_lines_ = 0;
  std::uint64_t kept_bytes_ = 0;
  std::uint64_t first_line_bytes_ = 0;
  bool keeping_ = true;
};

ToolOutput picture_answer(std::string bytes, std::string_view mime) {
  auto image = inline_image(std::move(bytes), mime);
  if (!image) return text_output(fmt::format("Read image file [{}]\n{}", mime, image.error().message));
  // Built before image->mime is moved into the block below. It names the type sent, which may
  // differ from the one detected.
  std::string text = fmt::format("Read image file [{}]", image->mime);
  for (const auto& note : image->notes) text += "\n" + note;
  ToolOutput out = text_output(std::move(text));
  out.content.emplace_back(protocol::Block::Image{std::move(image->mime), std::move(image->data)});
  return out;
}

}  // namespace

Result<ToolOutput> read_file_window(const std::filesystem::path& resolved, std::string_view written,
                                    std::optional<double> offset, std::optional<double> limit) {
  const std::filesystem::path path = existing_variant(resolved);
  // Not blocking on a pipe without a writer; devices and pipes could also
  // stream without end, holding a pool thread for good.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return std::unexpected(path_error(path, errno));
  // Asks the open descriptor and not the path, so the checks hold for the very file that is read.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(path_error(path, errno));
  // Opening a directory for reading succeeds, so it is turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(path_error(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error(std::string(kNotRegular)).context(path.string()));

  std::string buffer(kBuffer, '\0');
  auto head = read_fully(file.fd, buffer.data(), kSniffBytes, path);
  if (!head) return std::unexpected(head.error());
  if (const auto mime = detect_image_mime(std::string_view(buffer.data(), *head))) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxPictureFileBytes) {
      return text_output(fmt::format("Read image file [{}]\n[Image omitted: the file is {}, more than the {} read "
                                     "as an image.]",
                                     *mime, format_size(size), format_size(kMaxPictureFileBytes)));
    }
    std::string bytes(buffer.data(), *head);
    // The size is an estimate, as the file may change meanwhile: with 10,000 bytes expected and
    // the file cut to 8,000, `rest` is 3,900 and the resize below leaves 4,100 + 3,900.
    bytes.resize(std::max<std::uint64_t>(size, *head));
    auto rest = read_fully(file.fd, bytes.data() + *head, bytes.size() - *head, path);
    if (!rest) return std::unexpected(rest.error());
    bytes.resize(*head + *rest);
    return picture_answer(std::move(bytes), *mime);
  }

  // Counted from 1: nothing below it (nor not-a-number) starts elsewhere
  // than the first line; fractions are dropped.
  const std::uint64_t start = offset && *offset >= 1 ? saturated(std::floor(*offset)) - 1 : 0;
  const std::uint64_t count = limit ? saturated(std::floor(*limit)) : 0;
  // Compared before adding, so that a huge limit cannot wrap round. Offset 11 with limit 5 gives
  // start 10 and end 15.
  const std::uint64_t end = !limit ? std::numeric_limits<std::uint64_t>::max()
                                   : (count > std::numeric_limits<std::uint64_t>::max() - start
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : start + count);
  Window window(start, end);
  // The descriptor is already past these bytes, so they go in first, before the loop overwrites
  // the buffer.
  window.feed(buffer.data(), *head);
  for (;;) {
    auto got = read_fully(file.fd, buffer.data(), buffer.size(), path);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    window.feed(buffer.data(), *got);
  }
  window.finish();

  const std::uint64_t total = window.total();
  // An empty file still has one line, so offset 1 is accepted there.
  if (start >= total) return fail(fmt::format("Offset {} is beyond end of file ({} lines total)", start + 1, total));
  TruncationResult cut = truncate_head(window.kept());
  if (cut.first_line_exceeds_limit) {
    return text_output(fmt::format("[Line {} is {}, exceeds {} limit. Use bash: sed -n '{}p' {} | head -c {}]",
                                   start + 1, format_size(window.first_line_bytes()), format_size(MAX_BYTES),
                                   start + 1, written, MAX_BYTES));
  }
  if (cut.truncated_by == TruncatedBy::none) {
    if (limit && total > end) {
      return text_output(fmt::format("{}\n\n[{} more lines in file. Use offset={} to continue.]", cut.content,
                                     total - end, end + 1));
    }
    return text_output(std::move(cut.content));
  }
  const std::uint64_t last = start + cut.output_lines;
  const std::string note =
      cut.truncated_by == TruncatedBy::bytes ? fmt::format(" ({} limit)", format_size(MAX_BYTES)) : "";
  return text_output(fmt::format("{}\n\n[Showing lines {}-{} of {}{}. Use offset={} to continue.]", cut.content,
                                 start + 1, last, total, note, last + 1));
}

}  // namespace velmoran::agent::tools
