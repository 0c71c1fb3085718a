#pragma once

// The release channel the user follows (stable or nightly), kept as one
// word in "release-channel" in the driver's home, and the channel a
// version text belongs to.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quv::update {

enum class Channel { stable, nightly };

std::string_view channel_word(Channel channel);
// "quv-driver-rs-v" or "nightly-quv-driver-rs-v".
std::string_view tag_prefix(Channel channel);

// QUV_DRIVER_RS_HOME (an empty value counts as unset) joined with
// "release-channel"; else the driver's home under HOME or USERPROFILE.
velmoran::Result<std::filesystem::path> release_channel_path();
// Stable when there is no file; read afresh on every call.
velmoran::Result<Channel> read_release_channel();
// Through a temporary beside the file, renamed over it.
velmoran::Result<void> save_release_channel(Channel channel);
// The save's error when the channel file is there but cannot be replaced.
velmoran::Error replace_error(const std::filesystem::path& path, std::string_view error);

// Stable for a canonical major.minor.patch, nightly for one whose
// pre-release is "nightly.<8 digits>.<number above 0>", none otherwise.
std::optional<Channel> channel_of_version(std::string_view version);

// `channel status|set <name> [--json]`: the exit status.
int run_channel_command(std::string_view action, std::optional<std::string_view> value, bool json,
                        std::ostream& out, std::ostream& err);

}  // namespace quv::update
