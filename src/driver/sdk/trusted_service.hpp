#pragma once

// A session the user's daemon keeps for one host, on one connection of its
// own: bound with "trusted_session_begin", its calls strictly one after the
// other, and a connection that broke resumed with the credential the
// daemon rotates at every bind and resume. Blocking: the driver handle runs
// its calls on the blocking pool.

#include <boost/json/value.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json_record.hpp"
#include "base/proc.hpp"
#include "driver/pipe/records.hpp"
#include "driver/policy/permission_mode.hpp"
#include "driver/sdk/abi.hpp"
#include "driver/sdk/error.hpp"

namespace quv::sdk {

class LineReader;

// What a host asks of a bound session. The mode is one of the three words:
// "autonomous" is refused here.
struct TrustedSessionOptions {
  std::string public_session;
  policy::PermissionMode mode = policy::PermissionMode::standard;
  std::uint64_t ttl_seconds = 0;
  std::uint64_t idle_ttl_seconds = 0;
  std::optional<std::string> capability_manifest_path;
  std::optional<std::string> bounded_manifest_path;

  static constexpr std::string_view json_name = "TrustedSessionOptions";
  using S = TrustedSessionOptions;
  static constexpr auto json_fields =
      std::tuple{velmoran::json::required("public_session", &S::public_session),
                 velmoran::json::required("mode", &S::mode),
                 velmoran::json::required("ttl_seconds", &S::ttl_seconds),
                 velmoran::json::required("idle_ttl_seconds", &S::idle_ttl_seconds),
                 velmoran::json::optional("capability_manifest_path", &S::capability_manifest_path),
                 velmoran::json::optional("bounded_manifest_path", &S::bounded_manifest_path)};
  friend bool operator==(const S&, const S&) = default;
};
// All six members, an absent path as null.
boost::json::value trusted_session_options_json(const TrustedSessionOptions& options);

class TrustedServiceConnection {
 public:
  // Checks the daemon's versions, connects and begins the session.
  static SdkResult<std::shared_ptr<TrustedServiceConnection>> bind(const std::string& socket,
                                                                   const TrustedSessionOptions& options,
                                                                   std::optional<pipe::ClientKind> client_kind);
  ~TrustedServiceConnection();
  TrustedServiceConnection(const TrustedServiceConnection&) = delete;
  TrustedServiceConnection& operator=(const TrustedServiceConnection&) = delete;

  // One exchange, resuming a broken connection first; the ok reply's result.
  SdkResult<boost::json::value> request(const pipe::DaemonRequest& request);
  SdkResult<boost::json::value> call(const std::string& tool, boost::json::value arguments);
  // "trusted_session_end", whatever the answer; the connection is broken
  // afterwards.
  void end();
  // What a session dropped without its end does: nothing is sent.
  void mark_broken();
  // Stops the exchange waiting now, if any: its socket is shut down, so the
  // call ends interrupted (completion unknown) and the next one resumes.
  void interrupt();
  [[nodiscard]] const std::string& socket() const { return socket_; }

 private:
  explicit TrustedServiceConnection(std::string socket);
  // Both called with the lock held.
  SdkResult<void> attach(std::string what);
  SdkResult<void> resume();

  const std::string socket_;
  std::mutex mutex_;
  std::string credential_;
  bool broken_ = false;
  std::unique_ptr<LineReader> reader_;
  velmoran::proc::Fd writer_;
  // Over the socket's replacement and `exchanging`, never held while waiting.
  std::mutex socket_mutex_;
  bool exchanging_ = false;
};

}  // namespace quv::sdk
