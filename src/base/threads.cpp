/*
 * Starts POSIX threads and waits for them. Both public start functions go through start, which
 * passes a heap-allocated Start to run on the new thread. A Joinable holds the thread's id until
 * it is joined, and run_shares relies on that handle's destructor for its waiting.
 */
#include "base/threads.hpp"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace velmoran::threads {

namespace {

struct Start {
  std::string name;
  std::function<void()> entry;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // The system's limit is 16 bytes with the terminator; a longer name would be refused, not cut.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->entry();
  return nullptr;
}

Result<pthread_t> start(std::string name, std::function<void()> entry, std::size_t stack, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = stack == 0 ? 0 : pthread_attr_setstacksize(&attr, stack);
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto started = std::make_unique<Start>(Start{std::move(name), std::move(entry)});
  pthread_t thread{};
  // This side keeps ownership until creation succeeds, so a failure frees the Start. Afterwards
  // the thread may already have deleted it, and release() only forgets the pointer.
  if (rc == 0) rc = pthread_create(&thread, &attr, run, started.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(system_error("start a thread", rc));
  started.release();  // the thread owns it now
  return thread;
}

}  // namespace

Result<void> start_detached(std::string name, std::function<void()> entry, std::size_t stack) {
  auto started = start(std::move(name), std::move(entry), stack, true);
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

Joinable::Joinable(Joinable&& other) noexcept : thread_(std::exchange(other.thread_, std::nullopt)) {}

Joinable& Joinable::operator=(Joinable&& other) noexcept {
  if (this != &other) {
    // The thread held so far is waited for first; overwriting its id would leave it unjoined.
    join();
    thread_ = std::exchange(other.thread_, std::nullopt);
  }
  return *this;
}

Joinable::~Joinable() { join(); }

void Joinable::join() {
  if (!thread_) return;
  // Emptied before the wait, so a later join() or the destructor does nothing: an id may be joined
  // only once.
  const pthread_t thread = *std::exchange(thread_, std::nullopt);
  if (pthread_equal(thread, pthread_self())) {
    pthread_detach(thread);
  } else {
    pthread_join(thread, nullptr);
  }
}

Result<Joinable> start_joinable(std::string name, std::function<void()> entry, std::size_t stack) {
  auto started = start(std::move(name), std::move(entry), stack, false);
  if (!started) return std::unexpected(std::move(started.error()));
  return Joinable(*started);
}

// The threads use `share` by reference, which holds because `others` joins them as it is
// destroyed, even when share(0) throws. With count 3 and no thread for 2, the caller runs 0, then
// 2.
void run_shares(const std::string& name, unsigned count, const std::function<void(unsigned)>& share) {
  std::vector<Joinable> others;
  std::vector<unsigned> left;
  for (unsigned i = 1; i < count; ++i) {
    auto started = start_joinable(name, [&share, i] { share(i); });
    if (started) {
      others.push_back(std::move(*started));
    } else {
      left.push_back(i);
    }
  }
  if (count > 0) share(0);
  for (unsigned i : left) share(i);
}

// hardware_concurrency gives 0 when the number is unknown.
unsigned processors() { return std::max(1u, std::thread::hardware_concurrency()); }

bool spin_until(const std::function<bool()>& ready, std::chrono::microseconds limit) {
  // On one processor the other side cannot run while this one spins.
  static const bool alone = processors() == 1;
  if (alone) return ready();
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    // The clock is read once per 64 checks, so even a zero limit asks up to 64 times.
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } while (std::chrono::steady_clock::now() < until);
  return ready();
}

}  // namespace velmoran::threads
