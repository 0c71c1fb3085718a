/*
 * Joins the hosts' projects into groups by key, hands each top-level thread to its group or to the
 * orphans, then names and sorts the result. build_project_groups does this in passes whose order
 * matters: groups exist before threads are placed, and threads are sorted before the groups are,
 * because a group's rank uses its newest thread. The lookups return pointers into the built
 * groups, which hold only while that vector is unchanged. The remaining functions work on plain
 * key lists or finished groups and share no state.
 */
#include "desktop/shell/project_groups.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/unicode/unicode.hpp"
#include "desktop/shell/labels.hpp"

namespace velmoran::desktop::shell {

const ProjectGroup* ProjectGroups::find(std::string_view key) const {
  auto found = std::ranges::find(groups, key, &ProjectGroup::key);
  return found == groups.end() ? nullptr : &*found;
}

// Host and id are compared together, because two hosts may use the same project id for different
// projects.
const ProjectGroup* ProjectGroups::holding(std::string_view host, std::string_view project_id) const {
  for (const auto& g : groups) {
    for (const auto& m : g.members) {
      if (m.host == host && m.project_id == project_id) return &g;
    }
  }
  return nullptr;
}

std::string ProjectGroups::project_name(std::string_view host, std::string_view project_id) const {
  const ProjectGroup* g = holding(host, project_id);
  if (!g) return "";
  if (g->named) return g->name;
  // The search cannot come back empty: holding() chose this group by the same test on the same
  // members.
  const auto member = std::ranges::find_if(
      g->members, [&](const GroupMember& m) { return m.host == host && m.project_id == project_id; });
  return std::string(last_path_component(member->path));
}

std::string project_group_key(std::string_view host, const protocol::Project& project, const GroupLinks& links) {
  if (auto link = links.links.find(ProjectRef{std::string(host), project.id}); link != links.links.end()) {
    return link->second;
  }
  if (project.origin) return *project.origin;
  // The host name is part of the fallback key so that equal ids on two hosts stay apart: project
  // "f3" on "far" becomes "far/f3".
  std::string key(host);
  key += '/';
  key += project.id;
  return key;
}

ProjectGroups build_project_groups(const std::vector<HostEntry>& hosts, const GroupLinks& links) {
  ProjectGroups out;
  // Maps a key to an index, not a pointer, since out.groups may reallocate while it grows. The
  // indexes hold until the final sort moves the groups.
  std::unordered_map<std::string, std::size_t> by_key;
  for (const auto& host : hosts) {
    for (const auto& p : host.projects) {
      std::string key = project_group_key(host.name, p, links);
      // The map takes a copy of the key, which is why the group may then move the original away.
      auto [at, fresh] = by_key.try_emplace(key, out.groups.size());
      if (fresh) out.groups.push_back(ProjectGroup{std::move(key), {}, {}, {}, {}});
      out.groups[at->second].members.push_back(GroupMember{host.name, p.id, p.path, p.origin, p.created_at,
                                                           links.links.contains(ProjectRef{host.name, p.id})});
    }
  }
  for (const auto& host : hosts) {
    // A host's project keys, by project id, the first of an id winning.
    std::unordered_map<std::string_view, std::size_t> group_of;
    for (const auto& p : host.projects) {
      // The lookup by at() cannot fail: the first pass entered a key for each of these projects
      // from the same links.
      group_of.try_emplace(p.id, by_key.at(project_group_key(host.name, p, links)));
    }
    for (const auto& t : host.threads.rows()) {
      // Sub-threads are dropped before the project lookup, so one with an unknown project does not
      // turn up among the orphans either.
      if (t.parent_id) continue;
      const auto g = t.project_id ? group_of.find(*t.project_id) : group_of.end();
      auto& list = g == group_of.end() ? out.orphans : out.groups[g->second].threads;
      list.push_back(GroupThread{host.name, t});
    }
  }
  // Threads with equal times keep the order of the hosts and their rows, because the sort is
  // stable.
  auto newest_first = [](std::vector<GroupThread>& threads) {
    std::ranges::stable_sort(threads, std::greater{}, [](const GroupThread& t) { return t.thread.updated_at; });
  };
  for (auto& g : out.groups) {
    // The naming member is picked before the members are sorted by host name, so "first" means
    // first in the order of the host list. A group is created together with a member, so front()
    // exists.
    const auto unlinked = std::ranges::find(g.members, false, &GroupMember::linked);
    const GroupMember& named = unlinked == g.members.end() ? g.members.front() : *unlinked;
    g.default_name = std::string(last_path_component(named.path));
    const auto custom = links.names.find(g.key);
    g.named = custom != links.names.end();
    g.name = g.named ? custom->second : g.default_name;
    std::ranges::stable_sort(g.members, {}, &GroupMember::host);
    newest_first(g.threads);
  }
  newest_first(out.orphans);
  if (out.groups.size() > 1) {
    struct Keys {
      std::size_t saved;
      std::int64_t newest;
      std::size_t index;
    };
    std::vector<Keys> keys;
    keys.reserve(out.groups.size());
    for (std::size_t i = 0; i < out.groups.size(); ++i) {
      const auto& g = out.groups[i];
      // A key missing from the saved order gets the order's length as its rank and so lands behind
      // every saved one. With {"h/a", "gone", "h/d"}, h/a ranks 0, h/d 2 and an unlisted group 3.
      const auto saved = std::ranges::find(links.order, g.key);
      keys.push_back({static_cast<std::size_t>(saved - links.order.begin()),
                      g.threads.empty() ? 0 : g.threads.front().thread.updated_at, i});
    }
    // Compares small key records and looks names up by index, so the groups must stay in place
    // until this sort is done.
    std::ranges::stable_sort(keys, [&](const Keys& a, const Keys& b) {
      if (a.saved != b.saved) return a.saved < b.saved;
      if (a.newest != b.newest) return a.newest > b.newest;
      return out.groups[a.index].name < out.groups[b.index].name;
    });
    std::vector<ProjectGroup> sorted;
    sorted.reserve(keys.size());
    for (const auto& k : keys) sorted.push_back(std::move(out.groups[k.index]));
    out.groups = std::move(sorted);
  }
  return out;
}

std::vector<std::string> reorder_group_keys(std::vector<std::string> order, const std::vector<ProjectGroup>& groups,
                                             std::string_view dragged, std::string_view target) {
  for (const auto& g : groups) {
    if (std::ranges::find(order, g.key) == order.end()) order.push_back(g.key);
  }
  const auto j = std::ranges::find(order, dragged);
  const auto k = std::ranges::find(order, target);
  if (j == order.end() || k == order.end()) return order;
  // The target's position is taken before the erase, which invalidates both iterators. Dragging a
  // onto c in {a, b, c} gives position 2, then {b, c}, then {b, c, a}; dragging c onto a gives {c,
  // a, b}. A key dragged down thus lands behind the target, one dragged up before it.
  const auto to = k - order.begin();
  std::string moved = std::move(*j);
  order.erase(j);
  order.insert(order.begin() + to, std::move(moved));
  return order;
}

// The group must have at least one member, since the last resort is front(). The reference points
// into the group and lasts no longer than its members do.
const GroupMember& group_representative(const ProjectGroup& group, std::optional<std::string_view> host) {
  auto on = [&](std::string_view name) { return std::ranges::find(group.members, name, &GroupMember::host); };
  if (host) {
    if (auto m = on(*host); m != group.members.end()) return *m;
  }
  if (!group.threads.empty()) {
    if (auto m = on(group.threads.front().host); m != group.members.end()) return *m;
  }
  return group.members.front();
}

std::vector<const ProjectGroup*> search_project_groups(const std::vector<const ProjectGroup*>& groups,
                                                       std::string_view text) {
  std::vector<std::string> words;
  const std::string lower = text::unicode_full_lower(text);
  // Each turn trims, then takes code points up to the next white space, so a multi-byte space
  // splits words as a plain one does. Text that is empty or all white space gives no words, and
  // every group is kept with score 0.
  for (std::string_view rest = text::trim(lower); !rest.empty(); rest = text::trim(rest)) {
    std::size_t end = 0;
    while (end < rest.size() && text::leading_white_space(rest.substr(end)) == 0) (void)text::next_code_point(rest, end);
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  std::vector<std::pair<int, const ProjectGroup*>> kept;
  for (const ProjectGroup* g : groups) {
    const std::string name = text::unicode_full_lower(g->name);
    std::string places;
    // The spaces keep neighbouring fields apart: a search word holds no white space, so it cannot
    // match across the end of a host and the start of a path.
    for (const auto& m : g->members) places += m.host + " " + m.path + " ";
    places = text::unicode_full_lower(places);
    int score = 0;
    bool all = true;
    for (const auto& w : words) {
      // Only the start of the whole name is free. For "shop", "Shop API" scores 0 and "Web Shop"
      // scores 1.
      if (name.starts_with(w)) continue;
      if (name.find(w) != std::string::npos) score += 1;
      else if (places.find(w) != std::string::npos) score += 2;
      else {
        all = false;
        break;
      }
    }
    if (all) kept.emplace_back(score, g);
  }
  // Groups with equal scores stay in the order the caller passed them.
  std::ranges::stable_sort(kept, {}, &std::pair<int, const ProjectGroup*>::first);
  std::vector<const ProjectGroup*> out;
  out.reserve(kept.size());
  for (const auto& [score, g] : kept) out.push_back(g);
  return out;
}

std::vector<std::string> replace_key_in_order(std::vector<std::string> list, std::string_view old_key,
                                           std::vector<std::string> new_keys) {
  const auto first = std::ranges::find(list, old_key);
  if (first == list.end()) return list;
  std::size_t at = static_cast<std::size_t>(first - list.begin());
  // Removes repeats of the old key as well. Nothing before the first one is erased, so the insert
  // position stays right.
  std::erase(list, old_key);
  // The group's own key keeps its place; the others follow it in member order.
  std::ranges::stable_partition(new_keys, [&](const std::string& key) { return key == old_key; });
  for (auto& key : new_keys) {
    // Also catches a key repeated within new_keys, because the first copy is in the list by then.
    if (std::ranges::find(list, key) != list.end()) continue;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at++), std::move(key));
  }
  return list;
}

std::vector<std::string> group_host_names(const std::vector<GroupMember>& members) {
  std::vector<std::string> hosts;
  for (const auto& m : members) hosts.push_back(m.host);
  // unique drops only neighbouring repeats, so the names must be sorted first.
  std::ranges::sort(hosts);
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

}  // namespace velmoran::desktop::shell
