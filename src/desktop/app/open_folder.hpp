#pragma once

// A folder a launch asked to open (open_folder.cpp): added to "local" once
// it is connected, then opened as the new-thread form aimed at its project.

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/shell/thread_pane.hpp"
#include "desktop/shell/shared_state.hpp"

namespace velmoran::desktop::app {

struct OpenFolder {
  std::string path;
  std::optional<std::uint64_t> sent;  // the id of its add_project
};

class LaunchedFolder {
 public:
  // A later launch's folder stands in for one not yet opened.
  void take(std::string path) { folder_ = OpenFolder{std::move(path), std::nullopt}; }
  // Once local lists the folder's project, the target to open, and the
  // folder is done; until then its add_project, sent once local is connected.
  std::optional<thread::ThreadTarget> resolve_open_folder(shell::SharedState& shared);
  // The host may spell the folder otherwise: its own form finds the project.
  void on_added(const std::string& host, std::uint64_t reply_to, const std::string& path);
  // A refused add_project ends the request; the folder it was for, to say so.
  std::optional<std::string> on_error(const std::string& host, std::uint64_t reply_to);
  [[nodiscard]] const std::optional<OpenFolder>& folder() const { return folder_; }

 private:
  [[nodiscard]] bool answers(const std::string& host, std::uint64_t reply_to) const;

  std::optional<OpenFolder> folder_;
};

}  // namespace velmoran::desktop::app
