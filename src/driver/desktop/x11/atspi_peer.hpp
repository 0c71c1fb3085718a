#pragma once

// A connection of our own to an application's peer-to-peer accessibility
// address, written and read on the calling thread. GDBus hands every call
// to its worker thread and every reply back to the caller's context: two
// wake-ups a round trip, which cost as much as the application's answer.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

typedef struct _GVariant GVariant;

namespace quv::desktop::x11 {

class PeerSocket {
 public:
  // Connects to the D-Bus address, a Unix socket that process `pid`
  // listens on, and authenticates as this process's user, within `timeout`;
  // `silent`, when given, says whether the failure was the time running out.
  static velmoran::Result<std::unique_ptr<PeerSocket>> open(const std::string& address, std::uint32_t pid,
                                                            std::chrono::milliseconds timeout,
                                                            bool* silent = nullptr);
  ~PeerSocket();
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  // Sends a method call (taking a floating `parameters`); its serial, or
  // none when the connection failed.
  std::optional<std::uint32_t> send(const std::string& path, const char* interface, const char* method,
                                    GVariant* parameters, std::chrono::steady_clock::time_point deadline);

  struct Reply {
    GVariant* body = nullptr;  // owned; none for an error reply
    std::string error;         // the error reply's text
  };
  // Reads until every serial in `waiting` has its reply or the deadline
  // passes, handing each reply to `take`. False when the connection broke
  // or time ran out: what was not answered stays in `waiting`.
  template <class Take>
  bool receive(std::map<std::uint32_t, std::size_t>& waiting, std::chrono::steady_clock::time_point deadline,
               Take&& take) {
    while (!waiting.empty()) {
      auto next = next_reply(deadline);
      if (!next) return false;
      auto it = waiting.find(next->first);
      if (it == waiting.end()) {
        release(next->second);
        continue;
      }
      take(it->second, next->second);
      waiting.erase(it);
    }
    return true;
  }

  // Idle with nothing to read: not closed by the application meanwhile.
  [[nodiscard]] bool idle() const;
  [[nodiscard]] const std::string& failure() const { return failure_; }
  [[nodiscard]] bool timed_out() const { return timed_out_; }

 private:
  explicit PeerSocket(int fd) : fd_(fd) {}
  // The next method return or error: its reply serial and contents.
  std::optional<std::pair<std::uint32_t, Reply>> next_reply(std::chrono::steady_clock::time_point deadline);
  bool wait(short events, std::chrono::steady_clock::time_point deadline);
  bool write_all(const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline);
  static void release(Reply& reply);

  int fd_;
  std::uint32_t serial_ = 0;
  std::string in_;  // read and not yet taken
  std::string failure_;
  bool timed_out_ = false;
};

}  // namespace quv::desktop::x11
