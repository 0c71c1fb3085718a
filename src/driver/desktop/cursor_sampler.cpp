#include "driver/desktop/cursor_sampler.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/fs.hpp"
#include "base/threads.hpp"

namespace quv::desktop {

namespace {
constexpr auto kPeriod = std::chrono::milliseconds(33);
constexpr std::size_t kBuffer = 8192;
}  // namespace

struct CursorSampler::State {
  velmoran::proc::Fd file;
  std::chrono::steady_clock::time_point start;
  PointerReader read;
  std::mutex mutex;
  std::condition_variable woken;
  bool stop = false;
  std::uint64_t samples = 0;
  velmoran::threads::Joinable thread;

  void run() {
    std::string buffer;
    buffer.reserve(kBuffer);
    const auto flush = [&] {
      // A failed write only thins out the trace.
      if (!buffer.empty()) (void)velmoran::fs::write_all(file.get(), buffer);
      buffer.clear();
    };
    std::unique_lock lock(mutex);
    while (!stop) {
      lock.unlock();
      if (auto at = read()) {
        const auto now = std::chrono::steady_clock::now();
        const auto t = now > start ? std::chrono::duration_cast<std::chrono::milliseconds>(now - start)
                                   : std::chrono::milliseconds(0);
        const std::string line = cursor_sample_line(t, at->first, at->second);
        if (buffer.size() + line.size() > kBuffer) flush();
        buffer += line;
        ++samples;
      }
      const auto deadline = std::chrono::steady_clock::now() + kPeriod;
      lock.lock();
      woken.wait_until(lock, deadline, [&] { return stop; });
    }
    lock.unlock();
    flush();
    file = velmoran::proc::Fd();
  }
};

std::string cursor_sample_line(std::chrono::milliseconds t, std::int32_t x, std::int32_t y) {
  return fmt::format("{{\"t_ms\":{}.000,\"x\":{}.00,\"y\":{}.00}}\n", t.count(), x, y);
}

velmoran::Result<std::unique_ptr<CursorSampler>> start_cursor_sampler(velmoran::proc::Fd file,
                                                                      std::chrono::steady_clock::time_point start,
                                                                      PointerReader read) {
  std::unique_ptr<CursorSampler> sampler(new CursorSampler());
  auto state = std::make_shared<CursorSampler::State>();
  state->file = std::move(file);
  state->start = start;
  state->read = std::move(read);
  auto thread = velmoran::threads::start_joinable("quv-cursor", [state] { state->run(); });
  if (!thread) return std::unexpected(thread.error());
  state->thread = std::move(*thread);
  sampler->state_ = std::move(state);
  return sampler;
}

std::uint64_t stop_cursor_sampler(CursorSampler& sampler) {
  const auto& state = sampler.state_;
  if (!state || !state->thread.running()) return 0;
  {
    std::lock_guard lock(state->mutex);
    state->stop = true;
  }
  state->woken.notify_all();
  state->thread.join();
  return state->samples;
}

CursorSampler::~CursorSampler() { stop_cursor_sampler(*this); }

}  // namespace quv::desktop
