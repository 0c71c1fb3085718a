// What the host's ok and error replies settle, in one order across the
// panes: the change in flight, then the request of whichever pane waits
// for it, and the toast of a failure.

#include "desktop/app/drafts.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

void Velmoran::on_ok(const std::string& host, std::uint64_t reply_to, ui::Context<Velmoran>& cx) {
  composer_.sends().on_ok(*this, host, reply_to);
  if (shared_.outbox_reply(host, reply_to)) return;
  if (settings_.take_reply(shared_, host, reply_to, std::nullopt, cx)) return;
  updates_.take_reply(shared_, host, reply_to, std::nullopt, cx);
}

void Velmoran::on_error(const std::string& host, std::optional<std::uint64_t> reply_to, const std::string& message,
                        ui::Context<Velmoran>& cx) {
  if (reply_to) {
    if (shared_.outbox_reply(host, *reply_to)) {
      // The mirror stops showing the refused change.
      send_to_host(host, protocol::request::ListProjects{next_request_id()});
      send_to_host(host, protocol::request::ListThreads{next_request_id()});
    } else {
      if (thread_.images().on_blob_failed(host, *reply_to, message)) return;
      if (add_project_.on_error(host, *reply_to, message, cx)) return;
      // A refused retitle ends its waiting and still says why.
      (void)thread_.retitle_reply(host, *reply_to);
      if (settings_.take_reply(shared_, host, *reply_to, message, cx)) return;
      if (updates_.take_reply(shared_, host, *reply_to, message, cx)) return;
      if (open_folder_ && open_folder_->sent == *reply_to && host == services::kLocalHost) {
        const std::string path = std::move(open_folder_->path);
        open_folder_.reset();
        return shared_.push_toast("Can't open " + path + ": " + message, std::nullopt, cx);
      }
      composer_.sends().on_error(*this, host, *reply_to, cx);
      thread_.drop_carried(*reply_to);
    }
  }
  shared_.push_toast(host_error_toast(host, message), std::nullopt, cx);
}

void RepliesRoute::on(Velmoran& v, const std::string& host, Msg::Ok& m, RootCx& cx) { v.on_ok(host, m.reply_to, cx); }

void RepliesRoute::on(Velmoran& v, const std::string& host, Msg::Error& m, RootCx& cx) {
  v.on_error(host, m.reply_to, m.message, cx);
}

}  // namespace velmoran::desktop::app
