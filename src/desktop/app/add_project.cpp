// The add-project dialog's operations on the root model: opening, listing a
// host's folders as the path is typed, walking in, adding, and offering to
// link the new project with a same-named group of another host.

#include "desktop/app/add_project.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "desktop/app/host_routes.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

// Drives the add-project dialog from typed path to added project. Each edit goes through
// project_path_edited to request_dirs, which asks the host only when the folder part or the host
// changed; the name part merely filters the listing already held. Replies are matched to the
// dialog by request id, so answers to superseded requests are ignored. After a successful add the
// dialog either closes or stays open with a link question, which take_pending_flow settles. The
// dialog is an optional record that nearly every method tests first, because replies and events
// can come after it closed.
std::pair<std::string_view, std::string_view> split_dir_path(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  // Without a separator there is no folder to list: "word" gives an empty folder and the name
  // "word".
  if (sep == std::string_view::npos) return {std::string_view(), path};
  // The separator stays with the folder, so both parts joined give the path again: "~/work/ap"
  // splits into "~/work/" and "ap". Both are views into the caller's string and last only as long
  // as it does.
  return {path.substr(0, sep + 1), path.substr(sep + 1)};
}

// The pointers lead into the dialog's own listing and are good only until dialog.dirs is replaced,
// which a new request does.
std::vector<const protocol::Dir*> visible_dirs(const AddProjectDialog& dialog, std::string_view path) {
  std::vector<const protocol::Dir*> out;
  const auto* loaded = std::get_if<dirs::Loaded>(&dialog.dirs);
  const auto [dir, name] = split_dir_path(path);
  // A listing of another folder must not be filtered by this name, so nothing shows until the
  // listing for the typed folder is in.
  if (!loaded || dialog.listing_dir != dir) return out;
  const std::string typed = text::unicode_lower(name);
  const bool dots = typed.starts_with('.');
  for (const auto& d : loaded->dirs) {
    // An empty name hides dot folders too; typing "." brings them in.
    if (d.name.starts_with('.') && !dots) continue;
    if (text::unicode_lower(d.name).starts_with(typed)) out.push_back(&d);
  }
  return out;
}

std::string listing_failure_text(std::string_view message) {
  // The match is on the start of the host's message, so whatever follows "bad request" is dropped
  // in favour of advice the user can act on.
  if (message.starts_with("bad request")) {
    return "This host's service can't list directories (too old). Type a full path.";
  }
  return std::string(message);
}

bool is_link_candidate(const ProjectGroup& found, std::string_view host, const ProjectGroup& group) {
  // A group the user renamed is left out even if its derived name matches, and so is one that
  // already has a member on this host.
  return group.key != found.key && group.default_name == found.default_name && group.name == group.default_name &&
         std::ranges::none_of(group.members, [&](const GroupMember& m) { return m.host == host; });
}

std::optional<LinkPrompt> link_prompt_for(const ProjectGroups& groups, std::string_view host,
                                          std::string_view project_id) {
  const ProjectGroup* found = groups.holding(host, project_id);
  // More than one member means the project already joined others by itself, so there is nothing to
  // ask.
  if (!found || found->members.size() != 1) return std::nullopt;
  LinkPrompt prompt{found->key, found->name, {}};
  for (const auto& g : groups.groups) {
    if (!is_link_candidate(*found, host, g)) continue;
    std::string members;
    // Builds "far /srv/app, box /home/app" for a group of two: the separator goes in only once
    // something is there.
    for (const auto& m : g.members) members += (members.empty() ? "" : ", ") + m.host + " " + m.path;
    prompt.candidates.push_back({g.key, std::move(members)});
  }
  if (prompt.candidates.empty()) return std::nullopt;
  return prompt;
}

// Must run before the dialog is opened, since set_project_path dereferences the text field made
// here. The subscriptions are kept in the sidebar's state next to the field they listen to.
void Velmoran::make_sidebar_state(ui::Context<Velmoran>& cx) {
  sidebar_.folds = parse_collapsed(shared_.cache->with([](services::DesktopCache& c) { return c.kv_get("collapsed"); }));
  sidebar_.project_path = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("~/path/to/project", true, c); });
  sidebar_.project_path_focus = cx.app().read(*sidebar_.project_path).focus_handle();
  auto& subs = sidebar_.subscriptions;
  subs.push_back(cx.subscribe<input::Edited>(*sidebar_.project_path,
                                             [](Velmoran& v, const auto&, const input::Edited&, ui::Context<Velmoran>& c) {
                                               v.project_path_edited(c);
                                             }));
  subs.push_back(cx.subscribe<input::VerticalStep>(
      *sidebar_.project_path, [](Velmoran& v, const auto&, const input::VerticalStep& e, ui::Context<Velmoran>& c) {
        v.move_dir_selection(e.step, c);
      }));
  subs.push_back(cx.subscribe<input::SubmitEvent>(
      *sidebar_.project_path, [](Velmoran& v, const auto&, const input::SubmitEvent& e, ui::Context<Velmoran>& c) {
        // Submit adds the path as it stands; the other kind walks into the highlighted folder.
        if (e.kind == input::SubmitKind::Submit) {
          v.confirm_add_project(c);
        } else {
          v.complete_dir(c);
        }
      }));
}

std::string Velmoran::project_path_text(ui::App& app) const {
  return sidebar_.project_path ? app.read(*sidebar_.project_path).text() : std::string();
}

// A chosen host counts only while it is still in the list. Otherwise the first connected host is
// taken, then simply the first, so the result is empty only when there are no hosts at all.
std::optional<std::string> Velmoran::add_project_host() const {
  if (shared_.hosts.empty()) return std::nullopt;
  if (sidebar_.project_host && std::ranges::find(shared_.hosts, *sidebar_.project_host, &HostEntry::name) != shared_.hosts.end()) {
    return sidebar_.project_host;
  }
  if (auto c = std::ranges::find_if(shared_.hosts, &HostEntry::connected); c != shared_.hosts.end()) return c->name;
  return shared_.hosts.front().name;
}

void Velmoran::open_add_project(ui::Window* window, ui::Context<Velmoran>& cx) {
  lists_.state().rename.reset();
  // The record must exist before set_project_path below, because project_path_edited returns at
  // once without a dialog and the first listing would not be requested.
  sidebar_.add_project = AddProjectDialog{};
  sidebar_.dirs_scroll = ui::UniformListScrollHandle{};
  // Fixes the host now, so a fallback choice does not shift to another host while the dialog is
  // open and this one remains listed.
  sidebar_.project_host = add_project_host();
  shared_.menus.close();
  set_project_path("~/", window, cx);
  if (window && sidebar_.project_path_focus) sidebar_.project_path_focus->focus(*window);
  cx.notify();
}

void Velmoran::set_project_path(std::string path, ui::Window* window, ui::Context<Velmoran>& cx) {
  cx.app().update(*sidebar_.project_path, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.set_input_text(std::move(path), window, c);
  });
  // Text set from here is an edit too, though the field reports only what is typed.
  project_path_edited(cx);
}

void Velmoran::project_path_edited(ui::Context<Velmoran>& cx) {
  auto& dialog = sidebar_.add_project;
  if (!dialog) return;
  // A new name or folder changes which rows show, so the old index would point at a different
  // folder or past the end.
  dialog->highlighted = 0;
  dialog->error.reset();
  sidebar_.dirs_scroll.set_offset(0);
  request_dirs(false, cx);
  cx.notify();
}

// Replaces the current listing by a pending one under a new id. That id is what makes earlier
// answers stale: on_dirs accepts only the latest.
void Velmoran::request_dirs(bool force, ui::Context<Velmoran>& cx) {
  auto& dialog = sidebar_.add_project;
  if (!dialog) return;
  const std::string path = project_path_text(cx.app());
  const std::string dir(split_dir_path(path).first);
  const std::string host = add_project_host().value_or("");
  const std::uint64_t id = next_request_id();
  // Going from "~/do" to "~/doc" keeps host and folder "~/", so the listing at hand, or the one on
  // its way, still serves.
  if (!force && dialog->listing && host == dialog->listing_host && dir == dialog->listing_dir) return;
  // An empty folder part turns listing off, so no reply is accepted and a later path with a folder
  // always asks afresh.
  dialog->listing = !dir.empty();
  dialog->dirs_request = id;
  dialog->dirs = dirs::Pending{};
  dialog->listing_host = host;
  dialog->listing_dir = dir;
  if (dir.empty()) return;
  // The id is noted before sending and removed by on_dirs, also when the dialog has closed by
  // then.
  dir_listings_.insert(id);
  send_to_host(host, protocol::request::ListDirs{id, dir});
}

void Velmoran::choose_project_host(std::string name, ui::Window* window, ui::Context<Velmoran>& cx) {
  sidebar_.project_host = std::move(name);
  shared_.menus.close();
  set_project_path("~/", window, cx);
  if (window && sidebar_.project_path_focus) sidebar_.project_path_focus->focus(*window);
  cx.notify();
}

void Velmoran::move_dir_selection(int step, ui::Context<Velmoran>& cx) {
  auto& dialog = sidebar_.add_project;
  if (!dialog) return;
  const auto shown = visible_dirs(*dialog, project_path_text(cx.app()));
  if (shown.empty()) return;
  const auto n = static_cast<long long>(shown.size());
  // The remainder takes the sign of the dividend in C++, hence the added n: with three rows, a
  // step of -1 from row 0 gives (-1 + 3) % 3 = 2, and +1 from row 2 gives 0.
  dialog->highlighted = static_cast<std::size_t>(((static_cast<long long>(dialog->highlighted) + step) % n + n) % n);
  sidebar_.dirs_scroll.scroll_to_item(dialog->highlighted);
  cx.notify();
}

void Velmoran::complete_dir(ui::Context<Velmoran>& cx) {
  auto& dialog = sidebar_.add_project;
  if (!dialog) return;
  const std::string path = project_path_text(cx.app());
  const auto shown = visible_dirs(*dialog, path);
  // The highlight may exceed the rows shown, for instance 0 with none while a listing is pending.
  if (dialog->highlighted >= shown.size()) return;
  // The new path is put together before the call, which matters because the call replaces the
  // listing that shown points into. The closing "/" makes the picked folder the one listed next.
  set_project_path(std::string(split_dir_path(path).first) + shown[dialog->highlighted]->name + "/", nullptr, cx);
}

void Velmoran::pick_dir(std::size_t index, ui::Context<Velmoran>& cx) {
  auto& dialog = sidebar_.add_project;
  if (!dialog) return;
  const std::string path = project_path_text(cx.app());
  const auto shown = visible_dirs(*dialog, path);
  // The index comes from a row drawn earlier, and the listing may have shrunk or gone since.
  if (index >= shown.size()) return;
  set_project_path(std::string(split_dir_path(path).first) + shown[index]->name + "/", nullptr, cx);
}

void Velmoran::confirm_add_project(ui::Context<Velmoran>& cx) {
  const std::string path(text::trim(project_path_text(cx.app())));
  const auto host = add_project_host();
  if (!host || path.empty()) return;
  const std::uint64_t id = next_request_id();
  auto& dialog = sidebar_.add_project;
  // Refuses a second add while one is out, and any add while the link question is open.
  if (!dialog || dialog->link_prompt || dialog->adding) return;
  const HostEntry* h = find_host(*host);
  if (h && h->connected()) {
    dialog->adding = true;
    dialog->add_request = id;
    // Removes the message of an earlier attempt, so that it does not stand beside the running one.
    dialog->error.reset();
    send_to_host(*host, protocol::request::AddProject{id, path});
  } else {
    dialog->error = *host + " is not connected";
  }
  cx.notify();
}

// Answers the link question: with a key the new project's group is linked into that group, without
// one it stays on its own. Either way the dialog closes.
void Velmoran::take_pending_flow(std::optional<std::string> key, ui::Window* window, ui::Context<Velmoran>& cx) {
  auto& dialog = sidebar_.add_project;
  if (!dialog || !dialog->link_prompt) return;
  // Copied out first, since dialog.reset() destroys the prompt that holds it.
  const std::string group = dialog->link_prompt->group_key;
  dialog.reset();
  if (key) link_group_into(*key, group, window, cx);
  if (window) focus_->focus(*window);
  cx.notify();
}

void Velmoran::close_add_project(ui::Window* window, ui::Context<Velmoran>& cx) {
  auto& dialog = sidebar_.add_project;
  if (!dialog) return;
  // Closing at the link question counts as declining it; the project has been added already and
  // stays.
  if (dialog->link_prompt) return take_pending_flow(std::nullopt, window, cx);
  dialog.reset();
  if (window) focus_->focus(*window);
  cx.notify();
}

// Returns true when the reply belonged to the dialog and is dealt with, false when the caller
// should look further.
bool Velmoran::add_project_reply(const std::string& host, std::uint64_t reply_to,
                                 std::optional<std::string_view> failure, ui::Context<Velmoran>& cx) {
  auto& dialog = sidebar_.add_project;
  if (!dialog) return false;
  // The id alone is not enough: the listing must still be wanted and the answer must come from the
  // host that was asked.
  if (reply_to == dialog->dirs_request && dialog->listing && host == dialog->listing_host) {
    if (failure) dialog->dirs = dirs::Failed{listing_failure_text(*failure)};
    cx.notify();
    return true;
  }
  if (reply_to != dialog->add_request || !dialog->adding) return false;
  if (failure) {
    // Allows another try with the dialog still open and the path unchanged.
    dialog->adding = false;
    dialog->error = std::string(*failure);
    cx.notify();
    return true;
  }
  // A successful add is not finished here; adding stays set, which project_added_for_dialog
  // requires.
  return false;
}

void Velmoran::on_dirs(std::uint64_t reply_to, std::vector<protocol::Dir> listed, ui::Context<Velmoran>& cx) {
  dir_listings_.erase(reply_to);
  auto& dialog = sidebar_.add_project;
  // If "~/" was asked first and "~/work/" after it, a late answer for "~/" carries the older id
  // and stops here.
  if (!dialog || reply_to != dialog->dirs_request || !dialog->listing) return;
  dialog->dirs = dirs::Loaded{std::move(listed)};
  dialog->highlighted = 0;
  cx.notify();
}

void Velmoran::project_added_for_dialog(const std::string& host, std::uint64_t reply_to, const std::string& project_id,
                                        ui::Context<Velmoran>& cx) {
  auto& dialog = sidebar_.add_project;
  if (!dialog || !dialog->adding || reply_to != dialog->add_request) return;
  dialog->adding = false;
  // The groups are consulted after the project came in, because the prompt is looked up by the new
  // project's id.
  if (auto prompt = link_prompt_for(project_groups(), host, project_id)) {
    dialog->link_prompt = std::move(*prompt);
  } else {
    dialog.reset();
  }
  // A host's answer comes with no window of its own: the root's focus returns in each.
  for (const auto handle : cx.app().windows()) {
    if (ui::Window* w = cx.app().window(handle)) focus_->focus(*w);
  }
  cx.notify();
}

void Velmoran::sidebar_host_status(const std::string& host, ui::Context<Velmoran>& cx) {
  const HostEntry* h = find_host(host);
  // A title regeneration whose host went answers no more: its mark goes too.
  if (!h || !h->connected()) thread_.drop_retitles_of(host);
  // Its proxy's state, for the bottom bar's outdated-proxy warning.
  if (h && h->connected()) send_to_host(host, protocol::request::ListProxy{next_request_id(), 0, 0, 1});
  auto& dialog = sidebar_.add_project;
  if (!dialog || add_project_host() != host || !h) return;
  // The answer to an add can't be expected over a lost connection, so the dialog is freed for
  // another try.
  if (h->state == services::HostStatus::Disconnected) dialog->adding = false;
  // Forced, since host and folder are unchanged and request_dirs would otherwise take an
  // unanswered request for a current one.
  if (h->connected()) request_dirs(true, cx);
  cx.notify();
}

void AddProjectRoute::on(Velmoran& v, const std::string& host, Msg::ProjectAdded& m, RootCx& cx) {
  v.project_added_for_dialog(host, m.reply_to, m.project.id, cx);
}

void AddProjectRoute::on(Velmoran& v, const std::string& host, Msg::Dirs& m, RootCx& cx) {
  // A listing from a host other than the one now selected is left aside before its id is even
  // looked at.
  if (v.add_project_host() == host) v.on_dirs(m.reply_to, std::move(m.dirs), cx);
}

}  // namespace velmoran::desktop::app
