#include "ui/qt_platform.hpp"

#include <QAccessible>
#include <QClipboard>
#include <QCursor>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QStyleHints>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <ranges>
#include <string_view>
#include <vector>

#include "base/threads.hpp"
#include "ui/back_buffer.hpp"
#include "ui/qt_access.hpp"
#include "ui/scene.hpp"

namespace velmoran::ui {

namespace {

// Runnables are move-only; Qt's queued calls want copies.
auto shared_runnable(Runnable r) {
  auto shared = std::make_shared<Runnable>(std::move(r));
  return [shared] { (*shared)(); };
}

class QtDispatcher final : public Dispatcher {
 public:
  void dispatch_on_main(Runnable r) override {
    QMetaObject::invokeMethod(QCoreApplication::instance(), shared_runnable(std::move(r)), Qt::QueuedConnection);
  }
  void dispatch_after(Duration delay, Runnable r) override {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
    auto fn = shared_runnable(std::move(r));
    // Timers belong to the thread that starts them: start it on the UI thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [ms, fn] { QTimer::singleShot(ms, Qt::PreciseTimer, QCoreApplication::instance(), fn); },
        Qt::QueuedConnection);
  }
  void dispatch_background(Runnable r) override { QThreadPool::globalInstance()->start(shared_runnable(std::move(r))); }
  [[nodiscard]] time::Clock& clock() const override { return clock_; }

 private:
  // The steady clock, its timers on the UI thread.
  class QtClock final : public time::Clock {
   public:
    explicit QtClock(Dispatcher& owner) : owner_(owner) {}
    [[nodiscard]] Instant now() const override { return std::chrono::steady_clock::now(); }
    std::shared_ptr<void> call_after(Duration delay, std::function<void()> due) override {
      auto timer = std::make_shared<std::function<void()>>(std::move(due));
      owner_.dispatch_after(delay, [weak = std::weak_ptr(timer)] {
        if (auto t = weak.lock()) (*t)();
      });
      return timer;
    }

   private:
    Dispatcher& owner_;
  };
  mutable QtClock clock_{*this};
};

Qt::CursorShape to_qt(CursorStyle c) {
  switch (c) {
    case CursorStyle::Arrow: return Qt::ArrowCursor;
    case CursorStyle::PointingHand: return Qt::PointingHandCursor;
    case CursorStyle::IBeam: return Qt::IBeamCursor;
    case CursorStyle::ResizeLeftRight: return Qt::SizeHorCursor;
    case CursorStyle::ResizeUpDown: return Qt::SizeVerCursor;
    case CursorStyle::Crosshair: return Qt::CrossCursor;
    case CursorStyle::NotAllowed: return Qt::ForbiddenCursor;
  }
  return Qt::ArrowCursor;
}

MouseButton to_button(Qt::MouseButton b) {
  if (b == Qt::RightButton) return MouseButton::Right;
  if (b == Qt::MiddleButton) return MouseButton::Middle;
  return MouseButton::Left;
}

Point position_of(const QPointF& p) { return {float(p.x()), float(p.y())}; }

Modifiers modifiers_of(Qt::KeyboardModifiers m) {
  return {.control = m.testFlag(Qt::ControlModifier),
          .alt = m.testFlag(Qt::AltModifier),
          .shift = m.testFlag(Qt::ShiftModifier),
          .super = m.testFlag(Qt::MetaModifier)};
}

bool modifier_key(int key) {
  switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock: return true;
    default: return false;
  }
}

// The key as bindings name it, and the text it types.
std::optional<Keystroke> keystroke_of(const QKeyEvent& e) {
  Keystroke k;
  k.modifiers = modifiers_of(e.modifiers());
  const int key = e.key();
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: k.key = "enter"; break;
    case Qt::Key_Escape: k.key = "escape"; break;
    case Qt::Key_Backspace: k.key = "backspace"; break;
    case Qt::Key_Delete: k.key = "delete"; break;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: k.key = "tab"; break;
    case Qt::Key_Space: k.key = "space"; break;
    case Qt::Key_Left: k.key = "left"; break;
    case Qt::Key_Right: k.key = "right"; break;
    case Qt::Key_Up: k.key = "up"; break;
    case Qt::Key_Down: k.key = "down"; break;
    case Qt::Key_Home: k.key = "home"; break;
    case Qt::Key_End: k.key = "end"; break;
    case Qt::Key_PageUp: k.key = "pageup"; break;
    case Qt::Key_PageDown: k.key = "pagedown"; break;
    case Qt::Key_Insert: k.key = "insert"; break;
    case Qt::Key_Menu: k.key = "menu"; break;
    default:
      if (key >= Qt::Key_F1 && key <= Qt::Key_F24) {
        k.key = "f" + std::to_string(key - Qt::Key_F1 + 1);
      } else if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        k.key = std::string(1, char('a' + (key - Qt::Key_A)));
      } else if (key > 0x20 && key < 0x7f) {
        k.key = std::string(1, char(key));
      } else if (!e.text().isEmpty() && e.text().at(0).isPrint()) {
        k.key = e.text().toLower().toStdString();
      } else {
        return std::nullopt;
      }
      // A shifted symbol names itself: Shift with "=" types "+", bound as "+".
      if (k.key.size() == 1 && !(k.key[0] >= 'a' && k.key[0] <= 'z')) k.modifiers.shift = false;
  }
  const QString text = e.text();
  const bool printable = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
  if (printable && !k.modifiers.control && !k.modifiers.alt && !k.modifiers.super) k.key_char = text.toStdString();
  return k;
}

// An input-method event as calls on the focused input: a commit replaces
// the marked text (or the selection), a preedit becomes the marked text.
void apply_input_method_event(InputHandler& input, const QInputMethodEvent& e) {
  const QString& commit = e.commitString();
  if (!commit.isEmpty() || e.replacementLength() > 0) {
    std::optional<Utf16Range> range;
    if (e.replacementLength() > 0 || e.replacementStart() != 0) {
      // Counted from the marked text's start, else from the caret.
      std::size_t base = 0;
      if (auto marked = input.marked_text_range()) base = marked->start;
      else if (auto selected = input.selected_text_range()) base = selected->range.start;
      const auto start = std::size_t(std::max<qsizetype>(0, qsizetype(base) + e.replacementStart()));
      range = Utf16Range{start, start + std::size_t(std::max(0, e.replacementLength()))};
    }
    input.replace_text_in_range(range, commit.toStdString());
  }
  const QString& preedit = e.preeditString();
  if (!preedit.isEmpty()) {
    std::optional<Utf16Range> caret;
    for (const auto& a : e.attributes()) {
      if (a.type == QInputMethodEvent::Cursor) caret = Utf16Range{std::size_t(a.start), std::size_t(a.start)};
    }
    input.replace_and_mark_text_in_range(std::nullopt, preedit.toStdString(), caret);
    return;
  }
  if (commit.isEmpty() && input.marked_text_range()) {
    // The composition was abandoned: its text goes.
    input.replace_and_mark_text_in_range(std::nullopt, "", std::nullopt);
  }
  // Outside a composition the input method may move the selection: from
  // `start`, `length` code units, backwards when negative.
  for (const auto& a : e.attributes()) {
    if (a.type != QInputMethodEvent::Selection) continue;
    const qsizetype from = std::max<qsizetype>(0, a.start), to = std::max<qsizetype>(0, qsizetype(a.start) + a.length);
    input.select_range(Utf16Range{std::size_t(std::min(from, to)), std::size_t(std::max(from, to))});
  }
}

QVariant answer_input_method_query(InputHandler& input, Qt::InputMethodQuery query) {
  const auto selected = input.selected_text_range();
  if (query == Qt::ImEnabled) return selected.has_value();
  if (!selected) return {};
  const std::size_t head = selected->reversed ? selected->range.start : selected->range.end;
  const std::size_t anchor = selected->reversed ? selected->range.end : selected->range.start;
  auto text = [&](Utf16Range r) {
    std::optional<Utf16Range> adjusted;
    return QString::fromStdString(input.text_for_range(r, adjusted).value_or(std::string()));
  };
  constexpr std::size_t kAll = std::numeric_limits<std::uint32_t>::max();
  switch (query) {
    case Qt::ImCursorRectangle: {
      auto b = input.bounds_for_range({head, head});
      if (!b) return QRectF();
      return QRectF(b->origin.x, b->origin.y, std::max(1.f, b->size.width), b->size.height);
    }
    case Qt::ImSurroundingText: return text({0, kAll});
    case Qt::ImCursorPosition:
    case Qt::ImAbsolutePosition: return qlonglong(head);
    case Qt::ImAnchorPosition: return qlonglong(anchor);
    case Qt::ImCurrentSelection: return text(selected->range);
    case Qt::ImTextBeforeCursor: return text({0, head});
    case Qt::ImTextAfterCursor: return text({head, kAll});
    case Qt::ImHints: {
      const InputHints hints = input.input_hints();
      int qt = Qt::ImhNone;
      if (hints.hidden) qt |= Qt::ImhHiddenText;
      if (hints.sensitive) qt |= Qt::ImhSensitiveData;
      if (hints.no_prediction) qt |= Qt::ImhNoPredictiveText;
      return qt;
    }
    default: return {};
  }
}

class QtWindow final : public QRasterWindow, public PlatformWindow {
 public:
  explicit QtWindow(const WindowOptions& options) {
    if (options.background != WindowBackgroundAppearance::Opaque) {
      QSurfaceFormat format = requestedFormat();
      format.setAlphaBufferSize(8);
      setFormat(format);
      translucent_ = true;
    }
    setTitle(QString::fromStdString(options.title));
    access_.before_read([this] {
      if (on_access_wanted) on_access_wanted();
    });
    if (options.client_decorations) setFlag(Qt::FramelessWindowHint);
    Bounds b = options.bounds.value_or(Bounds{{100, 100}, {1100, 720}});
    setGeometry(int(b.origin.x), int(b.origin.y), int(b.size.width), int(b.size.height));
    if (options.min_size.width > 0) setMinimumSize(QSize(int(options.min_size.width), int(options.min_size.height)));
    restore_ = previous_restore_ = geometry();
    QObject::connect(this, &QWindow::windowStateChanged, [this](Qt::WindowState) {
      // The window system may resize before it reports the new state: the
      // size it maximised to is no size to return to.
      if (!windowed() && restore_ == geometry()) restore_ = previous_restore_;
      if (on_state_changed) on_state_changed();
    });
    QObject::connect(this, &QWindow::activeChanged, [this] {
      if (on_active_changed) on_active_changed();
    });
    if (!options.app_id.empty()) name_application(options.app_id);
    switch (options.state) {
      case WindowBounds::State::Maximized: showMaximized(); break;
      case WindowBounds::State::Fullscreen: showFullScreen(); break;
      case WindowBounds::State::Windowed: show(); break;
    }
  }

  [[nodiscard]] Size content_size() const override { return {float(width()), float(height())}; }
  [[nodiscard]] float scale_factor() const override { return float(devicePixelRatio()); }
  [[nodiscard]] Duration refresh_interval() const override {
    double hz = screen() ? screen()->refreshRate() : 60.0;
    if (hz <= 0) hz = 60;
    return std::chrono::nanoseconds(std::int64_t(1e9 / hz));
  }
  // Frames are drawn on the update request, before Qt paints: a frame's
  // damage becomes the window's dirty region, so only it is painted and
  // sent to the screen.
  // A hidden window draws the frame asked for once it is exposed.
  void request_frame() override {
    if (isExposed()) requestUpdate();
  }
  void present(const Scene& scene, const Damage& damage) override {
    const float scale = scale_factor();
    for (const QRect& r : buffer_.paint(scene, damage, content_size(), scale, translucent_)) {
      update(QRectF(r.x() / scale, r.y() / scale, r.width() / scale, r.height() / scale).toAlignedRect());
    }
  }
  void set_title(std::string_view title) override { setTitle(QString::fromUtf8(title.data(), qsizetype(title.size()))); }
  [[nodiscard]] std::string title() const override { return QWindow::title().toStdString(); }
  void set_background_appearance(WindowBackgroundAppearance a) override {
    // The surface's alpha is fixed once created; an opaque request paints opaque.
    translucent_ = a != WindowBackgroundAppearance::Opaque && format().hasAlpha();
    requestUpdate();
  }
  void set_cursor(CursorStyle cursor) override {
    if (cursor == cursor_) return;
    cursor_ = cursor;
    setCursor(QCursor(to_qt(cursor)));
  }
  [[nodiscard]] WindowBounds window_bounds() const override {
    const QRect g = windowed() ? geometry() : restore_;
    Bounds b{{float(g.x()), float(g.y())}, {float(g.width()), float(g.height())}};
    if (windowStates() & Qt::WindowFullScreen) return {WindowBounds::State::Fullscreen, b};
    if (windowStates() & Qt::WindowMaximized) return {WindowBounds::State::Maximized, b};
    return {WindowBounds::State::Windowed, b};
  }
  [[nodiscard]] bool is_minimized() const override {
    return (windowStates() & Qt::WindowMinimized) || !isVisible();
  }
  void minimize() override { showMinimized(); }
  void toggle_maximized() override {
    if (windowStates() & Qt::WindowMaximized) showNormal();
    else showMaximized();
  }
  void start_move() override { startSystemMove(); }
  void close() override { QWindow::close(); }
  [[nodiscard]] bool is_active() const override { return isActive(); }
  void activate() override {
    raise();
    requestActivate();
  }
  void set_input_handler(InputHandler* handler) override { input_handler_ = handler; }
  void input_method_changed(bool text_changed) override {
    if (!isActive()) return;
    QGuiApplication::inputMethod()->update(text_changed ? Qt::ImQueryAll
                                                        : Qt::ImCursorRectangle | Qt::ImCursorPosition |
                                                              Qt::ImAnchorPosition | Qt::ImCurrentSelection);
  }
  void access_tree_changed(std::shared_ptr<const AccessTree> tree) override { access_.update(std::move(tree)); }
  // Each frame's tree while assistive technology listens or holds one of
  // its nodes; else the tree is brought up to date when it is read.
  [[nodiscard]] bool wants_access_tree() const override { return QAccessible::isActive() || access_.watched(); }
  // Qt's application object lists only the windows that give a root.
  [[nodiscard]] QAccessibleInterface* accessibleRoot() const override { return access_.interface_for(0); }

 protected:
  void exposeEvent(QExposeEvent* e) override {
    if (isExposed() && on_frame) on_frame();
    QRasterWindow::exposeEvent(e);
  }
  // Shows the kept picture where Qt asks: the frame's damage, or all of an
  // exposed window (drawn first when there is no picture of its size yet).
  void paintEvent(QPaintEvent* e) override {
    const float scale = scale_factor();
    const QSize device(int(std::ceil(float(width()) * scale)), int(std::ceil(float(height()) * scale)));
    if (buffer_.image().size() != device && on_frame) on_frame();
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& r : e->region()) {
      painter.drawImage(QRectF(r), buffer_.image(), QRectF(r.x() * scale, r.y() * scale, r.width() * scale, r.height() * scale));
    }
  }
  void resizeEvent(QResizeEvent*) override { bounds_changed(); }
  void moveEvent(QMoveEvent*) override { bounds_changed(); }
  [[nodiscard]] bool windowed() const {
    return !(windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized));
  }
  // The bounds a maximised or full-screen window returns to: the last two
  // windowed ones, in case the window system resized before it said why.
  void bounds_changed() {
    if (windowed() && geometry() != restore_) {
      previous_restore_ = restore_;
      restore_ = geometry();
    }
    if (on_bounds_changed) on_bounds_changed();
  }
  void mousePressEvent(QMouseEvent* e) override {
    const MouseButton button = to_button(e->button());
    clicks_ = clicks_counter_.press(position_of(e->position()), button, std::chrono::steady_clock::now());
    if (on_input) on_input(MouseDown{position_of(e->position()), button, clicks_, modifiers_of(e->modifiers())});
  }
  // Qt makes the second press of a double click an event of its own.
  void mouseDoubleClickEvent(QMouseEvent* e) override { mousePressEvent(e); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (on_input) on_input(MouseUp{position_of(e->position()), to_button(e->button()), clicks_, modifiers_of(e->modifiers())});
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    std::optional<MouseButton> pressed;
    if (e->buttons() & Qt::LeftButton) pressed = MouseButton::Left;
    else if (e->buttons() & Qt::RightButton) pressed = MouseButton::Right;
    else if (e->buttons() & Qt::MiddleButton) pressed = MouseButton::Middle;
    if (on_input) on_input(MouseMove{position_of(e->position()), pressed, modifiers_of(e->modifiers())});
  }
  void wheelEvent(QWheelEvent* e) override {
    // Pixels where the device has them; else a notch (120 units) turns the lines the style asks for.
    ScrollDelta delta;
    if (!e->pixelDelta().isNull()) {
      delta = {{float(e->pixelDelta().x()), float(e->pixelDelta().y())}, ScrollDelta::Unit::Pixels};
    } else {
      const float lines = float(QGuiApplication::styleHints()->wheelScrollLines()) / 120.f;
      delta = {{float(e->angleDelta().x()) * lines, float(e->angleDelta().y()) * lines}, ScrollDelta::Unit::Lines};
    }
    TouchPhase phase = e->phase() == Qt::ScrollBegin ? TouchPhase::Started
                       : e->phase() == Qt::ScrollEnd ? TouchPhase::Ended
                                                     : TouchPhase::Moved;
    if (on_input) on_input(ScrollWheel{position_of(e->position()), delta, phase, modifiers_of(e->modifiers())});
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (!on_input) return;
    if (modifier_key(e->key())) return on_input(ModifiersChanged{modifiers_of(e->modifiers())});
    if (auto k = keystroke_of(*e)) on_input(KeyDown{std::move(*k), e->isAutoRepeat()});
  }
  void keyReleaseEvent(QKeyEvent* e) override {
    if (!on_input) return;
    if (modifier_key(e->key())) return on_input(ModifiersChanged{modifiers_of(e->modifiers())});
    if (auto k = keystroke_of(*e)) on_input(KeyUp{std::move(*k)});
  }
  bool event(QEvent* e) override {
    // The frame first; then Qt paints and shows the dirty region it left.
    if (e->type() == QEvent::UpdateRequest && on_frame) on_frame();
    if (e->type() == QEvent::Leave && on_input) on_input(MouseExited{});
    if (e->type() == QEvent::Close && on_closed) on_closed();
    if (e->type() == QEvent::InputMethod) {
      if (input_handler_) apply_input_method_event(*input_handler_, *static_cast<QInputMethodEvent*>(e));
      e->accept();
      return true;
    }
    if (e->type() == QEvent::InputMethodQuery) {
      auto* query = static_cast<QInputMethodQueryEvent*>(e);
      for (int bit = 0; bit < 32; ++bit) {
        const auto q = Qt::InputMethodQuery(1u << bit);
        if (!(query->queries() & q)) continue;
        query->setValue(q, input_handler_ ? answer_input_method_query(*input_handler_, q) : QVariant(q == Qt::ImEnabled ? QVariant(false) : QVariant()));
      }
      query->accept();
      return true;
    }
    return QRasterWindow::event(e);
  }

 private:
  // Before the window is shown, so the window manager sees it at once: the
  // desktop file name on Wayland, WM_CLASS (instance and class) on X11.
  void name_application(const std::string& app_id) {
    QGuiApplication::setDesktopFileName(QString::fromStdString(app_id));
    if (QGuiApplication::platformName() != "xcb") return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    const std::string both = app_id + '\0' + app_id + '\0';
    xcb_connection_t* connection = x11->connection();
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(winId()), XCB_ATOM_WM_CLASS,
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(both.size()), both.data());
    xcb_flush(connection);
  }

  InputHandler* input_handler_ = nullptr;
  ClickCounter clicks_counter_{std::chrono::milliseconds(QGuiApplication::styleHints()->mouseDoubleClickInterval()),
                               float(QGuiApplication::styleHints()->mouseDoubleClickDistance())};
  BackBuffer buffer_;
  QtAccess access_{*this};
  CursorStyle cursor_ = CursorStyle::Arrow;
  bool translucent_ = false;
  QRect restore_, previous_restore_;
  int clicks_ = 1;
};

}  // namespace

struct QtPlatform::State {
  std::unique_ptr<QGuiApplication> owned_app;
  QtDispatcher dispatcher;
};

namespace {

constexpr std::chrono::seconds kDisplayAnswer{5};

// Whether the X display of DISPLAY takes a connection and answers its
// setup. xcb_connect waits for good on a socket that accepts and never
// answers, so it runs on a thread of its own, left blocked past the bound:
// the process is about to end with the reason.
Result<void> x_display_answers() {
  const char* named = std::getenv("DISPLAY");
  const std::string display(named ? named : "");
  if (display.empty()) return fail("DISPLAY is not set");
  auto answered = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = answered->get_future();
  auto probe = threads::start_detached("x-probe", [answered] {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    answered->set_value(ok);
  });
  if (!probe) return std::unexpected(std::move(probe.error()));
  if (answer.wait_for(kDisplayAnswer) != std::future_status::ready) {
    return fail(fmt::format("{} gave no answer in {} s", display, kDisplayAnswer.count()));
  }
  if (!answer.get()) return fail(display + " does not answer");
  return {};
}

}  // namespace

Result<void> QtPlatform::can_show() {
  const auto variable = [](const char* name) { return std::string_view(std::getenv(name) ? std::getenv(name) : ""); };
  // Qt tries the platforms QT_QPA_PLATFORM lists, in order, each with its
  // options after a colon; without it, Wayland first under a Wayland
  // session, which this build has no plugin for, and then X.
  std::vector<std::string> names;
  for (const auto part : std::views::split(variable("QT_QPA_PLATFORM"), ';')) {
    std::string_view entry(part.begin(), part.end());
    entry = entry.substr(0, entry.find(':'));
    if (!entry.empty()) names.emplace_back(entry);
  }
  if (names.empty()) names.emplace_back("xcb");
  std::vector<std::string> tried;
  bool x_tried = false, wayland_asked = false;
  for (const auto& name : names) {
    if (name == "xcb") {
      auto x = x_display_answers();
      if (x) return {};
      tried.push_back(std::move(x.error().message));
      x_tried = true;
    } else if (name.starts_with("wayland")) {
      tried.push_back("QT_QPA_PLATFORM asks for " + name + ", which this build has not");
      wayland_asked = true;
    } else {
      return {};  // one that needs no display, as a test's offscreen
    }
  }
  std::string why = fmt::format("{}", fmt::join(tried, ", and "));
  if (wayland_asked || !variable("WAYLAND_DISPLAY").empty() || variable("XDG_SESSION_TYPE") == "wayland") {
    why += " (it reaches a Wayland session only through Xwayland)";
  }
  why += x_tried ? ": run it in a graphical session or set DISPLAY to one" : ": unset QT_QPA_PLATFORM or set it to xcb";
  return fail(why);
}

QtPlatform::QtPlatform(int& argc, char** argv) : state_(std::make_unique<State>()) {
  if (!QGuiApplication::instance()) state_->owned_app = std::make_unique<QGuiApplication>(argc, argv);
}

QtPlatform::~QtPlatform() = default;

Dispatcher& QtPlatform::dispatcher() { return state_->dispatcher; }

std::unique_ptr<PlatformWindow> QtPlatform::open_window(const WindowOptions& options) {
  return std::make_unique<QtWindow>(options);
}

void QtPlatform::run(std::function<void()> on_launch) {
  QTimer::singleShot(0, QCoreApplication::instance(), [on_launch = std::move(on_launch)] { on_launch(); });
  QGuiApplication::exec();
}

void QtPlatform::quit() { QCoreApplication::quit(); }

std::vector<Display> QtPlatform::displays() const {
  std::vector<Display> out;
  const QScreen* primary = QGuiApplication::primaryScreen();
  std::uint32_t id = 1;
  for (const QScreen* s : QGuiApplication::screens()) {
    const QRect g = s->geometry();
    const QRect a = s->availableGeometry();
    out.push_back({id++, {{float(g.x()), float(g.y())}, {float(g.width()), float(g.height())}}, s == primary,
                   {{float(a.x()), float(a.y())}, {float(a.width()), float(a.height())}}});
  }
  return out;
}

void QtPlatform::open_url(std::string_view url) {
  QDesktopServices::openUrl(QUrl(QString::fromUtf8(url.data(), qsizetype(url.size()))));
}

void QtPlatform::write_to_clipboard(std::string_view text) {
  QGuiApplication::clipboard()->setText(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

std::string QtPlatform::read_from_clipboard() { return QGuiApplication::clipboard()->text().toStdString(); }

// The encoded bytes as the owner offers them, PNG first; a text on the
// clipboard wins over any image.
std::optional<ClipboardImage> QtPlatform::read_image_from_clipboard() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (!data || data->hasText()) return std::nullopt;
  QStringList formats = data->formats();
  std::ranges::stable_sort(formats, [](const QString& a, const QString& b) {
    return (a == "image/png") > (b == "image/png");
  });
  for (const QString& format : formats) {
    if (!format.startsWith("image/")) continue;
    const QByteArray bytes = data->data(format);
    if (bytes.isEmpty()) continue;
    return ClipboardImage{format.toStdString(), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  }
  return std::nullopt;
}

bool QtPlatform::compositor_running() const {
  // Wayland always composites; on X11 Qt does not tell, so windows stay opaque there.
  return QGuiApplication::platformName() == "wayland";
}

}  // namespace velmoran::ui
