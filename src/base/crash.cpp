// Crash reports into the log: what failed, on which thread and where.

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log.hpp"

namespace velmoran::log {
namespace {

std::string g_crash_target;
bool g_backtraces = false;
std::atomic<bool> g_reported{false};

struct Frames {
  std::array<void*, 64> at{};
  int count = 0;
};
// The frames of capture() itself and of the hook that called it.
constexpr int kHookFrames = 2;

[[gnu::noinline]] Frames capture() {
  Frames frames;
  frames.count = ::backtrace(frames.at.data(), static_cast<int>(frames.at.size()));
  return frames;
}

// A return address points past its call: one byte back stays in the caller.
std::uintptr_t call_site(void* frame) { return reinterpret_cast<std::uintptr_t>(frame) - 1; }

std::string_view file_name(const Dl_info& info) {
  std::string_view path = info.dli_fname ? info.dli_fname : "?";
  return path.substr(path.rfind('/') + 1);
}

// Frames of the C and C++ runtimes: the machinery of a throw or an abort.
bool in_runtime(void* frame) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(call_site(frame)), &info) == 0) return false;
  const auto file = file_name(info);
  for (std::string_view runtime : {"libc.so", "libstdc++.so", "libgcc_s.so", "ld-linux"}) {
    if (file.starts_with(runtime)) return true;
  }
  return false;
}

// The function when its name is exported, else the file and the offset
// that addr2line reads.
std::string frame_text(void* frame) {
  const auto pc = call_site(frame);
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0) return fmt::format("{:#x}", pc);
  if (info.dli_sname && info.dli_saddr) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    return fmt::format("{}+{:#x} in {}", name, pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr),
                       file_name(info));
  }
  return fmt::format("{}+{:#x}", file_name(info), pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
}

void report(std::string_view what, const Frames& frames) {
  if (g_reported.exchange(true)) return;
  // A report stuck on a lock that the failed code held still ends the process.
  ::alarm(5);
  char name[64] = {};
  const std::string thread =
      pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0' ? name : "<unnamed>";
  std::string text = fmt::format("thread '{}' {}", thread, what);
  int where = kHookFrames;
  while (where < frames.count && in_runtime(frames.at[where])) ++where;
  if (where < frames.count) text += " at " + frame_text(frames.at[where]);
  if (g_backtraces) {
    text += "\nstack backtrace:";
    for (int i = kHookFrames; i < frames.count; ++i) {
      text += fmt::format("\n  {:>2}: {}", i - kHookFrames, frame_text(frames.at[i]));
    }
  }
  write(Level::error, g_crash_target, text);
}

[[noreturn]] void on_terminate() {
  const Frames frames = capture();
  std::string what = "terminated";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = fmt::format("terminated by an uncaught exception: {}", e.what());
    } catch (...) {
      what = "terminated by an uncaught exception";
    }
  }
  report(what, frames);
  std::abort();
}

// Installed to run once: the signal raised again takes its default action.
void on_abort(int signal) {
  const Frames frames = capture();
  report("aborted", frames);
  ::raise(signal);
}

}  // namespace

void route_crash_reports(std::string target) {
  g_crash_target = std::move(target);
  const char* wanted = std::getenv("VELMORAN_BACKTRACE");
  g_backtraces = wanted && *wanted && std::string_view(wanted) != "0";
  // The first backtrace loads the unwinder; not inside a crash.
  capture();
  std::set_terminate(on_terminate);
  struct sigaction action {};
  action.sa_handler = on_abort;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  ::sigaction(SIGABRT, &action, nullptr);
}

}  // namespace velmoran::log
