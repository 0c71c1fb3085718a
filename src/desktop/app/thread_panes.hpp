#pragma once

// The root's side of the open thread (thread_panes.cpp): its model and its
// steps made with the handles they read, what the steps ask routed, and the
// steps that set the main pane around them.

#include <optional>
#include <string>

#include "desktop/app/root_cx.hpp"
#include "desktop/shell/host_routes.hpp"
#include "ui/element.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::app {

// Once, as the root is made, after the composer, the side panel and the
// lists: the open thread's model and steps, their asks and their changes
// followed for as long as both live.
void make_thread_panes(Velmoran& root, RootCx& cx);
// A thread becomes the main pane, built from the cache and kept current by
// its host's stream; scrolled to the entry, now or once its rows arrive,
// when one is named.
void open_thread(Velmoran& root, const std::string& host, const std::string& thread_id, RootCx& cx,
                 const std::optional<std::string>& entry_id = std::nullopt);
// A deleted thread goes through the outbox, its draft with it.
void request_delete_thread(Velmoran& root, const std::string& host, const std::string& thread_id, RootCx& cx);
// The open thread's pane with its breadcrumbs, the side panel's place and the composer.
ui::AnyElement render_thread_pane(Velmoran& root, ui::Window& window, RootCx& cx);

}  // namespace velmoran::desktop::app
