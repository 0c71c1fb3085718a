#pragma once

// Turns the path a model wrote for a file tool into the path the tool opens:
// typographic spaces made plain, a chat mention's "@" dropped, "~" taken as
// the home folder, and the rest joined to the working directory. No access
// check and no normalisation of "." or "..": any path on the machine may
// come out.

#include <filesystem>
#include <string>
#include <string_view>

namespace velmoran::agent::tools {

// Pure string work: `home` stands for "~" (empty: there is none). A "\" is
// an ordinary file-name character, and a shell's drive form such as /c/x a
// real folder.
std::string resolve_path_text(std::string_view text, std::string_view cwd, std::string_view home);

// This host's rules, with the user's home folder looked up.
std::filesystem::path resolve_tool_path(std::string_view text, const std::filesystem::path& cwd);

}  // namespace velmoran::agent::tools
