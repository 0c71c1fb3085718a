#pragma once

// A second process that holds a SQLite file in an exclusive transaction
// until released: writes of the process under test fail while it lasts.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/proc.hpp"

namespace velmoran::desktop::app {

class HeldDatabase {
 public:
  explicit HeldDatabase(const std::filesystem::path& db) {
    proc::SpawnOptions options;
    options.pipe_input = true;
    options.pipe_output = true;
    auto holder = proc::Child::spawn({"sqlite3", db.string()}, options);
    if (!holder) {
      ADD_FAILURE() << holder.error().full();
      return;
    }
    child_.emplace(std::move(*holder));
    in_ = child_->take_input();
    out_ = child_->take_output();
    // The desktop may be writing at this moment: the holder waits its turn
    // rather than going on without the lock.
    say(".timeout 30000\nBEGIN EXCLUSIVE;\nSELECT 'held';\n");
    std::string said;
    char buf[64];
    while (said.find("held") == std::string::npos) {
      const auto n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) {
        ADD_FAILURE() << "sqlite3 ended before holding the file: " << said;
        return;
      }
      said.append(buf, static_cast<std::size_t>(n));
    }
  }
  HeldDatabase(const HeldDatabase&) = delete;
  HeldDatabase& operator=(const HeldDatabase&) = delete;
  ~HeldDatabase() { release(); }

  void release() {
    if (!child_) return;
    say("ROLLBACK;\n.quit\n");
    in_ = proc::Fd();
    child_->wait();
    child_.reset();
  }

 private:
  void say(const std::string& text) {
    if (::write(in_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "write to sqlite3";
  }
  std::optional<proc::Child> child_;
  proc::Fd in_, out_;
};

}  // namespace velmoran::desktop::app
