#include "service/vcs/origin.hpp"

#include <chrono>

#include "base/proc.hpp"
#include "base/text.hpp"
#include "service/vcs/runner.hpp"

namespace velmoran::service::vcs {

std::string normalise_origin(std::string_view address) {
  std::string text(text::trim(address));
  if (auto scheme = text.find("://"); scheme != std::string::npos) {
    text.erase(0, scheme + 3);
  } else if (auto colon = text.find(':'); colon != std::string::npos) {
    // Only an address without a scheme has its first colon replaced; after a scheme, a colon may
    // introduce a port and stays.
    text[colon] = '/';
  }
  if (auto at = text.find('@'); at != std::string::npos) text.erase(0, at + 1);
  while (text.ends_with('/')) text.pop_back();
  if (text.ends_with(".git")) text.resize(text.size() - 4);
  auto slash = text.find('/');
  if (slash == std::string::npos) return text::unicode_lower(text);
  // Only the host is lowercased, since the case of a path can matter.
  return text::unicode_lower(std::string_view(text).substr(0, slash)) + text.substr(slash);
}

std::optional<std::string> project_origin(const std::filesystem::path& folder) {
  proc::SpawnOptions options;
  options.pipe_error = true;
  auto run = proc::run_capture({"git", "-C", folder.native(), "remote", "get-url", "origin"}, std::chrono::minutes(1),
                               options);
  if (!run || run->exit_code != 0) return std::nullopt;
  if (!text::is_valid_utf8(run->output)) return std::nullopt;
  // git ends its output with a newline, which the trim in normalise_origin removes.
  return normalise_origin(run->output);
}

}  // namespace velmoran::service::vcs
