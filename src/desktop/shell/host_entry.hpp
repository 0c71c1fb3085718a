#pragma once

// The desktop's mirror of one host: its address, its connection state and
// its projects, threads and models as last seen (from the cache while it is
// away), with the lookups the views and the dispatch share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop/services/cache.hpp"
#include "desktop/services/host_event.hpp"
#include "desktop/services/outbox.hpp"
#include "protocol/entry.hpp"
#include "protocol/proxy.hpp"
#include "protocol/service_records.hpp"
#include "protocol/thread_summary.hpp"

namespace velmoran::desktop::shell {

using services::HostStatus;

// What the host last said of a directory's version control.
struct DirectoryStatus {
  std::optional<protocol::Vcs> vcs;  // none: no version control
  bool dirty = false;
  std::vector<std::string> refs;  // branches or bookmarks, in the host's order
  std::optional<std::string> branch;  // the folder's branch, as the host reported it
  // The question this answers: the host answers questions side by side, so
  // an answer to one asked earlier may come after it, and is stale then.
  std::uint64_t answers = 0;
};

// Built from a host's rows on the first lookup that needs it.
struct ThreadIndex {
  // Whether a row that runs or has jobs reaches the row through parent links.
  std::vector<bool> busy_below;
  std::unordered_map<std::string, std::size_t> by_id;  // a later row of one id wins
  std::unordered_map<std::string, std::vector<std::size_t>> children;
};
ThreadIndex build_thread_index(const std::vector<protocol::ThreadSummary>& rows);

// A host's threads in its order. Every change drops the index; the next
// lookup builds it again, so a burst of changes costs one build.
class ThreadList {
 public:
  [[nodiscard]] const std::vector<protocol::ThreadSummary>& rows() const { return rows_; }
  void replace(std::vector<protocol::ThreadSummary> rows) {
    rows_ = std::move(rows);
    changed();
  }
  // The rows to change in place.
  std::vector<protocol::ThreadSummary>& edit() {
    changed();
    return rows_;
  }
  [[nodiscard]] const protocol::ThreadSummary* find_thread_row(std::string_view id) const;
  [[nodiscard]] bool has_busy_descendant(std::string_view id) const;
  // The positions of the rows whose parent is `id`, in list order.
  [[nodiscard]] const std::vector<std::size_t>& thread_children(std::string_view id) const;
  // The position of the row with that id (the later one of two).
  [[nodiscard]] std::optional<std::size_t> position(std::string_view id) const;
  // Changes with every change of the rows, unique across lists: what is
  // computed from the rows can be kept while it stays the same.
  [[nodiscard]] std::uint64_t version() const { return version_; }

 private:
  void changed();
  const ThreadIndex& index() const;
  std::vector<protocol::ThreadSummary> rows_;
  mutable std::optional<ThreadIndex> index_;
  std::uint64_t version_ = 0;
};

void remove_thread_rows(ThreadList& list, std::string_view id);
// Whether the thread runs, has background jobs or is being set up.
bool thread_at_work(const protocol::ThreadSummary& thread);
std::size_t busy_threads(const ThreadList& list);
void insert_thread_front(ThreadList& list, protocol::ThreadSummary summary);

// How a thread's run ended: its reply finished or failed, or the service
// stopped before it finished; unsettled while the log shows the run's steps
// (a message, a call, a result) and not its end.
enum class RunOutcome : std::uint8_t { finished, failed, interrupted, unsettled };
// The latest one, by its place in the log.
struct LastRun {
  std::uint64_t seq = 0;
  RunOutcome outcome = RunOutcome::finished;
};

// A newer service the host offers, and how far installing it has come.
struct HostUpdate {
  struct Offered {};
  struct WaitingForIdle {};
  struct IdleSince {
    std::int64_t at = 0;  // wall ms
  };
  struct Installing {
    std::uint64_t request = 0;  // of its install_update
  };
  using Install = std::variant<Offered, WaitingForIdle, IdleSince, Installing>;
  std::optional<std::string> offer;  // the version
  Install install;
  std::optional<std::uint64_t> pending_check;  // of its check_update
};

struct HostEntry {
  std::string name;
  services::HostAddress address;
  HostStatus state = HostStatus::Disconnected;  // changed by host events alone
  std::optional<std::string> status_text;       // of the last loss, until a connection answers
  bool answered = false;                        // the connection answered its first lists
  std::optional<std::string> service_id;        // from its hello; none when empty
  std::vector<protocol::Project> projects;
  ThreadList threads;
  std::vector<protocol::ModelInfo> models;
  std::optional<protocol::ProxyUpdate> proxy_update;  // from its latest proxy record: the proxy is far behind
  // The version control of directories the views asked about, by path;
  // the request id of each question still open.
  std::unordered_map<std::string, DirectoryStatus> directories;
  std::unordered_map<std::uint64_t, std::string> directory_requests;
  services::OutboxQueue outbox;
  HostUpdate update;
  // How each thread's latest run ended, as far as this desktop saw:
  // summaries do not say, its log does.
  std::unordered_map<std::string, LastRun> last_runs;

  [[nodiscard]] bool connected() const { return state == HostStatus::Connected; }
};

// Takes note of how a run of the thread ended, from a reply or the notice
// that the service stopped it, or that a run went on past the last end
// noted; an entry older than the one noted, or one that says neither,
// changes nothing. Whether the mark it shows changed (a run's step, which
// comes while the run shows its own, is not counted).
bool note_outcome(HostEntry& host, const std::string& thread_id, const protocol::Entry& entry);
// How the thread's latest run ended, as far as the desktop saw.
RunOutcome last_outcome(const HostEntry& host, std::string_view thread_id);

// The queued changes applied again, oldest first, to fresh lists.
void apply_outbox(HostEntry& host);

// The host's project with that id; none when the host does not list it.
const protocol::Project* find_project(const HostEntry& host, std::string_view id);

// A host's entry as the cache last saw it, its queued changes applied; a
// failed read is an empty list.
HostEntry reload_host_from_cache(std::string name, services::HostAddress address, services::DesktopCache& cache);

// The entries of a thread reply merged with those held: the reply's entries
// up to the last held seq, then the held entries after them; and the reply's
// newer entries. Held entries up to `trimmed_upto` are gone from the host's
// log and left out.
struct MergedPage {
  std::vector<protocol::Entry> merged;
  std::vector<protocol::Entry> tail;
};
MergedPage merge_entry_page(std::vector<protocol::Entry> page, const std::vector<protocol::Entry>& held,
                            std::optional<std::uint64_t> trimmed_upto = std::nullopt);

// The bucket of a usage chart over since..until (ms): at most about 60 of them.
std::uint64_t usage_bucket_ms(std::int64_t since, std::int64_t until);

// Whether two folders are one: byte for byte once trailing "/" go; paths of
// Windows' form (a drive letter, or a backslash) without letter case and with
// either separator.
bool same_path(std::string_view a, std::string_view b);

// The toast for a host's error: its name, ": " and the message, where a
// request the host's service does not know reads as a call to update it.
std::string host_error_toast(std::string_view host, std::string_view message);

// "<host> is offline" for a host that is unknown or not connected: what an
// action that only a connected host can carry out shows instead.
std::optional<std::string> offline_refusal(std::string_view host, const HostEntry* entry);

// A host's label: its name, with " (offline)" when it is unknown or not connected.
std::string connected_host_name(std::string_view host, const HostEntry* entry);

}  // namespace velmoran::desktop::shell
