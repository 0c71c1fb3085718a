#pragma once

// Where a history lives and who may own it: the root folder with its
// marker and the few names it may hold, the writer lock, the two small
// state files (state.json, admission.json), and the checks that the
// process, and a peer asking to control it, run the installed driver.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/proc.hpp"
#include "base/result.hpp"
#include "driver/history/event.hpp"

namespace quv::history {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kRootMarker = ".quv-history-root-v1";
inline constexpr std::string_view kRootMarkerContent = "quv-history-root-v1\n";

// "quv-driver", or "quv-driver-local" for the local build.
std::string_view history_product();

// QUV_DRIVER_RS_HOME/computer-history when that is set and not empty, else
// $XDG_DATA_HOME (else ~/.local/share)/<product>/computer-history. Never a
// temporary folder: another user could plant the marker there first.
velmoran::Result<stdfs::path> history_root_dir(std::string_view product);

// What "chunks" may hold: the writer and readers take chunk files only; the
// offline purge removes those and leaves anything else where it is.
enum class ChunkEntries : std::uint8_t { sealed_only, any };

// Creates a missing root (0700, and the marker in it), and refuses, with
// storage_unavailable, a root that is not absolute, has a link on its way,
// is not owned by this user alone (nor its parent), or holds anything but
// the marker, "chunks" (as `chunks` says), the two state files with their
// temporaries and "writer.lock".
HistoryResult<void> history_root_marker(const stdfs::path& root, ChunkEntries chunks = ChunkEntries::sealed_only);

// "writer.lock" in the root, locked exclusively without waiting (flock on
// a fresh open, so two opens in one process conflict too); writer_stopped
// while another holds it.
HistoryResult<velmoran::proc::Fd> acquire_writer_lock(const stdfs::path& root,
                                                      ChunkEntries chunks = ChunkEntries::sealed_only);

struct PersistedState {
  bool enabled = false;
  bool paused = false;
};
// Never fails: a missing, oversized (over 4096 bytes) or malformed file
// reads as disabled and not paused.
PersistedState read_persisted_state(const stdfs::path& root);
// {"enabled":…,"paused":…} replaced atomically after the root check.
HistoryResult<void> persist_history_state(const stdfs::path& root, bool enabled, bool paused);

// True only for admission.json holding {"history_preview_admitted":true}
// (at most 1024 bytes, a regular file).
bool history_admission(const stdfs::path& root);
// The same for this product's own history root.
bool history_preview_admitted();
velmoran::Result<void> write_history_admission(const stdfs::path& root, bool admitted);

// Both resolve (links followed) to one existing file.
bool same_canonical_path(const stdfs::path& a, const stdfs::path& b);
// <driver home>/packages/current/<product>, the one program that may keep
// a history.
velmoran::Result<stdfs::path> installed_executable_path(std::string_view product);
// The running executable is that one.
velmoran::Result<void> verify_installed_executable(std::string_view product);
// What to do when it is not: "Next: run the installed <product> at <path>
// ...", naming this program.
std::string installed_executable_next_step(std::string_view product);
// The peer runs this process's executable, and that is the installed one.
velmoran::Result<void> verify_history_control_peer(const stdfs::path& peer_executable, std::string_view product);

}  // namespace quv::history
