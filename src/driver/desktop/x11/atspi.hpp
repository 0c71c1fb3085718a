#pragma once

// AT-SPI over GLib's GDBus on the accessibility bus. GDBus takes a timeout
// per call from any thread, so a hung application stalls only the calls
// made to it. One read of a level of the tree sends every sibling's calls
// together and waits for them at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/desktop/port.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace quv::desktop::x11 {

class PeerSocket;

// An accessible object: the application's bus name and the object's path;
// once read, how many children it has and, unless they are too many to
// list at once, the children the read listed.
struct AtspiObject final : Element {
  AtspiObject(std::string bus, std::string path) : bus_name(std::move(bus)), object_path(std::move(path)) {}
  std::string bus_name;
  std::string object_path;
  std::size_t child_count = 0;
  std::vector<std::shared_ptr<const AtspiObject>> children;
  bool children_listed = false;
  // Listed by index, a slice at a time (children_at), as far as a reader needs.
  [[nodiscard]] bool wide() const;
  // What the read that made it saw of its kind, so later writes need not ask again.
  std::string role;
  std::vector<std::string> interfaces;
  // Its actions as GetActions listed them, when the read asked: a click
  // picks its action from these without a round trip of its own.
  std::optional<std::vector<ElementAction>> actions;
};

struct AtspiApplication {
  std::string bus_name;
  std::optional<std::uint32_t> pid;
};

class Atspi {
 public:
  // `published` gives the address the bus launcher published (on the X
  // root window), asked each time a connection is opened: the bus may
  // start after the driver. Before it comes AT_SPI_BUS_ADDRESS, after it
  // the session bus's org.a11y.Bus.
  explicit Atspi(std::function<std::optional<std::string>()> published);
  ~Atspi();
  Atspi(const Atspi&) = delete;
  Atspi& operator=(const Atspi&) = delete;

  // The connection, opened on first use and again after it closed.
  Result<GDBusConnection*> connection();

  // The registry's applications with their process ids.
  Result<std::vector<AtspiApplication>> applications();
  // The application's toolkit ("gtk", "Chromium", ...).
  std::optional<std::string> toolkit_name(const std::string& bus_name);

  // Each object read with the properties of one element, in order, its
  // children listed in its element. A failed read is none; one that ran
  // out of time is tried once more. Extents are read only for elements
  // that may get an index, unless asked for. Each element made keeps
  // `chromium` as what its window was found to be.
  std::vector<std::optional<TreeNode>> read(const std::vector<std::shared_ptr<const AtspiObject>>& objects,
                                            bool with_extents = false, bool retry_late = true,
                                            std::optional<bool> chromium = std::nullopt);
  // Children of a wide object by their index, from `from` on, `count` of
  // them at most; an index that did not answer is none.
  std::vector<std::shared_ptr<const AtspiObject>> children_at(const AtspiObject& parent, std::size_t from,
                                                              std::size_t count);
  // Whether the application's connection is still on the bus.
  bool present(const std::string& bus_name);
  // The application's top-level objects (frames, dialogs), listed.
  Result<std::vector<std::shared_ptr<const AtspiObject>>> top_level_objects(const std::string& bus_name);

  // An idle connection of our own to the application's peer-to-peer
  // address, or none when it offers none; given back once a batch is done
  // with it, unless it broke or ran out of time. `silent`: the application
  // let the search run out of time (its address is then asked again later).
  std::unique_ptr<PeerSocket> take_peer(const std::string& bus_name, bool& silent);
  void give_peer(const std::string& bus_name, std::unique_ptr<PeerSocket> peer);

  // Whether the application let its latest accessibility call run out of
  // time and has answered none since: stopped, or hung. Each batch that
  // reached it says which (`answered`).
  [[nodiscard]] bool unanswered(const std::string& bus_name);
  // Whether any application is.
  [[nodiscard]] bool any_unanswered() const { return unanswered_count_.load(std::memory_order_relaxed) > 0; }
  void note_answer(const std::string& bus_name, bool answered);

  // The object's actions with their key bindings.
  Result<std::vector<ElementAction>> actions(const AtspiObject& object);
  Result<void> do_action(const AtspiObject& object, std::size_t index);
  // Component.ScrollTo: the toolkit scrolls the object anywhere into view.
  Result<void> scroll_to(const AtspiObject& object);
  // The object's role name ("push button", "page tab", ...).
  Result<std::string> role_name(const AtspiObject& object);
  // Selects the object in its parent: a table's cell its row
  // (Table.AddRowSelection), any other child itself (Selection.SelectChild).
  Result<void> select_in_parent(const AtspiObject& object);
  // Every object under the application's top-level objects, breadth first,
  // up to `limit` objects, each with whether it holds the keyboard focus
  // and whether it is editable text, and with `names` its name.
  struct Found {
    std::shared_ptr<const AtspiObject> object;
    bool focused = false;
    bool editable = false;
    bool acts = false;  // offers the Action interface
    std::optional<std::string> name;
  };
  Result<std::vector<Found>> descendants(const std::string& bus_name, std::size_t limit, bool names = false);
  // Where the object's caret is (in characters), and the caret moved there.
  Result<std::int32_t> caret_offset(const AtspiObject& object);
  Result<void> set_caret_offset(const AtspiObject& object, std::int32_t offset);
  // Inserts the text at the object's caret.
  Result<void> insert_at_caret(const AtspiObject& object, std::string_view text);
  // The object's whole text, and its text replaced.
  Result<std::string> text(const AtspiObject& object);
  // Its enabled state (none when unreadable) and its whole text, asked at once.
  std::pair<std::optional<bool>, Result<std::string>> enabled_and_text(const AtspiObject& object);
  Result<void> set_text(const AtspiObject& object, std::string_view text);
  // The same with the text read right after, sent with it: the application
  // answers its calls in order, so the read sees the write.
  Result<std::optional<std::string>> set_text_read_back(const AtspiObject& object, std::string_view text);
  // Moves the scroll bar of the nearest scrolled area around the object
  // (the object itself or up to eight ancestors) by `steps` increments.
  Result<void> scroll(const AtspiObject& object, bool horizontal, std::int32_t steps, bool page);
  // One of the object's attributes (GetAttributes), none when unset.
  Result<std::optional<std::string>> attribute(const AtspiObject& object, std::string_view name);

  // Writes a value: a combo box's option by its name (read back: its name
  // and selected index), editable text's contents, or a number in a range.
  Result<ValueWrite> write_value(const AtspiObject& object, std::string_view value);
  // The object's enabled, focused and showing states, none when they cannot
  // be read.
  std::optional<bool> enabled(const AtspiObject& object);
  std::optional<bool> focused(const AtspiObject& object);
  std::optional<bool> showing(const AtspiObject& object);
  // Component.GrabFocus.
  Result<void> grab_focus(const AtspiObject& object);

  static constexpr int kCallTimeoutMs = 2500;
  // Calls sent at once: a batch runs against one timeout, so more would
  // outlast it under load. Objects with more children than this are wide.
  static constexpr std::size_t kSlice = 256;
  // Idle connections kept per application, and applications remembered.
  static constexpr std::size_t kIdlePeers = 4;
  static constexpr std::size_t kRemembered = 256;

 private:
  // One bit of the object's state set.
  std::optional<bool> has_state(const AtspiObject& object, unsigned bit);

  std::function<std::optional<std::string>()> published_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
  // By bus name: the application's peer address (empty when it offers
  // none or refused us) and the idle connections to it.
  std::map<std::string, std::string> peer_addresses_;
  std::map<std::string, std::vector<std::unique_ptr<PeerSocket>>> idle_peers_;
  // The applications that are unanswered, by bus name; most batches find
  // it empty without the lock.
  std::set<std::string> unanswered_;
  std::atomic<std::size_t> unanswered_count_ = 0;
};

}  // namespace quv::desktop::x11
