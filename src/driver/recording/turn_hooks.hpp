#pragma once

// The engine's side of the recorder: the before-state and the turn of each
// recordable call, the click capture a click tool reaches through its call
// scope, the active recording's folder for the finalising consent, and the
// stop after end_session. The recorder's locked work runs on the blocking
// pool, awaited, so no executor thread waits on its lock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "driver/engine/services.hpp"
#include "driver/recording/recorder.hpp"

namespace quv::recording {

class TurnHooks {
 public:
  TurnHooks(std::shared_ptr<Recorder> recorder, boost::asio::any_io_executor blocking)
      : recorder_(std::move(recorder)), blocking_(std::move(blocking)) {}

  boost::asio::awaitable<engine::RecordedTurn> capture_before(const engine::BeforeAction& action) const;
  boost::asio::awaitable<void> record_turn(std::shared_ptr<void> turn, std::string_view summary,
                                           const velmoran::Boxed<engine::ExecutionRecord>& outcome,
                                           bool is_error) const;
  [[nodiscard]] std::optional<std::string> active_recording_directory() const;
  // Stops the session's recording on the blocking pool; returns at once.
  void finish_session_recording(std::string session_key) const;

  [[nodiscard]] const std::shared_ptr<Recorder>& recorder() const { return recorder_; }

 private:
  std::shared_ptr<Recorder> recorder_;
  boost::asio::any_io_executor blocking_;
};

}  // namespace quv::recording
