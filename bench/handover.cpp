// A second launch of the desktop on a data folder whose desktop runs: the
// program's whole run, from its start to its exit after "ok", against the
// same program's run with an unknown option (it ends after reading its
// arguments), in one run. Aim: at most 1.3x.

#include <cstdio>

#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "bench_support.hpp"
#include "desktop/services/instance.hpp"

int main() {
  namespace instance = velmoran::desktop::services::instance;
  velmoran::test_support::TempDir dir{"velmoran-handover-XXXXXX"};
  auto launches = instance::listen_for_launches(dir.path());
  if (!launches || !*launches) {
    std::fprintf(stderr, "cannot listen for launches\n");
    return 1;
  }
  const std::string program = ::velmoran::test_support::binary_dir() + "/src/velmoran_desktop";
  velmoran::proc::SpawnOptions options;
  auto env = velmoran::proc::current_environment();
  env.push_back("HOME=" + dir.path().string());
  options.env = env;
  auto run = [&](std::vector<std::string> argv, int expected) {
    auto ran = velmoran::proc::run_capture(argv, std::chrono::seconds(20), options);
    if (!ran || ran->exit_code != expected) std::abort();
  };
  const auto handed = [&] {
    for (int i = 0; i < 20; ++i) run({program, "--data-dir", dir.path().string(), "project"}, 0);
  };
  const auto bogus = [&] {
    for (int i = 0; i < 20; ++i) run({program, "--bogus"}, 2);
  };
  const double ours = velmoran::bench::median_ms(5, handed);
  const double bare = velmoran::bench::median_ms(5, bogus);
  while ((*launches)->try_receive()) {
  }
  std::printf("%-52s %.1f ms / %.1f ms: %.2fx (target <= 1.3x)\n", "20 handed-over launches / 20 --bogus runs", ours,
              bare, ours / bare);
  return 0;
}
