// The add-project dialog's operations: opening, listing a host's folders as
// the path is typed, walking in, adding, and offering to link the new
// project with a same-named group of another host.

#include "desktop/lists/add_project.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "desktop/lists/sidebar_parts.hpp"

namespace velmoran::desktop::lists {

using shell::GroupMember;
using shell::HostEntry;
using shell::ProjectGroup;
using shell::ProjectGroups;
using shell::SharedState;

// Splits after the last slash of either kind, the separator staying with the directory: "~/src/ve"
// gives "~/src/" and "ve". Without one the directory is empty, and request_dirs then asks for
// nothing. Both views point into the argument, which must outlive them.
std::pair<std::string_view, std::string_view> split_dir_path(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, sep + 1), path.substr(sep + 1)};
}

// The pointers lead into dialog.dirs and are good until that listing is replaced.
std::vector<const protocol::Dir*> visible_dirs(const AddProjectDialog& dialog, std::string_view path) {
  std::vector<const protocol::Dir*> out;
  const auto* loaded = std::get_if<dirs::Loaded>(&dialog.dirs);
  const auto [dir, name] = split_dir_path(path);
  // A listing made for another directory than the one in the path shows nothing, so old entries
  // can't be picked under a new path.
  if (!loaded || dialog.listing_dir != dir) return out;
  const std::string typed = text::unicode_lower(name);
  const bool dots = typed.starts_with('.');
  for (const auto& d : loaded->dirs) {
    // Dot folders stay out until the typed name itself begins with a dot.
    if (d.name.starts_with('.') && !dots) continue;
    if (text::unicode_lower(d.name).starts_with(typed)) out.push_back(&d);
  }
  return out;
}

std::string listing_failure_text(std::string_view message) {
  // Just the prefix is tested; other messages are shown as they came.
  if (message.starts_with("bad request")) {
    return "This host's service can't list directories (too old). Type a full path.";
  }
  return std::string(message);
}

bool is_link_candidate(const ProjectGroup& found, std::string_view host, const ProjectGroup& group) {
  // A candidate shares the default name and still goes by it, so a renamed group is not offered.
  // Nor is one that already has a member on this host.
  return group.key != found.key && group.default_name == found.default_name && group.name == group.default_name &&
         std::ranges::none_of(group.members, [&](const GroupMember& m) { return m.host == host; });
}

std::optional<LinkPrompt> link_suggestion(const ProjectGroups& groups, std::string_view host,
                                          std::string_view project_id) {
  const ProjectGroup* found = groups.holding(host, project_id);
  // A project that already shares its group with another needs no link, so there is a prompt only
  // for a group of one.
  if (!found || found->members.size() != 1) return std::nullopt;
  LinkPrompt prompt{found->key, found->name, {}};
  for (const auto& g : groups.groups) {
    if (!is_link_candidate(*found, host, g)) continue;
    std::string members;
    // Builds a label such as "alpha ~/x, beta ~/x", with no comma before the first member.
    for (const auto& m : g.members) members += (members.empty() ? "" : ", ") + m.host + " " + m.path;
    prompt.candidates.push_back({g.key, std::move(members)});
  }
  if (prompt.candidates.empty()) return std::nullopt;
  return prompt;
}

// Has to run before the dialog opens, because set_project_path dereferences path_ without a check.
void AddProjectPane::make_inputs(ui::Context<AddProjectPane>& cx) {
  path_ = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("~/path/to/project", true, c); });
  path_focus_ = cx.app().read(*path_).focus_handle();
  subscriptions_.push_back(cx.subscribe<input::Edited>(
      *path_, [](AddProjectPane& p, const auto&, const input::Edited&, ui::Context<AddProjectPane>& c) { p.path_edited(c); }));
  subscriptions_.push_back(cx.subscribe<input::VerticalStep>(
      *path_, [](AddProjectPane& p, const auto&, const input::VerticalStep& e, ui::Context<AddProjectPane>& c) {
        p.move_dir_selection(e.step, c);
      }));
  subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
      *path_, [](AddProjectPane& p, const auto&, const input::SubmitEvent& e, ui::Context<AddProjectPane>& c) {
        // Submit adds the project; any other kind of submit completes the highlighted folder.
        if (e.kind == input::SubmitKind::Submit) {
          p.confirm_add_project(c);
        } else {
          p.complete_dir(c);
        }
      }));
}

std::string AddProjectPane::path_text(ui::App& app) const { return path_ ? app.read(*path_).text() : std::string(); }

// Worked out anew at each call: the chosen host while it is still listed, else the first connected
// one, else the first of all. There is none only when the host list is empty.
std::optional<std::string> AddProjectPane::add_project_host() const {
  const auto& hosts = shared_->hosts;
  if (hosts.empty()) return std::nullopt;
  if (host_ && std::ranges::find(hosts, *host_, &HostEntry::name) != hosts.end()) return host_;
  if (auto c = std::ranges::find_if(hosts, &HostEntry::connected); c != hosts.end()) return c->name;
  return hosts.front().name;
}

void AddProjectPane::refocus_home(ui::Window* window) const {
  if (window) home_.focus(*window);
}

void AddProjectPane::open_add_project(ui::Window* window, ui::Context<AddProjectPane>& cx) {
  SharedState& shared = *shared_;
  (void)cx.app().update(lists_, [](ProjectLists& lists, ui::Context<ProjectLists>&) { lists.state().rename.reset(); });
  // The dialog must exist before set_project_path runs, since path_edited returns at once without
  // one and the first listing would not be requested.
  dialog_ = AddProjectDialog{};
  dirs_scroll_ = ui::UniformListScrollHandle{};
  // Fixes the host found now as the choice, so that another one connecting later does not switch
  // the dialog over.
  host_ = add_project_host();
  shared.menus.clear();
  set_project_path("~/", window, cx);
  if (window && path_focus_) path_focus_->focus(*window);
  cx.notify();
}

void AddProjectPane::set_project_path(std::string path, ui::Window* window, ui::Context<AddProjectPane>& cx) {
  cx.app().update(*path_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.set_input_text(std::move(path), window, c);
  });
  // A folder browsed to is listed afresh, even the one already shown: going
  // there again is how a failed or stale listing is retried.
  if (dialog_) dialog_->listing = false;
  // Text set from here is an edit too, though the field reports only what is typed.
  path_edited(cx);
}

void AddProjectPane::path_edited(ui::Context<AddProjectPane>& cx) {
  if (!dialog_) return;
  // The edit may change which folders are shown, so an index into the former list would point at a
  // different one.
  dialog_->highlighted = 0;
  dialog_->error.reset();
  dirs_scroll_.set_offset(0);
  request_dirs(false, cx);
  cx.notify();
}

// Asks for the path's directory unless that listing is already wanted from the same host; force
// skips this test. Going from "~/s" to "~/sr" keeps the directory "~/", so visible_dirs just
// filters what is there.
void AddProjectPane::request_dirs(bool force, ui::Context<AddProjectPane>& cx) {
  SharedState& shared = *shared_;
  if (!dialog_) return;
  const std::string path = path_text(cx.app());
  const std::string dir(split_dir_path(path).first);
  const std::string to = add_project_host().value_or("");
  const std::uint64_t id = shared.next_request_id();
  if (!force && dialog_->listing && to == dialog_->listing_host && dir == dialog_->listing_dir) return;
  dialog_->listing = !dir.empty();
  // Answers are matched against this id, so a late one to an earlier request no longer counts.
  dialog_->dirs_request = id;
  dialog_->dirs = dirs::Pending{};
  dialog_->listing_host = to;
  dialog_->listing_dir = dir;
  if (dir.empty()) return;
  // Ids stay here until answered, even after a newer request takes over, so on_error can still
  // tell that a failure belongs to a listing.
  listings_.insert(id);
  shared.send_to_host(to, protocol::request::ListDirs{id, dir});
}

void AddProjectPane::choose_project_host(std::string name, ui::Window* window, ui::Context<AddProjectPane>& cx) {
  SharedState& shared = *shared_;
  // Must be set before set_project_path, which sends its request to the host that add_project_host
  // picks.
  host_ = std::move(name);
  shared.menus.close();
  set_project_path("~/", window, cx);
  if (window && path_focus_) path_focus_->focus(*window);
  cx.notify();
}

void AddProjectPane::move_dir_selection(int step, ui::Context<AddProjectPane>& cx) {
  if (!dialog_) return;
  const auto shown = visible_dirs(*dialog_, path_text(cx.app()));
  if (shown.empty()) return;
  const auto n = static_cast<long long>(shown.size());
  // Wraps at both ends. With five folders, going up from 0 gives -1 % 5 = -1, then 4 after adding
  // 5 and taking the remainder again; the signed type is what lets the sum go below zero.
  dialog_->highlighted = static_cast<std::size_t>(((static_cast<long long>(dialog_->highlighted) + step) % n + n) % n);
  dirs_scroll_.scroll_to_item(dialog_->highlighted);
  cx.notify();
}

void AddProjectPane::enter_dir(std::size_t index, ui::Window* window, ui::Context<AddProjectPane>& cx) {
  if (!dialog_) return;
  const std::string path = path_text(cx.app());
  const auto shown = visible_dirs(*dialog_, path);
  // The index counts the filtered folders, not the whole listing, and may be stale or belong to an
  // empty list.
  if (index >= shown.size()) return;
  // The trailing slash makes the folder entered the directory to list: "~/s" with "src" picked
  // becomes "~/src/". What was typed of the name is dropped.
  set_project_path(std::string(split_dir_path(path).first) + shown[index]->name + "/", window, cx);
}

void AddProjectPane::complete_dir(ui::Context<AddProjectPane>& cx) {
  if (dialog_) enter_dir(dialog_->highlighted, nullptr, cx);
}

void AddProjectPane::pick(std::size_t index, ui::Context<AddProjectPane>& cx) { enter_dir(index, nullptr, cx); }

void AddProjectPane::confirm_add_project(ui::Context<AddProjectPane>& cx) {
  SharedState& shared = *shared_;
  const std::string path(text::trim(path_text(cx.app())));
  const auto to = add_project_host();
  if (!to || path.empty()) return;
  const std::uint64_t id = shared.next_request_id();
  // While an add is under way or the link prompt is up, a second submit does nothing, so the
  // project is not requested twice.
  if (!dialog_ || dialog_->link_prompt || dialog_->adding) return;
  const HostEntry* h = shared.find_host(*to);
  if (h && h->connected()) {
    dialog_->adding = true;
    // on_project_added and on_error recognise the answer by this id, so it is stored before the
    // request goes out.
    dialog_->add_request = id;
    dialog_->error.reset();
    shared.send_to_host(*to, protocol::request::AddProject{id, path});
  } else {
    // The dialog stays open with the path in place, so the add can be tried again once the host is
    // back.
    dialog_->error = *to + " is not connected";
  }
  cx.notify();
}

// Ends the link prompt: with a key the new group is merged into that one, without a key it stays
// by itself.
void AddProjectPane::take_pending_flow(std::optional<std::string> key, ui::Window* window,
                                      ui::Context<AddProjectPane>& cx) {
  if (!dialog_ || !dialog_->link_prompt) return;
  // Copied out because the reset below destroys the prompt that holds it.
  const std::string group = dialog_->link_prompt->group_key;
  dialog_.reset();
  // A merge, so that a name the new project's group had goes along to a
  // chosen group without one.
  if (key) {
    (void)cx.app().update(lists_, [&](ProjectLists& lists, ui::Context<ProjectLists>& c) {
      lists.merge_group(group, *key, c);
    });
  }
  refocus_home(window);
  cx.notify();
}

void AddProjectPane::close_add_project(ui::Window* window, ui::Context<AddProjectPane>& cx) {
  if (!dialog_) return;
  // The project has already been added by the time the prompt shows, so closing here just declines
  // the link.
  if (dialog_->link_prompt) return take_pending_flow(std::nullopt, window, cx);
  dialog_.reset();
  refocus_home(window);
  cx.notify();
}

// Returns whether the error answers a request of this pane. That includes listings since replaced
// by newer ones or left behind by a closed dialog, which are claimed without showing anything.
bool AddProjectPane::on_error(const std::string& host, std::uint64_t reply_to, std::string_view message, ui::Context<AddProjectPane>& cx) {
  const bool listing = listings_.erase(reply_to) > 0;
  if (!dialog_) return listing;
  // Only a failure of the current listing, from the host it was sent to, replaces the folder list.
  if (reply_to == dialog_->dirs_request && dialog_->listing && host == dialog_->listing_host) {
    dialog_->dirs = dirs::Failed{listing_failure_text(message)};
    cx.notify();
    return true;
  }
  if (reply_to != dialog_->add_request || !dialog_->adding) return listing;
  // Lets confirm_add_project run again, as the dialog stays open with the error.
  dialog_->adding = false;
  dialog_->error = std::string(message);
  cx.notify();
  return true;
}

void AddProjectPane::on_dirs(const std::string& from, std::uint64_t reply_to,
                             std::vector<protocol::Dir> listed, ui::Context<AddProjectPane>& cx) {
  // A listing answered is no longer in flight, whichever host the dialog shows now.
  listings_.erase(reply_to);
  if (add_project_host() != from) return;
  // An answer to an earlier directory is dropped, so it can't overwrite the listing asked for
  // since.
  if (!dialog_ || reply_to != dialog_->dirs_request || !dialog_->listing) return;
  dialog_->dirs = dirs::Loaded{std::move(listed)};
  dialog_->highlighted = 0;
  cx.notify();
}

// Closes the dialog after a successful add, or keeps it open with the link prompt when
// link_suggestion finds candidates.
void AddProjectPane::on_project_added(const std::string& from, std::uint64_t reply_to, const std::string& project_id,
                                      ui::Context<AddProjectPane>& cx) {
  if (!dialog_ || !dialog_->adding || reply_to != dialog_->add_request) return;
  dialog_->adding = false;
  auto found = cx.app().update(lists_, [&](ProjectLists& lists, ui::Context<ProjectLists>&) {
    return link_suggestion(lists.groups(), from, project_id);
  });
  // Two cases fold into one here: an update that gave no result and a suggestion that is empty
  // both close the dialog.
  if (auto prompt = found ? std::move(*found) : std::nullopt) {
    dialog_->link_prompt = std::move(*prompt);
  } else {
    dialog_.reset();
  }
  // A host's answer comes with no window of its own: the root's focus returns in each.
  for (const auto handle : cx.app().windows()) refocus_home(cx.app().window(handle));
  cx.notify();
}

void AddProjectPane::on_host_status(const std::string& name, ui::Context<AddProjectPane>& cx) {
  SharedState& shared = *shared_;
  const HostEntry* h = shared.find_host(name);
  // A status change matters just for the host the dialog is working with.
  if (!dialog_ || add_project_host() != name) return;
  // Connecting again counts as lost too: the add went out on the old connection.
  if (!h || !h->connected()) dialog_->adding = false;
  // Forced, because host and directory are unchanged and request_dirs would otherwise keep waiting
  // for the listing asked for earlier.
  if (h && h->connected()) request_dirs(true, cx);
  cx.notify();
}

}  // namespace velmoran::desktop::lists
