#pragma once

// The app: owner of every entity and window, the effect queue that delivers
// notifications, events and deferred work after each update, the globals,
// the action registry, the key map and keystroke observers, the text
// system, the executors and the platform's services.

#include <cassert>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "ui/action.hpp"
#include "ui/clipboard.hpp"
#include "ui/entity.hpp"
#include "ui/executor.hpp"
#include "ui/focus.hpp"
#include "ui/key_map.hpp"

namespace velmoran::ui {

class App;
class AnyView;
class AssetSource;
class ImageCache;
class Platform;
class Window;
struct WindowOptions;

namespace text {
class TextSystem;
}

struct WindowHandle {
  std::uint64_t id = 0;
  friend bool operator==(WindowHandle, WindowHandle) = default;
};

// What keystroke observers see: the keystroke, the action it was bound to
// (if one handled it) and the key contexts of the focus path, root first.
struct KeystrokeEvent {
  Keystroke keystroke;
  std::optional<Action> action;
  std::vector<KeyContext> context_stack;
};

inline constexpr std::string_view kEntityReleased = "entity released";
inline constexpr std::string_view kWindowNotFound = "window not found";

// What an entity's own update sees besides its state.
template <class T>
class Context {
 public:
  Context(App& app, EntityId id) : app_(app), id_(id) {}

  [[nodiscard]] App& app() const { return app_; }
  operator App&() const { return app_; }  // NOLINT: a context is used wherever the app is
  [[nodiscard]] EntityId entity_id() const { return id_; }
  [[nodiscard]] Entity<T> entity() const;
  [[nodiscard]] WeakEntity<T> weak_entity() const { return entity().downgrade(); }

  // Marks the entity changed: its views render again and observers run.
  void notify();
  template <class E>
  void emit(E event);
  // f(T&, const Entity<U>& emitter, const E& event, Context<T>&), while both live.
  template <class E, class U, class F>
  Subscription subscribe(const Entity<U>& emitter, F f);
  // f(T&, const Entity<U>& observed, Context<T>&) after each notify of observed.
  template <class U, class F>
  Subscription observe(const Entity<U>& observed, F f);

 private:
  App& app_;
  EntityId id_;
};

class App {
 public:
  // Without a text system of its own the app makes one (fonts as fontconfig
  // finds them); several apps may share one.
  explicit App(std::unique_ptr<Platform> platform, std::shared_ptr<text::TextSystem> text_system = nullptr);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Entities.
  template <class T, class F>
  Entity<T> new_entity(F build);  // build(Context<T>&) -> T
  template <class T>
  Entity<T> insert_entity(T value) {
    return new_entity<T>([&](Context<T>&) { return std::move(value); });
  }
  template <class T, class F>
  decltype(auto) update(const Entity<T>& entity, F f);  // f(T&, Context<T>&)
  template <class T, class F>
  auto update(const WeakEntity<T>& entity, F f);  // Result; "entity released" when gone
  template <class T>
  const T& read(const Entity<T>& entity);
  [[nodiscard]] bool entity_alive(EntityId id) const { return slots_.contains(id) && refs_->alive(id); }

  void notify(EntityId id);
  template <class E>
  void emit(EntityId emitter, E event);
  // f(const Entity<U>&, const E&, App&)
  template <class E, class U, class F>
  Subscription subscribe(const Entity<U>& emitter, F f);
  // f(const Entity<U>&, App&)
  template <class U, class F>
  Subscription observe(const Entity<U>& observed, F f);
  // Runs after the current update and everything it queued before.
  void defer(std::function<void(App&)> f);
  // Runs f as one update: what it queues is delivered when it returns.
  template <class F>
  void batch(F f) {
    UpdateScope scope(*this);
    f();
  }

  // Windows.
  Result<WindowHandle> open_window(const WindowOptions& options, std::function<AnyView(Window&, App&)> build_root);
  template <class F>
  auto update_window(WindowHandle handle, F f);  // f(Window&, App&) -> R; Result<R>
  [[nodiscard]] Window* window(WindowHandle handle) const;
  [[nodiscard]] std::vector<WindowHandle> windows() const;
  void close_window(WindowHandle handle);

  // Globals, one per type.
  template <class G>
  void set_global(G value) {
    globals_[typeid(G)] = std::shared_ptr<void>(new G(std::move(value)), [](void* p) { delete static_cast<G*>(p); });
  }
  template <class G>
  [[nodiscard]] bool has_global() const {
    return globals_.contains(typeid(G));
  }
  template <class G>
  G& global() {
    return *static_cast<G*>(globals_.at(typeid(G)).get());
  }

  // Actions, keys and focus.
  [[nodiscard]] ActionRegistry& action_registry() { return actions_; }
  [[nodiscard]] const Keymap& keymap() const { return keymap_; }
  // Adds bindings above those already there.
  void bind_keys(std::vector<KeyBinding> bindings) { keymap_.add_bindings(std::move(bindings)); }
  // f(event, window, app) after each keystroke a window dispatches.
  Subscription observe_keystrokes(std::function<void(const KeystrokeEvent&, Window&, App&)> f);
  void keystroke_dispatched(const KeystrokeEvent& event, Window& window);
  [[nodiscard]] FocusHandle focus_handle() { return FocusHandle(next_focus_++); }

  // Services.
  [[nodiscard]] ForegroundExecutor& foreground() { return foreground_; }
  [[nodiscard]] BackgroundExecutor& background() { return background_; }
  [[nodiscard]] Platform& platform() const { return *platform_; }
  [[nodiscard]] TimePoint now() const { return foreground_.now(); }
  void open_url(std::string_view url);
  void write_to_clipboard(std::string_view text);
  [[nodiscard]] std::string read_from_clipboard();
  [[nodiscard]] std::optional<ClipboardImage> read_image_from_clipboard();
  Subscription on_quit(std::function<void(App&)> handler);
  void quit();
  [[nodiscard]] text::TextSystem& text_system() const { return *text_system_; }
  [[nodiscard]] AssetSource* asset_source() const { return assets_.get(); }
  void set_asset_source(std::unique_ptr<AssetSource> source);
  [[nodiscard]] ImageCache& image_cache() const { return *image_cache_; }

  // While a view renders, the entities it reads or updates are collected here
  // so that a notify of any of them makes its cached output stale.
  void push_access_scope(std::unordered_set<EntityId>* scope) { access_stack_.push_back(scope); }
  void pop_access_scope() { access_stack_.pop_back(); }

 private:
  struct Slot {
    void* value = nullptr;
    void (*destroy)(void*) = nullptr;
    bool leased = false;
  };
  struct Handler {
    EntityId subscriber = 0;  // 0: the app itself
    std::type_index type = typeid(void);
    std::function<void(App&, const void*)> fn;
    bool active = true;
  };
  struct Effect {
    enum class Kind : std::uint8_t { Notify, Emit, Defer } kind;
    EntityId id = 0;
    std::type_index type = typeid(void);
    std::shared_ptr<const void> event;
    std::function<void(App&)> fn;
  };
  struct UpdateScope {
    App& app;
    explicit UpdateScope(App& a) : app(a) { ++app.update_depth_; }
    ~UpdateScope() {
      if (--app.update_depth_ == 0) app.flush_effects();
    }
  };

  template <class T>
  Entity<T> handle(EntityId id) {
    return Entity<T>(refs_, id);
  }
  void accessed(EntityId id) {
    if (!access_stack_.empty()) access_stack_.back()->insert(id);
  }
  Subscription add_handler(std::unordered_map<EntityId, std::vector<std::shared_ptr<Handler>>>& table,
                           EntityId source, std::shared_ptr<Handler> handler);
  void queue(Effect effect);
  void flush_effects();
  void release_dropped();

  std::unique_ptr<Platform> platform_;
  ForegroundExecutor foreground_;
  BackgroundExecutor background_;
  std::shared_ptr<detail::EntityRefs> refs_ = std::make_shared<detail::EntityRefs>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unordered_map<EntityId, Slot> slots_;
  EntityId next_entity_ = 1;
  std::unordered_map<EntityId, std::vector<std::shared_ptr<Handler>>> event_handlers_;
  std::unordered_map<EntityId, std::vector<std::shared_ptr<Handler>>> observers_;
  std::vector<std::shared_ptr<Handler>> quit_handlers_;
  std::vector<std::shared_ptr<std::function<void(const KeystrokeEvent&, Window&, App&)>>> keystroke_observers_;
  ActionRegistry actions_;
  Keymap keymap_;
  FocusId next_focus_ = 1;
  std::deque<Effect> effects_;
  int update_depth_ = 0;
  bool flushing_ = false;
  std::vector<std::unordered_set<EntityId>*> access_stack_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> globals_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Window>> windows_;
  std::uint64_t next_window_ = 1;
  std::shared_ptr<text::TextSystem> text_system_;
  std::unique_ptr<AssetSource> assets_;
  std::unique_ptr<ImageCache> image_cache_;

  template <class T>
  friend class Context;
};

// ---- templates ----

template <class T>
Entity<T> Context<T>::entity() const {
  return app_.template handle<T>(id_);
}

template <class T>
void Context<T>::notify() {
  app_.notify(id_);
}

template <class T>
template <class E>
void Context<T>::emit(E event) {
  app_.emit(id_, std::move(event));
}

template <class T>
template <class E, class U, class F>
Subscription Context<T>::subscribe(const Entity<U>& emitter, F f) {
  auto handler = std::make_shared<App::Handler>();
  handler->subscriber = id_;
  handler->type = typeid(E);
  EntityId me = id_;
  EntityId source = emitter.id();
  handler->fn = [me, source, f = std::move(f)](App& app, const void* event) mutable {
    if (!app.entity_alive(me) || !app.entity_alive(source)) return;
    Entity<T> self = app.template handle<T>(me);
    Entity<U> from = app.template handle<U>(source);
    app.update(self, [&](T& state, Context<T>& cx) { f(state, from, *static_cast<const E*>(event), cx); });
  };
  return app_.add_handler(app_.event_handlers_, source, std::move(handler));
}

template <class T>
template <class U, class F>
Subscription Context<T>::observe(const Entity<U>& observed, F f) {
  auto handler = std::make_shared<App::Handler>();
  handler->subscriber = id_;
  EntityId me = id_;
  EntityId source = observed.id();
  handler->fn = [me, source, f = std::move(f)](App& app, const void*) mutable {
    if (!app.entity_alive(me) || !app.entity_alive(source)) return;
    Entity<T> self = app.template handle<T>(me);
    Entity<U> from = app.template handle<U>(source);
    app.update(self, [&](T& state, Context<T>& cx) { f(state, from, cx); });
  };
  return app_.add_handler(app_.observers_, source, std::move(handler));
}

template <class T, class F>
Entity<T> App::new_entity(F build) {
  UpdateScope scope(*this);
  EntityId id = next_entity_++;
  Entity<T> entity = handle<T>(id);
  Context<T> cx(*this, id);
  slots_[id] = Slot{new T(build(cx)), [](void* p) { delete static_cast<T*>(p); }};
  return entity;
}

template <class T, class F>
decltype(auto) App::update(const Entity<T>& entity, F f) {
  UpdateScope scope(*this);
  Slot& slot = slots_.at(entity.id());
  assert(!slot.leased && "an entity cannot be updated from inside its own update");
  accessed(entity.id());
  slot.leased = true;
  struct Unlease {
    Slot& slot;
    ~Unlease() { slot.leased = false; }
  } unlease{slot};
  Context<T> cx(*this, entity.id());
  return f(*static_cast<T*>(slot.value), cx);
}

template <class T, class F>
auto App::update(const WeakEntity<T>& entity, F f) {
  using R = decltype(update(std::declval<const Entity<T>&>(), std::move(f)));
  using Out = Result<std::conditional_t<std::is_reference_v<R>, std::remove_reference_t<R>, R>>;
  auto strong = entity.upgrade();
  if (!strong || !slots_.contains(strong->id())) return Out(fail(std::string(kEntityReleased)));
  if constexpr (std::is_void_v<R>) {
    update(*strong, std::move(f));
    return Out();
  } else {
    return Out(update(*strong, std::move(f)));
  }
}

template <class T>
const T& App::read(const Entity<T>& entity) {
  accessed(entity.id());
  return *static_cast<const T*>(slots_.at(entity.id()).value);
}

template <class E>
void App::emit(EntityId emitter, E event) {
  Effect effect{Effect::Kind::Emit, emitter, typeid(E), std::make_shared<const E>(std::move(event)), nullptr};
  queue(std::move(effect));
}

template <class E, class U, class F>
Subscription App::subscribe(const Entity<U>& emitter, F f) {
  auto handler = std::make_shared<Handler>();
  handler->type = typeid(E);
  EntityId source = emitter.id();
  handler->fn = [source, f = std::move(f)](App& app, const void* event) mutable {
    if (!app.entity_alive(source)) return;
    f(app.handle<U>(source), *static_cast<const E*>(event), app);
  };
  return add_handler(event_handlers_, source, std::move(handler));
}

template <class U, class F>
Subscription App::observe(const Entity<U>& observed, F f) {
  auto handler = std::make_shared<Handler>();
  EntityId source = observed.id();
  handler->fn = [source, f = std::move(f)](App& app, const void*) mutable {
    if (!app.entity_alive(source)) return;
    f(app.handle<U>(source), app);
  };
  return add_handler(observers_, source, std::move(handler));
}

template <class F>
auto App::update_window(WindowHandle handle, F f) {
  using R = std::invoke_result_t<F&, Window&, App&>;
  Window* w = window(handle);
  if (!w) return Result<R>(fail(std::string(kWindowNotFound)));
  UpdateScope scope(*this);
  if constexpr (std::is_void_v<R>) {
    f(*w, *this);
    return Result<R>();
  } else {
    return Result<R>(f(*w, *this));
  }
}

}  // namespace velmoran::ui
