/*
 * Turns one pointer gesture into Input.dispatchMouseEvent parameters and sends them to the
 * browser. trusted_pointer_events builds the whole list without any I/O, and
 * dispatch_trusted_pointer then sends it in order, waiting for each answer before the next event.
 * The order matters, since the page sees a press, its moves and its release as one continuing
 * gesture.
 */
#include "driver/browser/pointer_events.hpp"

#include "driver/browser/action_steps.hpp"
#include "driver/browser/cdp/command.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::object;

std::string_view pointer_action_word(PointerAction action) {
  // Indexed by the enumerator's value, so a new PointerAction needs its word at the same position;
  // without one the lookup would run past the array.
  static constexpr std::string_view kWords[] = {"hover", "right_click", "double_click", "scroll", "drag"};
  return kWords[static_cast<int>(action)];
}

namespace {

object mouse_event(std::string_view type, ViewportPoint at, std::string_view button) {
  return object{{"type", type}, {"x", finite_or_null(at.x)}, {"y", finite_or_null(at.y)}, {"button", button}};
}

object press(std::string_view type, ViewportPoint at, std::string_view button, int clicks) {
  object o = mouse_event(type, at, button);
  o["clickCount"] = clicks;
  return o;
}

}  // namespace

std::vector<object> trusted_pointer_events(const PointerGesture& g) {
  const ViewportPoint p = g.point;
  std::vector<object> events;
  switch (g.action) {
    case PointerAction::hover: events.push_back(mouse_event("mouseMoved", p, "none")); break;
    case PointerAction::right_click:
      events.push_back(press("mousePressed", p, "right", 1));
      events.push_back(press("mouseReleased", p, "right", 1));
      break;
    case PointerAction::double_click:
      // Four events: press and release with clickCount 1, then both again with 2. The second count
      // is what marks the pair as a double click.
      for (int clicks : {1, 2}) {
        events.push_back(press("mousePressed", p, "left", clicks));
        events.push_back(press("mouseReleased", p, "left", clicks));
      }
      break;
    case PointerAction::scroll:
      events.push_back(object{{"type", "mouseWheel"},
                              {"x", finite_or_null(p.x)},
                              {"y", finite_or_null(p.y)},
                              {"deltaX", finite_or_null(g.delta_x)},
                              {"deltaY", finite_or_null(g.delta_y)}});
      break;
    case PointerAction::drag: {
      // Without a destination the drag ends where it began, and all eight moves land on the
      // origin.
      const ViewportPoint d = g.destination.value_or(p);
      events.push_back(mouse_event("mouseMoved", p, "none"));
      object down = press("mousePressed", p, "left", 1);
      // buttons is the mask of held buttons. It stays 1, the left one, through the moves and drops
      // to 0 on release, so the page sees the button held all the way.
      down["buttons"] = 1;
      events.push_back(std::move(down));
      for (int i = 1; i <= 8; ++i) {
        const double t = i * 0.125;
        // From x=0 to x=80 the moves land on 10, 20 and so on up to 70, then 80. The last step
        // takes the destination itself, so rounding cannot leave it beside the point where the
        // button is released.
        const ViewportPoint at = i == 8 ? d : ViewportPoint{p.x + t * (d.x - p.x), p.y + t * (d.y - p.y)};
        object move = mouse_event("mouseMoved", at, "left");
        move["buttons"] = 1;
        events.push_back(std::move(move));
      }
      object up = press("mouseReleased", d, "left", 1);
      up["buttons"] = 0;
      events.push_back(std::move(up));
      break;
    }
  }
  return events;
}

asio::awaitable<velmoran::Result<void>> dispatch_trusted_pointer(cdp::CdpSocketRef socket, std::string session_id,
                                                                 PointerGesture gesture) {
  // A named list: a temporary's extended lifetime does not survive a
  // suspension in every compiler.
  std::vector<object> events = trusted_pointer_events(gesture);
  for (auto& params : events) {
    auto sending = cdp::call_cdp(socket, "Input.dispatchMouseEvent", std::move(params), session_id);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error());
  }
  co_return velmoran::Result<void>{};
}

}  // namespace quv::browser
