// browser_click against puppeteer-core in one run, under a private X server
// with openbox: a trusted foreground click on a ref of a bound windowed tab
// (binding re-proven, ref and frame resolved, scrolled into view, hit test,
// focus emulation, press and release, the readback stopping at the button's
// first change) against elementHandle.click() on the same button. Best of
// the rounds, the two taking turns; prints both and the ratio with its
// target.
#include <cstdio>
#include <sstream>

#include <boost/json/object.hpp>

#include "action_page.hpp"
#include "bench_support.hpp"
#include "driver/browser/click.hpp"

namespace {

using namespace quv::browser;
using boost::json::object;
using velmoran::bench::await;
using velmoran::bench::ms_since;

constexpr int kRounds = 5;
constexpr int kClicks = 20;

}  // namespace

int main() {
  auto bench = velmoran::bench::start_browser_bench();
  if (!bench) return 1;
  BrowserEngine& engine = *bench->engine;
  const auto executor = bench->executor;
  auto page = velmoran::bench::open_action_page(*bench, "Count");
  if (!page) return 1;
  const object arguments{{"target_id", page->bound.target_id}, {"tab_id", page->tab}, {"session", "bench"},
                         {"ref", page->ref},                     {"delivery_mode", "foreground"}};
  auto reference = page->reference(kClicks);
  double ours = 1e300, theirs = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kClicks; ++i) {
      auto clicked = await(executor, browser_click_call(engine, &page->scope, arguments));
      const std::string* text = clicked.first_text();
      if (!text || text->find("confirmed a target-state change") == std::string::npos) {
        std::printf("our click failed: %s\n", text ? text->c_str() : "(no text)");
        return 1;
      }
    }
    ours = std::min(ours, ms_since(start));
    const double plain = reference.round("click");
    if (plain < 0) return 1;
    theirs = std::min(theirs, plain);
  }
  (void)await(executor, end_browser_session(engine, "bench"));

  std::printf("trusted click on a button, %d clicks (best of %d)\n", kClicks, kRounds);
  std::printf("  ours, browser_click with validation, hit test and readback: %.1f ms each   "
              "puppeteer-core elementHandle.click(): %.1f ms each\n",
              ours / kClicks, theirs / kClicks);
  std::printf("  ratio: %.2fx (target <= 1.3x)\n", ours / theirs);
  return 0;
}
