#include "ui/qt_platform.hpp"

#include <QClipboard>
#include <QCursor>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

#include <cmath>

#include "ui/scene.hpp"
#include "ui/scene_painter.hpp"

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
  [[nodiscard]] const Clock& clock() const override { return clock_; }

 private:
  SystemClock clock_;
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
    if (options.client_decorations) setFlag(Qt::FramelessWindowHint);
    Bounds b = options.bounds.value_or(Bounds{{100, 100}, {1100, 720}});
    setGeometry(int(b.origin.x), int(b.origin.y), int(b.size.width), int(b.size.height));
    if (options.min_size.width > 0) setMinimumSize(QSize(int(options.min_size.width), int(options.min_size.height)));
    QObject::connect(this, &QWindow::windowStateChanged, [this](Qt::WindowState) {
      if (on_state_changed) on_state_changed();
    });
    show();
  }

  [[nodiscard]] Size content_size() const override { return {float(width()), float(height())}; }
  [[nodiscard]] float scale_factor() const override { return float(devicePixelRatio()); }
  [[nodiscard]] Duration refresh_interval() const override {
    double hz = screen() ? screen()->refreshRate() : 60.0;
    if (hz <= 0) hz = 60;
    return std::chrono::nanoseconds(std::int64_t(1e9 / hz));
  }
  void request_frame() override { requestUpdate(); }
  void present(const Scene& scene) override {
    if (!painter_) return;  // only inside a paint event
    if (translucent_) {
      painter_->setCompositionMode(QPainter::CompositionMode_Source);
      painter_->fillRect(QRect(QPoint(), size()), Qt::transparent);
      painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else {
      painter_->fillRect(QRect(QPoint(), size()), Qt::white);
    }
    scene_painter_.paint(scene, *painter_, 1);  // the painter already maps logical pixels to device ones
  }
  void set_title(std::string_view title) override { setTitle(QString::fromUtf8(title.data(), qsizetype(title.size()))); }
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
    QRect g = geometry();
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

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter_ = &painter;
    if (on_frame) on_frame();
    painter_ = nullptr;
  }
  void resizeEvent(QResizeEvent*) override {
    if (on_bounds_changed) on_bounds_changed();
  }
  void moveEvent(QMoveEvent*) override {
    if (on_bounds_changed) on_bounds_changed();
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (on_input) on_input(MouseDown{position_of(e->position()), to_button(e->button()), click_count(e)});
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override { mousePressEvent(e); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (on_input) on_input(MouseUp{position_of(e->position()), to_button(e->button()), clicks_});
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    std::optional<MouseButton> pressed;
    if (e->buttons() & Qt::LeftButton) pressed = MouseButton::Left;
    if (on_input) on_input(MouseMove{position_of(e->position()), pressed});
  }
  void wheelEvent(QWheelEvent* e) override {
    // Pixel deltas when the device has them; a notch of a wheel is 120 units, 3 lines of 16 px.
    QPointF d = !e->pixelDelta().isNull() ? QPointF(e->pixelDelta()) : QPointF(e->angleDelta()) / 120.0 * 48.0;
    TouchPhase phase = e->phase() == Qt::ScrollBegin ? TouchPhase::Started
                       : e->phase() == Qt::ScrollEnd ? TouchPhase::Ended
                                                     : TouchPhase::Moved;
    if (on_input) on_input(ScrollWheel{position_of(e->position()), {float(d.x()), float(d.y())}, phase});
  }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::Leave && on_input) on_input(MouseExited{});
    if (e->type() == QEvent::Close && on_closed) on_closed();
    return QRasterWindow::event(e);
  }

 private:
  int click_count(QMouseEvent* e) {
    clicks_ = e->type() == QEvent::MouseButtonDblClick ? 2 : 1;
    return clicks_;
  }
  QPainter* painter_ = nullptr;
  ScenePainter scene_painter_;
  CursorStyle cursor_ = CursorStyle::Arrow;
  bool translucent_ = false;
  int clicks_ = 1;
};

}  // namespace

struct QtPlatform::State {
  std::unique_ptr<QGuiApplication> owned_app;
  QtDispatcher dispatcher;
};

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
    QRect g = s->geometry();
    out.push_back({id++, {{float(g.x()), float(g.y())}, {float(g.width()), float(g.height())}}, s == primary});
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

bool QtPlatform::compositor_running() const {
  // Wayland always composites; on X11 Qt does not tell, so windows stay opaque there.
  return QGuiApplication::platformName() == "wayland";
}

}  // namespace velmoran::ui
