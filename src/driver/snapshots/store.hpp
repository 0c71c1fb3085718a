#pragma once

// What window reads leave behind for later actions: one store per driver
// runtime holding, per process, the latest read of each window under each
// session (its element rows and its screenshot frame), so that an action can
// name an element by token ("s0000002a:11"), map screenshot pixels back to
// the window, and be told precisely why a token no longer works.
//
// The store does not know the session registry: it asks a "has this session
// ended" predicate, and the registry's session-end hook calls purge_session.

#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/desktop/port.hpp"

namespace quv::engine {
struct CallScope;
}

namespace quv::snapshots {

// ---- tokens ----

// "s" and eight lower-case hexadecimal digits.
std::string format_snapshot_id(std::uint32_t number);
// "<snapshot_id>:<row>".
std::string format_element_token(std::uint32_t number, std::uint64_t row);

struct ElementToken {
  std::uint32_t number = 0;
  std::uint64_t row = 0;
  friend bool operator==(const ElementToken&, const ElementToken&) = default;
};
// Nine bytes "s" + 8 hex digits (either case), ":", then decimal digits only.
std::optional<ElementToken> parse_element_token(std::string_view text);

// ---- records ----

// `legacy`: a row of the legacy accessibility walk (one toolkit family on
// Windows), whose object has no state to read and takes no value writes.
enum class RowKind : std::uint8_t { element, no_target, legacy };

// One numbered row of a read.
struct SnapshotRow {
  RowKind kind = RowKind::element;
  desktop::ElementRef element;  // the port's handle; none for rows without one
  std::int32_t screen_x = 0;
  std::int32_t screen_y = 0;
  bool point_valid = false;  // also whether the frame below was read
  // The element's frame as read, in screen pixels: the edges of the agent
  // cursor's outline around it.
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  // A legacy row's accessibility role, as its walk read it.
  std::optional<std::int32_t> legacy_role;
  // The window was minimized when the row was read: its point and frame are
  // where the window lay before, not where it is once restored.
  bool read_while_minimized = false;
};

// The row's screen point; none when its read gave it no place on screen.
inline std::optional<desktop::Point> row_point(const SnapshotRow& row) {
  return row.point_valid ? std::optional(desktop::Point{row.screen_x, row.screen_y}) : std::nullopt;
}

struct ZoomContext {
  std::uint64_t window_id = 0;
  std::uint64_t frame_id = 0;
  double scale = 1;
  std::uint32_t number = 0;
  double origin_x = 0;
  double origin_y = 0;
  double factor = 1;  // window pixels per zoomed-image pixel
};

// A window's size in its own pixels.
struct FrameSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

struct CapturedFrame {
  std::uint64_t frame_id = 0;
  double scale = 1;  // window pixels per screenshot pixel
  // The window's size when it was captured: a later read without a
  // screenshot keeps the frame while the window keeps that size.
  std::optional<FrameSize> window_size;
};

struct SnapshotRecord {
  std::optional<CapturedFrame> frame;
  std::optional<ZoomContext> zoom;
  std::vector<SnapshotRow> rows;
  std::optional<std::string> session;
  std::uint64_t window_id = 0;
  std::uint32_t number = 0;
};

struct CurrentSnapshot {
  std::string snapshot_id;
  std::uint64_t window_id = 0;
  friend bool operator==(const CurrentSnapshot&, const CurrentSnapshot&) = default;
};

// Which pid an element token names, for the window-target layer.
struct TokenPid {
  std::vector<CurrentSnapshot> current;
  std::optional<std::uint32_t> pid;
  bool live = false;
};

// The session a call's snapshots are kept under (its scope's session key)
// and its target window (`window_id`).
std::optional<std::string> session_label(const engine::CallScope& scope);
std::optional<std::uint64_t> window_id_argument(const boost::json::value& arguments);

class SnapshotStore {
 public:
  using SessionEnded = std::function<bool(std::string_view session)>;
  static constexpr std::size_t kRecordsPerSession = 8;
  static constexpr std::size_t kRetired = 256;
  static constexpr std::size_t kReadCounts = 4096;

  SnapshotStore(std::string name, SessionEnded ended);
  ~SnapshotStore();
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

  struct Recorded {
    std::uint32_t number = 0;
    std::vector<std::uint32_t> invalidated;  // replaced first, then evicted
  };
  // Nothing when the session has ended. A read without a screenshot keeps
  // the frame of the read it replaces while `window_size` is the one that
  // frame was captured at.
  std::optional<Recorded> record_snapshot(std::uint32_t pid, std::uint64_t window_id, std::vector<SnapshotRow> rows,
                                          std::optional<std::string> session, std::optional<double> screenshot_scale,
                                          std::optional<FrameSize> window_size = std::nullopt);
  // A new screenshot frame for the window's record with rows; nothing when
  // there is none (the caller records a new snapshot instead).
  std::optional<std::uint32_t> refresh_screenshot_frame(std::uint32_t pid, std::uint64_t window_id,
                                                        const std::optional<std::string>& session, double scale,
                                                        std::optional<FrameSize> window_size = std::nullopt);
  std::vector<CurrentSnapshot> current_snapshots(std::uint32_t pid, const std::optional<std::string>& session);
  TokenPid element_token_pid(const boost::json::value& arguments, const std::optional<std::string>& session);
  // The pid and window of the live snapshot an `element_token` names, when
  // the snapshot has the token's row.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> element_token_window(const boost::json::value& arguments);
  // The session-end hook: drops the session's records (never unlabelled
  // ones) and keeps the read counts. The session's agent cursor is retired
  // by the runtime's own session-end hook.
  void purge_session(const std::string& session);
  // How many pids had records.
  std::size_t clear_snapshots();

  // ---- the state, for the resolvers of this library ----
  struct ReadCount {
    std::uint32_t latest = 0;
    std::uint32_t count = 0;
  };
  using ReadKey = std::tuple<std::string, std::uint32_t, std::uint64_t>;
  struct State {
    std::map<std::uint32_t, std::vector<SnapshotRecord>> snapshots;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> retired;  // (number, pid), oldest first
    // Bounded: the least recently updated entry goes first, and a bare row
    // of a window whose entry went is refused as unattributed.
    std::map<ReadKey, std::pair<ReadCount, std::list<ReadKey>::iterator>> read_counts;
    std::list<ReadKey> read_order;  // least recently updated first

    SnapshotRecord* find_window_record(std::uint32_t pid, std::uint64_t window_id,
                                       const std::optional<std::string>& session);
    std::vector<CurrentSnapshot> current_snapshots(std::uint32_t pid, const std::optional<std::string>& session) const;
    [[nodiscard]] const ReadCount* read_count(const ReadKey& key) const;
  };
  // Runs `f` on the state under the store's lock.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }

 private:
  void count_read(const ReadKey& key, std::uint32_t number);

  std::string name_;
  SessionEnded ended_;
  std::mutex mutex_;
  State state_;
};

// Frame ids come from one process-wide counter.
std::uint64_t next_frame_id();

// ---- the process-wide registry of stores, by name ----

// "legacy" for a runtime without a context name.
inline constexpr std::string_view kLegacyStoreName = "legacy";

void register_store(const std::shared_ptr<SnapshotStore>& store);
// The store of the named context (or "legacy"), when it still lives.
std::shared_ptr<SnapshotStore> store_for_context(std::optional<std::string_view> context);
// Removes the entry and clears its store, when it still lives.
void unregister_store(std::string_view name);

}  // namespace quv::snapshots
