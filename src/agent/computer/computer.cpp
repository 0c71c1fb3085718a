/*
 * Opens and closes the screens a model operates GUI apps on: a private Wayland screen made for the
 * thread, or the user's own desktop. A call checks its input, takes the lock of the shared
 * `Screens`, then either closes the asked screen or hands over to `open`. Opening goes step by
 * step: driver check, private screen, folder, feed, driver server. The entry in the `open` map
 * comes last, so a failed opening leaves none, and each error return first ends what was started
 * before it. Closing one screen and closing all go through `close_screen`, under the same lock.
 */
#include "agent/computer/computer.hpp"

#include <fcntl.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace velmoran::agent::computer {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// `schema` spells these names out again for the model, so a new action has to be added in both
// places.
enum class Action : std::uint8_t { open, close };
constexpr auto json_enum(Action) { return json::EnumSpec<Action, 2>{{"open", "close"}}; }

// `action`, `width` and `height` stay empty when left out, and the defaults are applied later:
// `side` fills in a size, and `call` takes a missing action as open.
struct Input {
  Where screen = Where::private_screen;
  std::optional<Action> action;
  std::optional<double> width;
  std::optional<double> height;
  static constexpr std::string_view json_name = "Input";
  static constexpr auto json_fields =
      std::tuple{json::required("screen", &Input::screen), json::optional("action", &Input::action),
                 json::optional("width", &Input::width), json::optional("height", &Input::height)};
};

constexpr std::uint32_t kDefaultWidth = 1280;
constexpr std::uint32_t kDefaultHeight = 800;
// Both bounds are allowed values and are compared before rounding: 16 passes, but 15.6 is refused
// although it would round to 16.
constexpr double kMinSide = 16;
constexpr double kMaxSide = 8192;

// The driver tools a private screen's server offers.
const std::vector<std::string>& private_screen_tools() {
  // Built once, on first use. `open` sets this list for a private screen only; the desktop's
  // server gets no list.
  static const std::vector<std::string> tools = {
      "get_desktop_state", "get_window_state", "zoom",       "click",          "move_cursor",
      "scroll",            "drag",             "type_text",  "press_key",      "hotkey",
      "launch_app",        "kill_app",         "list_windows", "clipboard_read", "clipboard_write"};
  return tools;
}

// The driver's words for a desktop it cannot reach from the service's environment.
constexpr std::string_view kNotInteractive = "requires an interactive desktop session";
// What the answer then tells the model to do.
constexpr std::string_view kNoDesktopSession =
    ". This service was not started in the user's graphical session, so their desktop is out of reach: tell the "
    "user to start the service from their desktop session, or to give it that session's DISPLAY (and "
    "WAYLAND_DISPLAY on a Wayland desktop). A private screen (`screen: \"private\"`) needs neither.";

// The folder the feed records in, opened: a private screen's since it was
// made, the desktop's made in the data folder.
Result<proc::Fd> open_screen_folder(const PrivateScreen* screen, const std::filesystem::path& dir) {
  int fd = -1;
  if (screen) {
    // A duplicate, so the feed and the private screen each close a descriptor of their own. It
    // comes from the folder already open, not from its path, so it is the same folder even if the
    // path has since come to name another.
    fd = ::fcntl(screen->folder.get(), F_DUPFD_CLOEXEC, 0);
  } else if (auto made = fs::create_directories(dir, 0700); !made) {
    return std::unexpected(std::move(made.error()));
  } else {
    // O_NOFOLLOW and O_DIRECTORY make this fail when the last part of the path is a symbolic link
    // or not a folder; links earlier in the path are still followed.
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  // Both system calls report failure as -1, and errno is read before another call can change it.
  if (fd < 0) return fail(std::strerror(errno));
  return proc::Fd(fd);
}

Result<std::uint32_t> side(std::optional<double> value, std::uint32_t fallback, std::string_view name) {
  if (!value) return fallback;
  // NaN needs its own test: it compares false with both bounds, so it would pass them and reach
  // the cast below, which has no defined result for it.
  if (std::isnan(*value) || *value < kMinSide || *value > kMaxSide) {
    return fail(fmt::format("`{}` must be between {} and {} pixels", name, kMinSide, kMaxSide));
  }
  // The range check makes the cast fit. Halves round away from zero: 1279.5 gives 1280.
  return static_cast<std::uint32_t>(std::round(*value));
}

// Written by hand beside `Input`, so names and required fields must be kept in step with
// `json_fields`. The size limits are not in here; the model learns them from the error of `side`.
bj::value schema() {
  auto enumerated = [](std::initializer_list<std::string_view> names, std::string_view description) {
    bj::object property;
    property["type"] = "string";
    bj::array values;
    for (auto name : names) values.emplace_back(name);
    property["enum"] = std::move(values);
    property["description"] = description;
    return property;
  };
  auto number = [](std::string_view description) {
    bj::object property;
    property["type"] = "number";
    property["description"] = description;
    return property;
  };
  bj::object properties;
  properties["screen"] =
      enumerated({"private", "desktop"},
                 "`private`: an invisible screen of this thread's own, for your own work (trying an app or a page, "
                 "testing a UI). `desktop`: the user's real desktop, when they ask for it or the task is about what "
                 "is on their screen.");
  properties["action"] = enumerated({"open", "close"},
                                    "`open` (default) the screen, or `close` it. A private screen closes with the "
                                    "apps on it; the apps on the desktop stay open, the ones you launched there too.");
  properties["width"] = number(fmt::format("A private screen's width in pixels (default {}).", kDefaultWidth));
  properties["height"] = number(fmt::format("A private screen's height in pixels (default {}).", kDefaultHeight));
  bj::object out;
  out["type"] = "object";
  out["properties"] = std::move(properties);
  out["required"] = bj::array{"screen"};
  return out;
}

}  // namespace

// The session is held weakly, so the tool doesn't keep a thread loaded. `screens_` reads the
// member `shared_`, as the parameter is moved from by then; this needs `shared_` to be declared
// before `screens_` in the class, since members are initialised in that order.
ComputerTool::ComputerTool(std::weak_ptr<tools::ToolSession> session, std::shared_ptr<mcp::ServerSet> servers,
                           std::shared_ptr<const ComputerShared> shared)
    : session_(std::move(session)),
      servers_(std::move(servers)),
      shared_(std::move(shared)),
      screens_(std::make_shared<Screens>(shared_->runtime.executor)) {}

tools::ToolDefinition ComputerTool::definition() const {
  auto definition = tools::tool_spec(
      "computer",
      "Open a screen to run and operate GUI apps on, when a task needs one: a `private` screen of this thread's "
      "own, or the user's `desktop`. Prefer the private one for your own work; use the desktop when the user asks "
      "for it or the task is about what is on their screen. Opening one gives you the tools to see and operate it.",
      schema());
  definition.summary = "Open a private screen, or the user's desktop, to run and operate GUI apps (see windows, click, type)";
  return definition;
}

asio::awaitable<Result<tools::ToolOutput>> ComputerTool::call(json::Document args, tools::ToolContext) {
  auto input = tools::read_input<Input>(args);
  if (!input) co_return std::unexpected(std::move(input.error()));
  // Held until the call ends, because `open` takes the session by reference and suspends several
  // times.
  auto session = session_.lock();
  if (!session) co_return fail(std::string(tools::kThreadUnloaded));
  auto width = side(input->width, kDefaultWidth, "width");
  if (!width) co_return std::unexpected(std::move(width.error()));
  auto height = side(input->height, kDefaultHeight, "height");
  if (!height) co_return std::unexpected(std::move(height.error()));

  // This copy keeps the lock and the map alive while the call is suspended. It is declared before
  // `unlock`, so it is destroyed after the lock has been released.
  auto screens = screens_;
  // Held over the whole opening or closing. Otherwise two calls could both find a screen missing
  // and start it twice.
  co_await screens->lock.lock();
  struct Unlock {
    async::Mutex& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{screens->lock};

  const Where where = input->screen;
  // A missing action doesn't equal `close`, so it goes on to the opening below.
  if (input->action == Action::close) {
    auto it = screens->open.find(where);
    if (it == screens->open.end()) co_return tools::text_output(fmt::format("The {} screen wasn't open.", kind_name(where)));
    // The entry leaves the map before the first wait, so a close that throws midway doesn't leave
    // a half-closed screen listed as open.
    OpenScreen screen = std::move(it->second);
    screens->open.erase(it);
    co_await close_screen(shared_->runtime, where, std::move(screen), *servers_);
    co_return tools::text_output(where == Where::private_screen
                                     ? "Closed the private screen, and the apps on it."
                                     : "Closed the desktop screen. The apps on it stay open, the ones you launched "
                                       "there too.");
  }
  auto answer = co_await open(*session, where, *width, *height);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return tools::text_output(std::move(*answer));
}

// The caller must hold the lock of `screens_`: the map is looked up early and written only after
// several suspensions. The size counts only for a private screen started here; asking again with
// another size returns the open screen unchanged.
asio::awaitable<Result<std::string>> ComputerTool::open(tools::ToolSession& session, Where where,
                                                        std::uint32_t width, std::uint32_t height) {
  const auto& runtime = shared_->runtime;
  auto driver = co_await shared_->driver->check();
  if (!driver) co_return std::unexpected(std::move(driver.error()));
  auto& open = screens_->open;

  // Filled only when this call starts a private screen. Past the check for a screen already open,
  // an empty `made` therefore means the desktop.
  std::optional<PrivateScreen> made;
  if (where == Where::private_screen && !open.contains(where)) {
    auto started = co_await start_private_screen(runtime, shared_->screens, session.new_id(8), width, height);
    if (!started) {
      co_return fail("The private screen didn't open: " + started.error().message +
                     ". Try again, and tell the user if it still doesn't: their desktop is not yours to take in its "
                     "place.");
    }
    made = std::move(*started);
  }
  // `close_screen` removes the server by the same `server_name`, so both must go on deriving it
  // alike.
  const std::string server(server_name(where));
  const std::string guide_name = where == Where::private_screen ? "this screen's guide" : "the driver's guide";
  const std::string watch = "The user watches what you do there in this thread.";
  const std::string usage =
      session.feature_enabled("codemode")
          ? "Operate it from codemode with the `mcp__" + server + "__\u2026` tools: `describeNamespace(\"mcp__" +
                server + "\")` has " + guide_name +
                " and the tool names. A screenshot is an image block of a tool's result: pass it to `image()` to see "
                "it. " + watch
          : "Operate it with the `mcp__" + server + "__\u2026` tools you have now: a screenshot comes as an image in "
            "a tool's result. " + watch;

  // Nothing needs ending on this return: a private screen that is in the map was not started again
  // above, so `made` is empty.
  if (auto it = open.find(where); it != open.end()) {
    const std::string note =
        it->second.private_screen ? " (`WAYLAND_DISPLAY=" + it->second.private_screen->display.string() + "`)" : "";
    co_return fmt::format("The {} screen is open already{}. {}", kind_name(where), note, usage);
  }

  // A private screen keeps the driver's files in its own folder, which its user can reach.
  const auto screen_dir =
      made ? made->dir : session.data_directory() / "screens" / session.thread_id() / std::string(kind_name(where));
  auto opened = open_screen_folder(made ? &*made : nullptr, screen_dir);
  if (!opened) {
    // Ending a private screen has to be awaited, which a destructor can't do, so each error return
    // from here on does it explicitly.
    if (made) co_await end_private_screen(runtime, std::move(*made));
    co_return fail("The " + std::string(kind_name(where)) + " screen didn't open: " + opened.error().message);
  }
  const std::optional<platform::UserIds> user = made ? made->user : std::nullopt;
  // The feed lives on in the `open` map after this call, so its callback holds the session weakly;
  // a frame that comes once the session is gone is dropped.
  std::weak_ptr<tools::ToolSession> weak = session_;
  auto feed = std::make_shared<ScreenFeed>(
      screen_dir, std::move(*opened), user, last_frame_,
      [weak](tools::ScreenFrame frame) {
        if (auto s = weak.lock()) s->emit_screen(std::move(frame));
      },
      where, runtime);

  mcp::HandleOptions options;
  options.observer = screen_hooks(feed);
  options.own_process_only = where == Where::desktop;
  std::optional<std::string> guide;
  if (made) {
    // Kept in a variable because it is used twice: as the server's instructions and in the answer
    // at the end.
    guide = screen_guide(made->dir);
    options.allowed_tools = private_screen_tools();
    options.instructions = guide;
  }
  std::filesystem::path program = *driver;
  if (made) {
    // Borrows `made` and `driver` by reference, which holds because this coroutine waits for the
    // result before it touches either again.
    auto reach = [&] { return driver_for_screen(*made, *driver); };
    auto reached = co_await async::run_blocking(runtime.blocking, reach);
    if (!reached) {
      end_screen_feed(*feed);
      co_await end_private_screen(runtime, std::move(*made));
      co_return fail("The private screen didn't open: " + reached.error().full());
    }
    program = std::move(*reached);
  }
  auto launch = driver_env(program, where, screen_dir / kScreenDriver,
                           made ? std::optional<std::filesystem::path>(made->display) : std::nullopt, user);
  // The result reads the other way round from the `Result` values above: a value is the error's
  // text, and none means the server started.
  auto failed = co_await servers_->start_driver_server(server, std::move(launch), std::move(options));
  if (failed) {
    end_screen_feed(*feed);
    if (made) co_await end_private_screen(runtime, std::move(*made));
    // The advice opens with a full stop, so it continues the driver's own message as a new
    // sentence.
    if (where == Where::desktop && failed->find(kNotInteractive) != std::string::npos) *failed += kNoDesktopSession;
    co_return fail(*failed);
  }
  if (!made) {
    // With no private screen in the entry, `close_screen` has no screen to end, and the desktop's
    // apps keep running.
    open.emplace(where, OpenScreen{std::nullopt, feed});
    co_return "The user's desktop is open to you. " + usage +
        " It is the screen they are working on: act only on what they asked for, and leave their other windows as "
        "they are. An app you launch here stays open when this screen closes: end it yourself if it was only for "
        "your work.";
  }
  const std::string display = made->display.string();
  // The socket is named beside the display: a display at `/run/x/wayland-1` gives
  // `/run/x/sway.sock`.
  const std::string sock = (made->display.parent_path() / "sway.sock").string();
  std::string answer = fmt::format(
      "Your private screen is open: a Wayland display of this thread's own (`WAYLAND_DISPLAY={}`, {}x{}), which "
      "nobody sees but in this thread. {}\n"
      "Start apps on it with `mcp__{}__launch_app`, or from bash, in the background, with `env -u DISPLAY "
      "WAYLAND_DISPLAY={} SWAYSOCK={} <command>`: anything started without that opens on the user's desktop, and a "
      "`swaymsg` without it talks to the user's own sway.\n"
      "{}\n"
      "The screen closes, with the apps on it, when the thread has been idle for a while; open it again then.",
      display, width, height, usage, server, display, sock, *guide);
  // `made` is moved from here, so the answer that reads its display has to be built first.
  open.emplace(where, OpenScreen{std::move(made), feed});
  co_return answer;
}

// Expects the entry to be out of the map already, and owns it. The outcome of removing the server
// is ignored, so the feed and the private screen are ended even if that failed.
asio::awaitable<void> close_screen(const mcp::Runtime& runtime, Where where, OpenScreen screen,
                                   mcp::ServerSet& servers) {
  (void)co_await servers.remove_server(std::string(server_name(where)));
  if (screen.feed) {
    end_screen_feed(*screen.feed);
    // The thread's last word of the screen: its caption ends with it.
    screen.feed->sink(tools::ScreenFrame{std::nullopt, std::string(kScreenClosed), std::nullopt, where == Where::desktop});
  }
  if (screen.private_screen) co_await end_private_screen(runtime, std::move(*screen.private_screen));
}

// Takes both pointers by value, so the screens and servers last until the coroutine ends, whatever
// becomes of the tool. `runtime` is only borrowed and must outlive it.
asio::awaitable<void> close_all_screens(const mcp::Runtime& runtime, std::shared_ptr<Screens> screens,
                                        std::shared_ptr<mcp::ServerSet> servers) {
  co_await screens->lock.lock();
  struct Unlock {
    async::Mutex& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{screens->lock};
  // Empties the map before the first wait. A call queued on the lock then finds no screens and can
  // open new ones.
  auto taken = std::exchange(screens->open, {});
  for (auto& [where, screen] : taken) co_await close_screen(runtime, where, std::move(screen), *servers);
}

}  // namespace velmoran::agent::computer
