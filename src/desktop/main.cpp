// velmoran_desktop: the desktop window over every host, the local one run
// in this process.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/version.hpp"
#include "desktop/app/window.hpp"
#include "desktop/services/instance.hpp"
#include "desktop/services/net.hpp"
#include "service/commands/dirs.hpp"
#include "service/startup/logging.hpp"
#include "service/startup/network.hpp"
#include "ui/app.hpp"
#include "ui/qt_platform.hpp"

namespace {

namespace startup = velmoran::service::startup;
namespace commands = velmoran::service::commands;
namespace app = velmoran::desktop::app;
namespace log = velmoran::log;
constexpr std::string_view kTarget = "velmoran_desktop";

int desktop_main(int argc, char** argv) {
  // Large buffers (window-sized images, a host's frames) are made on one
  // thread and freed on another; under glibc's sliding threshold each freed
  // one raises the bar, so the next are carved from the making thread's
  // arena and their pages stay there once freed: an idle window with a long
  // thread list grew by an arena's worth every few seconds. A fixed
  // threshold maps every buffer of 2 MiB or more on its own and gives it
  // back when it is freed; texts, held to 1 MiB, stay below it.
  mallopt(M_MMAP_THRESHOLD, 2 << 20);
  namespace instance = velmoran::desktop::services::instance;
  velmoran::proc::Fd open_reporter = instance::take_open_reporter();
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  auto parsed = commands::parse_dir_options(args, cwd);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().full().c_str());
    return 2;
  }
  commands::record_dir_overrides(parsed->dirs);
  auto data_dir = commands::default_data_dir();
  auto config_dir = commands::default_config_dir();
  if (!data_dir || !config_dir) {
    std::fprintf(stderr, "%s\n", (data_dir ? config_dir.error() : data_dir.error()).full().c_str());
    return 1;
  }
  // Without a display no window opens. That is said before anything is
  // written, unless a desktop running on the folder may take the launch.
  const auto shown = velmoran::ui::QtPlatform::can_show();
  const auto cannot_show = [&] {
    std::fprintf(stderr, "the desktop needs an X display, and %s\n", shown.error().message.c_str());
    return 1;
  };
  if (!shown && !instance::desktop_runs_on(*data_dir)) return cannot_show();

  // It holds the conversations of every host: the owner's alone.
  if (auto made = commands::make_data_dir(*data_dir); !made) {
    std::fprintf(stderr, "%s\n", made.error().full().c_str());
    return 1;
  }
  startup::init_logging("desktop", *data_dir, startup::NoColor::honoured);

  std::optional<std::string> open;
  if (!parsed->positional.empty()) {
    const std::string& given = parsed->positional.front();
    open = given;
    // Made absolute as written: folding ".." away here would step back from
    // the folder a link names rather than from the link's target.
    if (!given.empty() && !cwd.empty()) open = (cwd / given).string();
  }
  // One desktop per data folder: a running one takes this launch over. The
  // hold lasts as long as this process.
  auto claim = instance::claim_or_hand_over(*data_dir, open);
  if (!claim) {
    log::error(kTarget, claim.error().full());
    std::fprintf(stderr, "%s\n", claim.error().full().c_str());
    return 1;
  }
  if (!*claim) {
    log::info(kTarget, "handed over to the running desktop", {{"open", open.value_or("")}});
    return 0;
  }
  if (!shown) return cannot_show();
  // Without a listener later launches start windows of their own; this one
  // still opens. Only a listener whose thread did not start is an error.
  auto launches = instance::listen_for_launches(*data_dir);
  if (!launches) {
    log::error(kTarget, launches.error().full());
    std::fprintf(stderr, "%s\n", launches.error().full().c_str());
    return 1;
  }
  log::info(kTarget, "desktop starting",
            {{"version", std::string(velmoran::kVersion)}, {"data", data_dir->string()}, {"config", config_dir->string()}});

  // Qt reads options of its own from the arguments: it sees none of ours.
  static int qt_argc = 1;
  static char* qt_argv[] = {argv[0], nullptr};
  velmoran::ui::App application(std::make_unique<velmoran::ui::QtPlatform>(qt_argc, qt_argv));
  const std::uint16_t port = startup::service_port();
  app::Launch launch{*data_dir, *config_dir, port, velmoran::desktop::services::embedded_service(port), std::move(open),
                     std::move(*launches)};
  int status = 0;
  application.platform().run([&] {
    if (auto started = app::start_desktop(application, std::move(launch)); !started) {
      log::error(kTarget, started.error().full());
      std::fprintf(stderr, "%s\n", started.error().full().c_str());
      status = 1;
      application.quit();
      return;
    }
    instance::report_window_open(open_reporter);
  });
  // Closing the window ends the run as a quit does.
  app::stop_on_quit();
  log::info(kTarget, "desktop exited");
  // An update check may still be on its worker thread, inside the network
  // or TLS code: the exit handlers must not tear those down under it.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) { return desktop_main(argc, argv); }
