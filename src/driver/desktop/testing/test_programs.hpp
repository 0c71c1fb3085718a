#pragma once

// Programs the desktop tests start in a session: the GTK fixture and
// others, each with its first window and the file its output goes to.
// For test binaries only (they know the source folder).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "base/test_paths.hpp"

namespace quv::desktop::testing {

// A whole file's text; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  auto text = velmoran::fs::read_file(path);
  return text && *text ? std::move(**text) : std::string();
}

struct TestProgram {
  pid_t pid = 0;
  std::uint64_t window = 0;
  std::filesystem::path output;
  // Whether it has printed `line` as a whole line.
  [[nodiscard]] bool said(std::string_view line) const {
    return file_text(output).find(std::string(line) + "\n") != std::string::npos;
  }
};

// Starts `argv` with its output in <session folder>/<name>.out and waits
// for its window (titled `title` when given).
inline TestProgram start_program(X11Session& session, const std::vector<std::string>& argv, const std::string& name,
                                 const std::string& title = "") {
  TestProgram p;
  p.output = session.folder() / (name + ".out");
  auto pid = session.launch(argv, {}, p.output);
  if (!pid) throw std::runtime_error(pid.error().full());
  p.pid = *pid;
  p.window = session.wait_for_window(*pid, title).value_or(0);
  EXPECT_NE(p.window, 0u) << name;
  return p;
}

// The GTK fixture titled `title` with `extra` arguments, once it is ready.
inline TestProgram start_fixture(X11Session& session, const std::string& title, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", ::velmoran::test_support::source_dir() + "/tests/fixtures/quv_fixture.py",
                                "--title", title};
  argv.insert(argv.end(), extra.begin(), extra.end());
  TestProgram p = start_program(session, argv, title, title);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return p.said("ready"); }, std::chrono::seconds(30)));
  return p;
}

}  // namespace quv::desktop::testing
