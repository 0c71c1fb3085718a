#pragma once

// The composer as its whole-root tests reach it: its model and input, the
// open thread it sends from, and what its steps change in the other parts
// (the toasts, the project groups its target menu lists). Fixture opens the
// root and gives root(), update() and cx_; ComposerHost adds the real
// service's projects and threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/app/real_host_test_support.hpp"
#include "desktop/app/root_test_support.hpp"
#include "desktop/shell/toast_pane.hpp"

namespace velmoran::desktop::app {

template <class Fixture>
class ComposerRoot : public Fixture {
 protected:
  const composer::ComposerPane& composer() { return this->cx_.app().read(this->root().parts().composer); }
  // f(composer, cx) inside an update of the composer; what it asks of the
  // root is routed as the update ends.
  template <class F>
  void on_composer(F f) {
    this->cx_.app().update(this->root().parts().composer,
                           [&](composer::ComposerPane& c, composer::ComposerCx& cc) { f(c, cc); });
  }
  std::string composer_text() { return this->cx_.app().read(*composer().input()).text(); }
  // Typed into one of the composer's or an ask's inputs, at its caret.
  void insert(const ui::Entity<input::TextInput>& field, std::string_view text) {
    this->update([&](Velmoran&, RootCx& c) {
      (void)c.app().update(field, [&](input::TextInput& t, ui::Context<input::TextInput>& tc) { t.insert(text, nullptr, tc); });
    });
  }

  // The open thread's model, and its pane, none while the main pane is another.
  const thread::OpenThread& open_thread() { return this->cx_.app().read(this->root().parts().thread); }
  const thread::ThreadPane* open_pane() { return thread::ThreadRoot::pane(this->root().pane()); }
  template <class F>
  void on_thread(F f) {
    this->cx_.app().update(this->root().parts().thread_root, [&](thread::ThreadRoot& t, thread::ThreadCx& c) { f(t, c); });
  }
  std::optional<thread::RunView> selected_run() {
    return this->cx_.app().read(this->root().parts().thread_root).selected_run(this->cx_.app());
  }
  std::optional<thread::RunView> live_run() { return this->cx_.app().read(this->root().parts().thread_root).live_run(this->cx_.app()); }

  const shell::HostEntry& host(std::string_view name) {
    return *std::ranges::find(this->root().shared().hosts, name, &shell::HostEntry::name);
  }
  // The groups as the lists have them now, which the target menu offers.
  const shell::ProjectGroups& project_groups() {
    const shell::ProjectGroups* groups = nullptr;
    this->update([&](Velmoran& v, RootCx& c) {
      c.app().update(v.parts().lists, [&](lists::ProjectLists& l, ui::Context<lists::ProjectLists>&) { groups = &l.groups(); });
    });
    return *groups;
  }
  bool toasted(std::string_view text) {
    return std::ranges::any_of(this->root().shared().toasts.entries(),
                               [&](const widgets::Toast& t) { return t.text == text; });
  }
  void clear_toasts() {
    this->update([](Velmoran& v, RootCx& c) { shell::clear_toasts(v.shared(), c); });
  }
};

// Over the real service as "box": its projects and threads made through
// the root's own connection, as the sidebar's controls would.
class ComposerRealHost : public ComposerRoot<RealHost> {
 protected:
  const shell::HostEntry& box() { return host("box"); }
  // The folder added as a project of the host; its id once the host lists it.
  std::string project_added(const std::filesystem::path& folder, std::string_view host_name = "box") {
    update([&](Velmoran& v, RootCx&) {
      v.shared().send_to_host(std::string(host_name),
                              protocol::request::AddProject{v.shared().next_request_id(), folder.string()});
    });
    const protocol::Project* found = nullptr;
    EXPECT_TRUE(until([&] {
      found = project(folder.string(), host_name);
      return found != nullptr;
    }));
    return found ? found->id : std::string();
  }
  const protocol::Project* project(const std::string& path, std::string_view host_name = "box") {
    const auto& projects = host(host_name).projects;
    const auto it = std::ranges::find(projects, path, &protocol::Project::path);
    return it == projects.end() ? nullptr : &*it;
  }
  // A thread of the project made on box; its id once box lists it.
  std::string create_thread(protocol::request::CreateThread create) {
    const std::size_t before = box().threads.rows().size();
    update([&](Velmoran& v, RootCx&) {
      create.id = v.shared().next_request_id();
      v.shared().send_to_host("box", create);
    });
    EXPECT_TRUE(until([&] { return box().threads.rows().size() > before; }));
    return box().threads.rows().front().id;
  }
  void open(const std::string& thread_id) {
    this->update([&](Velmoran& v, RootCx& c) { app::open_thread(v, "box", thread_id, c); });
  }
};

}  // namespace velmoran::desktop::app
