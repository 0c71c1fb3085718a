#pragma once

// The overlay's answer to the engine's cursor cues: each cue becomes one
// command for the cue's cursor.

#include "driver/contract/cursor_cues.hpp"
#include "driver/cursor/overlay/commands.hpp"

namespace quv::cursor::overlay {

CommandMessage command_for_cue(const contract::CursorCue& cue);

// Posts the cue's command to the process's overlay; the sink the runtime installs.
void forward_overlay_event(const contract::CursorCue& cue);

}  // namespace quv::cursor::overlay
