/*
 * Translates the engine's cue vocabulary into the overlay's and posts the result. command_for_cue
 * does the whole translation without touching the overlay, and forward_overlay_event adds the
 * hand-over, so the mapping can be used by itself. The cue's session becomes the key that selects
 * the cursor.
 */
#include "driver/cursor/overlay/cue_sink.hpp"

#include "driver/cursor/overlay/overlay.hpp"

namespace quv::cursor::overlay {

namespace {

// Most names carry over, but type becomes text and control becomes system. There is no default
// case, so compilers that check enum switches can point out a category added later; a value
// outside the enum ends as idle.
CursorAction action_of(contract::ActionCategory c) {
  using A = contract::ActionCategory;
  switch (c) {
    case A::observe: return CursorAction::observe;
    case A::click: return CursorAction::click;
    case A::drag: return CursorAction::drag;
    case A::scroll: return CursorAction::scroll;
    case A::type: return CursorAction::text;
    case A::key: return CursorAction::key;
    case A::navigate: return CursorAction::navigate;
    case A::app: return CursorAction::app;
    case A::transfer: return CursorAction::transfer;
    case A::record: return CursorAction::record;
    case A::control: return CursorAction::system;
  }
  return CursorAction::idle;
}

std::optional<CursorDelivery> delivery_of(contract::CueDelivery d) {
  switch (d) {
    case contract::CueDelivery::background: return CursorDelivery::background;
    case contract::CueDelivery::foreground: return CursorDelivery::foreground;
    case contract::CueDelivery::unstated: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<CursorTargetKind> target_of(contract::CueTarget t) {
  switch (t) {
    case contract::CueTarget::element: return CursorTargetKind::ax;
    case contract::CueTarget::point: return CursorTargetKind::pixel;
    case contract::CueTarget::browser: return CursorTargetKind::browser;
    // A target of none is a statement in itself and maps to desktop, whereas unset leaves the
    // target empty.
    case contract::CueTarget::none: return CursorTargetKind::desktop;
    case contract::CueTarget::unset: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

CommandMessage command_for_cue(const contract::CursorCue& cue) {
  return {cue.session, std::visit(
                           [](const auto& k) -> OverlayCommand {
                             using T = std::decay_t<decltype(k)>;
                             if constexpr (std::is_same_v<T, contract::SessionLabelCue>) {
                               return SetSessionLabel{k.label};
                             } else if constexpr (std::is_same_v<T, contract::ActionCue>) {
                               // The end flag is tested first, and an ending action drops its
                               // delivery and target because EndAction has no place for them.
                               if (k.end) return EndAction{action_of(k.category)};
                               return BeginAction{action_of(k.category), delivery_of(k.delivery), target_of(k.target)};
                             } else if constexpr (std::is_same_v<T, contract::ThemeCue>) {
                               return SetTheme{k.selection.theme_id, k.selection.reduced_motion};
                             } else if constexpr (std::is_same_v<T, contract::MotionCue>) {
                               return ApplyMotion{k.motion};
                             } else {
                               // A new kind of cue stops the build here instead of being treated
                               // as a key combination.
                               static_assert(std::is_same_v<T, contract::KeyComboCue>);
                               return ShowKeyCombo{k.keys};
                             }
                           },
                           cue.kind)};
}

void forward_overlay_event(const contract::CursorCue& cue) {
  auto message = command_for_cue(cue);
  // Both parts are moved out of the local message, so it must not be read after this call.
  post_overlay_command(std::move(message.key), std::move(message.command));
}

}  // namespace quv::cursor::overlay
