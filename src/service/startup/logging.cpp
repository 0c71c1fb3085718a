#include "service/startup/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"

namespace velmoran::service::startup {

void init_logging(std::string_view name, const std::filesystem::path& data_dir, NoColor no_color) {
  // A value that is not UTF-8 adds nothing, not even the directives in it that would read.
  const char* given = std::getenv("VELMORAN_LOG");
  const std::string_view extra = given != nullptr && text::is_valid_utf8(given) ? given : "";
  auto filter = log::Filter::parse("warn,velmoran=info," + std::string(extra));

  log::Outputs outputs;
  outputs.colour = platform::is_terminal(2) && !(no_color == NoColor::honoured && log::no_color());
  std::optional<std::string> no_file;
  auto logs = data_dir / "logs";
  if (auto made = platform::create_private_dirs(logs); !made) {
    no_file = made.error().full();
  } else if (auto file = log::DailyFile::open(logs, std::string(name), 30, outputs.clock); !file) {
    no_file = file.error().full();
  } else {
    outputs.file = std::move(*file);
  }

  if (!log::install(std::make_unique<log::Logger>(std::move(filter), std::move(outputs)))) {
    std::fputs("logging not set up: a logger is already installed\n", stderr);
    return;
  }
  if (no_file) log::warn("velmoran_service::logging", "logging to stderr only: " + *no_file);
  log::route_crash_reports("velmoran_service::logging");
}

}  // namespace velmoran::service::startup
