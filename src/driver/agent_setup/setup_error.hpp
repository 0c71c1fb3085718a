#pragma once

// The agent-setup library's one error: what went wrong with which file, in
// the words the user reads.

#include <filesystem>
#include <string>
#include <variant>

#include "base/result.hpp"

namespace quv::agent_setup {

struct SetupError {
  enum class Kind { io, unchanged, invalid_argument, internal };
  Kind kind = Kind::internal;
  std::filesystem::path path;  // io, unchanged
  std::string text;            // io: the system's error; unchanged: the reason; else the message

  static SetupError io(std::filesystem::path p, std::string source) {
    return {Kind::io, std::move(p), std::move(source)};
  }
  static SetupError unchanged(std::filesystem::path p, std::string reason) {
    return {Kind::unchanged, std::move(p), std::move(reason)};
  }
  static SetupError invalid_argument(std::string t) { return {Kind::invalid_argument, {}, std::move(t)}; }
  static SetupError internal(std::string t) { return {Kind::internal, {}, std::move(t)}; }

  [[nodiscard]] std::string display() const {
    switch (kind) {
      case Kind::io: return path.string() + ": " + text;
      case Kind::unchanged: return path.string() + " was left unchanged: " + text;
      case Kind::invalid_argument: return "invalid argument: " + text;
      case Kind::internal: break;
    }
    return "internal: " + text;
  }
};

template <class T>
using SetupResult = std::expected<T, SetupError>;

inline std::unexpected<SetupError> refuse(SetupError e) { return std::unexpected(std::move(e)); }

}  // namespace quv::agent_setup
