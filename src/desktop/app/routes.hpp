#pragma once

// Which part of the desktop takes which host message. A route is one
// family's handlers, an `on` overload for each message it takes; the root
// hands a message to every route that declares it, in the order of
// HostRouter, until a handler that answers with a bool claims it (true).
// A handler that is not the last taker of its message leaves it whole.

#include <string>
#include <type_traits>

#include "desktop/app/root_cx.hpp"
#include "desktop/shell/host_routes.hpp"

namespace velmoran::desktop::app {

using shell::Msg;

// The host list and the lists each host mirrors (root_routes.cpp).
struct HostsRoute {
  static void on(Velmoran& v, const std::string& host, Msg::Hello& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Projects& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::ProjectAdded& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Threads& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::ThreadCreated& m, RootCx& cx);
  // How each thread's latest reply ended, for the status marks.
  static void on(Velmoran& v, const std::string& host, Msg::Thread& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Entry& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Models& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Proxy& m, RootCx& cx);
  // A connection's state changes: what the host's panes must ask again or let go.
  static void connected(Velmoran& v, const std::string& host, RootCx& cx);
  static void disconnected(Velmoran& v, const std::string& host, RootCx& cx);
};

// The add-project dialog (root_routes.cpp).
struct AddProjectRoute {
  static void on(Velmoran& v, const std::string& host, Msg::ProjectAdded& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Dirs& m, RootCx& cx);
};

// The open thread and the thread actions (thread_root.hpp).
struct ThreadRoute {
  static void on(Velmoran& v, const std::string& host, Msg::ThreadCreated& m, RootCx& cx);
  // A retitle's answer; any other title is the Settings preview's.
  static bool on(Velmoran& v, const std::string& host, Msg::Title& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Thread& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Entry& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Event& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Blob& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Focus& m, RootCx& cx);
};

// The composer's sends and creations, and the checkouts its chips show (composer_pane.cpp).
struct ComposerRoute {
  static void on(Velmoran& v, const std::string& host, Msg::ThreadCreated& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Unqueued& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::VcsStatus& m, RootCx& cx);
};

// The side panel's agent screen (velmoran.cpp).
struct SidePanelRoute {
  static void on(Velmoran& v, const std::string& host, Msg::Screen& m, RootCx& cx);
};

// The Usage view and the leaderboard's uploads (root_routes.cpp).
struct UsageRoute {
  static void on(Velmoran& v, const std::string& host, Msg::Hello& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Proxy& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Usage& m, RootCx& cx);
};

// The Settings pages of the Settings host (settings_root.cpp).
struct SettingsRoute {
  static void on(Velmoran& v, const std::string& host, Msg::Proxy& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Title& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::McpServers& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::McpStatus& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::LoginStep& m, RootCx& cx);
};

// The hosts' own updates (updates.cpp).
struct UpdatesRoute {
  static void on(Velmoran& v, const std::string& host, Msg::Update& m, RootCx& cx);
};

// Replies that settle whichever request they answer (root_routes.cpp).
struct RepliesRoute {
  static void on(Velmoran& v, const std::string& host, Msg::Ok& m, RootCx& cx);
  static void on(Velmoran& v, const std::string& host, Msg::Error& m, RootCx& cx);
};

template <class... Routes>
struct Router {
  // Every message kind of the protocol, each to the routes that take it.
  static void deliver(Velmoran& v, const std::string& host, Msg& message, RootCx& cx) {
    std::visit([&](auto& m) { (void)(take<Routes>(v, host, m, cx) || ...); }, static_cast<Msg::variant&>(message));
  }

 private:
  template <class Route, class M>
  static bool take(Velmoran& v, const std::string& host, M& m, RootCx& cx) {
    if constexpr (!requires { Route::on(v, host, m, cx); }) {
      return false;
    } else if constexpr (std::is_same_v<decltype(Route::on(v, host, m, cx)), bool>) {
      return Route::on(v, host, m, cx);
    } else {
      Route::on(v, host, m, cx);
      return false;
    }
  }
};

using HostRouter = Router<HostsRoute, AddProjectRoute, ThreadRoute, ComposerRoute, SidePanelRoute, UsageRoute,
                          SettingsRoute, UpdatesRoute, RepliesRoute>;

}  // namespace velmoran::desktop::app
