// What the host's ok and error replies settle, in one order across the
// panes: the change in flight, then the request of whichever pane waits
// for it, and the toast of a failure.

#include "desktop/thread/drafts.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

void RepliesRoute::on(Velmoran& v, const std::string& host, Msg::Ok& m, RootCx& cx) {
  v.composer_.sends().on_ok(v, host, m.reply_to);
  if (v.shared_.outbox_reply(host, m.reply_to)) return;
  if (v.settings_.take_reply(v.shared_, host, m.reply_to, std::nullopt, cx)) return;
  v.updates_.take_reply(v.shared_, host, m.reply_to, std::nullopt, cx);
}

void RepliesRoute::on(Velmoran& v, const std::string& host, Msg::Error& m, RootCx& cx) {
  if (m.reply_to) {
    if (v.shared_.outbox_reply(host, *m.reply_to)) {
      // The mirror stops showing the refused change.
      v.shared_.send_to_host(host, protocol::request::ListProjects{v.shared_.next_request_id()});
      v.shared_.send_to_host(host, protocol::request::ListThreads{v.shared_.next_request_id()});
    } else {
      if (v.thread_.images().on_blob_failed(host, *m.reply_to, m.message)) return;
      if (v.add_project_.on_error(host, *m.reply_to, m.message, cx)) return;
      // A refused retitle ends its waiting and still says why.
      (void)v.thread_.titles().retitle_reply(host, *m.reply_to);
      if (v.settings_.take_reply(v.shared_, host, *m.reply_to, m.message, cx)) return;
      if (v.updates_.take_reply(v.shared_, host, *m.reply_to, m.message, cx)) return;
      if (v.open_folder_ && v.open_folder_->sent == *m.reply_to && host == services::kLocalHost) {
        const std::string path = std::move(v.open_folder_->path);
        v.open_folder_.reset();
        return v.shared_.push_toast("Can't open " + path + ": " + m.message, std::nullopt, cx);
      }
      v.composer_.sends().on_error(v, host, *m.reply_to, cx);
      v.thread_.drop_carried(*m.reply_to);
    }
  }
  v.shared_.push_toast(host_error_toast(host, m.message), std::nullopt, cx);
}

}  // namespace velmoran::desktop::app
