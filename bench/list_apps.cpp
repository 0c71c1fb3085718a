// list_apps over 200 desktop entries (each running another program of
// /usr/bin) and five running apps on the simulated desktop, against GLib's
// g_app_info_get_all reading the same folders, in one run. Prints the ratio;
// the target is <= 1x.

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_support.hpp"
#include "driver/apps/list_apps.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"

namespace {

namespace fs = std::filesystem;

// Makes the entries and points the XDG variables at them, for the whole process. `home` must stay
// declared before `applications`, whose initializer uses it.
struct Folders {
  fs::path home = fs::temp_directory_path() / ("quv-bench-apps-" + std::to_string(::getpid()));
  fs::path applications = home / "data" / "applications";
  Folders() {
    fs::create_directories(applications);
    // Stays empty. With XDG_DATA_DIRS unset, GLib would fall back to the system's folders and read
    // their entries too.
    fs::create_directories(home / "dirs");
    int n = 0;
    for (const auto& program : fs::directory_iterator("/usr/bin")) {
      if (n == 200) break;
      // is_regular_file follows links, so links are ruled out separately; otherwise two entries
      // could run one program under two names.
      if (!program.is_regular_file() || program.is_symlink()) continue;
      // Odd entries get a flag and a field code: bench-1 has " --flag %U" and bench-0 has neither.
      // The temporary stream closes the file at the end of the statement.
      std::ofstream(applications / ("bench-" + std::to_string(n) + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=Bench App " << n << "\nExec=" << program.path().string()
          << (n % 2 ? " --flag %U" : "") << "\nComment=an entry of the benchmark\n";
      ++n;
    }
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home / "dirs").c_str(), 1);
  }
  ~Folders() { fs::remove_all(home); }
};

// The folders are made on the first call, shared by both benchmarks, and removed by the destructor
// when the process exits normally.
Folders& folders() {
  static Folders made;
  return made;
}

void quv_list_apps(benchmark::State& state) {
  quv::desktop::testing::SimDesktop desktop;
  for (std::uint32_t i = 0; i < 5; ++i) {
    quv::desktop::testing::SimWindow w;
    w.id = 100 + i;
    w.title = "Running " + std::to_string(i);
    w.pid = static_cast<std::uint32_t>(::getpid());
    w.rect = quv::desktop::Rect{0, 0, 100, 100};
    desktop.windows.push_back(w);
  }
  // Our side is told its folder here, before the loop, while GLib finds the same one through
  // XDG_DATA_HOME.
  const std::vector<fs::path> roots{folders().applications};
  for (auto _ : state) benchmark::DoNotOptimize(quv::apps::list_apps_now(desktop, roots));
}

void glib_app_infos(benchmark::State& state) {
  // Called for its effect: GLib remembers its data folders after the first lookup, so the
  // variables must be set before it, even if this benchmark runs alone.
  folders();
  for (auto _ : state) {
    GList* all = g_app_info_get_all();
    benchmark::DoNotOptimize(all);
    // The caller owns the list and a reference to each entry, so both are released on every pass,
    // inside the timing.
    g_list_free_full(all, g_object_unref);
  }
}

BENCHMARK(quv_list_apps)->Unit(benchmark::kMillisecond);
BENCHMARK(glib_app_infos)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  // The names must match the functions registered above; if either has no result, no line is
  // printed.
  if (auto r = times.ratio("quv_list_apps", "glib_app_infos")) {
    std::printf("%-60s %.2fx (target <= 1x)\n", "list_apps (200 entries, 5 apps) / g_app_info_get_all", *r);
  }
}
