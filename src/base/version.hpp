#pragma once

#include <string>
#include <string_view>

namespace velmoran {

// The release version of this build's programs: logged at start-up, sent in
// `hello`, and what the update check compares against.
inline constexpr std::string_view kVersion = "0.0.12";

// The computer-use driver's own version: its MCP server identity, daemon
// metadata and build report.
inline constexpr std::string_view kDriverVersion = "0.62.1";

// The git commit this build was configured from, in lower case, when it
// was 7 to 64 hexadecimal digits; else empty.
std::string_view build_commit();
// The commit as the build names it: trimmed, lower-cased, kept only as 7 to
// 64 hexadecimal digits.
std::string normalize_build_commit(std::string_view raw);

// SHA-256 (lower-case hex) of the running program (platform::program_path)
// as it was when first asked: read once per process, concurrent first
// askers waiting for the one read; empty when it cannot be read.
const std::string& executable_sha256();

}  // namespace velmoran
