#pragma once

// browser_download: one exact ref activated, its download named by the
// browser's own id inside a directory the host approved, proven a direct
// regular file there; never the source address, the file name or the path.
// And the file-system proofs around it.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "driver/browser/engine.hpp"
#include "driver/engine/pipeline.hpp"

namespace quv::browser {

// An absolute, existing directory named directly (no link) and already in
// canonical form: that form, or the sentence.
velmoran::Result<std::filesystem::path> check_destination_root(const std::string& root);
// The size of the completed download `id`, a direct regular file in `root`.
BrowserResult<std::uint64_t> verify_completed_download(const std::filesystem::path& root, const std::string& id);
// Removes what an unfinished download left, under the same proofs; silent.
void remove_unfinished_download(const std::filesystem::path& root, const std::optional<std::string>& id);
// The directory as the browser is told it.
std::string browser_download_path(const std::filesystem::path& root);
// The one lock of the whole process under which a download changes the
// browser-wide download setting and puts it back: one download at a time,
// on any browser, from any runtime. Waits without a time-out.
boost::asio::awaitable<GateGuard> acquire_download_behavior_lock();

engine::ToolDescriptor browser_download_descriptor();
// `scope`: the call's, none outside the engine.
boost::asio::awaitable<engine::ToolResult> browser_download_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                                 boost::json::value arguments);

}  // namespace quv::browser
