#include "driver/sdk/trusted_service.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "base/json_tree.hpp"
#include "base/time.hpp"
#include "driver/pipe/client.hpp"
#include "driver/sdk/metadata.hpp"
#include "driver/sdk/worker_client.hpp"

namespace quv::sdk {

using boost::json::object;
using boost::json::value;
namespace json = velmoran::json;

namespace {

constexpr auto kConnectFor = std::chrono::seconds(3);
constexpr int kResumeAttempts = 21;

bool is_call(const pipe::DaemonRequest& request) { return request.method == "trusted_session_call"; }

std::string line_of(const pipe::DaemonRequest& request) { return pipe::write_line(request) + "\n"; }

std::optional<std::string> credential_of(const pipe::DaemonResponse& response) {
  const object* o = response.result ? response.result->if_object() : nullptr;
  const value* c = o ? o->if_contains("resume_credential") : nullptr;
  if (!c || !c->is_string() || c->get_string().empty()) return std::nullopt;
  return std::string(c->get_string());
}

}  // namespace

value trusted_session_options_json(const TrustedSessionOptions& o) {
  auto path = [](const std::optional<std::string>& p) { return p ? value(*p) : value(nullptr); };
  return object{{"public_session", o.public_session},
                {"mode", std::string(json::enum_name(o.mode))},
                {"ttl_seconds", o.ttl_seconds},
                {"idle_ttl_seconds", o.idle_ttl_seconds},
                {"capability_manifest_path", path(o.capability_manifest_path)},
                {"bounded_manifest_path", path(o.bounded_manifest_path)}};
}

TrustedServiceConnection::TrustedServiceConnection(std::string socket) : socket_(std::move(socket)) {}

TrustedServiceConnection::~TrustedServiceConnection() {
  std::lock_guard lock(mutex_);
  broken_ = true;
}

void TrustedServiceConnection::mark_broken() {
  std::lock_guard lock(mutex_);
  broken_ = true;
}

SdkResult<void> TrustedServiceConnection::attach(std::string what) {
  auto connected = pipe::connect_daemon(socket_, kConnectFor);
  if (!connected) {
    return sdk_fail(SdkError::Transport{socket_, "connect trusted service named pipe: " + connected.error().message});
  }
  velmoran::proc::Fd reading(*connected);
  const int writing = ::fcntl(reading.get(), F_DUPFD_CLOEXEC, 0);
  if (writing < 0) return sdk_fail(SdkError::Transport{socket_, what + ": " + std::strerror(errno)});
  auto reader = std::make_unique<LineReader>(std::move(reading));
  velmoran::proc::Fd writer(writing);
  std::lock_guard socket_lock(socket_mutex_);
  std::swap(reader_, reader);
  std::swap(writer_, writer);
  return {};
}

void TrustedServiceConnection::interrupt() {
  std::lock_guard socket_lock(socket_mutex_);
  if (exchanging_ && writer_) ::shutdown(writer_.get(), SHUT_RDWR);
}

SdkResult<std::shared_ptr<TrustedServiceConnection>> TrustedServiceConnection::bind(
    const std::string& socket, const TrustedSessionOptions& options, std::optional<pipe::ClientKind> client_kind) {
  auto metadata = pipe::request_daemon_metadata(socket);
  if (!metadata) {
    return sdk_fail(SdkError::Transport{socket, "read service compatibility metadata: " + metadata.error().message});
  }
  if (auto compatible = check_daemon_metadata(*metadata); !compatible) {
    return std::unexpected(std::move(compatible.error()));
  }
  std::shared_ptr<TrustedServiceConnection> connection(new TrustedServiceConnection(socket));
  pipe::DaemonRequest begin{"trusted_session_begin"};
  begin.args = trusted_session_options_json(options);
  begin.client_kind = client_kind;
  {
    std::lock_guard lock(connection->mutex_);
    if (auto attached = connection->attach("clone trusted service connection"); !attached) {
      return std::unexpected(std::move(attached.error()));
    }
  }
  // The begin goes out on the fresh connection without a resume: with no
  // credential yet, one would refuse.
  auto answered = connection->request(begin);
  if (!answered) return std::unexpected(std::move(answered.error()));
  pipe::DaemonResponse shaped{true, std::move(*answered), {}, {}};
  auto credential = credential_of(shaped);
  if (!credential) return sdk_fail(SdkError::Protocol{"trusted service bind omitted resume credential"});
  std::lock_guard lock(connection->mutex_);
  connection->credential_ = std::move(*credential);
  return connection;
}

SdkResult<void> TrustedServiceConnection::resume() {
  if (credential_.empty()) return sdk_fail(SdkError::Shutdown{});
  for (int attempt = 0;; ++attempt) {
    if (auto attached = attach("clone resumed trusted service connection"); !attached) {
      return std::unexpected(std::move(attached.error()));
    }
    pipe::DaemonRequest resume{"trusted_session_resume"};
    resume.args = object{{"resume_credential", credential_}};
    if (auto written = write_all(writer_.get(), line_of(resume)); !written) {
      return sdk_fail(SdkError::Transport{socket_, "write trusted session resume: " + written.error().message});
    }
    auto line = reader_->read_line();
    if (!line) return sdk_fail(SdkError::Transport{socket_, "read trusted session resume: " + line.error().full()});
    if (line->empty()) return sdk_fail(SdkError::Transport{socket_, "trusted service closed during resume"});
    auto response = json::read_text<pipe::DaemonResponse>(std::move(*line));
    if (!response) {
      return sdk_fail(SdkError::Protocol{"parse trusted session resume response: " + response.error().message});
    }
    if (response->ok) {
      auto rotated = credential_of(*response);
      if (!rotated) return sdk_fail(SdkError::Protocol{"trusted session resume omitted rotated credential"});
      credential_ = std::move(*rotated);
      broken_ = false;
      return {};
    }
    std::string refusal = response->error.value_or("trusted session resume failed");
    // Another connection may still be handing the session back: a short
    // wait, a few times over, then the refusal is final.
    if (refusal.find("unavailable or already used") != std::string::npos && attempt + 1 < kResumeAttempts) {
      velmoran::time::pause(std::chrono::milliseconds(10));
      continue;
    }
    credential_.clear();
    return sdk_fail(SdkError::Transport{socket_, std::move(refusal)});
  }
}

SdkResult<value> TrustedServiceConnection::request(const pipe::DaemonRequest& request) {
  std::lock_guard lock(mutex_);
  if (broken_) {
    if (auto resumed = resume(); !resumed) return std::unexpected(std::move(resumed.error()));
  }
  const bool call = is_call(request);
  auto transport = [&](std::string message) -> std::unexpected<SdkError> {
    broken_ = true;
    if (call) return sdk_fail(SdkError::ActionInterrupted{CompletionState::Unknown, std::move(message)});
    return sdk_fail(SdkError::Transport{socket_, std::move(message)});
  };
  // While the line is out and its answer not read, an interrupt may cut it.
  const auto exchanging = [this](bool on) {
    std::lock_guard socket_lock(socket_mutex_);
    exchanging_ = on;
  };
  exchanging(true);
  auto written = write_all(writer_.get(), line_of(request));
  auto line = written ? reader_->read_line() : velmoran::Result<std::string>(std::string());
  exchanging(false);
  if (!written) return transport("write trusted service request: " + written.error().message);
  if (!line) return transport("read trusted service response: " + line.error().full());
  if (line->empty()) return transport("trusted service connection closed");
  auto response = json::read_text<pipe::DaemonResponse>(std::move(*line));
  if (!response) {
    broken_ = true;
    std::string message = "parse trusted service response: " + response.error().message;
    if (call) return sdk_fail(SdkError::ActionInterrupted{CompletionState::Unknown, std::move(message)});
    return sdk_fail(SdkError::Protocol{std::move(message)});
  }
  if (response->ok) return response->result.value_or(value(nullptr));
  return sdk_fail(SdkError::Tool{request.name.value_or(request.method),
                                 response->error.value_or("trusted service request failed"),
                                 response->exit_code ? std::to_string(*response->exit_code) : std::string()});
}

SdkResult<value> TrustedServiceConnection::call(const std::string& tool, value arguments) {
  pipe::DaemonRequest call{"trusted_session_call"};
  call.name = tool;
  call.args = std::move(arguments);
  return request(call);
}

void TrustedServiceConnection::end() {
  std::lock_guard lock(mutex_);
  if (broken_ && !resume()) return;
  if (write_all(writer_.get(), line_of(pipe::DaemonRequest{"trusted_session_end"}))) (void)reader_->read_line();
  broken_ = true;
}

}  // namespace quv::sdk
