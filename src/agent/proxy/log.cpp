/*
 * Hands log records to one process-wide sink, which until replaced writes to stderr and drops
 * debug records.
 */
#include "agent/proxy/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace velmoran::agent::proxy {

namespace {

std::mutex sink_lock;

LogSink& current() {
  static LogSink sink = [](Level level, std::string_view target, std::string_view message) {
    if (level == Level::debug) return;
    std::string line = std::string(level == Level::warn ? "WARN " : "INFO ") + std::string(target) + ": " +
                       std::string(message) + "\n";
    std::fputs(line.c_str(), stderr);
  };
  return sink;
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  std::lock_guard guard(sink_lock);
  std::swap(current(), sink);
  return sink;
}

void log_record(Level level, std::string_view target, std::string_view message) {
  LogSink sink;
  {
    // The sink is copied here and called after the lock is released, so one that itself logs or
    // replaces the sink does not deadlock.
    std::lock_guard guard(sink_lock);
    sink = current();
  }
  if (sink) sink(level, target, message);
}

}  // namespace velmoran::agent::proxy
