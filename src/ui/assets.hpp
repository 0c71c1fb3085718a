#pragma once

// Where icons and other bundled files come from, by relative path.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmoran::ui {

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  [[nodiscard]] virtual Result<std::string> load(std::string_view path) const = 0;
};

// Files under one folder; paths that climb out of it are refused.
class DirectoryAssets final : public AssetSource {
 public:
  explicit DirectoryAssets(std::filesystem::path root) : root_(std::move(root)) {}
  [[nodiscard]] Result<std::string> load(std::string_view path) const override;

 private:
  std::filesystem::path root_;
};

}  // namespace velmoran::ui
