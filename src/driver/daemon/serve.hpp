#pragma once

// `quv-driver serve` from the held lock on: the adapter over the runtime,
// the listener on the daemon's Unix socket, one task per accepted client
// of this user, and a clean stop on shutdown, SIGINT or SIGTERM.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "driver/runtime/direct_runtime.hpp"

namespace quv::daemon {

struct ServeOptions {
  std::string socket;
  // --pid-file; none: the default socket's pid file, or none for another.
  std::optional<std::filesystem::path> pid_file;
  // The locked start-up lock file of the socket; none in embedded mode.
  // Closed, and so let go, at the stop.
  std::optional<velmoran::proc::Fd> lock;
};

// Serves until the daemon stops; 0 after a clean stop, 1 after printing
// "quv-driver serve error: ..." on standard error.
int run_serve(std::shared_ptr<runtime::DirectRuntime> runtime, ServeOptions options);

// "Quv Driver daemon is already running on <socket>[ (pid N)]. Run `quv-driver stop` first."
std::string already_running_message(std::string_view socket, std::optional<std::uint32_t> pid);

// A port variable's value: an unsigned 16-bit decimal after at most one
// "+", no blanks; the Rust-style reader's message when it is not one.
velmoran::Result<std::uint16_t> read_port_text(std::string_view text);

}  // namespace quv::daemon
