// A bound tab's validation before an action against a plain peer, in one
// run under a private X server with openbox: validate_browser_binding on a
// windowed driver-owned Chromium (process fingerprint, window owner,
// listener owner, then Target.getTargets with two window commands per page,
// the attach and Page.enable) against chrome-remote-interface sending the
// same DevTools commands. Best of the rounds, the two taking turns; prints
// both and the ratio with its target.
#include <cstdio>

#include "bench_support.hpp"
#include "browser_fixture.hpp"
#include "driver/browser/prepare.hpp"
#include "driver/browser/tools.hpp"
#include "driver/browser/validation.hpp"
#include "round_peer.hpp"
#include "base/test_paths.hpp"

namespace {

using namespace quv::browser;
using velmoran::bench::await;
using velmoran::bench::ms_since;

constexpr int kRounds = 5;
constexpr int kValidations = 20;

}  // namespace

int main() {
  auto bench = velmoran::bench::start_browser_bench();
  if (!bench) return 1;
  BrowserEngine& engine = *bench->engine;
  const auto executor = bench->executor;
  const std::string src = ::velmoran::test_support::source_dir();

  auto bound = velmoran::bench::launch_and_bind(*bench, "bench");
  if (!bound) return 1;
  const std::string tab = bound->tabs.at(0).first;
  velmoran::bench::RoundPeer reference({"node", src + "/bench/driver_browser_validate_cri.mjs", src + "/tests/peers",
                                        bound->endpoint_url, std::to_string(kValidations)});
  double ours = 1e300, theirs = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kValidations; ++i) {
      auto valid = await(executor, validate_browser_binding(engine, "bench", bound->target_id, tab, nullptr));
      if (!valid) {
        std::printf("our validation failed: %s\n", valid.error().message.c_str());
        return 1;
      }
    }
    ours = std::min(ours, ms_since(start));
    const double plain = reference.round("validate");
    if (plain < 0) return 1;
    theirs = std::min(theirs, plain);
  }
  (void)await(executor, end_browser_session(engine, "bench"));

  std::printf("%d validations of a bound windowed tab (best of %d)\n", kValidations, kRounds);
  std::printf("  ours, with proofs: %.1f ms each   chrome-remote-interface, same commands: %.1f ms each\n",
              ours / kValidations, theirs / kValidations);
  std::printf("  ratio: %.2fx (target <= 1.2x)\n", ours / theirs);
  return 0;
}
