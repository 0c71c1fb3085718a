#pragma once

// The tool output of one codemode call: a status header with the wall
// time, the script's texts in order, its console lines, the error of a
// failed run, and its images. Output over the token budget keeps its head
// and tail and the whole text goes to a file; every image is saved too.
// Rendering writes files: it runs on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/tools/tool.hpp"
#include "base/result.hpp"

namespace velmoran::agent::codemode {

namespace output {
struct Text {
  std::string text;
};
struct Console {
  std::string text;  // one line
};
struct Image {
  std::string mime;  // empty when the script gave none
  std::string data;  // standard Base64
};
}  // namespace output
using OutputItem = std::variant<output::Text, output::Console, output::Image>;

// `error` is the failure text of a failed run; `dir` the private folder the
// files go to, made (owner only) on first use.
tools::ToolOutput render_output(const std::vector<OutputItem>& outputs, const std::filesystem::path& dir,
                                const std::optional<std::string>& error, std::chrono::nanoseconds wall_time,
                                std::uint64_t max_output_tokens);

// A new file "velmoran-codemode-<16 hex digits><extension>" in `dir`, never
// one that was there, readable by the owner only.
Result<std::filesystem::path> save_output_file(const std::filesystem::path& dir, std::string_view extension,
                                               std::string_view bytes);

}  // namespace velmoran::agent::codemode
