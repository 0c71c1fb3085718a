#pragma once

// `quv-driver permissions vnc`: approve a permission prompt on a screen
// nobody sits at, over its VNC server. `shot` saves the screen, `click`
// presses one of its pixels and `type-env` types a variable's value and
// Return; every click and typing is logged privately before it is sent.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quv::vnc {

// The value of an environment variable, or none; the values outlive the run.
using Environment = std::function<std::optional<std::string_view>(std::string_view name)>;
// This process's environment.
Environment process_environment();

struct VncCommand {
  enum class Kind { shot, click, type_env };
  Kind kind = Kind::shot;
  std::filesystem::path out;  // shot
  std::uint16_t x = 0;        // click
  std::uint16_t y = 0;
  std::string label;
  std::string name;  // type-env: the variable
};

struct VncArgs {
  VncCommand command;
  std::optional<std::string> server;  // --server
};

extern const std::string_view kVncUsage;

// The words after `permissions vnc`; a usage error's message otherwise.
velmoran::Result<VncArgs> parse_vnc_args(std::span<const std::string> words);

struct ServerAddress {
  std::string host;
  std::uint16_t port = 5900;
};
// host, host:port, host::port, [v6 address]:port, or an address with colons
// alone; none for text that is none of these.
std::optional<ServerAddress> parse_server_address(std::string_view text);

// Runs the parsed command; the error is the text to print.
velmoran::Result<void> run_vnc_approval(const VncArgs& args, const Environment& env, std::ostream& out,
                                        std::ostream& err);

// The whole command: 0 on success, 64 after a usage error, 1 after a failed
// run, its messages on `out` and `err`.
int run_vnc_command(std::span<const std::string> words, const Environment& env, std::ostream& out,
                    std::ostream& err);

}  // namespace quv::vnc
