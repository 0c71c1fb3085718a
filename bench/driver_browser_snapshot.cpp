// get_browser_state's reads of a bound windowed tab against a plain peer, in
// one run under a private X server with openbox: the semantic_v2 snapshot
// of a 5,000-element page (DOM, layout, viewport and accessibility reads,
// the model, the ranking and the outline) against chrome-remote-interface
// sending the same four reads and only parsing them; and the tab screenshot
// against the same client's capture and base64 decode. Best of the rounds,
// the two taking turns; prints both and the ratios with their targets.
#include <cstdio>
#include <sstream>

#include <boost/json/object.hpp>

#include "bench_support.hpp"
#include "browser_fixture.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/cdp/endpoint.hpp"
#include "driver/browser/prepare.hpp"
#include "driver/browser/semantic_snapshot.hpp"
#include "driver/browser/tools.hpp"
#include "driver/browser/validation.hpp"
#include "driver/browser/viewport.hpp"
#include "round_peer.hpp"
#include "base/test_paths.hpp"

namespace {

using namespace quv::browser;
using velmoran::bench::await;
using velmoran::bench::ms_since;

// Each round times kReads operations as one block and the fastest block is kept, so the printed
// "each" figures are averages inside the best round, not the fastest single read. The peer is
// given kReads too, and its block is divided by the same number.
constexpr int kRounds = 5;
constexpr int kReads = 10;

}  // namespace

int main() {
  auto bench = velmoran::bench::start_browser_bench();
  if (!bench) return 1;
  BrowserEngine& engine = *bench->engine;
  const auto executor = bench->executor;
  const std::string src = ::velmoran::test_support::source_dir();
  velmoran::test_support::NodePeer pages("snapshot_pages.mjs");
  // The first line from the script is read as one word and then the port. The word is only skipped
  // over, and the port goes into the page URL below.
  std::istringstream ports(pages.read_line());
  std::string word;
  int page_port = 0;
  ports >> word >> page_port;

  auto bound = velmoran::bench::launch_and_bind(*bench, "bench");
  if (!bound) return 1;
  const std::string tab = bound->tabs.at(0).first;
  // Validated once here for the socket and session id it returns, which the navigation and the
  // polling below use to send DevTools commands to the tab directly.
  auto valid = await(executor, validate_browser_binding(engine, "bench", bound->target_id, tab, nullptr));
  if (!valid) {
    std::printf("our validation failed: %s\n", valid.error().message.c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(page_port) + "/big?n=5000";
  (void)await(executor, cdp::call_cdp(valid->socket, "Page.navigate", boost::json::object{{"url", url}}, valid->session_id));
  // Polls until the page reports itself loaded, so that loading is not part of the timed reads.
  // With 50 ms between tries, 200 tries come to about 10 s plus the time of the calls.
  for (int i = 0; i < 200; ++i) {
    auto state = await(executor, cdp::call_cdp(valid->socket, "Runtime.evaluate",
                                               boost::json::object{{"expression", "document.readyState"}, {"returnByValue", true}},
                                               valid->session_id));
    boost::system::error_code ec;
    // A failed call, a reply without this path and a value other than "complete" all mean "not
    // yet" and lead to another try. The error_code form returns null for an absent path instead of
    // throwing.
    const auto* v = state ? state->find_pointer("/result/value", ec) : nullptr;
    if (v && v->is_string() && v->get_string() == "complete") break;
    ::usleep(50000);
  }
  // The peer gets the address of the tab's own page socket, while our commands above go through
  // the validated socket with a session id.
  const std::string page_url = "ws://127.0.0.1:" + std::to_string(*cdp::endpoint_port(bound->endpoint_url)) +
                               "/devtools/page/" + bound->tabs.at(0).second.cdp_target_id;
  velmoran::bench::RoundPeer reference({"node", src + "/bench/driver_browser_snapshot_cri.mjs", src + "/tests/peers",
                                        page_url, std::to_string(kReads)});
  // 1e300 is larger than any real time, so the first round always replaces it in std::min.
  double ours = 1e300, theirs = 1e300, our_shot = 1e300, their_shot = 1e300;
  std::uint64_t nodes = 0;
  std::uint32_t width = 0, height = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i) {
      auto s = await(executor, semantic_page_snapshot(engine, SemanticRequest{"bench", bound->target_id, tab}));
      if (!s) {
        std::printf("our snapshot failed: %s\n", s.error().message.c_str());
        return 1;
      }
      nodes = s->total_nodes;
    }
    ours = std::min(ours, ms_since(start));
    // A negative time means the round failed. It has to be caught before std::min, which would
    // otherwise keep it as the best.
    const double plain = reference.round("snapshot");
    if (plain < 0) return 1;
    theirs = std::min(theirs, plain);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i) {
      auto shot = await(executor, capture_tab_screenshot(engine, "bench", bound->target_id, tab, std::nullopt));
      if (!shot) {
        std::printf("our screenshot failed: %s\n", shot.error().message.c_str());
        return 1;
      }
      width = shot->width;
      height = shot->height;
    }
    our_shot = std::min(our_shot, ms_since(start));
    const double plain_shot = reference.round("screenshot");
    if (plain_shot < 0) return 1;
    their_shot = std::min(their_shot, plain_shot);
  }
  (void)await(executor, end_browser_session(engine, "bench"));

  std::printf("semantic_v2 of a 5,000-element page (%llu ranked nodes), %d reads (best of %d)\n",
              static_cast<unsigned long long>(nodes), kReads, kRounds);
  std::printf("  ours, reads + model + ranking + outline: %.1f ms each   chrome-remote-interface, the four reads: %.1f ms each\n",
              ours / kReads, theirs / kReads);
  // Both totals cover kReads reads, so the count cancels out: 300 ms against 200 ms prints 30.0
  // and 20.0 ms each, and 1.50x. The target is only printed; missing it does not change the exit
  // code.
  std::printf("  ratio: %.2fx (target <= 1.2x)\n", ours / theirs);
  std::printf("tab screenshot %ux%u, %d captures (best of %d)\n", width, height, kReads, kRounds);
  std::printf("  ours: %.1f ms each   chrome-remote-interface with base64 decode: %.1f ms each\n", our_shot / kReads,
              their_shot / kReads);
  std::printf("  ratio: %.2fx (target <= 1.0x)\n", our_shot / their_shot);
  return 0;
}
