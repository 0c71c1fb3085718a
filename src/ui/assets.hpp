#pragma once

// Where icons and other bundled files come from, by relative path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmoran::ui {

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The asset's bytes; none when there is no such asset, which is no error.
  [[nodiscard]] virtual Result<std::optional<std::string>> load(std::string_view path) const = 0;
  // The names of the assets in a folder.
  [[nodiscard]] virtual std::vector<std::string> list(std::string_view folder) const = 0;
};

// Files under one folder; paths that climb out of it are refused.
class DirectoryAssets final : public AssetSource {
 public:
  explicit DirectoryAssets(std::filesystem::path root) : root_(std::move(root)) {}
  [[nodiscard]] Result<std::optional<std::string>> load(std::string_view path) const override;
  // The files directly in it, by name, sorted; none when it cannot be read.
  [[nodiscard]] std::vector<std::string> list(std::string_view folder) const override;

 private:
  [[nodiscard]] Result<std::filesystem::path> inside(std::string_view path) const;
  std::filesystem::path root_;
};

}  // namespace velmoran::ui
