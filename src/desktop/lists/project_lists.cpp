/*
 * Keeps the project groups' links, names, pins and order in memory, mirrors most changes into the
 * desktop cache, and derives the groups from them and the hosts. Loading fills the links from the
 * cache; groups() then rebuilds its result only when a host or the links generation differs from
 * what it last saw. So a change to the links has to raise that generation, which the editing
 * methods do mostly through note_write.
 */
#include "desktop/lists/project_lists.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "desktop/lists/sidebar_parts.hpp"
#include "desktop/shell/shared_state.hpp"

namespace velmoran::desktop::lists {

using shell::GroupLinks;
using shell::GroupMember;
using shell::HostEntry;
using shell::ProjectGroup;
using shell::ProjectGroups;
using shell::ProjectRef;
using shell::SharedState;
using shell::build_project_groups;
using shell::project_group_key;
using shell::replace_key_in_order;

namespace {

constexpr std::string_view kTarget = "velmoran_desktop::projects";

}  // namespace

void ListsReach::ask(ui::App& app, ListsAsk asked) const {
  (void)app.update(lists, [&](ProjectLists&, ui::Context<ProjectLists>& c) { c.emit(std::move(asked)); });
}

// One bad item rejects the whole list. Missing text, malformed JSON and a non-array also give
// nullopt, while "[]" gives an empty list, so a caller can tell "nothing usable stored" from
// "stored as empty".
std::optional<std::vector<std::string>> read_key_list(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_array()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& item : v.as_array()) {
    if (!item.is_string()) return std::nullopt;
    keys.emplace_back(item.as_string());
  }
  return keys;
}

std::string write_key_list(const std::vector<std::string>& keys) {
  boost::json::array a;
  for (const auto& k : keys) a.emplace_back(k);
  return boost::json::serialize(a);
}

// A failed read of links or names leaves that map empty and the rest still loads. Pins are read
// before the order because the order may fall back to them.
GroupLinks read_group_links(services::DesktopCache& cache) {
  GroupLinks links;
  if (auto rows = cache.read_links()) {
    for (auto& [host, project, key] : *rows) links.links[{std::move(host), std::move(project)}] = std::move(key);
  }
  if (auto names = cache.read_project_names()) {
    for (auto& [key, name] : *names) links.names[std::move(key)] = std::move(name);
  }
  links.pinned = read_key_list(cache.kv_get("pinned_projects")).value_or(std::vector<std::string>{});
  // A stored "[]" counts as an order and is kept; only a missing or unreadable value is replaced
  // by the pins.
  if (auto order = read_key_list(cache.kv_get("group_order"))) {
    links.order = std::move(*order);
  } else {
    // The pinned groups keep their places; the copy is stored at once so
    // that later starts read the same order.
    links.order = links.pinned;
    (void)cache.kv_set("group_order", write_key_list(links.order));
  }
  return links;
}

void ProjectLists::load(services::SharedCache& cache) {
  state_.links = cache.with([](services::DesktopCache& c) { return read_group_links(c); });
}

// The returned reference points into the memo, so it lasts only until a later call rebuilds the
// groups.
const ProjectGroups& ProjectLists::groups() {
  const std::vector<HostEntry>& hosts = shared_->hosts;
  GroupsMemo& memo = state_.memo;
  // The size check comes first because the loop indexes the memo's parallel vectors by host
  // position. Hosts that merely swap places also cause a rebuild.
  bool same = memo.groups && memo.links_generation == state_.links_generation && memo.hosts.size() == hosts.size();
  for (std::size_t i = 0; same && i < hosts.size(); ++i) {
    same = memo.hosts[i] == hosts[i].name && memo.thread_versions[i] == hosts[i].threads.version() &&
           memo.projects[i] == hosts[i].projects;
  }
  if (!same) {
    memo.groups = std::make_shared<const ProjectGroups>(build_project_groups(hosts, state_.links));
    memo.links_generation = state_.links_generation;
    memo.hosts.clear();
    memo.thread_versions.clear();
    memo.projects.clear();
    for (const auto& h : hosts) {
      memo.hosts.push_back(h.name);
      memo.thread_versions.push_back(h.threads.version());
      memo.projects.push_back(h.projects);
    }
  }
  return *memo.groups;
}

void ProjectLists::set_dragged(std::optional<GroupDrag> drag) {
  state_.dragged_group = std::move(drag);
}

void ProjectLists::note_write(const Result<void>& written) {
  // Raised even when the write failed, since callers change the links in memory either way and the
  // memo must not outlive that.
  ++state_.links_generation;
  if (written) return;
  log::warn(kTarget, "project groups not saved: " + written.error().full());
  // Every failure is logged, but only the first sets the toast: exchange returns the flag's
  // earlier value.
  if (std::exchange(state_.write_failure_shown, true)) return;
  toast_ = "project groups could not be saved (" + written.error().full() + "); changes last until the app closes";
}

void ProjectLists::save_key_list(const std::string& kv_key, const std::vector<std::string>& keys) {
  const std::string value = write_key_list(keys);
  note_write(shared_->cache->with([&](services::DesktopCache& c) { return c.kv_set(kv_key, value); }));
}

void ProjectLists::save_pinned_projects() { save_key_list("pinned_projects", state_.links.pinned); }

void ProjectLists::save_group_order() { save_key_list("group_order", state_.links.order); }

void ProjectLists::set_name(const std::string& key, std::optional<std::string> name) {
  note_write(shared_->cache->with([&](services::DesktopCache& c) { return c.write_group_name(key, name); }));
  if (name) {
    state_.links.names[key] = std::move(*name);
  } else {
    state_.links.names.erase(key);
  }
}

// Without `only` every member is relinked; without `new_key` their links are removed. An unknown
// group key returns before anything is written.
void ProjectLists::relink_group(const std::string& key, const std::optional<ProjectRef>& only,
                          std::optional<std::string> new_key) {
  SharedState& shared = *shared_;
  const ProjectGroup* group = groups().find(key);
  if (!group) return;
  const std::vector<GroupMember> members = group->members;
  std::vector<std::string> keys;
  for (const auto& m : members) {
    if (only && (m.host != only->first || m.project_id != only->second)) continue;
    ProjectRef ref{m.host, m.project_id};
    note_write(shared.cache->with([&](services::DesktopCache& c) { return c.write_link(m.host, m.project_id, new_key); }));
    if (new_key) {
      state_.links.links[ref] = *new_key;
    } else {
      state_.links.links.erase(ref);
    }
  }
  // Runs after the links have changed, so each key is the one the member now falls under. All
  // members are visited, not just `only`: if one of two leaves, the group's old place in the pins
  // and order is replaced using both members' keys. Members whose host or project is gone
  // contribute none.
  for (const auto& m : members) {
    const HostEntry* h = shared.find_host(m.host);
    if (!h) continue;
    auto p = std::ranges::find(h->projects, m.project_id, &protocol::Project::id);
    if (p != h->projects.end()) keys.push_back(project_group_key(m.host, *p, state_.links));
  }
  state_.links.pinned = replace_key_in_order(std::move(state_.links.pinned), key, keys);
  state_.links.order = replace_key_in_order(std::move(state_.links.order), key, keys);
  save_pinned_projects();
  save_group_order();
}

void ProjectLists::forget_link(const std::string& host, const std::string& project_id) {
  note_write(shared_->cache->with([&](services::DesktopCache& c) { return c.write_link(host, project_id, std::nullopt); }));
  state_.links.links.erase(ProjectRef{host, project_id});
}

// Touches memory only; the cache's link rows stay as they are.
void ProjectLists::forget_host(const std::string& host) {
  if (std::erase_if(state_.links.links, [&](const auto& link) { return link.first.first == host; }) > 0) {
    ++state_.links_generation;
  }
}

void ProjectLists::rename_host_links(const std::string& from, const std::string& to) {
  auto& links = state_.links.links;
  std::vector<std::pair<std::string, std::string>> moved;
  // Entries are taken out before any is put back because the host is part of the map key. Links
  // already under `to` are dropped: with from "a" and to "b", {a,p} becomes {b,p} and an earlier
  // {b,q} disappears. The group keys held as values are not rewritten.
  std::erase_if(links, [&](const auto& link) {
    if (link.first.first == from) moved.emplace_back(link.first.second, link.second);
    return link.first.first == from || link.first.first == to;
  });
  for (auto& [project, key] : moved) links[{to, std::move(project)}] = std::move(key);
  ++state_.links_generation;
}

}  // namespace velmoran::desktop::lists
