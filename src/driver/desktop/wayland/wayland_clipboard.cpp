/*
 * Keeps one Wayland connection on which a single object both offers clipboard values and reads
 * those of other programs. start_clipboard connects, collects the globals and the current
 * selection in two roundtrips, and hands the object to OwnedClipboard::start. The loop then polls
 * the display, the queue's wake descriptor and the readers' pipes, and runs queued commands
 * between polls. Listener callbacks and commands change the same fields without a lock, so both
 * must stay on the loop's thread. While source is set, reads are answered from offers; otherwise
 * they go through the selection's offer.
 */
#include "driver/desktop/wayland/wayland_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "wlr-data-control-unstable-v1-client.h"

namespace quv::desktop::wayland {

using velmoran::fail;
using velmoran::Result;
using Clock = std::chrono::steady_clock;

namespace {

// The text types, in the order a read prefers them.
constexpr std::string_view kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};

struct Offer {
  std::string type;
  // Shared, so the five text types point at one string and a Transfer can finish sending it after
  // offers is replaced.
  std::shared_ptr<const std::string> bytes;
};

// A value being written to one reader's pipe.
struct Transfer {
  int fd = -1;
  std::shared_ptr<const std::string> bytes;
  std::size_t sent = 0;
  // Moved forward by each successful write, so a slow reader is kept while a stalled one is
  // dropped.
  Clock::time_point idle_until;
};

struct Owner final : ClipboardOwner {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_device_v1* device = nullptr;

  // The owner thread's alone.
  zwlr_data_control_source_v1* source = nullptr;  // ours while it owns the selection
  std::vector<Offer> offers;
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> announced;  // types of offers not yet shown
  zwlr_data_control_offer_v1* selection = nullptr;
  std::vector<std::string> selection_types;
  std::vector<Transfer> transfers;
  bool finished = false;  // the compositor took the device away

  // Pipes and protocol objects go before the connection they belong to. The pointers may be null,
  // because start_clipboard can give up half way.
  ~Owner() override {
    for (auto& t : transfers) ::close(t.fd);
    if (source) zwlr_data_control_source_v1_destroy(source);
    for (auto& [offer, types] : announced) zwlr_data_control_offer_v1_destroy(offer);
    if (selection) zwlr_data_control_offer_v1_destroy(selection);
    if (device) zwlr_data_control_device_v1_destroy(device);
    if (manager) zwlr_data_control_manager_v1_destroy(manager);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }

  // ---- owning ----

  Result<void> own(const ClipboardValue& value) override {
    switch (value.kind) {
      case ClipboardValue::Kind::text: {
        std::vector<Offer> offers;
        for (auto type : kTextTypes) offers.push_back({std::string(type), value.bytes});
        return own_offers(std::move(offers));
      }
      case ClipboardValue::Kind::image:
        return own_offers({{"image/png", value.bytes}});
      case ClipboardValue::Kind::file_url:
        return own_offers({{"text/uri-list", value.bytes},
                           {"x-special/gnome-copied-files",
                            std::make_shared<const std::string>(gnome_copied_files(*value.bytes))}});
    }
    return fail("the clipboard cannot hold this value");
  }

  // Replaces our source with one that offers these values. The closing roundtrip makes success
  // mean that the compositor has processed the request, and turns a lost connection into a
  // failure.
  Result<void> own_offers(std::vector<Offer> values) {
    if (finished) return fail("the Wayland display no longer offers its clipboard");
    if (source) zwlr_data_control_source_v1_destroy(source);
    source = zwlr_data_control_manager_v1_create_data_source(manager);
    if (!source) return fail("the clipboard's data source could not be made");
    zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
    for (const auto& offer : values) zwlr_data_control_source_v1_offer(source, offer.type.c_str());
    // Stored before the roundtrip, which may already dispatch a send event that serve answers from
    // offers.
    offers = std::move(values);
    zwlr_data_control_device_v1_set_selection(device, source);
    if (wl_display_roundtrip(display) < 0) return fail("the Wayland display closed");
    return {};
  }

  // Queues a reader's request instead of writing at once: the pipe is made non-blocking and
  // pump_transfers feeds it, so a slow reader cannot stall the loop. An unknown type gets its pipe
  // closed with nothing in it. The descriptor is ours to close on either path.
  void serve(const char* type, int fd) {
    const auto found = std::ranges::find(offers, std::string_view(type), &Offer::type);
    if (found == offers.end()) {
      ::close(fd);
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    transfers.push_back({fd, found->bytes, 0, Clock::now() + kClipboardTransferIdle});
  }

  // A cancel that names another source must not drop the one in use. After a match source is null,
  // and reads turn to the selection's offer.
  void cancelled(zwlr_data_control_source_v1* which) {
    if (which != source) return;
    zwlr_data_control_source_v1_destroy(source);
    source = nullptr;
    offers.clear();
  }

  // ---- reading ----

  Result<std::vector<std::string>> types() override {
    if (source) {
      std::vector<std::string> out;
      for (const auto& offer : offers) out.push_back(offer.type);
      return out;
    }
    return selection ? selection_types : std::vector<std::string>{};
  }

  // Our own value is taken from offers, because asking for it through the compositor would have
  // this thread wait for a send event that it must serve itself. Otherwise the first entry of
  // kTextTypes that the owner has wins: with STRING and text/plain on offer, text/plain is read.
  // No text type gives an empty optional, not a failure.
  Result<std::optional<std::string>> text_value() override {
    if (source) {
      for (auto type : kTextTypes) {
        const auto found = std::ranges::find(offers, type, &Offer::type);
        if (found != offers.end()) return std::optional<std::string>(*found->bytes);
      }
      return std::optional<std::string>();
    }
    if (!selection) return std::optional<std::string>();
    for (auto type : kTextTypes) {
      if (std::ranges::find(selection_types, type) != selection_types.end()) return receive(std::string(type));
    }
    return std::optional<std::string>();
  }

  // Reads one type of the current selection until its owner closes the pipe. The whole exchange
  // shares one deadline, so an owner that trickles bytes cannot stretch it. Needs a non-null
  // selection, which text_value has checked.
  Result<std::optional<std::string>> receive(const std::string& type) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    zwlr_data_control_offer_v1_receive(selection, type.c_str(), pipe[1]);
    // The request has to leave the client's buffer now, as nothing else flushes it while this call
    // polls. Our writing end is closed next, since an open copy here would keep read from
    // reporting the end.
    wl_display_flush(display);
    ::close(pipe[1]);
    std::string bytes;
    const auto until = Clock::now() + kClipboardReadDeadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) {
        ::close(pipe[0]);
        return fail("the clipboard's owner did not answer within 2 s");
      }
      pollfd p{pipe[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
      char chunk[65536];
      const auto n = ::read(pipe[0], chunk, sizeof chunk);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      bytes.append(chunk, static_cast<std::size_t>(n));
      if (bytes.size() > kClipboardTextLimit) {
        ::close(pipe[0]);
        return fail("the clipboard's text is larger than 16 MiB");
      }
    }
    ::close(pipe[0]);
    return std::optional<std::string>(std::move(bytes));
  }

  // ---- the loop ----

  void pump_transfers() {
    const auto now = Clock::now();
    // True means the transfer is over and is removed; false keeps it for the next round. When a
    // large value fills the pipe, EAGAIN ends the round and sent marks where the next one goes on.
    std::erase_if(transfers, [&](Transfer& t) {
      while (t.sent < t.bytes->size()) {
        const auto n = ::write(t.fd, t.bytes->data() + t.sent, t.bytes->size() - t.sent);
        if (n > 0) {
          t.sent += static_cast<std::size_t>(n);
          t.idle_until = now + kClipboardTransferIdle;
          continue;
        }
        if (n < 0 && errno == EAGAIN && now < t.idle_until) return false;
        break;  // closed by the reader, or idle too long
      }
      ::close(t.fd);
      return true;
    });
  }

  void loop() override {
    const int display_fd = wl_display_get_fd(display);
    // The read can be prepared once the queue of undispatched events is empty, so none is left
    // waiting while poll sleeps. Each prepared read must be ended by read_events or cancel_read,
    // whatever poll returns.
    for (;;) {
      while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
      wl_display_flush(display);
      std::vector<pollfd> fds{{display_fd, POLLIN, 0}, {queue.wake_fd(), POLLIN, 0}};
      for (const auto& t : transfers) fds.push_back({t.fd, POLLOUT, 0});
      // With transfers open, poll wakes at least once a second so that idle_until is noticed even
      // if no descriptor becomes ready.
      const int ready = ::poll(fds.data(), fds.size(), transfers.empty() ? -1 : 1000);
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        if (wl_display_read_events(display) < 0) finished = true;
      } else {
        wl_display_cancel_read(display);
      }
      if (wl_display_dispatch_pending(display) < 0) finished = true;
      pump_transfers();
      // Drained before the take, so a wake-up that comes between the two stays for the next poll.
      queue.drain_wake();
      auto [work, stop] = queue.take();
      // Commands run after the prepared read has ended, because own_offers does a roundtrip that
      // reads the display itself. Work taken together with stop is still run.
      for (auto& command : work) command();
      if (stop) break;
    }
    queue.end();
  }

  // ---- listeners ----

  static void on_send(void* data, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
    static_cast<Owner*>(data)->serve(type, fd);
  }
  static void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
    static_cast<Owner*>(data)->cancelled(source);
  }
  static constexpr zwlr_data_control_source_v1_listener kSourceListener{on_send, on_cancelled};

  static void on_offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
    auto& o = *static_cast<Owner*>(data);
    if (offer == o.selection) {
      o.selection_types.emplace_back(type);
    } else {
      o.announced[offer].emplace_back(type);
    }
  }
  static constexpr zwlr_data_control_offer_v1_listener kOfferListener{on_offer_type};

  static void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto& o = *static_cast<Owner*>(data);
    // Makes the entry before a type arrives, so an offer without types is tracked and destroyed
    // too. The listener is added at once, as the offer's types follow this event.
    o.announced[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, data);
  }
  // A null offer means the clipboard is empty. The previous offer is ours to destroy, and the
  // types gathered in announced move over with the new one.
  static void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto& o = *static_cast<Owner*>(data);
    if (o.selection) zwlr_data_control_offer_v1_destroy(o.selection);
    o.selection = offer;
    o.selection_types.clear();
    if (auto found = o.announced.find(offer); found != o.announced.end()) {
      o.selection_types = std::move(found->second);
      o.announced.erase(found);
    }
  }
  static void on_finished(void* data, zwlr_data_control_device_v1*) { static_cast<Owner*>(data)->finished = true; }
  static void on_primary_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    // Only the clipboard is ours to read; the primary selection's offer is dropped.
    auto& o = *static_cast<Owner*>(data);
    if (!offer) return;
    o.announced.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
  }
  static constexpr zwlr_data_control_device_v1_listener kDeviceListener{on_data_offer, on_selection, on_finished,
                                                                         on_primary_selection};

  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version) {
    auto& o = *static_cast<Owner*>(data);
    const std::string_view which(interface);
    if (which == wl_seat_interface.name && !o.seat) {
      o.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (which == zwlr_data_control_manager_v1_interface.name && !o.manager) {
      // Version 2 brought the primary_selection event, the last one that kDeviceListener has a
      // callback for.
      o.manager = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, std::min(version, 2u)));
    }
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
  static constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};
};

}  // namespace

Result<std::shared_ptr<ClipboardBackend>> start_clipboard() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return fail("no Wayland display to reach the clipboard on");
  auto owner = std::make_shared<Owner>();
  owner->display = wl_display_connect(name);
  if (!owner->display) return fail("no Wayland display to reach the clipboard on");
  owner->registry = wl_display_get_registry(owner->display);
  wl_registry_add_listener(owner->registry, &Owner::kRegistryListener, owner.get());
  if (wl_display_roundtrip(owner->display) < 0) return fail("the Wayland display closed");
  if (!owner->seat || !owner->manager) {
    return fail("the Wayland display offers no clipboard control (a wlroots compositor such as sway does)");
  }
  owner->device = zwlr_data_control_manager_v1_get_data_device(owner->manager, owner->seat);
  zwlr_data_control_device_v1_add_listener(owner->device, &Owner::kDeviceListener, owner.get());
  // This second roundtrip brings the selection that existed before we connected, so a read works
  // from the start.
  if (wl_display_roundtrip(owner->display) < 0) return fail("the Wayland display closed");
  return OwnedClipboard::start(std::move(owner));
}

}  // namespace quv::desktop::wayland
