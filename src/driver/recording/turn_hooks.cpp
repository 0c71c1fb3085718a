/*
 * Connects the engine's calls to the recorder by moving each piece of recorder work onto the
 * blocking executor. capture_before yields a turn, which the engine holds as an opaque pointer and
 * hands back to record_turn once the action is done; in between, a click tool may fill the turn's
 * capture slot through SlotCapture. These steps are awaited, while stopping a session's recording
 * is only queued.
 */
#include "driver/recording/turn_hooks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/async.hpp"
#include "driver/contract/capture.hpp"

namespace quv::recording {

namespace {

namespace asio = boost::asio;

// Holds shared ownership of the recorder and the slot, so both outlive the engine's use of the
// capture.
class SlotCapture final : public engine::ClickCapture {
 public:
  SlotCapture(std::shared_ptr<Recorder> recorder, std::shared_ptr<ClickCaptureSlot> slot,
              asio::any_io_executor blocking)
      : recorder_(std::move(recorder)), slot_(std::move(slot)), blocking_(std::move(blocking)) {}
  asio::awaitable<void> record(std::uint64_t window, std::uint32_t pid, std::int32_t x, std::int32_t y) override {
    // The job copies the shared pointers and the numbers, so it does not depend on this object
    // while it runs.
    auto capture = [recorder = recorder_, slot = slot_, window, pid, x, y] {
      slot->record_action_screenshot(recorder->platform(), window, pid, x, y);
    };
    co_await velmoran::async::run_blocking(blocking_, std::move(capture));
  }

 private:
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<ClickCaptureSlot> slot_;
  asio::any_io_executor blocking_;
};

}  // namespace

asio::awaitable<engine::RecordedTurn> TurnHooks::capture_before(const engine::BeforeAction& action) const {
  std::optional<std::string> refusal;
  if (action.capture_binding) refusal = std::string(contract::code_name(*action.capture_binding));
  const BeforeCall call{action.tool,           action.reviewed, action.started_ms, action.session_id,
                        action.transport,      action.capture_target, std::move(refusal)};
  // Capturing call by reference works because it lives in this coroutine's frame, which stays
  // suspended until the job is done.
  auto before = [recorder = recorder_, &call] { return recorder->capture_before_state(call); };
  std::shared_ptr<TurnContext> turn = co_await velmoran::async::run_blocking(blocking_, std::move(before));
  engine::RecordedTurn out;
  // Without a turn there is nothing to record, and the engine gets an empty RecordedTurn.
  if (!turn) co_return out;
  if (auto slot = Recorder::click_capture_slot(*turn)) {
    out.click_capture = std::make_shared<SlotCapture>(recorder_, slot, blocking_);
  }
  out.turn = std::move(turn);
  co_return out;
}

asio::awaitable<void> TurnHooks::record_turn(std::shared_ptr<void> turn, std::string_view summary,
                                             const velmoran::Boxed<engine::ExecutionRecord>& outcome,
                                             bool is_error) const {
  // The cast is valid only for a pointer that came from capture_before. The summary is copied, but
  // outcome is held by reference, so the caller must keep it alive until the await ends.
  auto record = [recorder = recorder_, turn = std::static_pointer_cast<TurnContext>(std::move(turn)),
                 summary = std::string(summary), &outcome, is_error]() mutable {
    const auto action = outcome ? std::optional<engine::ExecutionRecord>(*outcome) : std::nullopt;
    recorder->record_turn(std::move(turn), summary, action, is_error);
  };
  co_await velmoran::async::run_blocking(blocking_, std::move(record));
}

std::optional<std::string> TurnHooks::active_recording_directory() const { return recorder_->active_directory(); }

void TurnHooks::finish_session_recording(std::string session_key) const {
  // Weak: a queued stop never keeps the recorder past its runtime.
  asio::post(blocking_, [recorder = std::weak_ptr(recorder_), key = std::move(session_key)] {
    if (auto held = recorder.lock()) (void)held->stop_recording_if(StopSelector::owned_by(key));
  });
}

}  // namespace quv::recording
