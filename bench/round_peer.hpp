#pragma once

// A peer program that times rounds on request: it prints "READY" once set
// up, then answers each line naming a round with that round's milliseconds.

#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/proc.hpp"

namespace velmoran::bench {

class RoundPeer {
 public:
  explicit RoundPeer(const std::vector<std::string>& argv) {
    proc::SpawnOptions options;
    options.pipe_input = true;
    options.pipe_output = true;
    auto child = proc::Child::spawn(argv, options);
    if (!child) throw std::runtime_error(child.error().full());
    child_.emplace(std::move(*child));
    in_ = child_->take_input();
    out_ = child_->take_output();
    if (read_line() != "READY") throw std::runtime_error(argv.at(1) + " did not get ready");
  }
  ~RoundPeer() {
    in_.reset();
    child_->wait();
  }
  RoundPeer(const RoundPeer&) = delete;
  RoundPeer& operator=(const RoundPeer&) = delete;

  // The round's time in milliseconds, or -1.
  double round(const std::string& name) {
    const std::string line = name + "\n";
    if (::write(in_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
    const auto answer = read_line();
    return answer.empty() ? -1 : std::stod(answer);
  }

 private:
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  std::optional<proc::Child> child_;
  proc::Fd in_;
  proc::Fd out_;
};

}  // namespace velmoran::bench
