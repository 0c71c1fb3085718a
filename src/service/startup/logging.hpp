#pragma once

#include <filesystem>
#include <string_view>

namespace velmoran::service::startup {

// Sets up the process-wide logger: "warn,velmoran=info" and VELMORAN_LOG's
// directives, standard error (coloured on a terminal) and the daily files
// "<name>.YYYY-MM-DD.log" in the data folder's logs, the 30 newest kept.
void init_logging(std::string_view name, const std::filesystem::path& data_dir);

}  // namespace velmoran::service::startup
