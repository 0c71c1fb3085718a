#include "driver/desktop/x11/atspi.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "driver/desktop/x11/atspi_peer.hpp"

namespace quv::desktop::x11 {

using velmoran::fail;

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";

// Calls sent together and awaited together. Calls to an application go
// over a connection of our own to it, written and read on this thread,
// when it offers one; the rest go through the bus on a main context of
// the calling thread's own, so replies never wait on another thread's loop.
// The thread's context for its batches' replies, made once: a context of
// its own per batch cost a wake-up descriptor made and closed per call.
// Every batch waits for all its calls before it ends, so none leaves a
// reply behind for the next; a batch opened inside another shares it.
GMainContext* batch_context() {
  thread_local const std::unique_ptr<GMainContext, void (*)(GMainContext*)> context(g_main_context_new(),
                                                                                    g_main_context_unref);
  return context.get();
}

class Batch {
 public:
  Batch(Atspi& atspi, GDBusConnection* bus) : atspi_(atspi), bus_(bus), context_(batch_context()) {
    g_main_context_push_thread_default(context_);
  }
  ~Batch() {
    run();
    for (auto& r : replies_) {
      if (r) g_variant_unref(r);
    }
    for (auto& [name, peer] : peers_) {
      if (peer.socket && !peer.broken) atspi_.give_peer(name, std::move(peer.socket));
      if (peer.answered || peer.silent || peer.timed_out) atspi_.note_answer(name, peer.answered);
    }
    g_main_context_pop_thread_default(context_);
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Sends one call (taking a floating `parameters`); its reply comes into
  // the slot returned.
  std::size_t call(const std::string& bus, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters = nullptr) {
    const std::size_t slot = replies_.size();
    replies_.push_back(nullptr);
    timed_out_.push_back(false);
    slot_peers_.push_back(nullptr);
    if (!bus.empty() && bus.front() == ':') {
      auto [it, fresh] = peers_.try_emplace(bus);
      Peer& peer = it->second;
      slot_peers_.back() = &peer;
      if (fresh) peer.socket = atspi_.take_peer(bus, peer.silent);
      // An application that let the search for its own address run out of
      // time would keep the bus waiting as long again.
      if (peer.silent) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        error_ = "Timeout was reached";
        timed_out_[slot] = true;
        return slot;
      }
      if (peer.socket) {
        if (peer.waiting.empty()) peer.deadline = std::chrono::steady_clock::now() + kTimeout;
        if (peer.broken) {
          if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
          fail_slot(slot, peer);
        } else if (auto serial = peer.socket->send(path, interface, method, parameters, peer.deadline)) {
          peer.waiting.emplace(*serial, slot);
        } else {
          fail_slot(slot, peer);
        }
        return slot;
      }
    }
    ++pending_;
    g_dbus_connection_call(bus_, bus.c_str(), path.c_str(), interface, method, parameters, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, Atspi::kCallTimeoutMs, nullptr, &Batch::done,
                           new Waiting{this, slot});
    return slot;
  }
  // Waits for every call sent so far.
  void run() {
    for (auto& [name, peer] : peers_) {
      if (peer.waiting.empty()) continue;
      auto take = [this, &peer](std::size_t slot, PeerSocket::Reply& r) {
        replies_[slot] = r.body;
        peer.answered = true;
        if (!r.body) error_ = std::move(r.error);
      };
      const bool whole = peer.socket->receive(peer.waiting, peer.deadline, take);
      if (!whole) {
        for (const auto& [serial, slot] : peer.waiting) fail_slot(slot, peer);
        peer.waiting.clear();
      }
    }
    while (pending_ > 0) g_main_context_iteration(context_, TRUE);
  }
  // The reply's body, or none when the call failed.
  [[nodiscard]] GVariant* reply(std::size_t slot) const { return replies_[slot]; }
  // The call failed by running out of time: the object may well be there.
  [[nodiscard]] bool timed_out(std::size_t slot) const { return timed_out_[slot]; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  static constexpr std::chrono::milliseconds kTimeout{Atspi::kCallTimeoutMs};

  struct Waiting {
    Batch* batch;
    std::size_t slot;
  };
  // One application's connection in this batch and its calls still unanswered.
  struct Peer {
    std::unique_ptr<PeerSocket> socket;
    std::map<std::uint32_t, std::size_t> waiting;  // by serial
    std::chrono::steady_clock::time_point deadline;
    bool broken = false;  // its later replies would be out of step: never reused
    // What the application did with this batch's calls: answered one, let
    // one run out of time, or let the search for its address run out.
    bool answered = false;
    bool timed_out = false;
    bool silent = false;
  };
  void fail_slot(std::size_t slot, Peer& peer) {
    peer.broken = true;
    error_ = peer.socket->failure();
    timed_out_[slot] = peer.socket->timed_out();
    peer.timed_out = peer.timed_out || timed_out_[slot];
  }
  static void done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Waiting> waiting(static_cast<Waiting*>(data));
    Batch& batch = *waiting->batch;
    Peer* peer = batch.slot_peers_[waiting->slot];
    GError* error = nullptr;
    GVariant* body = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (error) {
      batch.error_ = error->message;
      const bool late = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
      batch.timed_out_[waiting->slot] = late;
      if (peer) peer->timed_out = peer->timed_out || late;
      g_error_free(error);
    } else if (peer) {
      peer->answered = true;
    }
    batch.replies_[waiting->slot] = body;
    --batch.pending_;
  }

  Atspi& atspi_;
  GDBusConnection* bus_;
  GMainContext* context_;
  std::map<std::string, Peer> peers_;
  std::vector<GVariant*> replies_;
  std::vector<bool> timed_out_;
  std::vector<Peer*> slot_peers_;  // the application each call went to, none for the bus's own names
  std::size_t pending_ = 0;
  std::string error_;
};

std::vector<std::shared_ptr<const AtspiObject>> object_list(GVariant* body) {
  std::vector<std::shared_ptr<const AtspiObject>> out;
  if (!body) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(body, "(a(so))", &iter);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) out.push_back(std::make_shared<AtspiObject>(bus, path));
  g_variant_iter_free(iter);
  return out;
}

std::optional<std::string> string_property(GVariant* properties, const char* name) {
  GVariant* value = g_variant_lookup_value(properties, name, G_VARIANT_TYPE_STRING);
  if (!value) return std::nullopt;
  std::string out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return out;
}

std::optional<std::int32_t> int_property(GVariant* properties, const char* name) {
  GVariant* value = g_variant_lookup_value(properties, name, G_VARIANT_TYPE_INT32);
  if (!value) return std::nullopt;
  const std::int32_t out = g_variant_get_int32(value);
  g_variant_unref(value);
  return out;
}

// AT-SPI's state bits.
enum StateBit : unsigned {
  kChecked = 4,
  kEditable = 7,
  kEnabled = 8,
  kExpandable = 9,
  kFocused = 12,
  kMultiLine = 17,
  kSelectable = 22,
  kSelected = 23,
  kShowing = 25,
  kIndeterminate = 32,
  kCheckable = 41,
};

struct RoundOne {
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> accessible_id;
  std::int32_t child_count = 0;
  std::uint64_t states = 0;
  std::vector<std::string> interfaces;

  [[nodiscard]] bool state(unsigned bit) const { return (states >> bit) & 1u; }
  [[nodiscard]] bool implements(std::string_view name) const {
    for (const auto& i : interfaces) {
      if (i == name) return true;
    }
    return false;
  }
};

// CamelCase of a role name: "check box" -> "CheckBox".
std::string camel(std::string_view role) {
  std::string out;
  bool up = true;
  for (const char c : role) {
    if (c == ' ' || c == '-' || c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out.empty() ? "Unknown" : out;
}

std::string control_type(const RoundOne& r) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
      {"push button", "Button"},      {"toggle button", "Button"},   {"entry", "Edit"},
      {"password text", "Edit"},      {"text", "Edit"},              {"document web", "Document"},
      {"document frame", "Document"}, {"page tab", "TabItem"},       {"page tab list", "Tab"},
      {"frame", "Window"},            {"dialog", "Window"},          {"panel", "Pane"},
      {"filler", "Pane"},             {"label", "Text"},             {"link", "Hyperlink"},
      {"spin button", "Spinner"},     {"check menu item", "MenuItem"}, {"radio menu item", "MenuItem"},
      {"list box", "List"},
  }};
  if ((r.role == "entry" || r.role == "text") && r.state(kMultiLine) && r.state(kEditable)) return "Document";
  for (const auto& [role, type] : kTypes) {
    if (role == r.role) return std::string(type);
  }
  return camel(r.role);
}

bool toggle_role(std::string_view role) {
  return role == "check box" || role == "toggle button" || role == "check menu item" || role == "switch";
}
bool radio_role(std::string_view role) { return role == "radio button" || role == "radio menu item"; }

// The patterns the first round already tells (before the action names).
std::uint8_t first_patterns(const RoundOne& r, std::string_view type) {
  std::uint8_t p = 0;
  if (toggle_role(r.role) || (r.state(kCheckable) && !radio_role(r.role))) p |= kToggle;
  if (radio_role(r.role) || r.state(kSelectable)) p |= kSelectionItem;
  if (r.state(kExpandable)) p |= kExpandCollapse;
  // Some toolkits (Chromium among them) mark editable text by its state
  // rather than by the EditableText interface.
  const bool text = r.implements("org.a11y.atspi.Text");
  const bool editable = r.implements("org.a11y.atspi.EditableText") || (text && r.state(kEditable));
  if (editable) p |= kValue;
  if (r.implements("org.a11y.atspi.Value")) p |= kRangeValue;
  if (text && (editable || type == "Document")) p |= kText;
  return p;
}

// How many actions GetActions lists. Its names are the localized ones, so
// each action's name is read with GetName.
std::size_t action_count(GVariant* actions) {
  if (!actions) return 0;
  GVariant* list = g_variant_get_child_value(actions, 0);
  const std::size_t n = g_variant_n_children(list);
  g_variant_unref(list);
  return n;
}

// GetActions' reply as names with their key bindings.
std::vector<ElementAction> action_list(GVariant* reply) {
  std::vector<ElementAction> out;
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a(sss))"))) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(sss))", &iter);
  const gchar* name = nullptr;
  const gchar* description = nullptr;
  const gchar* binding = nullptr;
  while (g_variant_iter_next(iter, "(&s&s&s)", &name, &description, &binding)) out.push_back({name, binding});
  g_variant_iter_free(iter);
  return out;
}

std::uint8_t action_pattern(const RoundOne& r, GVariant* name_reply) {
  if (!name_reply) return 0;
  const gchar* name = nullptr;
  g_variant_get(name_reply, "(&s)", &name);
  const std::string action = velmoran::text::ascii_lower(name);
  if (action == "click" || action == "press" || action == "activate" || action == "jump") {
    // A check box's click toggles it and a radio button's selects it.
    return toggle_role(r.role) ? kToggle : radio_role(r.role) ? kSelectionItem : kInvoke;
  }
  if (action == "toggle") return kToggle;
  if (action == "expand or contract") return kExpandCollapse;
  return 0;
}

RoundOne parse_round_one(GVariant* properties, GVariant* role, GVariant* states, GVariant* interfaces) {
  RoundOne r;
  const gchar* role_name = nullptr;
  g_variant_get(role, "(&s)", &role_name);
  r.role = role_name;
  GVariant* all = g_variant_get_child_value(properties, 0);
  r.name = string_property(all, "Name");
  r.description = string_property(all, "Description");
  r.accessible_id = string_property(all, "AccessibleId");
  r.child_count = int_property(all, "ChildCount").value_or(0);
  g_variant_unref(all);
  if (states) {
    GVariantIter* iter = nullptr;
    g_variant_get(states, "(au)", &iter);
    guint32 word = 0;
    unsigned shift = 0;
    while (g_variant_iter_next(iter, "u", &word)) {
      if (shift < 64) r.states |= static_cast<std::uint64_t>(word) << shift;
      shift += 32;
    }
    g_variant_iter_free(iter);
  }
  if (interfaces) {
    GVariantIter* iter = nullptr;
    g_variant_get(interfaces, "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) r.interfaces.emplace_back(name);
    g_variant_iter_free(iter);
  }
  return r;
}

Result<std::string> bus_address(const std::function<std::optional<std::string>()>& published) {
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return std::string(env);
  if (published) {
    if (auto address = published(); address && !address->empty()) return *address;
  }
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) {
    std::string why = error->message;
    g_error_free(error);
    return fail("no session bus to ask for the accessibility bus: " + why);
  }
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, Atspi::kCallTimeoutMs, nullptr, &error);
  g_object_unref(session);
  if (!reply) {
    std::string why = error->message;
    g_error_free(error);
    return fail("the session bus has no accessibility bus: " + why);
  }
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string out = address;
  g_variant_unref(reply);
  return out;
}

}  // namespace

Atspi::Atspi(std::function<std::optional<std::string>()> published) : published_(std::move(published)) {}

Atspi::~Atspi() {
  if (connection_) g_object_unref(connection_);
}

Result<GDBusConnection*> Atspi::connection() {
  std::lock_guard lock(mutex_);
  if (connection_ && !g_dbus_connection_is_closed(connection_)) return connection_;
  if (connection_) {
    g_object_unref(connection_);
    connection_ = nullptr;
    // A new bus may give the same names to other applications.
    peer_addresses_.clear();
    idle_peers_.clear();
  }
  auto address = bus_address(published_);
  if (!address) return std::unexpected(std::move(address.error()).context("the AT-SPI bus is unreachable"));
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    std::string why = error->message;
    g_error_free(error);
    return fail("the AT-SPI bus is unreachable: " + why);
  }
  // A bus that goes away must not take the process with it.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  return connection_;
}

std::unique_ptr<PeerSocket> Atspi::take_peer(const std::string& bus_name, bool& silent) {
  std::optional<std::string> address;
  {
    std::lock_guard lock(mutex_);
    if (auto it = idle_peers_.find(bus_name); it != idle_peers_.end()) {
      while (!it->second.empty()) {
        auto peer = std::move(it->second.back());
        it->second.pop_back();
        if (peer->idle()) return peer;
      }
    }
    if (auto it = peer_addresses_.find(bus_name); it != peer_addresses_.end()) address = it->second;
  }
  if (!address) {
    // The application's own address, which spares every later call the
    // trip through the bus daemon.
    address.emplace();
    auto bus = connection();
    if (!bus) return nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(*bus, bus_name.c_str(), kRootPath, "org.a11y.atspi.Application",
                                                  "GetApplicationBusAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply) {
      const gchar* found = nullptr;
      g_variant_get(reply, "(&s)", &found);
      if (found) *address = found;
      g_variant_unref(reply);
    } else {
      silent = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
      g_error_free(error);
      if (silent) return nullptr;
    }
  }
  std::unique_ptr<PeerSocket> peer;
  // The address is the application's own word: only a socket the same
  // process listens on stands in for its bus name.
  std::optional<std::uint32_t> pid;
  if (!address->empty()) {
    if (auto bus = connection()) {
      GVariant* reply = g_dbus_connection_call_sync(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                    g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
      if (reply) {
        guint32 value = 0;
        g_variant_get(reply, "(u)", &value);
        pid = value;
        g_variant_unref(reply);
      }
    }
    if (!pid) address->clear();
  }
  if (!address->empty()) {
    auto opened = PeerSocket::open(*address, *pid, std::chrono::milliseconds(kCallTimeoutMs), &silent);
    if (silent) return nullptr;
    // An address that refuses us is not tried again: the bus serves.
    if (opened) peer = std::move(*opened);
    else address->clear();
  }
  std::lock_guard lock(mutex_);
  if (peer_addresses_.size() >= kRemembered) peer_addresses_.clear();
  peer_addresses_.insert_or_assign(bus_name, *address);
  return peer;
}

void Atspi::give_peer(const std::string& bus_name, std::unique_ptr<PeerSocket> peer) {
  std::lock_guard lock(mutex_);
  if (idle_peers_.size() >= kRemembered) idle_peers_.clear();
  auto& idle = idle_peers_[bus_name];
  if (idle.size() < kIdlePeers) idle.push_back(std::move(peer));
}

bool Atspi::unanswered(const std::string& bus_name) {
  if (!any_unanswered()) return false;
  std::lock_guard lock(mutex_);
  return unanswered_.contains(bus_name);
}

void Atspi::note_answer(const std::string& bus_name, bool answered) {
  if (answered && unanswered_count_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(mutex_);
  if (answered) {
    unanswered_.erase(bus_name);
  } else {
    if (unanswered_.size() >= kRemembered) unanswered_.clear();
    unanswered_.insert(bus_name);
  }
  unanswered_count_.store(unanswered_.size(), std::memory_order_relaxed);
}

Result<std::vector<AtspiApplication>> Atspi::applications() {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  std::vector<std::shared_ptr<const AtspiObject>> apps;
  {
    Batch batch(*this, *bus);
    const auto slot = batch.call(kRegistry, kRootPath, kAccessible, "GetChildren");
    batch.run();
    if (!batch.reply(slot)) return fail("the AT-SPI registry did not list its applications: " + batch.error());
    apps = object_list(batch.reply(slot));
  }
  std::vector<AtspiApplication> out;
  Batch batch(*this, *bus);
  std::vector<std::size_t> slots;
  for (const auto& app : apps) {
    slots.push_back(batch.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", app->bus_name.c_str())));
  }
  batch.run();
  for (std::size_t i = 0; i < apps.size(); ++i) {
    AtspiApplication a{apps[i]->bus_name, std::nullopt};
    if (GVariant* pid = batch.reply(slots[i])) {
      guint32 value = 0;
      g_variant_get(pid, "(u)", &value);
      a.pid = value;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::string> Atspi::toolkit_name(const std::string& bus_name) {
  auto bus = connection();
  if (!bus) return std::nullopt;
  Batch batch(*this, *bus);
  const auto slot = batch.call(bus_name, kRootPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.a11y.atspi.Application", "ToolkitName"));
  batch.run();
  GVariant* reply = batch.reply(slot);
  if (!reply) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::optional<std::string> out;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  return out;
}

bool AtspiObject::wide() const { return child_count > Atspi::kSlice; }

std::vector<std::shared_ptr<const AtspiObject>> Atspi::children_at(const AtspiObject& parent, std::size_t from,
                                                                   std::size_t count) {
  count = std::min(count, kSlice);
  std::vector<std::shared_ptr<const AtspiObject>> out(count);
  auto bus = connection();
  if (!bus) return out;
  Batch batch(*this, *bus);
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < count; ++i) {
    slots.push_back(batch.call(parent.bus_name, parent.object_path, kAccessible, "GetChildAtIndex",
                               g_variant_new("(i)", static_cast<gint32>(std::min<std::size_t>(from + i, G_MAXINT32)))));
  }
  batch.run();
  for (std::size_t i = 0; i < count; ++i) {
    GVariant* reply = batch.reply(slots[i]);
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("((so))"))) continue;
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(reply, "((&s&o))", &name, &path);
    out[i] = std::make_shared<AtspiObject>(name, path);
  }
  return out;
}

bool Atspi::present(const std::string& bus_name) {
  auto bus = connection();
  if (!bus) return false;
  Batch batch(*this, *bus);
  const auto slot = batch.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", bus_name.c_str()));
  batch.run();
  gboolean has = FALSE;
  if (GVariant* reply = batch.reply(slot)) g_variant_get(reply, "(b)", &has);
  return has;
}

Result<std::vector<std::shared_ptr<const AtspiObject>>> Atspi::top_level_objects(const std::string& bus_name) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  Batch batch(*this, *bus);
  const auto slot = batch.call(bus_name, kRootPath, kAccessible, "GetChildren");
  batch.run();
  if (!batch.reply(slot)) return fail("the application " + bus_name + " did not list its windows: " + batch.error());
  return object_list(batch.reply(slot));
}

std::vector<std::optional<TreeNode>> Atspi::read(const std::vector<std::shared_ptr<const AtspiObject>>& objects,
                                                 bool with_extents, bool retry_late, std::optional<bool> chromium) {
  // Every call of a batch runs against the same timeout: thousands of
  // siblings (a long page's links) sent at once would outlast it, and the
  // calls that miss it would read as gone. So they go in slices.
  if (objects.size() > kSlice) {
    std::vector<std::optional<TreeNode>> all;
    all.reserve(objects.size());
    for (std::size_t at = 0; at < objects.size(); at += kSlice) {
      const auto end = objects.begin() + static_cast<std::ptrdiff_t>(std::min(objects.size(), at + kSlice));
      auto part = read({objects.begin() + static_cast<std::ptrdiff_t>(at), end}, with_extents, retry_late, chromium);
      std::move(part.begin(), part.end(), std::back_inserter(all));
    }
    return all;
  }
  std::vector<std::optional<TreeNode>> out(objects.size());
  auto bus = connection();
  if (!bus) return out;
  Batch batch(*this, *bus);
  struct Slots {
    std::size_t properties, role, states, interfaces;
  };
  std::vector<Slots> first;
  for (const auto& o : objects) {
    first.push_back({batch.call(o->bus_name, o->object_path, "org.freedesktop.DBus.Properties", "GetAll",
                                g_variant_new("(s)", kAccessible)),
                     batch.call(o->bus_name, o->object_path, kAccessible, "GetRoleName"),
                     batch.call(o->bus_name, o->object_path, kAccessible, "GetState"),
                     batch.call(o->bus_name, o->object_path, kAccessible, "GetInterfaces")});
  }
  batch.run();

  struct Second {
    RoundOne facts;
    std::string type;
    std::uint8_t patterns = 0;
    std::optional<std::size_t> actions, text, extents, children;
    std::vector<std::size_t> action_names;
  };
  std::vector<std::optional<Second>> second(objects.size());
  // Objects a call ran out of time for under load: read once more, alone.
  std::vector<std::size_t> late;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Slots& s = first[i];
    if (retry_late && (batch.timed_out(s.properties) || batch.timed_out(s.role))) {
      late.push_back(i);
      continue;
    }
    if (!batch.reply(s.properties) || !batch.reply(s.role)) continue;  // gone, or not an accessible
    Second next;
    next.facts = parse_round_one(batch.reply(s.properties), batch.reply(s.role), batch.reply(s.states),
                                 batch.reply(s.interfaces));
    next.type = control_type(next.facts);
    next.patterns = first_patterns(next.facts, next.type);
    const auto& o = *objects[i];
    const bool acts = next.facts.implements("org.a11y.atspi.Action");
    if (acts) next.actions = batch.call(o.bus_name, o.object_path, "org.a11y.atspi.Action", "GetActions");
    // A password's text is never read.
    if ((next.patterns & kValue) && next.facts.role != "password text") {
      next.text = batch.call(o.bus_name, o.object_path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1));
    }
    // Only elements that may offer an action get an index and need their extents.
    if ((with_extents || next.patterns || acts || next.type == "MenuItem") &&
        next.facts.implements("org.a11y.atspi.Component")) {
      next.extents = batch.call(o.bus_name, o.object_path, "org.a11y.atspi.Component", "GetExtents",
                                g_variant_new("(u)", 0u));
    }
    // A wide object's children are listed by index, as far as a reader needs:
    // listing them all at once can outlast the call (a list of 100,000 rows).
    if (next.facts.child_count > 0 && static_cast<std::size_t>(next.facts.child_count) <= kSlice) {
      next.children = batch.call(o.bus_name, o.object_path, kAccessible, "GetChildren");
    }
    second[i] = std::move(next);
  }
  batch.run();

  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (!second[i] || !second[i]->actions) continue;
    const auto& o = *objects[i];
    const std::size_t n = std::min<std::size_t>(action_count(batch.reply(*second[i]->actions)), 32);
    for (std::size_t k = 0; k < n; ++k) {
      second[i]->action_names.push_back(batch.call(o.bus_name, o.object_path, "org.a11y.atspi.Action", "GetName",
                                                   g_variant_new("(i)", static_cast<gint32>(k))));
    }
  }
  batch.run();

  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (!second[i]) continue;
    Second& s = *second[i];
    auto element = std::make_shared<AtspiObject>(objects[i]->bus_name, objects[i]->object_path);
    element->child_count = static_cast<std::size_t>(std::max(s.facts.child_count, 0));
    element->role = s.facts.role;
    element->interfaces = s.facts.interfaces;
    element->chromium_as_read = chromium;
    if (s.actions) {
      if (GVariant* actions = batch.reply(*s.actions)) element->actions = action_list(actions);
    }
    ElementProps p;
    p.control_type = s.type;
    p.name = s.facts.name;
    p.help_text = s.facts.description;
    if (s.facts.accessible_id && !s.facts.accessible_id->empty()) p.automation_id = s.facts.accessible_id;
    p.enabled = s.facts.state(kEnabled);
    element->enabled_as_read = p.enabled;
    p.is_password = s.facts.role == "password text";
    p.patterns = s.patterns;
    for (const std::size_t slot : s.action_names) p.patterns |= action_pattern(s.facts, batch.reply(slot));
    if (p.patterns & kToggle) {
      p.toggle_state = s.facts.state(kIndeterminate) ? ToggleState::indeterminate
                       : s.facts.state(kChecked)     ? ToggleState::on
                                                     : ToggleState::off;
    }
    if (p.patterns & kSelectionItem) {
      p.selection_selected = radio_role(s.facts.role) ? s.facts.state(kChecked) : s.facts.state(kSelected);
    }
    if (s.text) {
      if (GVariant* text = batch.reply(*s.text)) {
        const gchar* value = nullptr;
        g_variant_get(text, "(&s)", &value);
        p.value = value;
      }
    }
    if (s.extents) {
      if (GVariant* extents = batch.reply(*s.extents)) {
        gint32 x = 0, y = 0, w = 0, h = 0;
        g_variant_get(extents, "((iiii))", &x, &y, &w, &h);
        // The toolkit's word for no place on screen (a tree row scrolled out
        // of its view): the element has no rectangle.
        if (x != std::numeric_limits<gint32>::min() && y != std::numeric_limits<gint32>::min()) {
          p.rect = Rect{x, y, static_cast<std::int32_t>(static_cast<std::int64_t>(x) + w),
                        static_cast<std::int32_t>(static_cast<std::int64_t>(y) + h)};
        }
      }
    }
    if (s.children) {
      if (retry_late && batch.timed_out(*s.children)) {
        late.push_back(i);
        continue;
      }
      element->children_listed = batch.reply(*s.children) != nullptr;
      element->children = object_list(batch.reply(*s.children));
    }
    p.has_children = s.facts.child_count > 0;
    out[i] = TreeNode{std::move(element), std::move(p)};
  }
  if (!late.empty()) {
    std::vector<std::shared_ptr<const AtspiObject>> again;
    for (const auto i : late) again.push_back(objects[i]);
    auto reread = read(again, with_extents, false, chromium);
    for (std::size_t k = 0; k < late.size(); ++k) out[late[k]] = std::move(reread[k]);
  }
  return out;
}

}  // namespace quv::desktop::x11

namespace quv::desktop::x11 {

namespace {

// A call whose reply is one boolean that says whether it was done.
Result<void> call_done(Atspi& atspi, GDBusConnection* bus, const AtspiObject& object, const char* interface,
                       const char* method, GVariant* parameters, std::string_view what, std::string_view not_done) {
  Batch batch(atspi, bus);
  const auto slot = batch.call(object.bus_name, object.object_path, interface, method, parameters);
  batch.run();
  GVariant* reply = batch.reply(slot);
  if (!reply) return fail(fmt::format("{} failed: {}", what, batch.error()));
  gboolean done = FALSE;
  g_variant_get(reply, "(b)", &done);
  if (!done) return fail(fmt::format("{} answered that {}", what, not_done));
  return {};
}

}  // namespace

Result<std::vector<ElementAction>> Atspi::actions(const AtspiObject& object) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  Batch batch(*this, *bus);
  const auto slot = batch.call(object.bus_name, object.object_path, "org.a11y.atspi.Action", "GetActions");
  batch.run();
  GVariant* reply = batch.reply(slot);
  if (!reply) return fail("the object offers no actions: " + batch.error());
  return action_list(reply);
}

Result<void> Atspi::do_action(const AtspiObject& object, std::size_t index) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  return call_done(*this, *bus, object, "org.a11y.atspi.Action", "DoAction",
                   g_variant_new("(i)", static_cast<gint32>(index)), "Action.DoAction", "the action was not done");
}

Result<void> Atspi::scroll_to(const AtspiObject& object) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  constexpr guint32 kScrollAnywhere = 6;
  return call_done(*this, *bus, object, "org.a11y.atspi.Component", "ScrollTo", g_variant_new("(u)", kScrollAnywhere),
                   "Component.ScrollTo", "the object was not scrolled");
}

Result<std::string> Atspi::role_name(const AtspiObject& object) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  Batch batch(*this, *bus);
  const auto slot = batch.call(object.bus_name, object.object_path, kAccessible, "GetRoleName");
  batch.run();
  GVariant* reply = batch.reply(slot);
  if (!reply) return fail("the object's role could not be read: " + batch.error());
  const gchar* role = nullptr;
  g_variant_get(reply, "(&s)", &role);
  return std::string(role ? role : "");
}

Result<void> Atspi::select_in_parent(const AtspiObject& object) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  Batch batch(*this, *bus);
  const auto parent_slot = batch.call(object.bus_name, object.object_path, "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", kAccessible, "Parent"));
  const auto index_slot = batch.call(object.bus_name, object.object_path, kAccessible, "GetIndexInParent");
  batch.run();
  GVariant* parent_reply = batch.reply(parent_slot);
  GVariant* index_reply = batch.reply(index_slot);
  if (!parent_reply || !index_reply) return fail("Selection.SelectChild failed: " + batch.error());
  GVariant* boxed = nullptr;
  g_variant_get(parent_reply, "(v)", &boxed);
  const gchar* parent_bus = nullptr;
  const gchar* parent_path = nullptr;
  std::optional<AtspiObject> parent;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE("(so)"))) {
    g_variant_get(boxed, "(&s&o)", &parent_bus, &parent_path);
    parent.emplace(parent_bus, parent_path);
  }
  g_variant_unref(boxed);
  gint32 index = -1;
  g_variant_get(index_reply, "(i)", &index);
  if (!parent || index < 0) return fail("Selection.SelectChild failed: the object has no parent to select it in");
  // A table's cells are not its selectable children (a tree's child
  // indexes count its column headers, and one of several columns refuses
  // them): a cell selects its row.
  Batch rows(*this, *bus);
  const auto row_slot = rows.call(parent->bus_name, parent->object_path, "org.a11y.atspi.Table", "GetRowAtIndex",
                                  g_variant_new("(i)", index));
  rows.run();
  gint32 row = -1;
  if (GVariant* row_reply = rows.reply(row_slot)) g_variant_get(row_reply, "(i)", &row);
  if (row < 0) {
    return call_done(*this, *bus, *parent, "org.a11y.atspi.Selection", "SelectChild", g_variant_new("(i)", index),
                     "Selection.SelectChild", "the child was not selected");
  }
  auto added = call_done(*this, *bus, *parent, "org.a11y.atspi.Table", "AddRowSelection", g_variant_new("(i)", row),
                         "Table.AddRowSelection", "the row was not selected");
  if (!added) return added;
  // A tree that allows no selection answers yes and selects nothing.
  return call_done(*this, *bus, *parent, "org.a11y.atspi.Table", "IsRowSelected", g_variant_new("(i)", row),
                   "Table.IsRowSelected", "the row was not selected (the table keeps no selection)");
}

Result<std::vector<Atspi::Found>> Atspi::descendants(const std::string& bus_name, std::size_t limit, bool names) {
  auto top = top_level_objects(bus_name);
  if (!top) return std::unexpected(top.error());
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  std::vector<Found> out;
  std::vector<std::shared_ptr<const AtspiObject>> level = std::move(*top);
  while (!level.empty() && out.size() < limit) {
    Batch batch(*this, *bus);
    struct Slots {
      std::size_t state, children, interfaces;
      std::optional<std::size_t> name;
    };
    std::vector<Slots> slots;
    for (const auto& o : level) {
      slots.push_back({batch.call(o->bus_name, o->object_path, kAccessible, "GetState"),
                       batch.call(o->bus_name, o->object_path, kAccessible, "GetChildren"),
                       batch.call(o->bus_name, o->object_path, kAccessible, "GetInterfaces")});
      if (names) {
        slots.back().name = batch.call(o->bus_name, o->object_path, "org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", kAccessible, "Name"));
      }
    }
    batch.run();
    std::vector<std::shared_ptr<const AtspiObject>> next;
    for (std::size_t i = 0; i < level.size() && out.size() < limit; ++i) {
      std::uint64_t states = 0;
      if (GVariant* reply = batch.reply(slots[i].state)) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(au)", &iter);
        guint32 word = 0;
        unsigned shift = 0;
        while (g_variant_iter_next(iter, "u", &word)) {
          if (shift < 64) states |= static_cast<std::uint64_t>(word) << shift;
          shift += 32;
        }
        g_variant_iter_free(iter);
      }
      const bool focused = (states >> kFocused) & 1u;
      const bool editable = (states >> kEditable) & 1u;
      bool acts = false;
      if (GVariant* reply = batch.reply(slots[i].interfaces)) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(as)", &iter);
        const gchar* name = nullptr;
        while (g_variant_iter_next(iter, "&s", &name)) acts = acts || std::string_view(name) == "org.a11y.atspi.Action";
        g_variant_iter_free(iter);
      }
      out.push_back({level[i], focused, editable, acts, std::nullopt});
      if (GVariant* reply = slots[i].name ? batch.reply(*slots[i].name) : nullptr) {
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)) out.back().name = g_variant_get_string(boxed, nullptr);
        g_variant_unref(boxed);
      }
      if (GVariant* reply = batch.reply(slots[i].children)) {
        for (auto& child : object_list(reply)) next.push_back(std::move(child));
      }
    }
    level = std::move(next);
  }
  return out;
}

Result<std::int32_t> Atspi::caret_offset(const AtspiObject& object) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  Batch batch(*this, *bus);
  const auto caret_slot = batch.call(object.bus_name, object.object_path, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", "org.a11y.atspi.Text", "CaretOffset"));
  batch.run();
  GVariant* caret_reply = batch.reply(caret_slot);
  if (!caret_reply) return fail("the editable object has no caret: " + batch.error());
  GVariant* boxed = nullptr;
  g_variant_get(caret_reply, "(v)", &boxed);
  const gint32 caret = g_variant_is_of_type(boxed, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(boxed) : -1;
  g_variant_unref(boxed);
  if (caret < 0) return fail("the editable object has no caret");
  return caret;
}

Result<void> Atspi::set_caret_offset(const AtspiObject& object, std::int32_t offset) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  return call_done(*this, *bus, object, "org.a11y.atspi.Text", "SetCaretOffset", g_variant_new("(i)", offset),
                   "Text.SetCaretOffset", "the caret did not move");
}

Result<void> Atspi::insert_at_caret(const AtspiObject& object, std::string_view text) {
  auto caret = caret_offset(object);
  if (!caret) return std::unexpected(std::move(caret.error()));
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  const std::string owned_text(text);
  // GTK reads the length in bytes, Qt in characters and cuts the text at
  // it: the byte count gives both the whole text.
  const auto length = static_cast<gint32>(owned_text.size());
  return call_done(*this, *bus, object, "org.a11y.atspi.EditableText", "InsertText",
                   g_variant_new("(isi)", *caret, owned_text.c_str(), length), "EditableText.InsertText",
                   "nothing was inserted");
}

Result<std::optional<std::string>> Atspi::attribute(const AtspiObject& object, std::string_view name) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  Batch batch(*this, *bus);
  const auto slot = batch.call(object.bus_name, object.object_path, kAccessible, "GetAttributes");
  batch.run();
  GVariant* reply = batch.reply(slot);
  if (!reply) return fail("Accessible.GetAttributes failed: " + batch.error());
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a{ss})", &iter);
  std::optional<std::string> found;
  const gchar* key = nullptr;
  const gchar* value = nullptr;
  while (g_variant_iter_next(iter, "{&s&s}", &key, &value)) {
    if (!found && key && name == key) found = std::string(value ? value : "");
  }
  g_variant_iter_free(iter);
  return found;
}

}  // namespace quv::desktop::x11

namespace quv::desktop::x11 {

namespace {

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kValue = "org.a11y.atspi.Value";
constexpr unsigned kHorizontalBit = 14;
constexpr unsigned kVerticalBit = 29;
constexpr std::size_t kScrollAncestors = 8;
// Scroll bars report no page size: a page is this many increments.
constexpr double kIncrementsPerPage = 10;

bool state_bit(GVariant* states_reply, unsigned bit) {
  if (!states_reply) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(states_reply, "(au)", &iter);
  guint32 word = 0;
  unsigned index = 0;
  bool set = false;
  while (g_variant_iter_next(iter, "u", &word)) {
    if (index == bit / 32) set = (word >> (bit % 32)) & 1u;
    ++index;
  }
  g_variant_iter_free(iter);
  return set;
}

std::optional<double> double_reply(GVariant* reply) {
  if (!reply) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::optional<double> out;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_DOUBLE)) out = g_variant_get_double(boxed);
  g_variant_unref(boxed);
  return out;
}

std::optional<AtspiObject> parent_reply(GVariant* reply) {
  if (!reply) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::optional<AtspiObject> out;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE("(so)"))) {
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get(boxed, "(&s&o)", &bus, &path);
    if (std::string_view(path) != "/org/a11y/atspi/null") out.emplace(bus, path);
  }
  g_variant_unref(boxed);
  return out;
}

}  // namespace

Result<std::string> Atspi::text(const AtspiObject& object) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  Batch batch(*this, *bus);
  const auto slot = batch.call(object.bus_name, object.object_path, "org.a11y.atspi.Text", "GetText",
                               g_variant_new("(ii)", 0, -1));
  batch.run();
  GVariant* reply = batch.reply(slot);
  if (!reply) return fail("the element's text could not be read: " + batch.error());
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  return std::string(text ? text : "");
}

std::pair<std::optional<bool>, Result<std::string>> Atspi::enabled_and_text(const AtspiObject& object) {
  auto bus = connection();
  if (!bus) return {std::nullopt, std::unexpected(bus.error())};
  Batch batch(*this, *bus);
  const auto state = batch.call(object.bus_name, object.object_path, kAccessible, "GetState");
  const auto read = batch.call(object.bus_name, object.object_path, "org.a11y.atspi.Text", "GetText",
                               g_variant_new("(ii)", 0, -1));
  batch.run();
  std::optional<bool> enabled;
  if (GVariant* states = batch.reply(state)) enabled = state_bit(states, kEnabled);
  GVariant* reply = batch.reply(read);
  if (!reply) return {enabled, fail("the element's text could not be read: " + batch.error())};
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  return {enabled, std::string(text ? text : "")};
}

Result<void> Atspi::set_text(const AtspiObject& object, std::string_view text) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  const std::string owned(text);
  return call_done(*this, *bus, object, "org.a11y.atspi.EditableText", "SetTextContents",
                   g_variant_new("(s)", owned.c_str()), "EditableText.SetTextContents", "the text was not set");
}

Result<std::optional<std::string>> Atspi::set_text_read_back(const AtspiObject& object, std::string_view text) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  const std::string owned(text);
  Batch batch(*this, *bus);
  const auto set = batch.call(object.bus_name, object.object_path, "org.a11y.atspi.EditableText", "SetTextContents",
                              g_variant_new("(s)", owned.c_str()));
  const auto read = batch.call(object.bus_name, object.object_path, "org.a11y.atspi.Text", "GetText",
                               g_variant_new("(ii)", 0, -1));
  batch.run();
  GVariant* done = batch.reply(set);
  if (!done) return fail("EditableText.SetTextContents failed: " + batch.error());
  gboolean set_done = FALSE;
  g_variant_get(done, "(b)", &set_done);
  if (!set_done) return fail("EditableText.SetTextContents answered that the text was not set");
  GVariant* now = batch.reply(read);
  if (!now) return std::optional<std::string>();
  const gchar* value = nullptr;
  g_variant_get(now, "(&s)", &value);
  return std::optional<std::string>(value ? value : "");
}

Result<void> Atspi::scroll(const AtspiObject& object, bool horizontal, std::int32_t steps, bool page) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  std::optional<AtspiObject> area(object);
  for (std::size_t level = 0; area && level <= kScrollAncestors; ++level) {
    Batch batch(*this, *bus);
    const auto children_slot = batch.call(area->bus_name, area->object_path, kAccessible, "GetChildren");
    const auto parent_slot = batch.call(area->bus_name, area->object_path, kProperties, "Get",
                                        g_variant_new("(ss)", kAccessible, "Parent"));
    batch.run();
    const auto children = object_list(batch.reply(children_slot));
    std::optional<AtspiObject> parent = parent_reply(batch.reply(parent_slot));
    Batch probe(*this, *bus);
    std::vector<std::pair<std::size_t, std::size_t>> slots;
    for (const auto& child : children) {
      slots.emplace_back(probe.call(child->bus_name, child->object_path, kAccessible, "GetRoleName"),
                         probe.call(child->bus_name, child->object_path, kAccessible, "GetState"));
    }
    probe.run();
    for (std::size_t i = 0; i < children.size(); ++i) {
      GVariant* role_reply = probe.reply(slots[i].first);
      if (!role_reply) continue;
      const gchar* role = nullptr;
      g_variant_get(role_reply, "(&s)", &role);
      if (!role || std::string_view(role) != "scroll bar") continue;
      GVariant* states = probe.reply(slots[i].second);
      if (!state_bit(states, horizontal ? kHorizontalBit : kVerticalBit)) continue;
      const auto& bar = *children[i];
      Batch values(*this, *bus);
      const auto current_slot = values.call(bar.bus_name, bar.object_path, kProperties, "Get",
                                            g_variant_new("(ss)", kValue, "CurrentValue"));
      const auto low_slot = values.call(bar.bus_name, bar.object_path, kProperties, "Get",
                                        g_variant_new("(ss)", kValue, "MinimumValue"));
      const auto high_slot = values.call(bar.bus_name, bar.object_path, kProperties, "Get",
                                         g_variant_new("(ss)", kValue, "MaximumValue"));
      const auto step_slot = values.call(bar.bus_name, bar.object_path, kProperties, "Get",
                                         g_variant_new("(ss)", kValue, "MinimumIncrement"));
      values.run();
      const auto current = double_reply(values.reply(current_slot));
      const auto low = double_reply(values.reply(low_slot));
      const auto high = double_reply(values.reply(high_slot));
      if (!current || !low || !high) return fail("the scroll bar's value could not be read: " + values.error());
      double step = double_reply(values.reply(step_slot)).value_or(0);
      if (!(step > 0)) step = (*high - *low) / 20;
      if (page) step *= kIncrementsPerPage;
      const double target = std::clamp(*current + step * steps, *low, std::max(*low, *high));
      Batch set(*this, *bus);
      const auto set_slot =
          set.call(bar.bus_name, bar.object_path, kProperties, "Set",
                   g_variant_new("(ssv)", kValue, "CurrentValue", g_variant_new_double(target)));
      set.run();
      if (!set.reply(set_slot)) return fail("the scroll bar's value could not be set: " + set.error());
      return {};
    }
    area = std::move(parent);
  }
  return fail(fmt::format("the element is in no area with a {} scroll bar", horizontal ? "horizontal" : "vertical"));
}

}  // namespace quv::desktop::x11

namespace quv::desktop::x11 {

namespace {

constexpr std::size_t kOptionsShown = 50;

struct Facts {
  std::string role;
  std::optional<std::string> name;
  std::vector<std::string> interfaces;
  std::vector<std::shared_ptr<const AtspiObject>> children;
  [[nodiscard]] bool implements(std::string_view i) const {
    return std::find(interfaces.begin(), interfaces.end(), i) != interfaces.end();
  }
};

// Role, name, interfaces and children of each object, in one batch.
std::vector<std::optional<Facts>> facts_of(Atspi& atspi, GDBusConnection* bus,
                                           const std::vector<std::shared_ptr<const AtspiObject>>& objects) {
  Batch batch(atspi, bus);
  struct Slots {
    std::size_t role, name, interfaces, children;
  };
  std::vector<Slots> slots;
  for (const auto& o : objects) {
    slots.push_back({batch.call(o->bus_name, o->object_path, kAccessible, "GetRoleName"),
                     batch.call(o->bus_name, o->object_path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", kAccessible, "Name")),
                     batch.call(o->bus_name, o->object_path, kAccessible, "GetInterfaces"),
                     batch.call(o->bus_name, o->object_path, kAccessible, "GetChildren")});
  }
  batch.run();
  std::vector<std::optional<Facts>> out(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    GVariant* role = batch.reply(slots[i].role);
    if (!role) continue;
    Facts f;
    const gchar* r = nullptr;
    g_variant_get(role, "(&s)", &r);
    f.role = r ? r : "";
    if (GVariant* name = batch.reply(slots[i].name)) {
      GVariant* boxed = nullptr;
      g_variant_get(name, "(v)", &boxed);
      if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)) f.name = g_variant_get_string(boxed, nullptr);
      g_variant_unref(boxed);
    }
    if (GVariant* interfaces = batch.reply(slots[i].interfaces)) {
      GVariantIter* iter = nullptr;
      g_variant_get(interfaces, "(as)", &iter);
      const gchar* n = nullptr;
      while (g_variant_iter_next(iter, "&s", &n)) f.interfaces.emplace_back(n);
      g_variant_iter_free(iter);
    }
    f.children = object_list(batch.reply(slots[i].children));
    out[i] = std::move(f);
  }
  return out;
}

bool option_role(std::string_view role) {
  return role == "menu item" || role == "list item" || role == "check menu item" || role == "radio menu item";
}

// One call's reply, or the failure text.
Result<GVariant*> call_one(Atspi& atspi, GDBusConnection* bus, const AtspiObject& o, const char* interface,
                           const char* method, GVariant* parameters, std::string_view what) {
  Batch batch(atspi, bus);
  const auto slot = batch.call(o.bus_name, o.object_path, interface, method, parameters);
  batch.run();
  GVariant* reply = batch.reply(slot);
  if (!reply) return fail(fmt::format("{} failed: {}", what, batch.error()));
  return g_variant_ref(reply);
}

}  // namespace

Result<ValueWrite> Atspi::write_value(const AtspiObject& object, std::string_view value) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  auto self = std::make_shared<AtspiObject>(object.bus_name, object.object_path);
  // A read's role and interfaces serve, except for a combo box, whose
  // name and options are wanted fresh.
  std::vector<std::optional<Facts>> facts{Facts{object.role, std::nullopt, object.interfaces, {}}};
  if (object.role.empty() || object.role == "combo box") facts = facts_of(*this, *bus, {self});
  if (!facts.front()) return fail("the element could not be read: it may have gone away");
  const Facts& f = *facts.front();
  const std::string owned_value(value);

  if (f.role == "combo box") {
    // The options: the combo's own items, or those of the list or menu it holds.
    std::vector<std::shared_ptr<const AtspiObject>> items;
    std::shared_ptr<const AtspiObject> text_field;
    auto children = facts_of(*this, *bus, f.children);
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (!children[i]) continue;
      if (option_role(children[i]->role)) {
        items.push_back(f.children[i]);
      } else if (children[i]->role == "menu" || children[i]->role == "list" || children[i]->role == "list box") {
        items.insert(items.end(), children[i]->children.begin(), children[i]->children.end());
      } else if (children[i]->implements("org.a11y.atspi.EditableText")) {
        text_field = f.children[i];
      }
    }
    auto options = facts_of(*this, *bus, items);
    std::vector<std::string> names;
    for (const auto& o : options) names.push_back(o && o->name ? *o->name : std::string());
    if (!names.empty()) {
      ValueWrite out;
      out.editable = text_field != nullptr;
      const auto match = std::find(names.begin(), names.end(), owned_value);
      // The index the combo's selection reads, or none.
      const auto selected_index = [&]() -> std::optional<std::int64_t> {
        auto reply = call_one(*this, *bus, object, "org.a11y.atspi.Selection", "GetSelectedChild",
                              g_variant_new("(i)", 0), "Selection.GetSelectedChild");
        if (!reply) return std::nullopt;
        const gchar* b = nullptr;
        const gchar* p = nullptr;
        g_variant_get(*reply, "((&s&o))", &b, &p);
        std::optional<std::int64_t> index;
        for (std::size_t i = 0; i < items.size() && p; ++i) {
          if (items[i]->object_path == p) index = static_cast<std::int64_t>(i);
        }
        g_variant_unref(*reply);
        return index;
      };
      // What the combo shows: its edit field's text, or the name of its
      // selected item (the combo's own name).
      const auto shown = [&]() -> std::optional<std::string> {
        if (text_field) {
          auto typed = text(*text_field);
          return typed ? std::optional(std::move(*typed)) : std::nullopt;
        }
        auto now = facts_of(*this, *bus, {self});
        return now.front() ? now.front()->name : std::nullopt;
      };
      const auto read_back = [&] {
        out.readback_text = shown();
        out.readback_index = selected_index();
      };
      const bool shows_value = (text_field ? shown() : f.name) == owned_value;
      if (match == names.end()) {
        if (!out.editable) {
          out.kind = ValueWrite::Kind::option_missing;
          out.options.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(
                                                                 std::min(names.size(), kOptionsShown)));
          return out;
        }
        if (shows_value) {
          out.kind = ValueWrite::Kind::combo_typed;
          out.already = true;
          read_back();
          return out;
        }
        if (auto typed = set_text(*text_field, value); !typed) return std::unexpected(typed.error());
        out.kind = ValueWrite::Kind::combo_typed;
        read_back();
        return out;
      }
      out.kind = ValueWrite::Kind::combo_selected;
      out.option_index = match - names.begin();
      // A drop-down list is judged by its selection alone; an editable
      // combo also by what its edit field shows.
      if ((!out.editable || shows_value) && selected_index() == out.option_index) {
        out.already = true;
        read_back();
        return out;
      }
      // An editable combo gets the text in its field first, as a user's
      // typing would, then the option is chosen.
      if (out.editable) {
        if (auto typed = set_text(*text_field, value); !typed) return std::unexpected(typed.error());
      }
      auto selected = call_done(*this, *bus, object, "org.a11y.atspi.Selection", "SelectChild",
                                g_variant_new("(i)", static_cast<gint32>(out.option_index)), "Selection.SelectChild",
                                "the option was not selected");
      if (!selected) return std::unexpected(selected.error());
      read_back();
      return out;
    }
  }

  if (f.implements("org.a11y.atspi.EditableText")) {
    auto set = call_done(*this, *bus, object, "org.a11y.atspi.EditableText", "SetTextContents",
                         g_variant_new("(s)", owned_value.c_str()), "EditableText.SetTextContents",
                         "the text was not set");
    // A numeric field may refuse typed text yet take the number itself.
    if (!set && !f.implements("org.a11y.atspi.Value")) return std::unexpected(set.error());
    if (set) {
      ValueWrite out;
      out.kind = f.role == "combo box" ? ValueWrite::Kind::combo_value_set : ValueWrite::Kind::value_set;
      return out;
    }
  }
  if (f.implements("org.a11y.atspi.Value")) {
    const auto number = velmoran::text::decimal_number(value);
    if (!number) {
      return fail(fmt::format("set_value: target element exposes Value (Slider / ProgressBar / numeric range). "
                              "`value` must be a parseable f64; got {}.",
                              velmoran::text::debug_quoted(value)));
    }
    auto set = call_one(*this, *bus, object, "org.freedesktop.DBus.Properties", "Set",
                        g_variant_new("(ssv)", "org.a11y.atspi.Value", "CurrentValue", g_variant_new_double(*number)),
                        "Value.CurrentValue");
    if (!set) return std::unexpected(set.error());
    g_variant_unref(*set);
    ValueWrite out;
    out.kind = ValueWrite::Kind::value_set;
    out.range = true;
    return out;
  }
  ValueWrite out;
  out.kind = ValueWrite::Kind::unsupported;
  return out;
}

std::optional<bool> Atspi::enabled(const AtspiObject& object) { return has_state(object, kEnabled); }

std::optional<bool> Atspi::focused(const AtspiObject& object) { return has_state(object, kFocused); }

std::optional<bool> Atspi::showing(const AtspiObject& object) { return has_state(object, kShowing); }

std::optional<bool> Atspi::has_state(const AtspiObject& object, unsigned bit) {
  auto bus = connection();
  if (!bus) return std::nullopt;
  auto reply = call_one(*this, *bus, object, kAccessible, "GetState", nullptr, "Accessible.GetState");
  if (!reply) return std::nullopt;
  const bool set = state_bit(*reply, bit);
  g_variant_unref(*reply);
  return set;
}

Result<void> Atspi::grab_focus(const AtspiObject& object) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  return call_done(*this, *bus, object, "org.a11y.atspi.Component", "GrabFocus", nullptr, "Component.GrabFocus",
                   "the element did not take the focus");
}

}  // namespace quv::desktop::x11
