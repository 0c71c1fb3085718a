// Two rows, each a ratio measured in one run; printed, nothing is asserted:
// - the thread ruler's layout for a paint of a thread of 50,000 marks
//   against one of 50, while the transcript scrolls by a row a frame
//   (target <= 2: the work follows the marks near the track, not the
//   thread's length; a few marks are pinned, as a user pins them);
// - the agent's screen pulled over loopback (get_screen, the reply read and
//   parsed, its piece taken, the frame decoded, one request at a time as
//   the preview asks) in frames a second, against one over the time a
//   frame's decoding alone takes (target >= 0.8: the stream is bound by
//   decoding, not by its messages). The frame is a 1280 x 800 JPEG of a
//   busy screen, as the service serves them; the server only answers.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include "bench_support.hpp"
#include "canned_server.hpp"
#include "base/text.hpp"
#include "desktop/shell/ruler.hpp"
#include "desktop/shell/screen.hpp"
#include "protocol/server_message.hpp"

namespace {

namespace thread = velmoran::desktop::thread;
namespace beast = boost::beast;

std::vector<thread::RulerMark> marks_of(std::size_t n) {
  std::vector<thread::RulerMark> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({i * 2, i % 2 ? thread::MarkKind::Reply : thread::MarkKind::UserMessage, i % 9973 == 5});
  }
  return out;
}

void ruler_layout(benchmark::State& state, std::size_t count) {
  const auto marks = marks_of(count);
  const auto anchors = thread::ruler_anchors(marks);
  thread::RulerState ruler;
  thread::RulerFrame frame;
  frame.height = 900;
  frame.dt = 1.0f / 60;
  const std::size_t rows = marks.size() * 2;
  // Settled once, as a thread that has been open a while.
  frame.animations_off = true;
  (void)thread::layout_ruler(ruler, marks, anchors, frame);
  frame.animations_off = false;
  std::size_t at = rows / 2;
  for (auto _ : state) {
    at = at + 1 < rows ? at + 1 : 0;
    frame.first_row = at;
    frame.last_row = std::min(rows, at + 8);
    benchmark::DoNotOptimize(thread::layout_ruler(ruler, marks, anchors, frame));
  }
}
void BM_RulerOf50(benchmark::State& state) { ruler_layout(state, 50); }
void BM_RulerOf50000(benchmark::State& state) { ruler_layout(state, 50'000); }
BENCHMARK(BM_RulerOf50)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(3);
BENCHMARK(BM_RulerOf50000)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(3);

// A screen with windows and lines of text-like marks on it, as base64 JPEG.
std::string screen_frame_text() {
  QImage image(1280, 800, QImage::Format_RGB32);
  image.fill(QColor(40, 44, 52));
  QPainter painter(&image);
  std::uint32_t seed = 7;
  const auto next = [&seed](int below) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(below));
  };
  for (int w = 0; w < 6; ++w) {
    const QRect box(next(900), next(500), 300 + next(300), 200 + next(250));
    painter.fillRect(box, QColor(230 - w * 10, 230, 225));
    for (int y = box.top() + 30; y < box.bottom() - 10; y += 14) {
      for (int x = box.left() + 10; x < box.right() - 40;) {
        const int word = 12 + next(40);
        painter.fillRect(QRect(x, y, word, 8), QColor(next(120), next(120), next(160)));
        x += word + 6;
      }
    }
  }
  painter.end();
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 80);
  return velmoran::text::base64_encode(std::string_view(jpeg.constData(), static_cast<std::size_t>(jpeg.size())));
}

const std::string& frame_text() {
  static const std::string text = screen_frame_text();
  return text;
}

// Decoding alone, each frame shown as the preview shows it (the one two
// frames old released).
void BM_ScreenDecode(benchmark::State& state) {
  thread::ScreenPreview preview;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto frame = thread::decode_frame_image(frame_text());
    if (!frame) {
      state.SkipWithError("the frame does not decode");
      break;
    }
    benchmark::DoNotOptimize(thread::show_screen_frame(preview, ++n, std::move(*frame)));
  }
}

void BM_ScreenStream(benchmark::State& state) {
  const std::string& text = frame_text();
  velmoran::bench::CannedServer server(fmt::format(
      R"({{"type":"screen","reply_to":0,"thread_id":"t","frame":1,"mime_type":"image/jpeg","total":{},"offset":0,"data":"{}"}})",
      text.size(), text));
  boost::asio::io_context io;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port});
  ws.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/ws");
  ws.read_message_max(std::size_t{64} << 20);
  beast::flat_buffer buffer;
  ws.read(buffer);  // hello
  buffer.consume(buffer.size());
  thread::ScreenPreview preview;
  std::uint64_t id = 0;
  for (auto _ : state) {
    preview.requested_at = std::chrono::steady_clock::now();
    preview.request_id = ++id;
    ws.write(boost::asio::buffer(
        fmt::format(R"({{"type":"get_screen","id":{},"thread_id":"t","frame":0,"offset":0}})", id)));
    ws.read(buffer);
    auto message = velmoran::protocol::parse_server_message(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    using velmoran::protocol::ServerMessage;
    const auto* reply =
        message ? std::get_if<ServerMessage::Screen>(static_cast<const ServerMessage::variant*>(&*message)) : nullptr;
    if (!reply || reply->reply_to != id) {
      state.SkipWithError("no screen reply");
      break;
    }
    auto complete = thread::take_screen_chunk(preview, {reply->frame, reply->total, reply->offset, reply->data},
                                           std::chrono::steady_clock::now());
    auto frame = complete ? thread::decode_frame_image(complete->text) : std::nullopt;
    if (!frame) {
      state.SkipWithError("the frame did not arrive whole");
      break;
    }
    benchmark::DoNotOptimize(thread::show_screen_frame(preview, complete->frame, std::move(*frame)));
  }
  ws.close(beast::websocket::close_code::normal);
}
BENCHMARK(BM_ScreenDecode)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3);
BENCHMARK(BM_ScreenStream)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto ratio = times.ratio("BM_RulerOf50000", "BM_RulerOf50")) {
    fmt::print("ruler layout of 50,000 marks / of 50 marks: {:.2f} (target <= 2)\n", *ratio);
  }
  // Frames a second against one over the decode time: decode / loop.
  if (auto ratio = times.ratio("BM_ScreenDecode", "BM_ScreenStream")) {
    fmt::print("screen frames a second over loopback / one over a frame's decode time: {:.2f} (target >= 0.8)\n",
               *ratio);
  }
  return 0;
}
