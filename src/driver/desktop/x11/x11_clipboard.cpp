/*
 * Serves and reads the X clipboard through one unmapped window on a connection of its own, from a
 * single event loop. Queued commands read the selection or take ownership of it; a read that waits
 * pumps the same events, so requests for what we own, even from our own window, are still served
 * meanwhile. Large values travel in chunks in both directions, each chunk asked for by deleting a
 * property. start_clipboard prepares the connection, window and atoms before the owner starts, and
 * the loop ends by offering what is owned to a clipboard manager.
 */
#include "driver/desktop/x11/x11_clipboard.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "base/text.hpp"
#include "driver/desktop/x11/xcb_reply.hpp"

namespace quv::desktop::x11 {

using velmoran::fail;
using velmoran::Result;
using Clock = std::chrono::steady_clock;

namespace {

// The targets that describe the selection rather than hold its value.
constexpr std::string_view kMetaTargets[] = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE"};

// The type can differ from the target: a request for TEXT is answered with data of type
// UTF8_STRING. Offers of one value may share their bytes.
struct Offer {
  xcb_atom_t target = XCB_ATOM_NONE;
  xcb_atom_t type = XCB_ATOM_NONE;
  std::shared_ptr<const std::string> bytes;
};

// A value sent in INCR chunks to one requestor's property.
struct Transfer {
  xcb_atom_t type = XCB_ATOM_NONE;
  // A share of its own: when ownership is lost or renewed the offers go, yet a transfer under way
  // still finishes with the value it began.
  std::shared_ptr<const std::string> bytes;
  std::size_t sent = 0;
  // Moved forward with each chunk; the loop drops a transfer past it, so a requestor that went
  // away does not hold the bytes for good.
  Clock::time_point idle_until;
};

// Characters beyond Latin-1 become one question mark each, so the result never fails but may lose
// text. The euro sign, three bytes in UTF-8, gives a single "?", and so does a two-byte sequence
// cut off at the end.
std::string latin1_from_utf8(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      // The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9, which fits; C5 81 give 0x141, which does not
      // and becomes "?".
      const unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      out += code < 0x100 ? static_cast<char>(code) : '?';
      i += 2;
    } else {
      out += '?';
      ++i;
      while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

// Each Latin-1 byte is its own code point, so E9 becomes the two bytes C3 A9.
std::string utf8_from_latin1(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) velmoran::text::append_utf8(out, c);
  return out;
}

struct Owner final : ClipboardOwner {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  std::size_t chunk = 0;  // the largest property change sent at once

  xcb_atom_t clipboard = 0, targets = 0, timestamp = 0, incr = 0, utf8 = 0, text = 0, plain_utf8 = 0,
             png = 0, uri_list = 0, gnome_files = 0, manager = 0, save_targets = 0, reply_property = 0;

  // The owner thread's alone.
  std::vector<Offer> offers;
  bool owned = false;
  xcb_timestamp_t owned_since = XCB_CURRENT_TIME;
  // Keyed by requestor window and property, so one client can receive several values at once
  // through different properties.
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers;

  // Also covers a start that failed halfway, since xcb_connect's result must be disconnected even
  // when it carries an error.
  ~Owner() override {
    if (c) xcb_disconnect(c);
  }

  template <class T>
  static std::unique_ptr<T, decltype(&std::free)> owned_reply(T* p) {
    return {p, &std::free};
  }

  // ---- serving ----

  void refuse(const xcb_selection_request_event_t& e) { notify(e, XCB_ATOM_NONE); }
  // Ends the answer to a request. The property must be written before this, as the requestor reads
  // it on receipt; XCB_ATOM_NONE tells it the conversion was refused.
  void notify(const xcb_selection_request_event_t& e, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = e.time;
    n.requestor = e.requestor;
    n.selection = e.selection;
    n.target = e.target;
    n.property = property;
    // With an empty event mask the server delivers the event to the client that created the
    // requestor's window.
    xcb_send_event(c, 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c);
  }

  void serve(const xcb_selection_request_event_t& e) {
    // Older clients name no property, and by convention the target's atom then serves as one.
    const xcb_atom_t property = e.property != XCB_ATOM_NONE ? e.property : e.target;
    if (!owned || e.selection != clipboard || e.owner != window) return refuse(e);
    if (e.target == targets) {
      // For text this lists six atoms: TARGETS, TIMESTAMP and the four offers.
      std::vector<xcb_atom_t> list{targets, timestamp};
      for (const auto& o : offers) list.push_back(o.target);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      return notify(e, property);
    }
    if (e.target == timestamp) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.requestor, property, XCB_ATOM_INTEGER, 32, 1, &owned_since);
      return notify(e, property);
    }
    const auto offer = std::ranges::find(offers, e.target, &Offer::target);
    if (offer == offers.end()) return refuse(e);
    // With a chunk of 261116 bytes, a value of exactly that size goes at once and one byte more
    // goes through INCR.
    if (offer->bytes->size() <= chunk) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.requestor, property, offer->type, 8,
                          static_cast<std::uint32_t>(offer->bytes->size()), offer->bytes->data());
      return notify(e, property);
    }
    // INCR: the size first; each deletion of the property by the requestor
    // asks for the next chunk, and an empty chunk ends the value.
    if (e.requestor != window) {
      // Asked for before the property is written, or the first deletion could pass unseen and the
      // transfer would stall. Our own window has had this mask since it was created.
      const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(c, e.requestor, XCB_CW_EVENT_MASK, &mask);
    }
    const auto size = static_cast<std::uint32_t>(offer->bytes->size());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.requestor, property, incr, 32, 1, &size);
    // A new request for the same window and property replaces the transfer that was running there.
    transfers[{e.requestor, property}] = {offer->type, offer->bytes, 0, Clock::now() + kClipboardTransferIdle};
    notify(e, property);
  }

  void send_next_chunk(xcb_window_t requestor, xcb_atom_t property) {
    auto at = transfers.find({requestor, property});
    // Most deletions belong to no transfer, such as a requestor clearing away a small value, and
    // are ignored.
    if (at == transfers.end()) return;
    Transfer& t = at->second;
    // A value of 250 bytes with a chunk of 100 goes out as 100, 100, 50 and 0, one for each
    // deletion. At the end nothing is left, so n is 0 and the empty write closes the value.
    const std::size_t n = std::min(chunk, t.bytes->size() - t.sent);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, t.type, 8, static_cast<std::uint32_t>(n),
                        t.bytes->data() + t.sent);
    xcb_flush(c);
    if (n == 0) {
      transfers.erase(at);
      return;
    }
    t.sent += n;
    t.idle_until = Clock::now() + kClipboardTransferIdle;
  }

  // ---- the event loop ----

  // What a read waits for, seen by dispatch.
  struct Awaited {
    // Set by a SelectionNotify for the selection being read; the property is then where the value
    // lies, or none for a refusal.
    bool notified = false;
    xcb_atom_t property = XCB_ATOM_NONE;
    bool new_value = false;  // the reply property got a new value (INCR)
  };
  // Points to a local of convert, which must clear it on every way out; outside a read it is null
  // and such events are ignored.
  Awaited* awaited = nullptr;
  xcb_atom_t awaited_selection = XCB_ATOM_NONE;
  bool connection_lost = false;

  void dispatch(xcb_generic_event_t* event) {
    // The top bit marks events sent by another client, as each SelectionNotify is, so it is masked
    // off before comparing.
    switch (event->response_type & 0x7F) {
      case XCB_SELECTION_REQUEST:
        serve(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        if (e->selection == clipboard) {
          // Another client owns the clipboard now. Running transfers are left alone, as they hold
          // their own bytes.
          owned = false;
          offers.clear();
        }
        break;
      }
      case XCB_SELECTION_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_selection_notify_event_t*>(event);
        if (awaited && e->requestor == window && e->selection == awaited_selection) {
          awaited->notified = true;
          awaited->property = e->property;
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
        // A deletion drives a value we send, a new value one we receive. When our window reads a
        // large value of our own, both happen on the same property.
        if (e->state == XCB_PROPERTY_DELETE) {
          send_next_chunk(e->window, e->atom);
        } else if (awaited && e->window == window && e->atom == reply_property) {
          awaited->new_value = true;
        }
        break;
      }
      default:
        break;
    }
  }

  // Handles events until `done` holds, the deadline passes (false) or the
  // connection ends.
  bool pump_until(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
      // Events already in xcb's queue do not make the descriptor readable, so the queue is emptied
      // before poll. The condition is tested after each event, so the pump stops at the one that
      // fulfils it.
      while (auto* event = xcb_poll_for_event(c)) {
        dispatch(event);
        std::free(event);
        if (done()) return true;
      }
      // Tells a broken connection from a passed deadline, as both return false and convert words
      // its error by this flag.
      if (xcb_connection_has_error(c)) {
        connection_lost = true;
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
    return true;
  }

  // ---- reading ----

  // The selection's value in `target`: none when the owner refuses it or
  // there is no owner.
  Result<std::optional<std::pair<xcb_atom_t, std::string>>> convert(xcb_atom_t selection, xcb_atom_t target,
                                                                    std::size_t limit) {
    // One deadline covers the whole read, with all chunks of an INCR value, and is not renewed by
    // progress.
    const auto deadline = Clock::now() + kClipboardReadDeadline;
    // Removes what an earlier read may have left, so it cannot be taken for this answer.
    xcb_delete_property(c, window, reply_property);
    xcb_convert_selection(c, window, selection, target, reply_property, XCB_CURRENT_TIME);
    xcb_flush(c);
    Awaited w;
    awaited = &w;
    awaited_selection = selection;
    const bool answered = pump_until([&] { return w.notified; }, deadline);
    // Each return after the wait goes through here: it unhooks the local w before it dies and
    // deletes the reply property.
    auto done = [&](auto result) {
      awaited = nullptr;
      xcb_delete_property(c, window, reply_property);
      xcb_flush(c);
      return result;
    };
    using Out = Result<std::optional<std::pair<xcb_atom_t, std::string>>>;
    if (!answered) {
      return done(Out(fail(connection_lost ? "the X connection was lost"
                                           : "the clipboard's owner did not answer within 2 s")));
    }
    if (w.property == XCB_ATOM_NONE) return done(Out(std::nullopt));
    std::string bytes;
    auto read_property = [&](xcb_atom_t* type) -> Result<bool> {  // false: nothing more
      // Asks for up to four bytes more than still fit, so an oversized value shows itself. With a
      // limit of 1 MiB and nothing read yet that is 262145 words, or 1048580 bytes.
      const std::uint32_t words = static_cast<std::uint32_t>(std::min<std::size_t>(limit - bytes.size(), 1u << 30) / 4 + 1);
      // The delete flag takes effect only when the whole property was read; for INCR that deletion
      // asks the owner for the next chunk.
      auto reply = owned_reply(xcb_get_property_reply(
          c, xcb_get_property(c, 1, window, reply_property, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr));
      if (!reply) return fail("the clipboard's value could not be read");
      if (type) *type = reply->type;
      if (reply->bytes_after > 0) return fail(fmt::format("the clipboard's value is larger than {} MiB", limit >> 20));
      const auto n = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
      if (bytes.size() + n > limit) return fail(fmt::format("the clipboard's value is larger than {} MiB", limit >> 20));
      // The property holds only a size announcement here, so its bytes are not added to the value.
      if (reply->type == incr) return true;
      bytes.append(static_cast<const char*>(xcb_get_property_value(reply.get())), n);
      return n > 0;
    };
    xcb_atom_t type = XCB_ATOM_NONE;
    auto first = read_property(&type);
    if (!first) return done(Out(std::unexpected(first.error())));
    if (type == incr) {
      // The deletion above asked for the first chunk.
      xcb_flush(c);
      xcb_atom_t chunk_type = XCB_ATOM_NONE;
      for (;;) {
        // The INCR property itself already set this flag before the notification came, so it is
        // cleared to wait for a real chunk. Nothing is lost, as events are dispatched only inside
        // the pump.
        w.new_value = false;
        if (!pump_until([&] { return w.new_value; }, deadline)) {
          return done(Out(fail(connection_lost ? "the X connection was lost"
                                               : "the clipboard's owner did not answer within 2 s")));
        }
        auto more = read_property(&chunk_type);
        if (!more) return done(Out(std::unexpected(more.error())));
        xcb_flush(c);
        if (!*more) break;
      }
      // The first type was just INCR; the value's real type comes with the chunks.
      type = chunk_type;
    }
    return done(Out(std::pair{type, std::move(bytes)}));
  }

  Result<bool> has_owner(xcb_atom_t selection) {
    auto reply = owned_reply(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    if (!reply) return fail("the clipboard's owner could not be asked");
    return reply->owner != XCB_WINDOW_NONE;
  }

  Result<std::vector<std::string>> types() override {
    auto owner = has_owner(clipboard);
    if (!owner) return std::unexpected(owner.error());
    // No owner is an empty clipboard, not an error.
    if (!*owner) return std::vector<std::string>{};
    auto got = convert(clipboard, targets, 1 << 20);
    if (!got) return std::unexpected(got.error());
    std::vector<std::string> names;
    if (!*got) return names;
    const std::string& bytes = (*got)->second;
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    // The value is an array of 4-byte atoms, and an incomplete one at the end is left out. All
    // names are asked for before any is read, which costs one round trip instead of one per atom.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      xcb_atom_t a = 0;
      std::memcpy(&a, bytes.data() + i, 4);
      cookies.push_back(xcb_get_atom_name(c, a));
    }
    for (auto cookie : cookies) {
      auto reply = owned_reply(xcb_get_atom_name_reply(c, cookie, nullptr));
      // An atom the server does not know gives no reply, and the others are still listed.
      if (!reply) continue;
      std::string name(xcb_get_atom_name_name(reply.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
      if (std::ranges::find(kMetaTargets, name) != std::end(kMetaTargets)) continue;
      names.push_back(std::move(name));
    }
    return names;
  }

  Result<std::optional<std::string>> text_value() override {
    auto owner = has_owner(clipboard);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner) return std::optional<std::string>();
    // Tried from the best match down: a refusal moves on to the next target, while a failure such
    // as a timeout ends the read at once.
    for (const xcb_atom_t target : {utf8, plain_utf8, xcb_atom_t{XCB_ATOM_STRING}}) {
      auto got = convert(clipboard, target, kClipboardTextLimit);
      if (!got) return std::unexpected(got.error());
      if (!*got) continue;
      auto& [type, bytes] = **got;
      // Judged by the type that came back, not the target asked for, since an owner may answer
      // with Latin-1 text anyway.
      if (type == XCB_ATOM_STRING) return std::optional<std::string>(utf8_from_latin1(bytes));
      return std::optional<std::string>(std::move(bytes));
    }
    return std::optional<std::string>();
  }

  // ---- owning ----

  // A server time for the ownership: the time of a property change on our
  // own window.
  xcb_timestamp_t server_time() {
    // Appending nothing leaves the property as it was but still brings a PropertyNotify, which
    // carries the server's time.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c);
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    const auto deadline = Clock::now() + kClipboardReadDeadline;
    while (Clock::now() < deadline) {
      xcb_generic_event_t* event = xcb_wait_for_event(c);
      if (!event) break;
      const bool ours = (event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
                        reinterpret_cast<xcb_property_notify_event_t*>(event)->window == window &&
                        reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == XCB_ATOM_WM_NAME;
      // Other events met on the way are dispatched rather than dropped, so requests are still
      // answered from the offers held until now.
      if (ours) time = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
      else dispatch(event);
      std::free(event);
      if (ours) break;
    }
    // Still XCB_CURRENT_TIME when the connection ended before the event came.
    return time;
  }

  Result<void> own(const ClipboardValue& value) override {
    switch (value.kind) {
      case ClipboardValue::Kind::text: {
        // The bytes must not be null, as they are dereferenced here. Only Latin-1 needs a copy;
        // the other three offers share the UTF-8 bytes.
        auto latin1 = std::make_shared<const std::string>(latin1_from_utf8(*value.bytes));
        return own_offers({{utf8, utf8, value.bytes},
                           {XCB_ATOM_STRING, XCB_ATOM_STRING, latin1},
                           {text, utf8, value.bytes},
                           {plain_utf8, plain_utf8, value.bytes}});
      }
      case ClipboardValue::Kind::image:
        // The bytes are offered under image/png as they are, without conversion.
        return own_offers({{png, png, value.bytes}});
      case ClipboardValue::Kind::file_url:
        return own_offers({{uri_list, uri_list, value.bytes},
                           {gnome_files, gnome_files,
                            std::make_shared<const std::string>(gnome_copied_files(*value.bytes))}});
    }
    return fail("the clipboard cannot hold this value");
  }

  Result<void> own_offers(std::vector<Offer> values) {
    const xcb_timestamp_t time = server_time();
    xcb_set_selection_owner(c, window, clipboard, time);
    // Setting the owner has no reply, and the server silently ignores a time older than the
    // current owner's, so the owner is asked back.
    auto reply = owned_reply(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
    if (!reply || reply->owner != window) return fail("another client kept the clipboard");
    // Replaced only once the server confirms us. A SelectionClear that came before server_time's
    // event has been dispatched by then and cannot wipe the new offers.
    offers = std::move(values);
    owned = true;
    owned_since = time;
    return {};
  }

  // Asks a running clipboard manager to copy what we own before we go.
  void hand_to_manager() {
    // Without ownership there is nothing to save. Otherwise the conversion below pumps events, so
    // the manager's requests for our offers are served while we wait for it to finish.
    if (!owned) return;
    auto manager_runs = has_owner(manager);
    if (!manager_runs || !*manager_runs) return;
    (void)convert(manager, save_targets, 1 << 20);
  }

  void loop() override {
    const int xfd = xcb_get_file_descriptor(c);
    for (;;) {
      auto [batch, stop] = queue.take();
      for (auto& command : batch) command();
      // Comes after the commands, since waiting for a reply in one may have moved events into
      // xcb's queue, where the poll below would not notice them.
      while (auto* event = xcb_poll_for_event(c)) {
        dispatch(event);
        std::free(event);
      }
      const auto now = Clock::now();
      // Runs before the poll, whose timeout is one second while transfers remain and endless
      // without them, so an abandoned transfer is noticed even when no event arrives.
      std::erase_if(transfers, [&](const auto& t) { return t.second.idle_until < now; });
      // Checked after the batch, so commands taken together with the stop still run.
      if (stop || xcb_connection_has_error(c)) break;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {queue.wake_fd(), POLLIN, 0}};
      ::poll(fds, 2, transfers.empty() ? -1 : 1000);
      if (fds[1].revents & POLLIN) queue.drain_wake();
    }
    if (!xcb_connection_has_error(c)) hand_to_manager();
    // Reached after a stop and after a lost connection alike.
    queue.end();
  }
};

}  // namespace

Result<std::shared_ptr<ClipboardBackend>> start_clipboard(std::optional<std::string> display) {
  // Holds the connection from the start, so each failed return below closes it.
  auto owner = std::make_shared<Owner>();
  int screen_number = 0;
  owner->c = xcb_connect(display ? display->c_str() : nullptr, &screen_number);
  if (xcb_connection_has_error(owner->c)) return fail("no X display to reach the clipboard on");
  auto it = xcb_setup_roots_iterator(xcb_get_setup(owner->c));
  // Steps to the screen the display name chose: for screen 1, one step. If the server has fewer
  // screens, rem runs out and the start fails.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("the X display has no screen");
  // The basic request size, not BIG-REQUESTS': peers take INCR above it.
  owner->chunk = static_cast<std::size_t>(xcb_get_setup(owner->c)->maximum_request_length) * 4 - 1024;
  owner->window = xcb_generate_id(owner->c);
  // Property changes on this window carry both the server's time and the arrival of INCR chunks,
  // so neither would work without this mask.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(owner->c, XCB_COPY_FROM_PARENT, owner->window, it.data->root, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  Owner& o = *owner;
  // Every atom asked at once, then every answer read.
  const std::pair<xcb_atom_t Owner::*, std::string_view> atoms[] = {
      {&Owner::clipboard, "CLIPBOARD"},
      {&Owner::targets, "TARGETS"},
      {&Owner::timestamp, "TIMESTAMP"},
      {&Owner::incr, "INCR"},
      {&Owner::utf8, "UTF8_STRING"},
      {&Owner::text, "TEXT"},
      {&Owner::plain_utf8, "text/plain;charset=utf-8"},
      {&Owner::png, "image/png"},
      {&Owner::uri_list, "text/uri-list"},
      {&Owner::gnome_files, "x-special/gnome-copied-files"},
      {&Owner::manager, "CLIPBOARD_MANAGER"},
      {&Owner::save_targets, "SAVE_TARGETS"},
      {&Owner::reply_property, "QUV_CLIPBOARD"},
  };
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const auto& [member, name] : atoms) {
    cookies.push_back(xcb_intern_atom(o.c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  }
  bool interned = true;
  // Reads every reply even after one failed, so none is left waiting in xcb; the cookies are in
  // the order of the atoms table.
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    auto reply = Owner::owned_reply(xcb_intern_atom_reply(o.c, cookies[i], nullptr));
    interned = interned && reply;
    o.*atoms[i].first = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  if (!interned) return fail("the clipboard's atoms could not be made");
  // The window, chunk size and atoms are all set by now, as the owner's loop uses them without a
  // lock.
  return OwnedClipboard::start(std::move(owner));
}

}  // namespace quv::desktop::x11
