/*
 * Turns what a script produced into the tool output the model receives. render_output gathers
 * texts, decoded images, console lines and a possible error into one list of blocks, cuts the text
 * if it is over the token budget, then puts a status header in front and a note before each image.
 * Cut text and images are also written to files through save_output_file, and a failed save
 * becomes a note in the output instead of an error.
 */
#include "agent/codemode/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <map>

#include "agent/tools/truncate.hpp"
#include "base/ids.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"

namespace velmoran::agent::codemode {

namespace {

using protocol::Block;

// Spent on name collisions alone; other failures to create the file return at once.
constexpr int kNameAttempts = 16;

// Joins text onto a text block at the end, starting a new line unless that block is empty or
// already ends in one: "a" then "b" gives "a\nb". After an image, or at the start, it opens a new
// block, but not for empty text.
void append_text(std::vector<Block>& content, std::string_view text) {
  if (!content.empty()) {
    if (auto* last = std::get_if<Block::Text>(&content.back())) {
      if (!last->text.empty() && !last->text.ends_with('\n')) last->text += '\n';
      last->text += text;
      return;
    }
  }
  if (!text.empty()) content.emplace_back(Block::Text{std::string(text), {}});
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a two-byte letter counts
// as one.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The last `count` characters of a text that has more.
std::string_view last_chars(std::string_view text, std::size_t count) {
  std::size_t at = text.size();
  while (count > 0 && at > 0) {
    // The count drops at the first byte of a character, so the cut cannot fall inside one.
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) --count;
  }
  return text.substr(at);
}

std::string_view image_extension(std::string_view mime) {
  if (mime == "image/gif") return ".gif";
  if (mime == "image/jpeg") return ".jpg";
  if (mime == "image/webp") return ".webp";
  return ".png";
}

// Tokens for n characters, rounded up: 5 gives 2. The usual (n + 3) / 4 would overflow near the
// maximum.
std::uint64_t ceil_quarter(std::uint64_t n) { return n / 4 + (n % 4 != 0); }

}  // namespace

Result<std::filesystem::path> save_output_file(const std::filesystem::path& dir, std::string_view extension,
                                               std::string_view bytes) {
  // Owner only: a script's output holds whatever its tools read.
  if (auto made = platform::create_private_dirs(dir); !made) return std::unexpected(made.error());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::uint64_t random = 0;
    ids::unique_random_bytes({reinterpret_cast<unsigned char*>(&random), sizeof random});
    const auto path = dir / fmt::format("velmoran-codemode-{:016x}{}", random, extension);
    // O_EXCL makes an existing name fail with EEXIST instead of being overwritten, and the loop
    // then draws another.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(system_error("create " + path.string(), errno));
    }
    std::size_t written = 0;
    // write may take fewer bytes than asked or be interrupted by a signal, so it goes on from what
    // was written.
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept before close, which may set errno itself.
        const int err = errno;
        ::close(fd);
        return std::unexpected(system_error("write " + path.string(), err));
      }
      written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides too.
    if (::close(fd) != 0) return std::unexpected(system_error("write " + path.string(), errno));
    return path;
  }
  return fail("no free name for an output file in " + dir.string());
}

tools::ToolOutput render_output(const std::vector<OutputItem>& outputs, const std::filesystem::path& dir,
                                const std::optional<std::string>& error, std::chrono::nanoseconds wall_time,
                                std::uint64_t max_output_tokens) {
  // Counted ahead because each header names the total, as in "==> text 1/2 <=="; a single text
  // gets no header.
  const std::size_t texts = static_cast<std::size_t>(
      std::ranges::count_if(outputs, [](const OutputItem& item) { return std::holds_alternative<output::Text>(item); }));
  std::vector<Block> body;
  std::vector<std::string_view> console;
  std::size_t text_index = 0;
  for (const auto& item : outputs) {
    if (const auto* text = std::get_if<output::Text>(&item)) {
      ++text_index;
      if (texts < 2) {
        append_text(body, text->text);
      } else {
        append_text(body, fmt::format("==> text {}/{} <==\n{}", text_index, texts, text->text));
      }
    } else if (const auto* line = std::get_if<output::Console>(&item)) {
      // Held back so that all console lines stand together after the texts and images, wherever
      // the script wrote them.
      console.push_back(line->text);
    } else {
      const auto& image = std::get<output::Image>(item);
      // The reason is the lenient decode's own: a strict one would blame the
      // missing padding of data whose fault is elsewhere.
      if (auto bytes = text::base64_decode_checked(image.data, true)) {
        body.emplace_back(Block::Image{image.mime, std::move(*bytes)});
      } else {
        append_text(body, fmt::format("[Image ({}) could not be decoded: {}]", image.mime, bytes.error()));
      }
    }
  }
  if (!console.empty()) append_text(body, fmt::format("<console_output>\n{}\n</console_output>", fmt::join(console, "\n")));
  if (error) append_text(body, "Script error:\n" + *error);

  std::string full;
  bool any_text = false;
  for (const auto& part : body) {
    if (const auto* text = std::get_if<Block::Text>(&part)) {
      // Neighbouring texts were already merged by append_text, so this newline stands where an
      // image separated two of them.
      if (any_text) full += '\n';
      full += text->text;
      any_text = true;
    }
  }
  const std::uint64_t chars = char_count(full);
  // Four characters a token, held at the maximum where the product would overflow. A limit of 0
  // gives a budget of 0, which cuts any text at all.
  const std::uint64_t budget = max_output_tokens > std::numeric_limits<std::uint64_t>::max() / 4
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : max_output_tokens * 4;
  if (any_text && chars > budget) {
    auto saved = save_output_file(dir, ".txt", full);
    const std::string note = saved ? "[Full output: " + saved->string() + " (read with offset/limit)]"
                                   : "[Could not save the full output: " + saved.error().full() + "]";
    // Half the budget goes to the start and the rest to the end. With a limit of 10 tokens and 100
    // characters, the first 20 and last 20 stay, and the text reports 25 original tokens and 15
    // truncated.
    const std::size_t head = static_cast<std::size_t>(budget / 2);
    const std::size_t lines = static_cast<std::size_t>(std::ranges::count(full, '\n')) + 1;
    std::vector<Block> cut{Block::Text{
        fmt::format("Warning: truncated output (original token count: {})\nTotal output lines: {}\n\n{}\u2026{} tokens "
                    "truncated\u2026{}\n\n{}",
                    ceil_quarter(chars), lines, text::first_chars(full, head), ceil_quarter(chars - budget),
                    last_chars(full, static_cast<std::size_t>(budget) - head), note),
        {}}};
    // Images do not count towards the budget. They keep their order but now follow the shortened
    // text.
    for (auto& part : body) {
      if (std::holds_alternative<Block::Image>(part)) cut.push_back(std::move(part));
    }
    body = std::move(cut);
  }

  tools::ToolOutput out;
  out.is_error = error.has_value();
  const double seconds = std::chrono::duration<double>(wall_time).count();
  // Ends in a newline, so a text that comes first continues this same block without a blank line.
  append_text(out.content,
              fmt::format("{}\nWall time {:.1f} seconds\nOutput:\n", error ? "Script failed" : "Script completed", seconds));
  std::map<std::string, std::string, std::less<>> notes;  // image bytes -> note, so each is saved once
  for (auto& part : body) {
    if (auto* text = std::get_if<Block::Text>(&part)) {
      append_text(out.content, text->text);
      continue;
    }
    auto& image = std::get<Block::Image>(part);
    auto known = notes.find(image.blob);
    // A repeated image reuses the first one's note, even when that note says the save failed, so
    // the save is not tried again.
    if (known == notes.end()) {
      const std::string description = image.mime + ", " + tools::format_size(image.blob.size());
      auto saved = save_output_file(dir, image_extension(image.mime), image.blob);
      known = notes.emplace(image.blob, saved ? "[Image saved to " + saved->string() + " (" + description + ")]"
                                              : "[Image (" + description + ") could not be saved: " +
                                                    saved.error().full() + "]")
                  .first;
    }
    // The note goes in before its image, and the image is moved last because the lookup, the size
    // and the save all read its bytes.
    append_text(out.content, known->second);
    out.content.emplace_back(std::move(image));
  }
  return out;
}

}  // namespace velmoran::agent::codemode
