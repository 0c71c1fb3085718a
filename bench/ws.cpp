// The /ws request path against a Node `ws` server (tests/peers/ws_answer_server.mjs)
// that parses the same frames with JSON.parse and answers with the same
// replies, both driven by the same client in one run:
// - the built velmoran_service on a service.db of 2,000 threads, list_projects
//   and list_threads from 1, 10 and 100 clients, one request in flight per
//   client or 16 pipelined;
// - the edge alone (an in-process dispatcher that answers `ok` through a
//   request task), on one connection loop and on as many as the service runs;
// - 1,024 pushes broadcast to 100 readers;
// - the floor under one client: a blocking server that only sends a canned
//   reply.
// Prints req/s, p50/p99 and the CPU each server process spends on a request
// (from its own /proc times over the measured window) for both and the
// ratios; asserts nothing. The first
// argument, when given, runs only the rows whose "<request> <clients>x<depth>"
// holds it (to profile one).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "../tests/e2e/service_harness.hpp"
#include "canned_server.hpp"
#include "base/ids.hpp"
#include "base/loops.hpp"
#include "protocol/client_message.hpp"
#include "service/edge/endpoint.hpp"
#include "service/storage/projects.hpp"
#include "service/storage/threads.hpp"
#include "base/test_paths.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace edge = velmoran::service::edge;
namespace storage = velmoran::service::storage;
namespace e2e = velmoran::e2e;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProjects = 20;
constexpr int kThreads = 2000;
// How long a row runs before it counts, and how long it counts. A
// list_threads reply is 1.2 MB, and 160 or 1,600 of them in flight take
// seconds to come back at all.
struct Phases {
  std::chrono::milliseconds warm_up;
  std::chrono::milliseconds measured;
};
constexpr Phases kShortPhases{std::chrono::milliseconds(300), std::chrono::milliseconds(1500)};
constexpr Phases kLongPhases{std::chrono::milliseconds(3000), std::chrono::milliseconds(4000)};
// Client threads: enough that the client is not what bounds a row, few
// enough to leave the servers their cores.
constexpr std::size_t kClientThreads = 4;
// The service's connection loops (start-up runs as many).
const unsigned kServiceLoops = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);

// Answers every request with `ok` from a request task; a search named
// "broadcast" first pushes `limit` messages to every connection.
class Answering final : public edge::Dispatcher {
 public:
  explicit Answering(edge::PushChannel::Sender pushes) : pushes_(std::move(pushes)) {}
  asio::awaitable<velmoran::Result<edge::Reply>> handle(velmoran::protocol::ClientMessage request,
                                                        edge::ClientHandle) override {
    if (auto* search = std::get_if<velmoran::protocol::request::SearchThreads>(&request)) {
      for (std::uint64_t n = 0; n < search->limit; ++n) {
        pushes_.send(std::make_shared<const std::string>(fmt::format(R"({{"type":"push","n":{}}})", n)));
      }
    }
    co_return edge::Reply{edge::Lane::reply, fmt::format(R"({{"type":"ok","reply_to":{}}})", request.id())};
  }

 private:
  edge::PushChannel::Sender pushes_;
};

// The edge on a runtime of its own: the listener on one io thread, the
// connections on `loops` loops, as start-up runs them.
struct EdgeHost {
  explicit EdgeHost(unsigned loop_count) : loops(loop_count) {
    auto pushes = edge::PushChannel::make(edge::kPushCapacity).first;
    auto state = std::make_shared<edge::EdgeState>(pushes, loops);
    state->dispatcher = std::make_shared<Answering>(pushes);
    state->blocking = pool.get_executor();
    state->log = [](auto...) {};
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, edge::serve_listener(std::move(acceptor), state, {}), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~EdgeHost() {
    io.stop();
    thread.join();
    loops.stop();
    pool.join();
    loops.shutdown();
  }
  velmoran::async::LoopPool loops;
  asio::io_context io;
  asio::thread_pool pool{1};
  std::thread thread;
  std::uint16_t port = 0;
};

// The built service on a data folder of kProjects projects and kThreads threads.
struct Service {
  Service() {
    setenv("VELMORAN_BIN_DIR", (::velmoran::test_support::binary_dir() + "/src").c_str(), 0);
    seed();
    port = static_cast<std::uint16_t>(e2e::free_port());
    process.emplace(box.argv(), box.env({{"VELMORAN_BIND", "127.0.0.1"}, {"VELMORAN_PORT", std::to_string(port)}}));
    if (!process->wait_for("listening on")) throw std::runtime_error("the service did not start: " + process->err());
  }
  ~Service() {
    process->signal(SIGINT);
    process->wait();
  }
  void seed() const {
    std::filesystem::create_directories(box.data());
    auto store = storage::open_store(box.db());
    if (!store) throw std::runtime_error(store.error().full());
    std::vector<std::string> projects;
    for (int p = 0; p < kProjects; ++p) {
      const std::string id = velmoran::ids::uuid_v7();
      auto added = storage::add_project(*store, id, fmt::format("/srv/projects/project-{:02}", p),
                                        fmt::format("git@forge.test:team/project-{:02}.git", p), 1000 + p);
      if (!added) throw std::runtime_error(added.error().full());
      projects.push_back(id);
    }
    for (int t = 0; t < kThreads; ++t) {
      auto made = storage::insert_thread(*store, velmoran::ids::uuid_v7(), projects[static_cast<std::size_t>(t % kProjects)],
                                         fmt::format("/srv/projects/project-{:02}", t % kProjects), std::nullopt,
                                         fmt::format("Thread number {} of the benchmark", t), 2000 + t);
      if (!made) throw std::runtime_error(made.error().full());
    }
  }
  e2e::Sandbox box;
  std::optional<e2e::Process> process;
  std::uint16_t port = 0;
};

// The Node server, told the replies to give through a file of JSON lines.
struct NodeServer {
  explicit NodeServer(const std::vector<std::string>& replies) {
    char tmpl[] = "/tmp/velmoran_ws_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string lines;
    for (const auto& r : replies) lines += r + "\n";
    e2e::write_file(dir / "replies.jsonl", lines);
    velmoran::proc::SpawnOptions options;
    options.pipe_input = true;
    options.pipe_output = true;
    options.error_fd = STDERR_FILENO;
    auto started = velmoran::proc::Child::spawn(
        {"node", ::velmoran::test_support::source_dir() + "/tests/peers/ws_answer_server.mjs", (dir / "replies.jsonl").string()}, options);
    if (!started) throw std::runtime_error(started.error().full());
    child.emplace(std::move(*started));
    input = child->take_input();
    velmoran::proc::Fd output = child->take_output();
    std::string line;
    char c;
    while (read(output.get(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("LISTEN ")) throw std::runtime_error("node server did not start: " + line);
    port = static_cast<std::uint16_t>(std::stoi(line.substr(7)));
  }
  // Closing its input ends the server.
  ~NodeServer() {
    input.reset();
    child->wait();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::optional<velmoran::proc::Child> child;
  velmoran::proc::Fd input;
  std::uint16_t port = 0;
};

using Socket = beast::websocket::stream<asio::ip::tcp::socket>;

std::unique_ptr<Socket> open(asio::io_context& io, std::uint16_t port) {
  auto ws = std::make_unique<Socket>(io);
  ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws->next_layer().set_option(asio::ip::tcp::no_delay(true));
  ws->read_message_max(std::size_t{64} << 20);
  ws->handshake("127.0.0.1", "/ws");
  ws->text(true);
  beast::flat_buffer hello;
  ws->read(hello);
  return ws;
}

// The reply_to of a message, or none (a push). Both servers write it right
// after the type.
std::optional<std::uint64_t> reply_to(std::string_view text) {
  constexpr std::string_view kKey = R"("reply_to":)";
  const auto at = text.substr(0, 64).find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const char* p = text.data() + at + kKey.size();
  const char* end = text.data() + text.size();
  if (p == end || *p < '0' || *p > '9') return std::nullopt;
  std::uint64_t id = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) id = id * 10 + static_cast<std::uint64_t>(*p - '0');
  return id;
}

// The one answer to one request, to hand to the Node server.
std::string ask(std::uint16_t port, std::string_view type) {
  asio::io_context io;
  auto ws = open(io, port);
  ws->write(asio::buffer(fmt::format(R"({{"type":"{}","id":1}})", type)));
  for (beast::flat_buffer buffer;; buffer.consume(buffer.size())) {
    ws->read(buffer);
    std::string text = beast::buffers_to_string(buffer.data());
    if (reply_to(text) == 1u) return text;
  }
}

struct Rate {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  double cpu_us = 0;  // the server's CPU a request; 0 when not measured
};

// CPU seconds a process has used, user and system, all its threads.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis, from the state (the
  // third field) on: utime is the fourteenth, stime the fifteenth.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Window {
  Clock::time_point from;
  Clock::time_point until;
};

// Appends a client's text frame, masked with a zero key (so the payload
// goes as it is).
void append_frame(std::string& out, std::string_view text) {
  out += static_cast<char>(0x81);
  if (text.size() < 126) {
    out += static_cast<char>(0x80 | text.size());
  } else {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(text.size() >> 8);
    out += static_cast<char>(text.size() & 0xff);
  }
  out.append(4, '\0');
  out += text;
}

// The next whole frame from the server in `bytes` (unmasked, as servers
// send): its payload and the bytes it took, or how many it needs when it is
// not all there yet.
struct Frame {
  std::string_view payload;
  std::size_t size = 0;
  std::size_t needed = 0;
};
Frame next_frame(std::string_view bytes) {
  if (bytes.size() < 2) return {{}, 0, 2};
  const auto byte = [&](std::size_t k) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[k])); };
  std::uint64_t length = byte(1) & 127;
  std::size_t head = 2;
  if (length == 126) {
    if (bytes.size() < 4) return {{}, 0, 4};
    length = byte(2) << 8 | byte(3);
    head = 4;
  } else if (length == 127) {
    if (bytes.size() < 10) return {{}, 0, 10};
    length = 0;
    for (std::size_t k = 2; k < 10; ++k) length = length << 8 | byte(k);
    head = 10;
  }
  const std::size_t size = head + static_cast<std::size_t>(length);
  if (bytes.size() < size) return {{}, 0, size};
  return {bytes.substr(head, size - head), size, 0};
}

// One client connection: keeps `depth` requests in flight until the window
// closes, and records the latency of every reply that lands inside it. It
// frames its requests and reads the servers' frames itself, with one read
// for all that has come and one write for the requests that answers, so
// the client is not what bounds a row.
asio::awaitable<void> drive_one(asio::ip::tcp::socket& socket, int depth, std::string type, Window window,
                                std::vector<double>& latencies) {
  std::vector<Clock::time_point> sent;
  sent.reserve(1 << 16);
  std::string out;
  auto queue = [&] {
    append_frame(out, fmt::format(R"({{"type":"{}","id":{}}})", type, sent.size()));
    sent.push_back(Clock::now());
  };
  auto flush = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
    out.clear();
  };
  for (int i = 0; i < depth; ++i) queue();
  co_await flush();
  std::size_t in_flight = static_cast<std::size_t>(depth);
  std::string in(std::size_t{1} << 16, '\0');
  std::size_t have = 0;
  while (in_flight > 0) {
    have += co_await socket.async_read_some(asio::buffer(in.data() + have, in.size() - have), asio::use_awaitable);
    const auto now = Clock::now();
    std::size_t at = 0;
    for (;;) {
      const Frame frame = next_frame(std::string_view(in).substr(at, have - at));
      if (frame.size == 0) {
        if (frame.needed > in.size()) in.resize(frame.needed);
        break;
      }
      at += frame.size;
      const auto id = reply_to(frame.payload);
      if (!id || *id >= sent.size()) continue;
      --in_flight;
      if (now >= window.from && now < window.until) {
        latencies.push_back(std::chrono::duration<double, std::micro>(now - sent[*id]).count());
      }
      if (now < window.until) {
        queue();
        ++in_flight;
      }
    }
    std::memmove(in.data(), in.data() + at, have - at);
    have -= at;
    if (have == in.size()) in.resize(in.size() * 2);
    if (!out.empty()) co_await flush();
  }
  // A close frame, then the server's close and its end of the stream.
  append_frame(out, "");
  out[0] = static_cast<char>(0x88);
  co_await flush();
  char rest[256];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

// `server`, when not 0, is the process whose CPU the window measures.
Rate drive(std::uint16_t port, int clients, int depth, std::string_view type, pid_t server = 0) {
  const Phases phases = type == "list_threads" ? kLongPhases : kShortPhases;
  const std::size_t threads = std::min<std::size_t>(kClientThreads, static_cast<std::size_t>(clients));
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::ip::tcp::socket> sockets;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  for (std::size_t t = 0; t < threads; ++t) ios.push_back(std::make_unique<asio::io_context>());
  // Each opened and greeted through the WebSocket library, then driven on its bare socket.
  for (int c = 0; c < clients; ++c) {
    sockets.push_back(std::move(open(*ios[static_cast<std::size_t>(c) % threads], port)->next_layer()));
  }
  const auto start = Clock::now();
  const Window window{start + phases.warm_up, start + phases.warm_up + phases.measured};
  for (int c = 0; c < clients; ++c) {
    const auto i = static_cast<std::size_t>(c);
    asio::co_spawn(*ios[i % threads], drive_one(sockets[i], depth, std::string(type), window, latencies[i]),
                   asio::detached);
  }
  std::vector<std::thread> running;
  for (auto& io : ios) running.emplace_back([&io] { io->run(); });
  double cpu = 0;
  if (server != 0) {
    std::this_thread::sleep_until(window.from);
    const double before = cpu_seconds(server);
    std::this_thread::sleep_until(window.until);
    cpu = cpu_seconds(server) - before;
  }
  for (auto& t : running) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) return {};
  std::sort(all.begin(), all.end());
  const double seconds = std::chrono::duration<double>(phases.measured).count();
  return {static_cast<double>(all.size()) / seconds, all[all.size() / 2], all[all.size() * 99 / 100],
          cpu * 1e6 / static_cast<double>(all.size())};
}

// Seconds from the request to the moment every reader holds every push.
double broadcast(std::uint16_t port, int readers, int pushes) {
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      asio::io_context io;
      auto ws = open(io, port);
      ++ready;
      beast::flat_buffer buffer;
      for (int seen = 0; seen < pushes;) {
        ws->read(buffer);
        if (beast::buffers_to_string(buffer.data()).starts_with(R"({"type":"push")")) ++seen;
        buffer.consume(buffer.size());
      }
      ws->close(beast::websocket::close_code::normal);
    });
  }
  while (ready.load() < readers) std::this_thread::yield();
  asio::io_context io;
  auto control = open(io, port);
  const auto start = Clock::now();
  control->write(
      asio::buffer(fmt::format(R"({{"type":"search_threads","id":1,"query":"broadcast","limit":{}}})", pushes)));
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void print_header(std::string_view title) {
  fmt::print("\n{}\n", title);
  fmt::print("| request       | clients  | ours/s   | node/s   | x     | ours p50 / p99 us | node p50 / p99 us | p99 x | "
             "CPU us ours / node | CPU x |\n");
  fmt::print("|---------------|----------|----------|----------|-------|-------------------|-------------------|-------|"
             "--------------------|-------|\n");
}

void print_row(std::string_view what, int clients, int depth, const Rate& ours, const Rate& theirs) {
  const std::string cpu = ours.cpu_us > 0 && theirs.cpu_us > 0
                              ? fmt::format("{:>8.1f} / {:>7.1f} | {:>5.2f}", ours.cpu_us, theirs.cpu_us,
                                            ours.cpu_us / theirs.cpu_us)
                              : fmt::format("{:>18} | {:>5}", "-", "-");
  fmt::print("| {:<13} | {:>3} x {:<2} | {:>8.0f} | {:>8.0f} | {:>5.2f} | {:>7.0f} / {:>7.0f} | {:>7.0f} / {:>7.0f} | {:>5.2f} | "
             "{} |\n",
             what, clients, depth, ours.per_second, theirs.per_second,
             theirs.per_second > 0 ? ours.per_second / theirs.per_second : 0.0, ours.p50_us, ours.p99_us,
             theirs.p50_us, theirs.p99_us, ours.p99_us > 0 ? theirs.p99_us / ours.p99_us : 0.0, cpu);
  std::fflush(stdout);
}

constexpr std::pair<int, int> kShapes[] = {{1, 1}, {10, 1}, {100, 1}, {1, 16}, {10, 16}, {100, 16}};

// The rows by shape; `ours_pid`, when not 0, has its CPU measured.
std::map<std::pair<int, int>, std::pair<Rate, Rate>> compare(std::string_view only, std::string_view type,
                                                              std::uint16_t ours, pid_t ours_pid, std::uint16_t theirs,
                                                              pid_t theirs_pid) {
  std::map<std::pair<int, int>, std::pair<Rate, Rate>> rows;
  for (auto [clients, depth] : kShapes) {
    if (fmt::format("{} {}x{}", type, clients, depth).find(only) == std::string::npos) continue;
    const Rate a = drive(ours, clients, depth, type, ours_pid);
    const Rate b = drive(theirs, clients, depth, type, ours_pid != 0 ? theirs_pid : 0);
    print_row(type, clients, depth, a, b);
    rows[{clients, depth}] = {a, b};
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view only = argc > 1 ? argv[1] : "";
  Service service;
  std::vector<std::string> replies;
  for (std::string_view type : {"list_projects", "list_threads"}) replies.push_back(ask(service.port, type));
  fmt::print("velmoran_service on {} projects and {} threads: list_projects reply {} bytes, list_threads reply {} "
             "bytes\n",
             kProjects, kThreads, replies[0].size(), replies[1].size());
  NodeServer node(replies);
  const pid_t service_pid = service.process->pid();
  const pid_t node_pid = node.child->pid();
  print_header("velmoran_service against node ws (x: throughput ratio; p99 x: node's p99 over ours; CPU x: ours "
               "over node's)");
  const auto projects = compare(only, "list_projects", service.port, service_pid, node.port, node_pid);
  compare(only, "list_threads", service.port, service_pid, node.port, node_pid);
  std::map<int, Rate> floors;
  {
    velmoran::bench::CannedServer floor(replies[0]);
    for (int depth : {1, 16}) {
      if (fmt::format("list_projects 1x{}", depth).find(only) == std::string::npos) continue;
      const Rate r = drive(floor.port, 1, depth, "list_projects");
      floors[depth] = r;
      fmt::print("floor, one client x {}: a blocking server sending the canned list_projects reply: {:.0f}/s, p50 / p99 "
                 "{:.0f} / {:.0f} us\n",
                 depth, r.per_second, r.p50_us, r.p99_us);
    }
  }
  for (auto shape : {std::pair{1, 1}, std::pair{10, 1}, std::pair{1, 16}}) {
    const auto row = projects.find(shape);
    if (row == projects.end() || row->second.second.cpu_us <= 0) continue;
    fmt::print("list_projects {} x {}: service CPU / node's a request {:.2f} (target <= 0.33)\n", shape.first,
               shape.second, row->second.first.cpu_us / row->second.second.cpu_us);
  }
  if (const auto row = projects.find({1, 1}); row != projects.end() && floors.contains(1) && floors[1].per_second > 0) {
    fmt::print("list_projects 1 x 1: throughput / the floor's {:.2f} (target >= 0.9)\n",
               row->second.first.per_second / floors[1].per_second);
  }

  // list_hosts has no canned reply: Node answers it `ok`, as the edge does here.
  for (unsigned loops : {1u, kServiceLoops}) {
    EdgeHost host(loops);
    print_header(fmt::format("the edge alone on {} loop(s), answering `ok` from a request task, against node ws",
                             loops));
    compare(only, "list_hosts", host.port, 0, node.port, 0);
    const double ours = broadcast(host.port, 100, 1024);
    const double theirs = broadcast(node.port, 100, 1024);
    fmt::print("broadcast of 1024 pushes to 100 readers: velmoran {:.1f} ms | node ws {:.1f} ms | ratio {:.2f}\n",
               ours * 1e3, theirs * 1e3, theirs / ours);
  }
}
