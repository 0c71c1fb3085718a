// `permissions vnc shot` of a 2560 x 1600 Xvnc screen against ImageMagick's
// `import -window root png:-` of the same display, in the same run: reading
// Raw RFB and encoding the PNG against a local X grab and its PNG encoding.
// Each is a whole program run; prints both, best of five, and their ratio.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "bench_support.hpp"
#include "base/test_paths.hpp"

namespace {

namespace proc = velmoran::proc;

// Milliseconds of one run of the shell command, or -1 when it failed.
double timed(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  proc::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // A port away from the 5900s that real servers take, by pid so that two
  // runs differ.
  const int port = 20000 + ::getpid() % 20000;
  proc::SpawnOptions options;
  options.pipe_output = true;
  options.error_fd = null.get();
  auto server = proc::Child::spawn({"Xvnc", "-displayfd", "1", "-geometry", "2560x1600", "-depth", "24", "-rfbport",
                                    std::to_string(port), "-localhost", "-SecurityTypes", "None"},
                                   options);
  if (!server) {
    std::printf("cannot start Xvnc: %s\n", server.error().full().c_str());
    return 1;
  }
  proc::Fd out = server->take_output();
  std::string display;
  pollfd p{out.get(), POLLIN, 0};
  for (char c; ::poll(&p, 1, 20000) > 0 && ::read(out.get(), &c, 1) == 1 && c != '\n';) display += c;
  if (display.empty()) {
    std::printf("Xvnc did not start\n");
    return 1;
  }
  display = ":" + display;
  // Something on the screen besides the background: terminals full of text.
  std::vector<proc::Child> windows;
  for (int i = 0; i < 6; ++i) {
    auto term = proc::Child::spawn({"xterm", "-display", display, "-geometry",
                                    "120x40+" + std::to_string(i * 380) + "+" + std::to_string(i * 200), "-e", "sh",
                                    "-c", "ls -lR /usr/share/doc | head -2000; sleep 600"},
                                   {.output_fd = null.get()});
    if (term) windows.push_back(std::move(*term));
  }
  ::usleep(1500 * 1000);

  const std::string shot = ::velmoran::test_support::binary_dir() + "/tests/quv_vnc_cli shot /tmp/vnc_shot_bench_" +
                           std::to_string(::getpid()) + ".png --server 127.0.0.1:" + std::to_string(port) +
                           " >/dev/null";
  const std::string grab = "import -display " + display + " -window root png:- >/dev/null";
  auto best = velmoran::bench::best_of(5, [&] { return timed(shot); }, [&] { return timed(grab); });
  std::remove(("/tmp/vnc_shot_bench_" + std::to_string(::getpid()) + ".png").c_str());
  if (!best) {
    std::printf("a run failed\n");
    return 1;
  }
  const auto [ours_ms, peer_ms] = *best;
  std::printf("one 2560x1600 screenshot to PNG (best of 5)\n");
  std::printf("permissions vnc shot (RFB Raw): %.0f ms\n", ours_ms);
  std::printf("import -window root (X11):      %.0f ms\n", peer_ms);
  std::printf("ratio: %.2fx (target <= 1x)\n", ours_ms / peer_ms);
  return 0;
}
