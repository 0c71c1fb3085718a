// The DevTools client against the npm client on one headless Chromium, in
// one run: 10,000 sequential Target.getTargets on one socket, the same with
// 100 in flight, and DOM.getDocument {depth -1, pierce true} of a generated
// page of about 200,000 nodes timed to a parsed value. Prints both sides
// (best of three, the clients taking turns) and the ratios with their
// targets.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <stdexcept>
#include <vector>

#include "base/async.hpp"
#include "base/loops.hpp"
#include "bench_support.hpp"
#include "round_peer.hpp"
#include "driver/browser/cdp/cdp_test_support.hpp"
#include "driver/browser/cdp/command.hpp"
#include "base/test_paths.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace quv::browser::cdp;

// Should stay a multiple of kInFlight, since each lane sends kCommands / kInFlight commands:
// 10,000 / 100 gives 100 each. With 300 lanes the division would give 33, so 9,900 commands would
// be sent while the rates still assumed 10,000.
constexpr int kCommands = 10000;
constexpr int kInFlight = 100;
constexpr int kDocuments = 5;

// 1,000 rows of 100 spans, each with its text: 201,000 nodes under <body>.
constexpr const char* kBuildPage = R"(
  for (let r = 0; r < 1000; r++) {
    const row = document.createElement('div');
    row.className = 'row-' + r;
    for (let c = 0; c < 100; c++) {
      const cell = document.createElement('span');
      cell.setAttribute('data-cell', String(c));
      cell.textContent = 'cell ' + r + ':' + c;
      row.appendChild(cell);
    }
    document.body.appendChild(row);
  }
  document.getElementsByTagName('*').length)";

using velmoran::bench::ms_since;

// Counts the node itself plus everything below it, recursing as deep as the document nests. One
// row of the built page gives 1 div + 100 spans + 100 texts = 201, and 1,000 rows give 201,000.
std::size_t count_nodes(const json::value& node) {
  std::size_t n = 1;
  if (const auto* object = node.if_object()) {
    for (const char* key : {"children", "shadowRoots", "pseudoElements"}) {
      if (const auto* list = object->if_contains(key); list && list->is_array()) {
        for (const auto& child : list->get_array()) n += count_nodes(child);
      }
    }
    // A frame's document is a single node, not a list, so it is followed apart from the arrays
    // above.
    if (const auto* content = object->if_contains("contentDocument")) n += count_nodes(*content);
  }
  return n;
}


struct Sockets {
  CdpSocketRef browser;
  CdpSocketRef page;
  std::string page_url;
};

// Connects to the browser, finds a page target through it, connects to that page and builds the
// large tree there. The build's reply is awaited, so the tree is in place before either client is
// timed. The first failed step ends the sequence with its error.
asio::awaitable<velmoran::Result<Sockets>> open_sockets(const quv::browser::cdp::testing::Chromium& chromium) {
  Sockets out;
  auto browser = co_await open_cdp_socket(chromium.url());
  if (!browser) co_return std::unexpected(std::move(browser.error()));
  out.browser = *browser;
  auto targets = co_await call_cdp(out.browser, "Target.getTargets", json::object{});
  if (!targets) co_return std::unexpected(std::move(targets.error()));
  std::string page;
  // There is no break, so with several page targets the last one listed is used.
  for (const auto& info : targets->at("targetInfos").as_array()) {
    if (info.at("type") == "page") page = std::string(info.at("targetId").as_string());
  }
  out.page_url = "ws://127.0.0.1:" + std::to_string(chromium.port()) + "/devtools/page/" + page;
  auto page_socket = co_await open_cdp_socket(out.page_url);
  if (!page_socket) co_return std::unexpected(std::move(page_socket.error()));
  out.page = *page_socket;
  json::object build;
  build["expression"] = kBuildPage;
  build["returnByValue"] = true;
  auto built = co_await call_cdp(out.page, "Runtime.evaluate", std::move(build));
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return out;
}

// Sends the next command only after the previous reply has arrived, so this measures round trips.
// Returns the milliseconds for all the commands, or -1 at the first failure.
asio::awaitable<double> sequential(CdpSocketRef socket) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCommands; ++i) {
    auto reply = co_await call_cdp(socket, "Target.getTargets", json::object{});
    if (!reply) co_return -1;
  }
  co_return ms_since(start);
}

// Keeps up to kInFlight commands open by running that many lanes, each of which waits for its own
// reply before sending again. Lanes do not wait for one another.
asio::awaitable<double> pipelined(CdpSocketRef socket) {
  auto executor = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  velmoran::async::Notify done(executor);
  // Every lane changes this counter and the flag below without a lock or an atomic, which relies
  // on main running them all on a pool of one loop.
  int lanes_left = kInFlight;
  bool failed = false;
  for (int lane = 0; lane < kInFlight; ++lane) {
    auto run_lane = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCommands / kInFlight; ++i) {
        auto reply = co_await call_cdp(socket, "Target.getTargets", json::object{});
        // A failed lane records the failure and carries on, so it still reaches the countdown.
        // Leaving early would keep lanes_left above zero and done.wait() would not return.
        if (!reply) failed = true;
      }
      // The notify is a lane's last use of the shared locals. Once it fires, pipelined may finish
      // and its frame, which holds them, goes away.
      if (--lanes_left == 0) done.notify();
    };
    // The lambda is passed uncalled so that co_spawn keeps its own copy of the closure while the
    // coroutine runs; run_lane itself ends with each pass of the loop. The captured references
    // stay valid because pipelined waits below.
    asio::co_spawn(executor, run_lane, asio::detached);
  }
  co_await done.wait();
  co_return failed ? -1 : ms_since(start);
}

// The time to parsed values; `nodes` counts the last one's.
asio::awaitable<double> documents(CdpSocketRef socket, std::size_t& nodes) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kDocuments; ++i) {
    json::object params;
    // Depth -1 asks for the whole tree, and pierce for shadow roots and frame documents too, which
    // is why count_nodes follows those keys.
    params["depth"] = -1;
    params["pierce"] = true;
    auto document = co_await send_cdp_command(socket, "DOM.getDocument", std::move(params), std::nullopt,
                                              std::chrono::seconds(120));
    if (!document) co_return -1;
    nodes = count_nodes(document->at("root"));
  }
  co_return ms_since(start);
}

}  // namespace

int main() {
  quv::browser::cdp::testing::Chromium chromium;
  velmoran::async::LoopPool loops(1);
  const auto executor = loops.next();
  // Blocks the main thread until the coroutine ends on the loop. An exception inside it, such as a
  // missing key in at(), is rethrown here by get().
  auto opened = asio::co_spawn(executor, open_sockets(chromium), asio::use_future).get();
  if (!opened) {
    std::printf("our client failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  const std::string src = ::velmoran::test_support::source_dir();
  velmoran::bench::RoundPeer reference({"node", src + "/bench/driver_cdp_cri.mjs", src + "/tests/peers",
                                        chromium.url(), opened->page_url, std::to_string(kCommands),
                                        std::to_string(kInFlight), std::to_string(kDocuments)});

  // Best of three, the two clients taking turns so that neither meets a
  // browser the other has warmed or tired.
  struct Best {
    double ours = 1e300, theirs = 1e300;
  } seq, pipe, doc;
  std::size_t nodes = 0;
  // A failure sticks: rounds of 900, -1 and 850 leave 900, then -1, then min(-1, 850) = -1. The
  // check after the rounds therefore sees a failure from any of them.
  const auto keep = [](double& best, double took) { best = took < 0 ? -1 : std::min(best, took); };
  for (int round = 0; round < 3; ++round) {
    keep(seq.ours, asio::co_spawn(executor, sequential(opened->browser), asio::use_future).get());
    keep(seq.theirs, reference.round("sequential"));
    keep(pipe.ours, asio::co_spawn(executor, pipelined(opened->browser), asio::use_future).get());
    keep(pipe.theirs, reference.round("pipelined"));
    keep(doc.theirs, reference.round("document"));
    keep(doc.ours, asio::co_spawn(executor, documents(opened->page, nodes), asio::use_future).get());
  }
  for (const auto& best : {seq, pipe, doc}) {
    if (best.ours < 0 || best.theirs < 0) {
      std::printf("a round failed\n");
      return 1;
    }
  }

  std::printf("%d sequential Target.getTargets on one socket (best of 3)\n", kCommands);
  std::printf("  ours: %.1f ms   chrome-remote-interface: %.1f ms\n", seq.ours, seq.theirs);
  std::printf("  ratio: %.2fx (target <= 0.9x)\n", seq.ours / seq.theirs);
  std::printf("%d Target.getTargets, %d in flight (best of 3)\n", kCommands, kInFlight);
  // Commands divided by milliseconds, times 1000, gives commands a second: 10,000 in 500 ms is
  // 20,000/s.
  std::printf("  ours: %.0f/s   chrome-remote-interface: %.0f/s\n", kCommands / pipe.ours * 1000,
              kCommands / pipe.theirs * 1000);
  // The times are divided the other way round from the other two ratios, so here higher is better
  // for ours: 500 ms against 650 ms prints 1.30x.
  std::printf("  throughput ratio: %.2fx (target >= 1.2x)\n", pipe.theirs / pipe.ours);
  std::printf("DOM.getDocument {depth -1, pierce true} of a %zu-node page, %d replies (best of 3)\n", nodes,
              kDocuments);
  std::printf("  ours: %.1f ms a reply   chrome-remote-interface: %.1f ms a reply\n", doc.ours / kDocuments,
              doc.theirs / kDocuments);
  std::printf("  ratio: %.2fx (target <= 0.7x)\n", doc.ours / doc.theirs);
  return 0;
}
