/*
 * Turns events into single text lines and sends them to the console and to a file per UTC day. An
 * event enters through the free write(), which hands it to a test's capture first and then to the
 * installed logger; that one filters it, formats it, and under its mutex writes the console before
 * the file. Both are reached through atomic pointers, so finding them takes no lock. The throttles
 * stand apart from this path: a caller asks them first and logs only the line they return.
 */
#include "base/log.hpp"

#include "base/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <system_error>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace velmoran::log {
namespace {

// An unknown name gives no level rather than a default, which is how Filter::parse knows to skip
// the directive.
std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"error", Level::error}, {"warn", Level::warn},   {"info", Level::info},
      {"debug", Level::debug}, {"trace", Level::trace},
  };
  for (const auto& [name, level] : kNames) {
    if (text::ascii_iequals(text, name)) return level;
  }
  return std::nullopt;
}

// Filter::parse drops a directive whose target fails here, such as the empty one of "=debug" or "x
// y". The cast matters because std::isalnum is undefined for negative char values.
bool is_target_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// Names are padded on the left to five characters, so the targets after them line up.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  return "";
}

// The cast keeps bytes from 0x80 up out of this test: as a signed char they would be negative, and
// each byte of "é" would count as a control character.
bool control_char(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

// The code point of a character written as UTF-8 at the start of `text`
// that ends a line for some readers (U+0085, U+2028, U+2029), drives a
// terminal (the other C1 controls) or reorders what is shown (the bidi
// controls), with its length; none for any other text.
std::optional<std::pair<char32_t, std::size_t>> unsafe_character(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // U+0080 to U+009F are written as C2 and a second byte equal to the code point, so C2 85 is
  // U+0085 and needs no decoding.
  if (text.size() >= 2 && byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    return std::pair{static_cast<char32_t>(byte(1)), std::size_t{2}};
  }
  if (text.size() >= 3 && byte(0) == 0xE2 && (byte(1) == 0x80 || byte(1) == 0x81)) {
    // The lead byte E2 gives 0x2000, the second byte adds bits 6 and up, the third the low six. E2
    // 81 A6 becomes 0x2000 | 0x40 | 0x26 = 0x2066.
    const char32_t code = 0x2000 | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    // Other characters of this block, such as the curly apostrophe U+2019, are ordinary text and
    // stay as they are.
    const bool unsafe = code == 0x200E || code == 0x200F || (code >= 0x2028 && code <= 0x202E) ||
                        (code >= 0x2066 && code <= 0x2069);
    if (unsafe) return std::pair{code, std::size_t{3}};
  }
  return std::nullopt;
}

// Control characters spelled out, so no text can end a line, forge the next
// one or drive a terminal. `quote` also escapes the quote and the backslash.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (auto unsafe = unsafe_character(text.substr(i))) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(unsafe->first));
      // The loop's own ++i steps over the last byte, so a three-byte character adds only two here.
      i += unsafe->second - 1;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"':
      case '\\':
        if (quote) out += '\\';
        out += c;
        break;
      default:
        if (control_char(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

// A message may hold text a client sent: it keeps its spaces and quotes,
// but never a raw control character.
void append_message(std::string& out, std::string_view message) { append_escaped(out, message, false); }

// A value is left bare only if a reader can tell where it ends. "box" stays bare, "/tmp/a b" gets
// quotes because of its space, and an empty value is shown as "" so that the field doesn't look
// cut off.
void append_value(std::string& out, std::string_view value) {
  bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    return c == ' ' || c == '"' || c == '=' || c == '\\' || control_char(c);
  });
  // A separate pass, since these characters span several bytes and the test above sees one byte at
  // a time. It stops at the first one found.
  for (std::size_t i = 0; plain && i < value.size(); ++i) plain = !unsafe_character(value.substr(i));
  if (plain) {
    out += value;
    return;
  }
  out += '"';
  append_escaped(out, value, true);
  out += '"';
}

// The logger stands below base's file helpers (the small ThreadSanitizer
// build takes it alone), so it has its own write loop.
Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text; the loop goes on with what remains. If a later round
    // fails, the bytes already written stay written.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::generic_category().message(errno));
    }
    // Without this a descriptor that takes nothing would keep the loop turning for ever.
    if (n == 0) return fail("failed to write whole buffer");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Nowhere is left to report a console write that fails.
void write_console(int fd, std::string_view text) { (void)write_all(fd, text); }

// The result has the fixed form 2026-01-01. DailyFile relies on it twice: to notice a change of
// day by comparing strings, and to sort file names by age.
std::string utc_day(std::chrono::system_clock::time_point at) {
  return fmt::format("{:%Y-%m-%d}", std::chrono::floor<std::chrono::seconds>(at));
}

// Set once by install() and not cleared again, while g_capture comes and goes with the life of a
// Capture.
std::atomic<Logger*> g_logger{nullptr};
std::atomic<Capture*> g_capture{nullptr};

}  // namespace

Filter Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view piece = text::trim(text.substr(0, comma));
    // Moves past this piece before anything can skip it, so each `continue` below still makes
    // progress. After the last piece the text is empty and the loop ends.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A bare level is stored with an empty target, which is a prefix of every target and shorter
      // than any named one.
      if (auto level = parse_level(piece)) filter.directives_.push_back({"", *level});
      continue;
    }
    std::string_view target = text::trim(piece.substr(0, eq));
    auto level = parse_level(text::trim(piece.substr(eq + 1)));
    if (level && is_target_name(target)) filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

// The match is by plain prefix, so "velmoran" also covers "velmoran_service".
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // Two matching prefixes of equal length are the same string, so >= is what lets the later of
    // two directives for one target win.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // With no directive at all, only errors pass.
  Level limit = best != nullptr ? best->level : Level::error;
  // Relies on the order of the enumerators, from error up to trace: with a limit of info, warn
  // passes and debug does not.
  return level <= limit;
}

DailyFile::DailyFile(std::filesystem::path folder, std::string prefix, std::size_t keep)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), keep_(keep) {}

DailyFile::~DailyFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<DailyFile>> DailyFile::open(std::filesystem::path folder, std::string prefix,
                                                   std::size_t keep, Clock clock) {
  // The constructor is private, so std::make_unique can't be used here.
  std::unique_ptr<DailyFile> file(new DailyFile(std::move(folder), std::move(prefix), keep));
  // Opening the first file at once reports an unusable folder to the caller now, not at the first
  // event.
  if (auto ok = file->roll_to(utc_day(clock())); !ok) return std::unexpected(ok.error());
  return file;
}

// The new file is opened before the old one is closed. If that fails, fd_ and day_ keep their
// values, so the next append for the new day tries again.
Result<void> DailyFile::roll_to(const std::string& day) {
  auto path = folder_ / fmt::format("{}.{}.log", prefix_, day);
  // O_APPEND lets a process restarted on the same day add to that day's file, and O_CLOEXEC keeps
  // the descriptor out of programs it executes.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(system_error(fmt::format("open {}", path.string()), errno));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  day_ = day;
  // Comes after the open, so today's file is already in the folder and counts as one of the
  // `keep_`.
  prune();
  return {};
}

// The prefix is escaped before it goes into the pattern, so a dot in it matches only a dot. The
// whole name must match: files of other names in the folder are neither counted nor removed.
void DailyFile::prune() const {
  std::regex pattern(fmt::format("{}\\.[0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}\\.log",
                                 std::regex_replace(prefix_, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                    R"(\$&)")));
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    auto name = entry.path().filename().string();
    if (std::regex_match(name, pattern)) names.push_back(std::move(name));
  }
  if (names.size() <= keep_) return;
  // The date sorts as text, so the oldest come first.
  std::sort(names.begin(), names.end());
  // With 32 names and a keep_ of 30, i takes the values 0 and 1, the two oldest.
  for (std::size_t i = 0; i + keep_ < names.size(); ++i) {
    // The error code keeps a failed removal from throwing; that file is met again at the next
    // prune.
    std::filesystem::remove(folder_ / names[i], ec);
  }
}

// Writes the line as given, so the caller supplies the line feed. It takes no lock around fd_ and
// day_: Logger::write calls it with its mutex held.
Result<void> DailyFile::append(std::string_view line, std::chrono::system_clock::time_point at) {
  auto day = utc_day(at);
  // Any other day rolls, an earlier one too. When the roll fails the line is not put into the old
  // day's file; the caller gets the error.
  if (day != day_) {
    if (auto ok = roll_to(day); !ok) return ok;
  }
  if (auto written = write_all(fd_, line); !written) {
    return std::unexpected(std::move(written.error()).context("write " + (folder_ / fmt::format("{}.{}.log", prefix_, day_)).string()));
  }
  return {};
}

std::string format_line(std::chrono::system_clock::time_point at, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  // As `seconds` is rounded down, this lies between 0 and 999999, and the padding to six digits
  // keeps 123 from reading as .123 instead of .000123.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at - seconds).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z ", seconds, micros);
  if (colour) {
    out += level_colour(level);
    out += level_name(level);
    // Ends the level's colour and dims the target; the dimming ends before the message starts.
    out += "\x1b[0m \x1b[2m";
    out += target;
    out += ":\x1b[0m ";
  } else {
    out += level_name(level);
    out += ' ';
    out += target;
    out += ": ";
  }
  append_message(out, message);
  for (const auto& field : fields) {
    out += ' ';
    if (colour) out += "\x1b[3m";
    out += field.name;
    if (colour) out += "\x1b[0m";
    out += '=';
    append_value(out, field.value);
  }
  out += '\n';
  return out;
}

Logger::Logger(Filter filter, Outputs outputs)
    : filter_(std::move(filter)), outputs_(std::move(outputs)) {}

void Logger::write(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  // One reading serves both outputs and the choice of file, so a line stamped just before midnight
  // goes to the file of that day even if it is written after it.
  auto at = outputs_.clock();
  std::string plain = format_line(at, level, target, message, fields, false);
  // Held over both writes, so lines of different threads don't mix and only one thread at a time
  // can roll the file.
  std::lock_guard lock(mutex_);
  write_console(outputs_.console_fd,
                outputs_.colour ? format_line(at, level, target, message, fields, true) : plain);
  if (outputs_.file) {
    if (auto ok = outputs_.file->append(plain, at); !ok) {
      // Goes straight to the console: logging it as an event would come back here and wait for the
      // mutex this thread already holds.
      write_console(outputs_.console_fd, fmt::format("log file write dropped: {}\n", ok.error().full()));
    }
  }
}

// With a burst of 2 and a window of 1000 ms, events at 0 and 1 ms pass, those at 2 and 999 are
// held back, and the one at 1000 starts a new window and returns 2.
std::optional<std::uint64_t> Throttle::pass(std::chrono::steady_clock::time_point now) {
  // A window starts at the event that finds the old one over, not on a fixed grid. held_back_ is
  // left alone here, since the count must last until an event passes.
  if (!window_start_ || now - *window_start_ >= window_) {
    window_start_ = now;
    passed_ = 0;
  }
  if (passed_ == burst_) {
    ++held_back_;
    return std::nullopt;
  }
  ++passed_;
  return std::exchange(held_back_, 0);
}

std::optional<std::string> PeerThrottle::line(std::string_view peer, std::string message,
                                              std::chrono::steady_clock::time_point now) {
  std::optional<std::uint64_t> held_back;
  {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
      // Room is made before the new peer goes in, so the map stays within its bound. The search
      // for the quietest peer walks the whole map, but only when an unknown peer meets a full one.
      // A forgotten peer loses its count and starts afresh if it returns.
      if (peers_.size() >= max_peers_) {
        peers_.erase(std::ranges::min_element(peers_, {}, [](const auto& p) { return p.second.last; }));
      }
      it = peers_.emplace(std::string(peer), Peer{Throttle(window_, burst_), now}).first;
    }
    // Events held back count as activity too, so a peer that keeps sending is not the one
    // forgotten.
    it->second.last = now;
    held_back = it->second.throttle.pass(now);
  }
  if (!held_back) return std::nullopt;
  if (*held_back) message += " (" + std::to_string(*held_back) + " more from this peer not logged)";
  return message;
}

std::optional<std::string> Throttle::line(std::string message, std::chrono::steady_clock::time_point now) {
  auto held_back = pass(now);
  if (!held_back) return std::nullopt;
  if (*held_back) message += " (" + std::to_string(*held_back) + " more like it not logged)";
  return message;
}

bool no_color() {
  const char* set = std::getenv("NO_COLOR");
  return set != nullptr && *set != '\0';
}

bool install(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  // Of several threads installing at once just one succeeds; for the others the unique_ptr
  // destroys the logger they brought.
  if (!g_logger.compare_exchange_strong(expected, logger.get())) return false;
  logger.release();  // lives for the rest of the process
  return true;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  // The capture comes before the logger and its filter, so it also sees events the filter drops,
  // and works with no logger installed.
  if (Capture* capture = g_capture.load()) capture->add(message, fields);
  if (Logger* logger = g_logger.load()) logger->write(level, target, message, fields);
}

bool enabled(Level level, std::string_view target) {
  // Callers build costly messages only when this is true, so a capture has to switch them all on
  // to see them.
  if (g_capture.load()) return true;
  const Logger* logger = g_logger.load();
  return logger && logger->enabled(level, target);
}

}  // namespace velmoran::log

namespace velmoran::log {

Capture::Capture() { g_capture.store(this); }
// Threads that log must be done before this runs: write() uses the pointer it loaded without
// holding a lock.
Capture::~Capture() { g_capture.store(nullptr); }

std::vector<std::string> Capture::messages() const {
  std::lock_guard guard(mutex_);
  return messages_;
}

std::vector<std::vector<std::string>> Capture::field_names() const {
  std::lock_guard guard(mutex_);
  return field_names_;
}

// Both vectors grow under one lock, so an index means the same event in each. Names are copied
// because a Field only views them.
void Capture::add(std::string_view message, std::initializer_list<Field> fields) {
  std::lock_guard guard(mutex_);
  messages_.emplace_back(message);
  auto& names = field_names_.emplace_back();
  for (const auto& field : fields) names.emplace_back(field.name);
}

}  // namespace velmoran::log
