#pragma once

// `quv-driver autostart`: the XDG autostart entry that starts the per-user
// daemon (`serve`) at every log-on of the user's desktop session.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quv::app {

// This program after following links (/proc/self/exe).
velmoran::Result<std::filesystem::path> current_executable();

// "quv-driver-serve", or "quv-driver-local-serve" for the local build.
std::string autostart_entry_name();
// $XDG_CONFIG_HOME (else ~/.config)/autostart/<entry name>.desktop.
velmoran::Result<std::filesystem::path> autostart_entry_path();

// The entry's whole text for the executable, or why it cannot name it (a
// path the Desktop Entry format cannot hold).
velmoran::Result<std::string> autostart_entry_text(const std::filesystem::path& executable);

enum class AutostartTaskState { registered, not_registered, permission_denied, unknown };

struct AutostartTaskQuery {
  std::string detail;  // why the entry is not registered, for messages
  AutostartTaskState state = AutostartTaskState::unknown;
};

// Registered only when the entry is there and starts this executable's
// `serve`; fails when the entry's place or this program cannot be named.
velmoran::Result<AutostartTaskQuery> query_autostart_task();

// After an entry was written: fails only when it is missing; an entry that
// cannot be checked is a warning on standard error.
velmoran::Result<void> verify_autostart_registration();

// enable, disable, status or kick: the result line on standard output and
// status 0, the failure on standard error and 1, 64 for another word.
int run_autostart(std::string_view action);

}  // namespace quv::app
