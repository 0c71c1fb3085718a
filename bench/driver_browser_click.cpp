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

#include "bench_support.hpp"
#include "browser_fixture.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/click.hpp"
#include "driver/browser/semantic_snapshot.hpp"
#include "driver/browser/validation.hpp"
#include "round_peer.hpp"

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
  const std::string src = VELMORAN_SOURCE_DIR;
  velmoran::test_support::NodePeer pages("action_pages.mjs");
  std::istringstream ports(pages.read_line());
  std::string word;
  int port = 0;
  ports >> word >> port;

  auto bound = velmoran::bench::launch_and_bind(*bench, "bench");
  if (!bound) return 1;
  const std::string tab = bound->tabs.at(0).first;
  auto valid = await(executor, validate_browser_binding(engine, "bench", bound->target_id, tab, nullptr));
  if (!valid) {
    std::printf("our validation failed: %s\n", valid.error().message.c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bench";
  (void)await(executor, cdp::call_cdp(valid->socket, "Page.navigate", object{{"url", url}}, valid->session_id));
  std::optional<std::string> ref;
  for (int i = 0; i < 200 && !ref; ++i) {
    auto s = await(executor, semantic_page_snapshot(engine, SemanticRequest{"bench", bound->target_id, tab}));
    for (const auto& r : s ? s->refs : std::vector<SemanticRefEntry>{}) {
      if (r.node.name && r.node.name->starts_with("Count")) ref = r.ref;
    }
    if (!ref) ::usleep(50000);
  }
  if (!ref) {
    std::printf("the bench page's button has no ref\n");
    return 1;
  }
  const object arguments{{"target_id", bound->target_id}, {"tab_id", tab},       {"session", "bench"},
                         {"ref", *ref},                   {"delivery_mode", "foreground"}};
  velmoran::bench::RoundPeer reference({"node", src + "/bench/driver_browser_click_pptr.mjs", src + "/tests/peers",
                                        bound->endpoint_url, bound->tabs.at(0).second.cdp_target_id,
                                        std::to_string(kClicks)});
  double ours = 1e300, theirs = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kClicks; ++i) {
      auto clicked = await(executor, browser_click_call(engine, nullptr, arguments));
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
