/*
 * Keeps one folder until the local host lists a project at its path, sending one add_project for
 * each folder taken. The reply handlers act just on the answer to that request: a success swaps in
 * the path the host gave, and an error drops the folder and hands its path back.
 */
#include "desktop/app/open_folder.hpp"

#include <algorithm>

namespace velmoran::desktop::app {

using shell::HostEntry;
using shell::SharedState;
using shell::same_path;
using thread::ThreadTarget;

std::optional<ThreadTarget> LaunchedFolder::resolve_open_folder(SharedState& shared) {
  if (!folder_) return std::nullopt;
  HostEntry* local = shared.find_host(services::kLocalHost);
  if (!local) return std::nullopt;
  const auto project = std::ranges::find_if(local->projects, [&](const auto& p) { return same_path(p.path, folder_->path); });
  if (project != local->projects.end()) {
    folder_.reset();
    return ThreadTarget{local->name, project->id};
  }
  if (!folder_->sent && local->connected()) {
    const std::uint64_t id = shared.next_request_id();
    shared.send_to_host(local->name, protocol::request::AddProject{id, folder_->path});
    folder_->sent = id;
  }
  return std::nullopt;
}

// An empty sent never equals an id, so no reply matches before the request has gone out, nor once
// a later folder has replaced this one unsent.
bool LaunchedFolder::answers(const std::string& host, std::uint64_t reply_to) const {
  return folder_ && folder_->sent == reply_to && host == services::kLocalHost;
}

void LaunchedFolder::on_added(const std::string& host, std::uint64_t reply_to, const std::string& path) {
  if (answers(host, reply_to)) folder_->path = path;
}

std::optional<std::string> LaunchedFolder::on_error(const std::string& host, std::uint64_t reply_to) {
  if (!answers(host, reply_to)) return std::nullopt;
  std::string path = std::move(folder_->path);
  folder_.reset();
  return path;
}

}  // namespace velmoran::desktop::app
