#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velmoran::service::startup {

// Whether NO_COLOR keeps colour off the console: the desktop's, not the
// service's, which colours whenever standard error is a terminal.
enum class NoColor : std::uint8_t { ignored, honoured };

// Sets up the process-wide logger: "warn,velmoran=info" and VELMORAN_LOG's
// directives, standard error (coloured on a terminal, unless NO_COLOR is
// honoured and set) and the daily files "<name>.YYYY-MM-DD.log" in the data
// folder's logs, the 30 newest kept.
void init_logging(std::string_view name, const std::filesystem::path& data_dir, NoColor no_color);

}  // namespace velmoran::service::startup
