// The composer as the root makes it, and what it asks of the root and the
// other panes: the main pane set, a created thread opened, its title
// awaited, an image previewed, Settings' Proxy tab, and its own sends.

#include "desktop/app/composer_root.hpp"

#include "desktop/app/settings_root.hpp"
#include "desktop/app/thread_panes.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

using composer::ComposerAsk;
using composer::ComposerCx;
using composer::ComposerPane;

namespace {

void composer_asked(Velmoran& v, const ComposerAsk& asked, RootCx& cx) {
  namespace ask = composer::ask;
  RootParts& p = v.parts();
  if (std::holds_alternative<ask::Redraw>(asked)) {
    v.refresh_islands(cx);
  } else if (const auto* form = std::get_if<ask::ShowForm>(&asked)) {
    v.set_pane(thread::pane::NewThread{form->target}, cx);
  } else if (const auto* created = std::get_if<ask::OpenCreated>(&asked)) {
    open_thread(v, created->host, created->thread_id, cx);
    cx.app().update(p.composer, [&](ComposerPane& c, ComposerCx& cc) {
      c.sends().created_thread_shown(c, created->host, created->thread_id, created->window, cc);
    });
  } else if (const auto* titling = std::get_if<ask::Titling>(&asked)) {
    if (titling->waiting) {
      cx.app().update(p.thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) { t.titles().start_titling(titling->host, titling->thread_id, v.shared().now_ms()); });
    } else {
      cx.app().update(p.thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) {
        if (!t.titles().retitle_pending(titling->host, titling->thread_id)) t.titles().end_titling(titling->host, titling->thread_id);
      });
    }
  } else if (const auto* preview = std::get_if<ask::Preview>(&asked)) {
    cx.app().update(p.thread_root, [&](thread::ThreadRoot& t, thread::ThreadCx& tc) { t.set_preview(preview->image, tc); });
  } else if (const auto* proxy = std::get_if<ask::SetUpProxy>(&asked)) {
    open_proxy_settings(v, proxy->host, proxy->window, cx);
  } else if (const auto* send = std::get_if<ask::Send>(&asked)) {
    cx.app().update(p.composer, [&](ComposerPane& c, ComposerCx& cc) { c.send_now(*send, cc); });
  }
}

}  // namespace

void make_composer_pane(Velmoran& v, RootCx& cx) {
  RootParts& p = v.parts();
  p.composer = cx.app().new_entity<ComposerPane>([&](ComposerCx& c) {
    ComposerPane composer(v.shared_handle(), v.pane_handle());
    composer.make_inputs(c);
    return composer;
  });
  cx.subscribe<ComposerAsk>(p.composer, [](Velmoran& r, const ui::Entity<ComposerPane>&, const ComposerAsk& asked,
                                           RootCx& c) { composer_asked(r, asked, c); })
      .detach();
  // A change of the composer draws the window anew, as a change of the root does.
  cx.observe(p.composer, [](Velmoran&, const ui::Entity<ComposerPane>&, RootCx& c) { c.notify(); }).detach();
}

}  // namespace velmoran::desktop::app
