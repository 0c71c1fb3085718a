#pragma once

// A small structured logger: events with a level, a target, a message and
// name=value fields, filtered by directives ("warn,velmoran=info"), written
// whole to standard error (coloured on a terminal) and to one file per UTC day.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmoran::log {

enum class Level { error, warn, info, debug, trace };

struct Field {
  std::string_view name;
  std::string value;
};

// Comma-separated directives, each a level alone or "target=level"; the
// directive with the longest matching target prefix decides, and of two for
// the same target the later one. Directives that do not parse are skipped.
class Filter {
 public:
  static Filter parse(std::string_view text);
  [[nodiscard]] bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// One file per UTC day, "<prefix>.YYYY-MM-DD.log" in a folder; when a new
// day's file starts, only the newest `keep` such files remain.
class DailyFile {
 public:
  static Result<std::unique_ptr<DailyFile>> open(std::filesystem::path folder, std::string prefix,
                                                 std::size_t keep, Clock clock);
  ~DailyFile();
  // Appends one line to the file of the day that `at` falls on.
  Result<void> append(std::string_view line, std::chrono::system_clock::time_point at);

 private:
  DailyFile(std::filesystem::path folder, std::string prefix, std::size_t keep);
  Result<void> roll_to(const std::string& day);
  void prune() const;

  std::filesystem::path folder_;
  std::string prefix_;
  std::size_t keep_;
  std::string day_;
  int fd_ = -1;
};

// Whether NO_COLOR asks for no colour: it is set and not empty.
bool no_color();

struct Outputs {
  int console_fd = 2;
  bool colour = false;
  std::unique_ptr<DailyFile> file;  // none: console only
  Clock clock = [] { return std::chrono::system_clock::now(); };
};

class Logger {
 public:
  Logger(Filter filter, Outputs outputs);
  [[nodiscard]] bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
  }
  void write(Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields);

 private:
  Filter filter_;
  Outputs outputs_;
  std::mutex mutex_;
};

// The line of one event, without colour: "<time> <LEVEL> <target>: <message> a=b".
std::string format_line(std::chrono::system_clock::time_point at, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

// Installs the process-wide logger; false when one is already installed.
bool install(std::unique_ptr<Logger> logger);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Whether an event of this level and target would be kept (by the installed
// logger, or a test's capture): a message that costs something to build is
// built only then.
bool enabled(Level level, std::string_view target);

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::info, target, message, fields);
}

// Lets at most `burst` of a kind of event through in each `window` (which
// starts at the first one let through), so a peer cannot fill the log by
// repeating itself. One owner uses it (a connection, an accept loop): it
// takes no lock.
class Throttle {
 public:
  Throttle(std::chrono::steady_clock::duration window, std::uint64_t burst) : window_(window), burst_(burst) {}
  // What one peer's warnings about what it sent may come to: ten lines in
  // ten seconds.
  static Throttle for_peer() { return Throttle(std::chrono::seconds(10), 10); }
  // None when this event is held back; else how many were held back since
  // the last one let through.
  std::optional<std::uint64_t> pass(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // The line to log for this event, saying how many like it were held back
  // since the last one ("... (3 more like it not logged)"); none when it is
  // held back itself.
  std::optional<std::string> line(std::string message,
                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::chrono::steady_clock::duration window_;
  std::uint64_t burst_;
  std::optional<std::chrono::steady_clock::time_point> window_start_;
  std::uint64_t passed_ = 0;  // in this window
  std::uint64_t held_back_ = 0;
};

// One Throttle per peer, shared by every connection that peer opens, so a
// client that reconnects gets no fresh allowance. Any thread may use it. It
// keeps at most `max_peers` peers; past that the one quiet longest is
// forgotten.
class PeerThrottle {
 public:
  PeerThrottle(std::chrono::steady_clock::duration window, std::uint64_t burst, std::size_t max_peers)
      : window_(window), burst_(burst), max_peers_(max_peers) {}
  // Throttle::for_peer's allowance, for each of up to 4,096 peers.
  static PeerThrottle for_peers() { return PeerThrottle(std::chrono::seconds(10), 10, 4096); }
  // The line to log for this peer's event, saying how many of its events
  // were held back since its last line ("... (3 more from this peer not
  // logged)"); none when it is held back itself.
  std::optional<std::string> line(std::string_view peer, std::string message,
                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  struct Peer {
    Throttle throttle;
    std::chrono::steady_clock::time_point last;
  };
  std::chrono::steady_clock::duration window_;
  std::uint64_t burst_;
  std::size_t max_peers_;
  std::mutex mutex_;
  std::map<std::string, Peer, std::less<>> peers_;
};

// Keeps the message of every event written while it lives, whatever the
// filter: for tests that check what was logged. One at a time.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  [[nodiscard]] std::vector<std::string> messages() const;
  // The names of the fields each event carried, in the order of messages().
  [[nodiscard]] std::vector<std::vector<std::string>> field_names() const;
  void add(std::string_view message, std::initializer_list<Field> fields);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::vector<std::string>> field_names_;
};

// Routes crash reports into the log at ERROR under `target`: std::terminate
// (an uncaught exception) and SIGABRT (abort, a failed assertion) on any
// thread, each with the thread's name and where it happened, and a stack
// backtrace when VELMORAN_BACKTRACE is set to anything but "0". The process
// then ends as it would have.
void route_crash_reports(std::string target);

}  // namespace velmoran::log
