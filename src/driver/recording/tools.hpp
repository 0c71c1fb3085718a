#pragma once

// The recording tools: start_recording, stop_recording and
// get_recording_state over the runtime's one recorder, and install_ffmpeg.
// Their bodies hand the recorder's work to the blocking pool: a start or a
// stop with video holds its lock for seconds.

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <memory>

#include "driver/engine/tool.hpp"
#include "driver/recording/recorder.hpp"

namespace quv::recording {

// The request start_recording's arguments make, or the failed result's text.
Result<StartRequest> read_start_arguments(const boost::json::value& arguments);

std::unique_ptr<engine::DriverTool> make_start_recording_tool(std::shared_ptr<Recorder> recorder,
                                                              boost::asio::any_io_executor blocking);
std::unique_ptr<engine::DriverTool> make_stop_recording_tool(std::shared_ptr<Recorder> recorder,
                                                             boost::asio::any_io_executor blocking);
std::unique_ptr<engine::DriverTool> make_get_recording_state_tool(std::shared_ptr<Recorder> recorder,
                                                                  boost::asio::any_io_executor blocking);
std::unique_ptr<engine::DriverTool> make_install_ffmpeg_tool(boost::asio::any_io_executor blocking);

}  // namespace quv::recording
