#pragma once

// `velmoran_service recover`: saves what a damaged service.db still holds in
// a new one and keeps the damaged file beside it.

#include <cstdio>
#include <filesystem>

#include "base/result.hpp"

namespace velmoran::service::startup {

// Works on service.db of `data_dir` while no service serves it; tells what
// it read and saved on `err`.
Result<void> recover_command(const std::filesystem::path& data_dir, std::FILE* err);

}  // namespace velmoran::service::startup
