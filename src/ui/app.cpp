/*
 * Keeps the tables of entities, handlers and windows, and turns changes into effects delivered
 * from one queue. notify, emit and defer end in queue(), which delivers at once when no update is
 * open and otherwise leaves the work to the outermost UpdateScope. flush_effects() takes effects
 * in order and, when the queue runs dry, destroys entities whose handles are gone. Subscriptions
 * hold a weak reference to alive_ and test it before touching a member.
 */
#include "ui/app.hpp"

#include "ui/assets.hpp"
#include "ui/image.hpp"
#include "ui/platform.hpp"
#include "ui/text/text_system.hpp"
#include "ui/view.hpp"
#include "ui/window.hpp"

namespace velmoran::ui {

App::App(std::unique_ptr<Platform> platform, std::shared_ptr<text::TextSystem> text_system)
    : platform_(std::move(platform)),
      foreground_(platform_->dispatcher()),
      background_(platform_->dispatcher()),
      text_system_(text_system ? std::move(text_system) : std::make_shared<text::TextSystem>()),
      image_cache_(std::make_unique<ImageCache>()) {
  // Every task the UI thread runs counts toward the next frame of each window.
  foreground_.set_run_observer([this](TimePoint begin, TimePoint end) {
    for (auto& [id, w] : windows_) {
      w->journal()->record(FrameEvent::Kind::TaskBegin, begin);
      w->journal()->record(FrameEvent::Kind::TaskEnd, end);
    }
  });
}

// alive_ goes first: entities destroyed below may own Subscriptions, whose cancel functions then
// return before they touch the handler tables.
App::~App() {
  alive_.reset();
  foreground_.set_run_observer(nullptr);
  windows_.clear();
  effects_.clear();
  // Entities may hold handles to each other: drop them until none is left.
  while (!slots_.empty()) {
    // The walk is over a local map, so an entity created by a destructor lands in the emptied
    // slots_ and gets a further round.
    auto dropping = std::move(slots_);
    slots_.clear();
    for (auto& [id, slot] : dropping) slot.destroy(slot.value);
  }
}

void App::notify(EntityId id) {
  Effect effect{Effect::Kind::Notify, id};
  queue(std::move(effect));
}

void App::defer(std::function<void(App&)> f) {
  Effect effect{Effect::Kind::Defer};
  effect.fn = std::move(f);
  queue(std::move(effect));
}

void App::queue(Effect effect) {
  effects_.push_back(std::move(effect));
  // flush_effects() holds the depth above zero as well, so a notify from inside a handler joins
  // the back of the queue instead of recursing.
  if (update_depth_ == 0) flush_effects();
}

// The table owns the handler and the Subscription has only a weak reference, so a forgotten
// subscription keeps nothing alive. The cancel function refers to the table itself, a member of
// the app, hence the alive test before anything else.
Subscription App::add_handler(std::unordered_map<EntityId, std::vector<std::shared_ptr<Handler>>>& table,
                              EntityId source, std::shared_ptr<Handler> handler) {
  table[source].push_back(handler);
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<Handler> weak = handler;
  return Subscription([alive, &table, source, weak] {
    if (alive.expired()) return;
    auto h = weak.lock();
    if (!h) return;
    // A delivery under way walks its own copy of the list, where erasing has no effect; the flag
    // is what silences the handler there.
    h->active = false;
    auto it = table.find(source);
    if (it == table.end()) return;
    std::erase(it->second, h);
    if (it->second.empty()) table.erase(it);
  });
}

void App::flush_effects() {
  if (flushing_) return;
  flushing_ = true;
  ++update_depth_;  // effects' own updates queue behind the ones being delivered
  // Destroying entities can queue effects or drop more handles, so both lists are checked again
  // each round.
  while (!effects_.empty() || !refs_->released.empty()) {
    if (effects_.empty()) {
      release_dropped();
      continue;
    }
    Effect effect = std::move(effects_.front());
    effects_.pop_front();
    switch (effect.kind) {
      case Effect::Kind::Notify: {
        for (auto& [id, w] : windows_) w->entity_notified(effect.id);
        if (auto it = observers_.find(effect.id); it != observers_.end()) {
          // Copied because a handler may subscribe or cancel during the walk: one added now first
          // hears the next notify, one cancelled is skipped through active.
          auto handlers = it->second;
          for (auto& h : handlers) {
            if (h->active) h->fn(*this, nullptr);
          }
        }
        break;
      }
      case Effect::Kind::Emit: {
        if (auto it = event_handlers_.find(effect.id); it != event_handlers_.end()) {
          auto handlers = it->second;
          for (auto& h : handlers) {
            // Handlers cast the untyped event to their own type, and this comparison is what makes
            // the cast valid.
            if (h->active && h->type == effect.type) h->fn(*this, effect.event.get());
          }
        }
        break;
      }
      case Effect::Kind::Defer: effect.fn(*this); break;
    }
  }
  --update_depth_;
  flushing_ = false;
}

void App::release_dropped() {
  auto released = std::move(refs_->released);
  refs_->released.clear();
  for (EntityId id : released) {
    if (refs_->alive(id)) continue;  // picked up again meanwhile
    auto it = slots_.find(id);
    if (it == slots_.end()) continue;
    // The slot leaves the map before the value is destroyed, so the destructor finds the entity no
    // longer alive and may change slots_.
    Slot slot = it->second;
    slots_.erase(it);
    event_handlers_.erase(id);
    observers_.erase(id);
    slot.destroy(slot.value);
  }
}

Result<WindowHandle> App::open_window(const WindowOptions& options,
                                      std::function<AnyView(Window&, App&)> build_root) {
  auto platform_window = platform_->open_window(options);
  if (!platform_window) return fail("the window could not be opened");
  // Ids start at 1, so a default WindowHandle, with id 0, matches no window.
  WindowHandle handle{next_window_++};
  auto window = std::make_unique<Window>(*this, handle, std::move(platform_window), std::move(build_root));
  window->set_background_appearance(options.background);
  windows_.emplace(handle.id, std::move(window));
  return handle;
}

Window* App::window(WindowHandle handle) const {
  auto it = windows_.find(handle.id);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<WindowHandle> App::windows() const {
  std::vector<WindowHandle> out;
  for (const auto& [id, w] : windows_) out.push_back({id});
  return out;
}

void App::close_window(WindowHandle handle) {
  // Never inside the window's own dispatch: a close asked for by its input
  // (a quit key, the caption's close) returns into the window and its
  // platform window, so they go on a later turn of the loop.
  std::weak_ptr<bool> alive = alive_;
  // defer adds a second wait: should the task run while an update is open, the window goes only
  // when its effect's turn comes. Closing a handle twice erases nothing the second time.
  foreground_.post([this, alive, handle] {
    if (!alive.expired()) defer([handle](App& app) { app.windows_.erase(handle.id); });
  });
}

void App::open_url(std::string_view url) { platform_->open_url(url); }
void App::write_to_clipboard(std::string_view text) { platform_->write_to_clipboard(text); }
std::string App::read_from_clipboard() { return platform_->read_from_clipboard(); }
std::optional<ClipboardImage> App::read_image_from_clipboard() { return platform_->read_image_from_clipboard(); }

Subscription App::on_quit(std::function<void(App&)> handler) {
  auto h = std::make_shared<Handler>();
  h->fn = [handler = std::move(handler)](App& app, const void*) { handler(app); };
  quit_handlers_.push_back(h);
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<Handler> weak = h;
  return Subscription([this, alive, weak] {
    if (alive.expired()) return;
    if (auto locked = weak.lock()) std::erase(quit_handlers_, locked);
  });
}

Subscription App::observe_keystrokes(std::function<void(const KeystrokeEvent&, Window&, App&)> f) {
  auto observer = std::make_shared<std::function<void(const KeystrokeEvent&, Window&, App&)>>(std::move(f));
  keystroke_observers_.push_back(observer);
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<std::function<void(const KeystrokeEvent&, Window&, App&)>> weak = observer;
  return Subscription([this, alive, weak] {
    if (alive.expired()) return;
    if (auto locked = weak.lock()) std::erase(keystroke_observers_, locked);
  });
}

void App::keystroke_dispatched(const KeystrokeEvent& event, Window& window) {
  // The copy lets an observer add or remove observers; one removed during this call still receives
  // the keystroke.
  auto observers = keystroke_observers_;
  for (auto& o : observers) (*o)(event, window, *this);
}

void App::quit() {
  // Handlers run synchronously, before the platform is told to quit; the copy lets one cancel its
  // own subscription meanwhile.
  auto handlers = quit_handlers_;
  for (auto& h : handlers) h->fn(*this, nullptr);
  platform_->quit();
}

void App::set_asset_source(std::unique_ptr<AssetSource> source) { assets_ = std::move(source); }

}  // namespace velmoran::ui
