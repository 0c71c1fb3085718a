/*
 * Reads and lists files under one root folder. Both operations resolve their path through inside()
 * first, but list answers a refused path with an empty result where load passes the error on.
 */
#include "ui/assets.hpp"

#include <algorithm>

#include "base/fs.hpp"

namespace velmoran::ui {

Result<std::filesystem::path> DirectoryAssets::inside(std::string_view path) const {
  std::filesystem::path relative(path);
  if (relative.is_absolute()) return fail("the asset path must be relative: " + std::string(path));
  // Whole components are compared, so "a..b" passes while "icons/../x" is refused, though it would
  // end inside.
  for (const auto& part : relative) {
    if (part == "..") return fail("the asset path must stay inside the assets folder: " + std::string(path));
  }
  return root_ / relative;
}

Result<std::optional<std::string>> DirectoryAssets::load(std::string_view path) const {
  auto file = inside(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return fs::read_file(*file);
}

std::vector<std::string> DirectoryAssets::list(std::string_view folder) const {
  std::vector<std::string> out;
  auto dir = inside(folder);
  if (!dir) return out;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    if (entry.is_regular_file(ec)) out.push_back(entry.path().filename().string());
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace velmoran::ui
