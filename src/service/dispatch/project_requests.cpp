// The host's projects, and the folders a client browses to pick one.

#include <system_error>

#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "service/dispatch/lifecycle_handlers.hpp"
#include "service/state/store_access.hpp"
#include "service/state/thread_list.hpp"
#include "service/state/user_paths.hpp"
#include "service/storage/projects.hpp"
#include "service/vcs/origin.hpp"
#include "service/vcs/runner.hpp"
#include "base/time.hpp"

namespace velmoran::service::handlers {
namespace {

using protocol::ServerMessage;
constexpr std::string_view kTarget = "velmoran_service";

// Taken by value, so the id, path and origin are moved into the wire form rather than copied.
protocol::Project on_wire(storage::Project project) {
  return {std::move(project.id), std::move(project.path), std::move(project.origin), project.created_at};
}

using ProjectList = std::shared_ptr<const KnownProjects>;

// Copies the shared pointer under the mutex and lets the lock go, so the caller reads a list that
// stays whole even if the remembered one is dropped meanwhile. Null means nothing is remembered.
ProjectList remembered_projects(ServiceState& state) {
  std::lock_guard lock(state.projects.mutex);
  return state.projects.value;
}

// Under the Store lock, so a list read before a change is never kept after it.
void remember_projects(ServiceState& state, ProjectList projects) {
  std::lock_guard lock(state.projects.mutex);
  state.projects.value = std::move(projects);
}

boost::asio::awaitable<Result<ProjectList>> live_projects(ServiceState& state) {
  // A remembered list saves the trip to the Store. After a failed read nothing is remembered, so
  // the next call reads again.
  if (auto known = remembered_projects(state)) co_return known;
  co_return co_await with_store(state, [&state](storage::Store& store) -> Result<ProjectList> {
    auto rows = storage::list_projects(store);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto out = std::make_shared<KnownProjects>();
    out->list.reserve(rows->size());
    for (auto& row : *rows) out->list.push_back(on_wire(std::move(row)));
    // The JSON is written once, with the list, so listed_projects_text can reuse it for each
    // reply.
    out->json = json::write(out->list);
    // Must stay inside the Store callback. After the co_await, a removal could already have
    // dropped the list, and this older one would be put back over it.
    remember_projects(state, out);
    return out;
  });
}

}  // namespace

// Answers from memory alone, without waiting; nullopt means the list has to be read first, as
// live_projects does. For request id 7 the text is
// {"type":"projects","reply_to":7,"projects":[...]}.
std::optional<text::Pieces> listed_projects_text(ServiceState& state, const rq::ListProjects& request) {
  auto known = remembered_projects(state);
  if (!known) return std::nullopt;
  // The text serialize_server_message gives for the same reply.
  std::string head = R"({"type":"projects","reply_to":)";
  head += std::to_string(request.id);
  head += R"(,"projects":)";
  text::Pieces text(std::move(head));
  // `known` owns the JSON text and goes in with it, since a change to the projects may drop the
  // remembered list at any moment.
  text.append_shared(known, known->json);
  text.append("}");
  return text;
}

Reply handle(ServiceState& state, rq::ListProjects request, const Requester&) {
  auto projects = co_await live_projects(state);
  if (!projects) co_return std::unexpected(std::move(projects.error()));
  co_return ServerMessage::Projects{request.id, (*projects)->list};
}

Reply handle(ServiceState& state, rq::AddProject request, const Requester&) {
  auto known = co_await live_projects(state);
  if (!known) co_return std::unexpected(std::move(known.error()));
  std::vector<std::string> known_paths;
  for (const auto& project : (*known)->list) known_paths.push_back(project.path);
  struct Found {
    std::string path;
    std::optional<std::string> origin;
    std::vector<std::string> same_folder;
  };
  // The home lookup may ask the password database, and a project folder on
  // a hung mount may stall its stat: all of it runs on the pool, none of it
  // under the Store lock.
  auto found = co_await async::run_blocking(state.blocking, [&]() -> Result<Found> {
    auto folder = resolve_user_path(request.path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    std::string path = vcs::path_text(*folder);
    std::error_code ec;
    // The error_code form does not throw: a missing folder, a plain file and a failed stat all
    // give false and end in this one refusal.
    if (!std::filesystem::is_directory(*folder, ec)) return fail("not a directory on this host: " + path);
    return Found{std::move(path), vcs::project_origin(*folder), same_folder(*folder, known_paths)};
  });
  if (!found) co_return std::unexpected(std::move(found.error()));
  const auto& [path, origin, same] = *found;
  // Also the mark of a new row: an answer carrying another id stands for a project that was there
  // before, which is returned without a log line or a broadcast.
  auto id = ids::uuid_v7();
  auto project = co_await with_store(state, [&](storage::Store& store) {
    auto added = storage::add_project(store, id, path, origin, time::wall_ms(), same);
    // Only a new row makes the remembered list stale; the next live_projects then reads it again.
    if (added && added->id == id) remember_projects(state, nullptr);
    return added;
  });
  if (!project) co_return std::unexpected(std::move(project.error()));
  if (project->id == id) {
    log::info(kTarget, "project added", {{"project", id}, {"path", path}});
    co_await broadcast_projects(state);
  }
  co_return ServerMessage::ProjectAdded{request.id, on_wire(std::move(*project))};
}

Reply handle(ServiceState& state, rq::RemoveProject request, const Requester&) {
  auto removed = co_await with_store(state, [&](storage::Store& store) {
    // Dropped before the removal is tried, whatever its outcome; a failed removal costs no more
    // than one extra read of the list.
    remember_projects(state, nullptr);
    return storage::remove_project(store, request.project_id, time::wall_ms());
  });
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  log::info(kTarget, "project removed", {{"project", request.project_id}});
  co_await broadcast_projects(state);
  co_await broadcast_thread(state);
  co_return ServerMessage::Ok{request.id};
}

Reply handle(ServiceState& state, rq::ListDirs request, const Requester&) {
  auto rows = co_await async::run_blocking_checked(state.blocking, "listing the folder failed", [&] {
    auto folder = resolve_user_path(request.path);
    // The lambda names no return type, so this error has to be spelled as the very type list_dir
    // returns.
    if (!folder) return Result<std::vector<protocol::Dir>>(std::unexpected(std::move(folder.error())));
    return list_dir(*folder);
  });
  // There are two layers: the outer Result tells whether the pool job ran through, the inner one
  // whether the folder could be listed. Folding the inner error outwards leaves one check, after
  // which both dereferences below hold a value.
  if (rows && !*rows) rows = std::unexpected(std::move(rows->error()));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return ServerMessage::Dirs{request.id, std::move(**rows)};
}

}  // namespace velmoran::service::handlers
