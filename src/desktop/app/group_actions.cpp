// The project groups the user shapes: links, names, pins, order and the
// groups shown open, mirrored from desktop.db and written there first. A
// write that fails leaves the change in force for this run: it is logged,
// and the first such failure of a run is a toast.

#include <boost/json.hpp>

#include "base/log.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {
namespace {

constexpr std::string_view kTarget = "velmoran_desktop::projects";

}  // namespace

std::vector<std::string> read_key_list(std::optional<std::string> text) {
  std::vector<std::string> keys;
  if (!text) return keys;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_array()) return keys;
  for (const auto& item : v.as_array()) {
    if (item.is_string()) keys.emplace_back(item.as_string());
  }
  return keys;
}

std::string write_key_list(const std::vector<std::string>& keys) {
  boost::json::array a;
  for (const auto& k : keys) a.emplace_back(k);
  return boost::json::serialize(a);
}

GroupLinks read_group_links(services::DesktopCache& cache) {
  GroupLinks links;
  if (auto rows = cache.read_links()) {
    for (auto& [host, project, key] : *rows) links.links[{std::move(host), std::move(project)}] = std::move(key);
  }
  if (auto names = cache.read_project_names()) {
    for (auto& [key, name] : *names) links.names[std::move(key)] = std::move(name);
  }
  links.pinned = read_key_list(cache.kv_get("pinned_projects"));
  links.order = read_key_list(cache.kv_get("group_order"));
  return links;
}

const ProjectGroups& Velmoran::project_groups() {
  GroupsMemo& memo = lists_.memo;
  bool same = memo.groups && memo.links_generation == lists_.links_generation && memo.hosts.size() == shared_.hosts.size();
  for (std::size_t i = 0; same && i < shared_.hosts.size(); ++i) {
    same = memo.hosts[i] == shared_.hosts[i].name && memo.thread_versions[i] == shared_.hosts[i].threads.version() &&
           memo.projects[i] == shared_.hosts[i].projects;
  }
  if (!same) {
    memo.groups = std::make_shared<const ProjectGroups>(build_project_groups(shared_.hosts, lists_.links));
    memo.links_generation = lists_.links_generation;
    memo.hosts.clear();
    memo.thread_versions.clear();
    memo.projects.clear();
    for (const auto& h : shared_.hosts) {
      memo.hosts.push_back(h.name);
      memo.thread_versions.push_back(h.threads.version());
      memo.projects.push_back(h.projects);
    }
  }
  return *memo.groups;
}

void Velmoran::note_links_write(const Result<void>& written, ui::Context<Velmoran>& cx) {
  ++lists_.links_generation;
  if (written) return;
  log::warn(kTarget, "project groups not saved: " + written.error().full());
  if (!std::exchange(lists_.write_failure_shown, true)) {
    push_toast("project groups could not be saved (" + written.error().full() +
                   "); changes last until the app closes",
               std::nullopt, cx);
  }
}

void Velmoran::save_key_list(const std::string& kv_key, const std::vector<std::string>& keys,
                             ui::Context<Velmoran>& cx) {
  const std::string value = write_key_list(keys);
  note_links_write(shared_.cache->with([&](services::DesktopCache& c) { return c.kv_set(kv_key, value); }), cx);
}

void Velmoran::toggle_group_expanded(const std::string& key, ui::Context<Velmoran>& cx) {
  if (!lists_.expanded_groups.erase(key)) lists_.expanded_groups.insert(key);
  cx.notify();
}

void Velmoran::set_group_pinned(const std::string& key, bool pinned, ui::Context<Velmoran>& cx) {
  auto& list = lists_.links.pinned;
  std::erase(list, key);
  if (pinned) list.push_back(key);
  save_key_list("pinned_projects", list, cx);
  cx.notify();
}

void Velmoran::open_link_list(const std::string& key, ui::Window* window, ui::Context<Velmoran>& cx) {
  open_menu(LinkList{key}, cx);
  (void)cx.app().update(*lists_.link_search, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.set_text_if_different("", window, c);
  });
  if (window) lists_.link_search_focus->focus(*window);
  cx.notify();
}

void Velmoran::relink_group(const std::string& key, const std::optional<ProjectRef>& only,
                            std::optional<std::string> new_key, ui::Context<Velmoran>& cx) {
  const ProjectGroup* group = project_groups().find(key);
  if (!group) return;
  const std::vector<GroupMember> members = group->members;
  std::vector<std::string> keys;
  for (const auto& m : members) {
    if (only && (m.host != only->first || m.project_id != only->second)) continue;
    ProjectRef ref{m.host, m.project_id};
    if (new_key) {
      note_links_write(shared_.cache->with([&](services::DesktopCache& c) { return c.write_link(m.host, m.project_id, *new_key); }),
                       cx);
      lists_.links.links[ref] = *new_key;
    } else {
      note_links_write(shared_.cache->with([&](services::DesktopCache& c) { return c.delete_link(m.host, m.project_id); }), cx);
      lists_.links.links.erase(ref);
    }
  }
  for (const auto& m : members) {
    const HostEntry* h = find_host(m.host);
    if (!h) continue;
    auto p = std::ranges::find(h->projects, m.project_id, &protocol::Project::id);
    if (p != h->projects.end()) keys.push_back(project_group_key(m.host, *p, lists_.links));
  }
  lists_.links.pinned = replace_group_key(std::move(lists_.links.pinned), key, keys);
  lists_.links.order = replace_group_key(std::move(lists_.links.order), key, keys);
  save_key_list("pinned_projects", lists_.links.pinned, cx);
  save_key_list("group_order", lists_.links.order, cx);
  cx.notify();
}

void Velmoran::link_group_into(const std::string& target, const std::string& source, ui::Window* window,
                               ui::Context<Velmoran>& cx) {
  relink_group(source, std::nullopt, target, cx);
  lists_.expanded_groups.erase(source);
  lists_.expanded_groups.insert(target);
  close_menu(cx);
  if (window) focus_->focus(*window);
  cx.notify();
}

void Velmoran::unlink_group(const std::string& key, std::optional<std::string> new_key, ui::Context<Velmoran>& cx) {
  relink_group(key, std::nullopt, new_key, cx);
  if (new_key && *new_key != key) {
    // The name goes with the group, unless the new key has one of its own.
    if (auto name = lists_.links.names.find(key); name != lists_.links.names.end()) {
      std::string moved = std::move(name->second);
      set_group_name(key, std::nullopt, cx);
      if (!lists_.links.names.contains(*new_key)) set_group_name(*new_key, std::move(moved), cx);
    }
  }
  close_menu(cx);
}

void Velmoran::unlink_project(const std::string& host, const std::string& project_id, ui::Context<Velmoran>& cx) {
  const ProjectGroup* group = project_groups().holding(host, project_id);
  if (!group) return;
  const std::string key = group->key;
  relink_group(key, ProjectRef{host, project_id}, std::nullopt, cx);
}

void Velmoran::remove_group_member(const std::string& host, const std::string& project_id, ui::Context<Velmoran>& cx) {
  submit_change(host, services::change::RemoveProject{project_id});
  note_links_write(shared_.cache->with([&](services::DesktopCache& c) { return c.delete_link(host, project_id); }), cx);
  lists_.links.links.erase(ProjectRef{host, project_id});
  close_menu(cx);
  cx.notify();
}

void Velmoran::set_group_name(const std::string& key, std::optional<std::string> name, ui::Context<Velmoran>& cx) {
  if (name) {
    note_links_write(shared_.cache->with([&](services::DesktopCache& c) { return c.write_project_name(key, *name); }), cx);
    lists_.links.names[key] = std::move(*name);
  } else {
    note_links_write(shared_.cache->with([&](services::DesktopCache& c) { return c.delete_project_name(key); }), cx);
    lists_.links.names.erase(key);
  }
  cx.notify();
}

void Velmoran::move_group(const std::string& dragged, const std::string& target, ui::Context<Velmoran>& cx) {
  if (dragged == target || std::exchange(lists_.drag_over, target) == target) return;
  auto order = reorder_group_order(lists_.links.order, project_groups().groups, dragged, target);
  if (order == lists_.links.order) return;
  lists_.links.order = std::move(order);
  save_key_list("group_order", lists_.links.order, cx);
  cx.notify();
}

}  // namespace velmoran::desktop::app
