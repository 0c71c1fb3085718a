#include "ui/assets.hpp"

#include "base/fs.hpp"

namespace velmoran::ui {

Result<std::string> DirectoryAssets::load(std::string_view path) const {
  std::filesystem::path relative(path);
  if (relative.is_absolute()) return fail("the asset path must be relative: " + std::string(path));
  for (const auto& part : relative) {
    if (part == "..") return fail("the asset path must stay inside the assets folder: " + std::string(path));
  }
  auto bytes = fs::read_file(root_ / relative);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return fail("no such asset: " + std::string(path));
  return std::move(**bytes);
}

}  // namespace velmoran::ui
