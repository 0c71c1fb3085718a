/*
 * Adapts one session registry to three interfaces: the listing directory, the engine's services
 * and telemetry's lookup. The adapters hold the registry by reference, so it must outlive them and
 * also the holds that resolve_session gives out. A call is admitted through resolve_session, and
 * its key is released when the last copy of the returned pointer goes. History and recorder are
 * optional; without them the methods that use them answer empty or do nothing. The listing works
 * on any SessionDirectory and turns its records into JSON rows.
 */
#include "driver/runtime/sessions.hpp"

#include <boost/json/array.hpp>

#include "driver/contract/session_label.hpp"
#include "driver/engine/runtime.hpp"
#include "driver/engine/session_kinds.hpp"
#include "driver/history/store.hpp"
#include "driver/recording/turn_hooks.hpp"
#include "driver/snapshots/session_marks.hpp"

namespace quv::runtime {

namespace {

// The cast cuts off fractions: 1999 ms gives 1, and 999 ms gives 0. The duration must not be
// negative, as the unsigned result would wrap to a huge count.
std::uint64_t whole_seconds(sessions::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Keeps no rows of its own, so two calls may see different registries states: a session listed by
// snapshot can be gone when its cursor is asked for.
class RegistryDirectory final : public SessionDirectory {
 public:
  explicit RegistryDirectory(sessions::Registry& registry) : registry_(registry) {}

  // Moves the strings out of each row, so a row's label, owner and key must not be read again
  // after the line that takes them.
  std::vector<SessionRecord> snapshot() override {
    std::vector<SessionRecord> out;
    for (auto& row : registry_.snapshot_sessions()) {
      SessionRecord r;
      r.label = std::move(row.public_label);
      r.implicit = row.implicit;
      r.ending = row.ending;
      r.transport = row.transport;
      r.client_kind = std::string(sessions::client_kind_name(row.client_kind));
      r.owner = std::move(row.owner_transport);
      r.session_id = std::move(row.key);
      r.started_seconds_ago = whole_seconds(row.age);
      r.idle_seconds = whole_seconds(row.idle);
      r.expires_in_seconds = whole_seconds(row.remaining);
      out.push_back(std::move(r));
    }
    return out;
  }
  std::size_t release_transport_sessions(std::string_view transport_key) override {
    return registry_.release_transport_sessions(transport_key);
  }
  bool session_key_admitted(std::string_view session_key, std::string_view transport_key) override {
    return registry_.session_key_admitted(session_key, transport_key);
  }
  bool cursor_visible(std::string_view session_id) override {
    return registry_.session_cursor_visible(std::string(session_id));
  }
  bool recording_active(std::string_view session_id) override {
    return registry_.session_recording_active(std::string(session_id));
  }

 private:
  sessions::Registry& registry_;
};

// Window reads are answered by the base class from the store lookup it is given. The rest comes
// from the registry, the optional history and recorder, and the marks that the snapshots functions
// keep by session key.
class RegistryServices final : public tools::WindowReadAnswers {
 public:
  RegistryServices(sessions::Registry& registry, std::shared_ptr<const snapshots::RetainedCaptureRegistry> captures,
                   std::shared_ptr<history::HistoryStore> history, std::shared_ptr<const recording::TurnHooks> recording,
                   tools::WindowReadAnswers::StoreOf store, contract::DesktopPlatform platform, WindowOwner window_owner)
      : WindowReadAnswers(std::move(store)),
        registry_(registry),
        captures_(std::move(captures)),
        history_(std::move(history)),
        recording_(std::move(recording)),
        platform_(platform),
        window_owner_(std::move(window_owner)) {}

  [[nodiscard]] contract::DesktopPlatform desktop_platform() const override { return platform_; }

  // An empty std::function throws when called, so it is tested first. No value then means that the
  // owner is not known.
  boost::asio::awaitable<std::optional<std::int64_t>> window_owner(std::uint64_t window) override {
    if (!window_owner_) co_return std::nullopt;
    co_return co_await window_owner_(window);
  }

  [[nodiscard]] bool runtime_suspended(std::string_view runtime_id) const override {
    return registry_.runtime_authorization_suspended(runtime_id);
  }
  // The table asked here holds ended sessions; a live one is not in it. A key it does not hold
  // therefore answers false, and a session about to start is not taken for an ended one. An ended
  // session that the registry still admits for this transport also answers false.
  [[nodiscard]] bool session_ended_for(std::string_view session_id, std::string_view transport) const override {
    return registry_.session_table_contains(session_id) && !registry_.session_key_admitted(session_id, transport);
  }
  // Admits the call and hands back a hold on the session as an opaque pointer. A refusal by the
  // registry is passed on unchanged, and then there is nothing to release.
  std::expected<std::shared_ptr<void>, engine::SessionFailure> resolve_session(
      const engine::SessionRequest& request) override {
    // The fourth value is true when the request carries no public label, so a call for "work"
    // passes false and an unnamed one true.
    sessions::CallSession call{request.session_id, request.public_label, request.transport,
                               !request.public_label, std::nullopt};
    // Caps the requested lifetime at 2147483647 seconds: 60 stays 60, and 10000000000 becomes the
    // cap. Without the cap a large unsigned count could turn negative in the signed duration,
    // while the cap still fits 64 bits when counted in nanoseconds.
    if (request.idle_ttl_secs) {
      call.idle_ttl = std::chrono::seconds(
          std::min<std::uint64_t>(*request.idle_ttl_secs, std::numeric_limits<std::int32_t>::max()));
    }
    auto resolved = registry_.resolve_call_session(call);
    if (!resolved) return std::unexpected(resolved.error());
    // Released exactly once, when the call lets go of its hold.
    auto* registry = &registry_;
    // The pointer owns a heap copy of the resolved key, and its deleter gives that key back to the
    // registry before freeing it. The deleter captures the registry and not this object, so a hold
    // may outlive the services but not the registry.
    return std::shared_ptr<void>(new std::string(std::move(*resolved)), [registry](void* held) {
      std::unique_ptr<std::string> key(static_cast<std::string*>(held));
      registry->release_session_call(*key);
    });
  }
  // Leaves the arguments untouched and returns no result, whatever the target.
  std::optional<engine::ToolResult> apply_action_target(std::string_view, boost::json::value&) override {
    return std::nullopt;
  }
  [[nodiscard]] std::optional<contract::SessionCaptureScope> capture_scope_for_session(
      std::string_view label) const override {
    return registry_.capture_scope_for_session(label);
  }
  // A call without a session has no scale to look up, so its arguments stay as they are.
  void apply_capture_scale(boost::json::value& arguments, std::optional<std::string_view> session) override {
    if (session) snapshots::apply_desktop_capture_scale(arguments, *session);
  }
  void clear_capture_scale(std::string_view session_id) override { snapshots::clear_desktop_capture_scale(session_id); }
  void record_capture_scale(std::string_view session_id, const boost::json::value& output) override {
    snapshots::record_desktop_capture_scale(session_id, output);
  }
  void set_sanitizer(std::string_view session_key, bool on) override { snapshots::set_sanitizer_mark(session_key, on); }
  void track_observation_origin(std::string_view session_key, engine::ObservationOrigin origin) override {
    snapshots::track_observation_origin(session_key, origin);
  }
  // Null when no captures were given. The pointer is borrowed and stays valid only while something
  // still shares the captures, as this object does.
  [[nodiscard]] const contract::CaptureRegistry* capture_registry() const override { return captures_.get(); }

  [[nodiscard]] bool keeps_history() const override { return history_ != nullptr; }
  // No value means that nothing was recorded. Otherwise the returned start is what
  // action_completed takes to match an outcome to its action.
  std::optional<engine::HistoryStart> action_started(std::string_view tool, const boost::json::value& reviewed,
                                                     const std::optional<std::string>& session_id) override {
    return history_ ? history_->record_action_started(tool, reviewed, session_id) : std::nullopt;
  }
  void action_completed(const engine::HistoryStart& started, const velmoran::Boxed<engine::ExecutionRecord>& outcome,
                        bool is_error) override {
    if (history_) history_->record_action_completed(started, outcome, is_error);
  }
  void session_event(std::string_view label, bool started) override {
    if (history_) history_->record_session_event(label, started);
  }

  [[nodiscard]] bool records_turns() const override { return recording_ != nullptr; }
  // Without a recorder the turn is a default one, so the caller gets a value either way.
  boost::asio::awaitable<engine::RecordedTurn> capture_before(const engine::BeforeAction& action) override {
    if (!recording_) co_return engine::RecordedTurn{};
    co_return co_await recording_->capture_before(action);
  }
  // The text and the outcome are borrowed while the coroutine is suspended, so the caller must
  // keep both alive until it finishes. The turn itself is handed over.
  boost::asio::awaitable<void> record_turn(std::shared_ptr<void> turn, std::string_view first_text,
                                           const velmoran::Boxed<engine::ExecutionRecord>& outcome,
                                           bool is_error) override {
    if (recording_) co_await recording_->record_turn(std::move(turn), first_text, outcome, is_error);
  }
  // The session argument is not used: the recorder is asked for its one active directory,
  // whichever session the caller names.
  [[nodiscard]] std::optional<std::string> active_recording_directory(std::string_view) const override {
    return recording_ ? recording_->active_recording_directory() : std::nullopt;
  }
  void finish_session_recording(std::string session_key) override {
    if (recording_) recording_->finish_session_recording(std::move(session_key));
  }
 private:
  sessions::Registry& registry_;
  std::shared_ptr<const snapshots::RetainedCaptureRegistry> captures_;
  std::shared_ptr<history::HistoryStore> history_;
  std::shared_ptr<const recording::TurnHooks> recording_;
  contract::DesktopPlatform platform_;
  WindowOwner window_owner_;
};

// Holds the runtime weakly, so telemetry does not keep it alive. Once the runtime is gone no label
// can be turned into a key, and both lookups answer as for an unknown session.
class TelemetryTables final : public telemetry::SessionTables {
 public:
  TelemetryTables(sessions::Registry& registry, std::weak_ptr<const engine::SessionRuntime> runtime)
      : registry_(registry), runtime_(std::move(runtime)) {}

  [[nodiscard]] bool session_table_contains(std::string_view session) const override {
    const auto key = key_of(session);
    return key && registry_.session_table_contains(*key);
  }
  // No value means that the session has no scope held for it, which differs from a held automatic
  // scope. The switch has no default, so a compiler can warn when an enumerator is added.
  [[nodiscard]] std::optional<telemetry::CaptureScope> capture_scope_for_session(
      std::string_view session) const override {
    const auto key = key_of(session);
    const auto held = key ? registry_.capture_scope_for_session(*key) : std::nullopt;
    if (!held) return std::nullopt;
    switch (held->scope) {
      case contract::CaptureScope::window: return telemetry::CaptureScope::window;
      case contract::CaptureScope::desktop: return telemetry::CaptureScope::desktop;
      case contract::CaptureScope::auto_: break;
    }
    return telemetry::CaptureScope::automatic;
  }

 private:
  // Turns the label from a call's arguments into the registry's key. The locked pointer keeps the
  // runtime alive while it is asked.
  [[nodiscard]] std::optional<std::string> key_of(std::string_view session) const {
    auto runtime = runtime_.lock();
    if (!runtime) return std::nullopt;
    auto key = runtime->namespaced(session);
    return key ? std::optional<std::string>(*key) : std::nullopt;
  }

  sessions::Registry& registry_;
  std::weak_ptr<const engine::SessionRuntime> runtime_;
};

// The last 8 ASCII letters and digits of the owner's id, in their order.
std::string owner_short_id(std::string_view owner) {
  std::string kept;
  // Walks from the back until eight characters are kept and puts each one in front, which restores
  // their order: "ab-cd_ef:gh12ij" gives "efgh12ij". A shorter id gives what it has, so "x-y"
  // gives "xy".
  for (auto it = owner.rbegin(); it != owner.rend() && kept.size() < 8; ++it) {
    const char c = *it;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) kept.insert(kept.begin(), c);
  }
  return kept;
}

}  // namespace

std::shared_ptr<const telemetry::SessionTables> telemetry_session_tables(
    sessions::Registry& registry, std::weak_ptr<const engine::SessionRuntime> runtime) {
  return std::make_shared<TelemetryTables>(registry, std::move(runtime));
}

// An empty prefix lists every session. The keys are added in alphabetical order, and the object
// keeps the order of insertion, so a new key belongs at its alphabetical place.
boost::json::object list_runtime_sessions(SessionDirectory& directory, std::string_view key_prefix, bool with_owner) {
  boost::json::array rows;
  for (const auto& s : directory.snapshot()) {
    // The match is on plain text, so a prefix must include its own separator: "k" would match both
    // "k/a" and "kx/a".
    if (!s.session_id.starts_with(key_prefix)) continue;
    // A session without a label, or with one that does not normalize, is shown with a null
    // "session".
    const auto shown = s.label ? contract::normalize_session_label(*s.label) : std::nullopt;
    boost::json::object row{{"client_kind", s.client_kind},
                            {"cursor_visible", directory.cursor_visible(s.session_id)},
                            {"expires_in_seconds", s.expires_in_seconds},
                            {"idle_seconds", s.idle_seconds},
                            {"implicit", s.implicit}};
    if (with_owner) row["owner_short_id"] = owner_short_id(s.owner);
    row["recording_active"] = directory.recording_active(s.session_id);
    row["session"] = shown ? boost::json::value(*shown) : boost::json::value(nullptr);
    row["started_seconds_ago"] = s.started_seconds_ago;
    row["state"] = s.ending ? "ending" : "active";
    row["transport"] = engine::transport_kind_name(s.transport);
    rows.push_back(std::move(row));
  }
  // The count is taken before the rows are moved into the answer.
  const auto count = rows.size();
  return {{"count", count}, {"sessions", std::move(rows)}};
}

std::shared_ptr<SessionDirectory> registry_directory(sessions::Registry& registry) {
  return std::make_shared<RegistryDirectory>(registry);
}

std::shared_ptr<engine::EngineServices> registry_engine_services(
    sessions::Registry& registry, std::shared_ptr<const snapshots::RetainedCaptureRegistry> captures,
    std::shared_ptr<history::HistoryStore> history, std::shared_ptr<const recording::TurnHooks> recording,
    tools::WindowReadAnswers::StoreOf store, contract::DesktopPlatform platform, WindowOwner window_owner) {
  return std::make_shared<RegistryServices>(registry, std::move(captures), std::move(history), std::move(recording),
                                            std::move(store), platform, std::move(window_owner));
}

}  // namespace quv::runtime
