#include "service/vcs/origin.hpp"

#include <locale.h>
#include <wctype.h>

#include <chrono>

#include "base/proc.hpp"
#include "base/text.hpp"
#include "protocol/white_space.hpp"
#include "service/vcs/runner.hpp"

namespace velmoran::service::vcs {

namespace {

// Unicode lower case through the C library's UTF-8 tables, whatever locale
// the process runs in; plain ASCII when those tables are missing.
std::string lower_case(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = text::next_code_point(text, i);
    if (utf8) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    } else if (cp >= 'A' && cp <= 'Z') {
      cp += 'a' - 'A';
    }
    text::append_utf8(out, cp);
  }
  return out;
}

}  // namespace

std::string normalise_origin(std::string_view address) {
  std::string text(protocol::trim_white_space(address));
  if (auto scheme = text.find("://"); scheme != std::string::npos) {
    text.erase(0, scheme + 3);
  } else if (auto colon = text.find(':'); colon != std::string::npos) {
    text[colon] = '/';
  }
  if (auto at = text.find('@'); at != std::string::npos) text.erase(0, at + 1);
  while (text.ends_with('/')) text.pop_back();
  if (text.ends_with(".git")) text.resize(text.size() - 4);
  auto slash = text.find('/');
  if (slash == std::string::npos) return lower_case(text);
  return lower_case(std::string_view(text).substr(0, slash)) + text.substr(slash);
}

std::optional<std::string> project_origin(const std::filesystem::path& folder) {
  proc::SpawnOptions options;
  options.pipe_error = true;
  auto run = proc::run_capture({"git", "-C", folder.native(), "remote", "get-url", "origin"}, std::chrono::minutes(1),
                               options);
  if (!run || run->exit_code != 0) return std::nullopt;
  if (!text::is_valid_utf8(run->output)) return std::nullopt;
  return normalise_origin(run->output);
}

}  // namespace velmoran::service::vcs
