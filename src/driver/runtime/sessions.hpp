#pragma once

// What the daemon and the adapter ask of the session registry: the rows it
// lists, the sessions a closing connection leaves, and whether an ended
// session may still be used from a connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "driver/engine/services.hpp"
#include "driver/sessions/registry.hpp"
#include "driver/snapshots/captures.hpp"
#include "driver/telemetry/tool_calls.hpp"
#include "driver/tools/window_answers.hpp"

namespace quv::engine {
class SessionRuntime;
}
namespace quv::history {
class HistoryStore;
}
namespace quv::recording {
class TurnHooks;
}

namespace quv::runtime {

// One live session as the registry's snapshot gives it.
struct SessionRecord {
  std::optional<std::string> label;
  bool implicit = false;
  bool ending = false;
  engine::TransportKind transport = engine::TransportKind::daemon;
  std::string client_kind = "cli";  // cli, direct, mcp, python_sdk, typescript_sdk
  std::string owner;
  std::string session_id;
  std::uint64_t started_seconds_ago = 0;
  std::uint64_t idle_seconds = 0;
  std::uint64_t expires_in_seconds = 0;
};

class SessionDirectory {
 public:
  virtual ~SessionDirectory() = default;
  // Every live session, oldest first.
  virtual std::vector<SessionRecord> snapshot() = 0;
  // Ends the sessions the transport of this key owns; how many it found.
  virtual std::size_t release_transport_sessions(std::string_view transport_key) = 0;
  // The registry still admits the session for the transport.
  virtual bool session_key_admitted(std::string_view session_key, std::string_view transport_key) = 0;
  virtual bool cursor_visible(std::string_view session_id) = 0;
  virtual bool recording_active(std::string_view session_id) = 0;
};

// The directory over a session registry.
std::shared_ptr<SessionDirectory> registry_directory(sessions::Registry& registry);

// The answer to "sessions_list": {count, sessions}, one row per live session
// whose key begins with `key_prefix`. A daemon's rows also carry
// owner_short_id, what its `sessions` command shows of the owning client.
boost::json::object list_runtime_sessions(SessionDirectory& directory, std::string_view key_prefix = {},
                                    bool with_owner = false);

// The engine's session answers from a registry: suspended runtimes, the
// ended-session check, and admission with its release at the end of a call.
// The action target and capture scope refuse nothing; nothing is recorded.
// The desktop capture scale, the sessions' sanitiser marks and where their
// observations come from are kept, and the captures are the given
// registry's when there is one. With a history store, action and session
// events go to it; with a recorder's hooks, recordable calls become turns.
// The windows reads know (element tokens, UI tree revisions, the fast
// path's re-read) come from the snapshot store and the process's revisions.
// Action records name the transports of the given desktop, and
// `window_owner`, when given, tells which process owns a window.
using WindowOwner = std::function<boost::asio::awaitable<std::optional<std::int64_t>>(std::uint64_t window)>;
std::shared_ptr<engine::EngineServices> registry_engine_services(
    sessions::Registry& registry, std::shared_ptr<const snapshots::RetainedCaptureRegistry> captures = nullptr,
    std::shared_ptr<history::HistoryStore> history = nullptr,
    std::shared_ptr<const recording::TurnHooks> recording = nullptr, tools::WindowReadAnswers::StoreOf store = {},
    contract::DesktopPlatform platform = contract::DesktopPlatform::linux_, WindowOwner window_owner = {});

// The session telemetry's view of the registry: a session the arguments
// name is looked up in the runtime's namespace, while the runtime lives.
std::shared_ptr<const telemetry::SessionTables> telemetry_session_tables(
    sessions::Registry& registry, std::weak_ptr<const engine::SessionRuntime> runtime);

}  // namespace quv::runtime
