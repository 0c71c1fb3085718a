// The browser actions' pure steps: argument reading, the mouse-event
// sequences of a gesture, the hit test's arithmetic, the click record, and
// the descriptors as a client is offered them.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/async_test_support.hpp"
#include "base/test_support.hpp"
#include "driver/browser/action_steps.hpp"
#include "driver/browser/browser_test_support.hpp"
#include "driver/browser/catalogue.hpp"
#include "driver/browser/cdp/cdp_test_support.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/cdp/socket.hpp"
#include "driver/browser/click_readback.hpp"
#include "driver/browser/input_point.hpp"
#include "driver/browser/page_tools.hpp"
#include "driver/browser/pointer.hpp"
#include "driver/browser/pointer_args.hpp"
#include "driver/browser/pointer_events.hpp"
#include "driver/browser/semantic_layout.hpp"
#include "driver/browser/typing.hpp"
#include "driver/browser/dom_document.hpp"
#include "driver/browser/download.hpp"
#include "driver/browser/file_input.hpp"
#include "driver/browser/frames.hpp"
#include "driver/contract/action_record.hpp"
#include "driver/engine/testing/engine_test_support.hpp"

namespace quv::browser {
namespace {

using boost::json::object;
using boost::json::parse;
using boost::json::value;

// The rows also fix the order of the checks, because several carry more than one fault and only
// the first is reported. A wrong input_route together with a wrong delivery_mode reports the
// route, and a lone to_x is reported before the missing ref of a dom_event call. A coordinate or
// delta of the wrong type counts as not given, so x "10" beside y 5 is half a pair. For actions
// other than scroll the mere presence of a delta key is refused, even when it is null or 0.
TEST(PointerArgs, EveryArgumentErrorHasItsSentence) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({})", "missing required string field: action"},
      {R"({"action":5})", "missing required string field: action"},
      {R"({"action":"Hover","x":1,"y":2})", R"(action must be hover, right_click, double_click, scroll, or drag, got "Hover")"},
      {R"({"action":"hover","input_route":"Trusted","delivery_mode":"fg","x":1,"y":2})",
       R"(input_route must be "trusted" or "dom_event", got "Trusted")"},
      {R"({"action":"hover","delivery_mode":"fg","x":1,"y":2})",
       R"(delivery_mode must be "background" or "foreground", got "fg")"},
      {R"({"action":"hover","x":10})", "pass both x and y, or neither"},
      {R"({"action":"hover","x":"10","y":5})", "pass both x and y, or neither"},
      {R"({"action":"hover","ref":"p1:1","x":1,"y":2})", "pass either ref or x/y, not both"},
      {R"({"action":"hover"})", "browser_pointer needs a ref or x/y coordinates"},
      {R"({"action":"drag","ref":"p1:1","to_x":3})", "pass both to_x and to_y, or neither"},
      {R"({"action":"drag","ref":"p1:1","destination_ref":"p1:2","to_x":3,"to_y":4})",
       "pass either destination_ref or to_x/to_y, not both"},
      {R"({"action":"hover","input_route":"dom_event","x":1,"y":2,"to_x":3})", "pass both to_x and to_y, or neither"},
      {R"({"action":"hover","input_route":"dom_event","x":1,"y":2})", "input_route=dom_event requires a ref"},
      {R"({"action":"drag","ref":"p1:1"})", "action=drag requires destination_ref or to_x/to_y"},
      {R"({"action":"hover","ref":"p1:1","to_x":3,"to_y":4})",
       "destination_ref and to_x/to_y are valid only for action=drag"},
      {R"({"action":"scroll","ref":"p1:1","delta_x":0})", "action=scroll requires a non-zero delta_x or delta_y"},
      {R"({"action":"scroll","ref":"p1:1","delta_x":"5"})", "action=scroll requires a non-zero delta_x or delta_y"},
      {R"({"action":"hover","ref":"p1:1","delta_y":null})", "delta_x and delta_y are valid only for action=scroll"},
      {R"({"action":"hover","ref":"p1:1","delta_x":0})", "delta_x and delta_y are valid only for action=scroll"},
  };
  for (const auto& [arguments, sentence] : cases) {
    // The whole sentence is compared, not a part of it, since these texts are what the calling
    // client reads to correct its arguments.
    auto parsed = parse_pointer_args(parse(arguments));
    ASSERT_FALSE(parsed) << arguments;
    EXPECT_EQ(parsed.error().full(), sentence) << arguments;
  }
  // Non-finite numbers cannot come as JSON text; an in-process caller can
  // hand them over.
  object point{{"action", "hover"}, {"x", std::numeric_limits<double>::infinity()}, {"y", 1}};
  // The infinity has to pass the pair check first: if it were treated as missing, the answer would
  // be "pass both x and y, or neither". The integer 1 beside it counts as a number like any other.
  EXPECT_EQ(parse_pointer_args(point).error().full(), "x and y must be finite numbers");
  object to{{"action", "drag"}, {"ref", "p1:1"}, {"to_x", 1}, {"to_y", std::nan("")}};
  EXPECT_EQ(parse_pointer_args(to).error().full(), "to_x and to_y must be finite numbers");
  object delta{{"action", "scroll"}, {"ref", "p1:1"}, {"delta_y", -std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(parse_pointer_args(delta).error().full(), "delta_x and delta_y must be finite numbers");
}

TEST(PointerArgs, WhatParses) {
  // A ref that is not a string counts as absent, which is why ref 5 beside x and y does not
  // trigger the "either ref or x/y" refusal and the point becomes the origin. A null
  // destination_ref is likewise no destination, so hover does not reject it.
  auto hover = parse_pointer_args(parse(R"({"action":"hover","ref":5,"x":1,"y":2,"destination_ref":null})"));
  ASSERT_TRUE(hover);
  EXPECT_EQ(std::get<ViewportPoint>(hover->origin), (ViewportPoint{1, 2}));
  EXPECT_TRUE(std::holds_alternative<NoPointerTarget>(hover->destination));
  auto empty_ref = parse_pointer_args(parse(R"({"action":"hover","ref":""})"));
  ASSERT_TRUE(empty_ref);
  // An empty ref is still a ref: the parser keeps it as the origin and does not ask for
  // coordinates. Whether it names anything is not decided at this stage.
  EXPECT_EQ(std::get<std::string>(empty_ref->origin), "");
  // The delivery mode is accepted in capitals, unlike input_route, where "Trusted" is an error.
  // One delta is enough for a scroll, and the other one then reads as 0.
  auto scroll = parse_pointer_args(parse(R"({"action":"scroll","ref":"p2:3","delta_y":-120,"delivery_mode":"FOREGROUND"})"));
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->delta_y, -120);
  EXPECT_EQ(scroll->delta_x, 0);
  EXPECT_EQ(scroll->delivery_mode, contract::InputDeliveryMode::foreground);
  // A delivery_mode that is not a string falls back to background instead of failing. The
  // destination -5, 1e9 passes because parsing demands finite numbers only; it knows no viewport
  // to compare them with.
  auto drag = parse_pointer_args(
      parse(R"({"action":"drag","input_route":"dom_event","ref":"p2:3","to_x":-5,"to_y":1e9,"delivery_mode":1})"));
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->input_route, InputRoute::dom_event);
  EXPECT_EQ(drag->delivery_mode, contract::InputDeliveryMode::background);
  EXPECT_EQ(std::get<ViewportPoint>(drag->destination), (ViewportPoint{-5, 1e9}));
}

// "" when the gesture may go on; else the refusal's code and sentence.
std::string refusal_text(const std::optional<BrowserError>& refused) {
  return refused ? std::string(cdp::browser_error_code(refused->kind)) + ": " + refused->message : "";
}

TEST(PointerRefs, ASemanticRefMustDeclareTheGesture) {
  using A = SemanticAction;
  // A default RefTarget has declares_actions unset, which marks a DOM ref, and such a ref allows
  // every gesture whatever its action list holds.
  const RefTarget dom{};
  RefTarget scroll_only{.actions = {A::scroll}, .declares_actions = true};
  RefTarget pointer{.actions = {A::click, A::pointer}, .declares_actions = true};
  RefTarget click_only{.actions = {A::click}, .declares_actions = true};
  const std::string kPointer = "browser_action_unavailable: semantic ref r1 does not declare the pointer action";
  const std::string kScroll = "browser_action_unavailable: semantic ref r1 does not declare the scroll or pointer action";
  // Declaring pointer covers scrolling too, but declaring scroll covers nothing beyond scrolling,
  // so scroll_only is refused a hover. A declared click is not enough for a right click. The
  // refusal for a scroll names both words that would have satisfied it, while the other gestures
  // name pointer alone.
  const std::tuple<const RefTarget*, PointerAction, std::string> cases[] = {
      {&scroll_only, PointerAction::scroll, ""},      {&scroll_only, PointerAction::hover, kPointer},
      {&pointer, PointerAction::scroll, ""},          {&pointer, PointerAction::drag, ""},
      {&click_only, PointerAction::scroll, kScroll},  {&click_only, PointerAction::right_click, kPointer},
      {&dom, PointerAction::double_click, ""},        {&dom, PointerAction::scroll, ""},
  };
  for (const auto& [target, action, text] : cases) {
    EXPECT_EQ(refusal_text(undeclared_pointer_action(*target, "r1", action)), text) << pointer_action_word(action);
  }
}

TEST(PointerRefs, ADragsEndsMustShareAProvableFrame) {
  // Builds a resolved ref in which only the frame data varies: the kind, the DevTools session and
  // the frame key. Two calls with equal arguments give separate objects, so a drag accepted
  // between them shows that frames are compared by value.
  const auto ref = [](FrameKind kind, std::string session, std::optional<std::string> frame_key = std::nullopt) {
    ActionRef r{"r", RefTarget{}, std::move(session)};
    r.target.frame_kind = kind;
    r.target.frame_key = std::move(frame_key);
    return std::optional<ActionRef>(std::move(r));
  };
  // An empty optional stands for an end of the drag that was given as coordinates and so has no
  // ref.
  const std::optional<ActionRef> none;
  const auto main = ref(FrameKind::main, "S");
  const auto frame_a = ref(FrameKind::iframe, "S", "f1");
  const auto frame_a_again = ref(FrameKind::iframe, "S", "f1");
  const auto frame_b = ref(FrameKind::iframe, "S", "f2");
  const auto oopif = ref(FrameKind::oopif, "O");
  const std::string kPointToRef =
      "browser_wrong_target_refused: a coordinate drag origin cannot prove it shares a frame with destination_ref; "
      "use two refs or two coordinate pairs";
  const std::string kSameFrame =
      "browser_wrong_target_refused: drag origin and destination refs must belong to the exact same live frame";
  const std::string kRefToPoint =
      "browser_wrong_target_refused: a viewport-coordinate drag destination is only in the same provable frame as a "
      "main-frame ref; use destination_ref for iframe or OOPIF drag";
  // Two points always pass, as both lie in the same viewport. With two refs the frames must match
  // exactly, so "S"/"f1" to "S"/"f1" passes while "f1" to "f2" does not, although the session is
  // the same. A ref dragged to a point passes only from the main frame, and a point dragged to a
  // ref is refused even when that ref is in the main frame.
  const std::tuple<const char*, const std::optional<ActionRef>*, const std::optional<ActionRef>*, std::string> cases[] = {
      {"point to point", &none, &none, ""},
      {"point to ref", &none, &main, kPointToRef},
      {"one iframe", &frame_a, &frame_a_again, ""},
      {"main to iframe", &main, &frame_a, kSameFrame},
      {"two iframes", &frame_a, &frame_b, kSameFrame},
      {"main ref to point", &main, &none, ""},
      {"iframe ref to point", &frame_a, &none, kRefToPoint},
      {"oopif ref to point", &oopif, &none, kRefToPoint},
  };
  PointerArgs drag;
  drag.action = PointerAction::drag;
  for (const auto& [name, origin, destination, text] : cases) {
    EXPECT_EQ(refusal_text(drag_frame_refusal(drag, *origin, *destination)), text) << name;
  }
  // A default PointerArgs is not a drag, so the frame rule must not apply, even with an iframe ref
  // and no destination, a pair that is refused above.
  PointerArgs hover;
  EXPECT_EQ(refusal_text(drag_frame_refusal(hover, frame_a, none)), "");
}

TEST(PointerEvents, GesturesAsMouseEvents) {
  // A drag is eleven events: a move to the origin, the press, eight moves and the release. From
  // (100, 100) to (180, 140) each move advances an eighth of the way, which is 10 across and 5
  // down, so the eighth move already stands on the destination when the button is released there.
  const auto drag = trusted_pointer_events({PointerAction::drag, {100, 100}, ViewportPoint{180, 140}, 0, 0});
  ASSERT_EQ(drag.size(), 11u);
  EXPECT_EQ(drag[0], (object{{"type", "mouseMoved"}, {"x", 100.0}, {"y", 100.0}, {"button", "none"}}));
  EXPECT_EQ(drag[1], (object{{"type", "mousePressed"}, {"x", 100.0}, {"y", 100.0}, {"button", "left"},
                             {"clickCount", 1}, {"buttons", 1}}));
  for (int i = 1; i <= 8; ++i) {
    // Index 1 + i skips the opening move and the press: i = 1 is the event at index 2, at (110,
    // 105), and i = 8 is the one at index 9, at (180, 140). The button must be reported as held on
    // every one of them, or the page would see plain movement instead of a drag.
    EXPECT_EQ(drag[1 + i].at("x").as_double(), 100 + 10 * i);
    EXPECT_EQ(drag[1 + i].at("y").as_double(), 100 + 5 * i);
    EXPECT_EQ(drag[1 + i].at("buttons"), 1);
    EXPECT_EQ(drag[1 + i].at("button"), "left");
  }
  EXPECT_EQ(drag[10], (object{{"type", "mouseReleased"}, {"x", 180.0}, {"y", 140.0}, {"button", "left"},
                              {"clickCount", 1}, {"buttons", 0}}));
  // A drag that ends where it began still sends all eleven events. The interpolation adds zero at
  // each step, so no event is dropped and every x stays at 7.
  const auto still = trusted_pointer_events({PointerAction::drag, {7, 9}, ViewportPoint{7, 9}, 0, 0});
  ASSERT_EQ(still.size(), 11u);
  for (const auto& e : still) EXPECT_EQ(e.at("x").as_double(), 7);

  const auto twice = trusted_pointer_events({PointerAction::double_click, {1, 2}, std::nullopt, 0, 0});
  ASSERT_EQ(twice.size(), 4u);
  // The events are press, release, press, release. The click count rises to 2 with the second
  // pair, which is how the browser tells a double click from two single ones.
  const int counts[] = {1, 1, 2, 2};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(twice[i].at("clickCount"), counts[i]);
  // Scrolling is a single wheel event at the point, and both deltas are always written, the zero
  // one included.
  const auto wheel = trusted_pointer_events({PointerAction::scroll, {5, 6}, std::nullopt, 0, 240});
  ASSERT_EQ(wheel.size(), 1u);
  EXPECT_EQ(wheel[0], (object{{"type", "mouseWheel"}, {"x", 5.0}, {"y", 6.0}, {"deltaX", 0.0}, {"deltaY", 240.0}}));
  const auto right = trusted_pointer_events({PointerAction::right_click, {1, 2}, std::nullopt, 0, 0});
  ASSERT_EQ(right.size(), 2u);
  EXPECT_EQ(right[0].at("button"), "right");
  // A coordinate that is not finite is written as null, since the event has to remain valid JSON.
  const auto odd = trusted_pointer_events({PointerAction::hover, {std::nan(""), 2}, std::nullopt, 0, 0});
  EXPECT_TRUE(odd[0].at("x").is_null());
}

// The endpoint writes 100.0 as 100: numbers are compared as numbers.
bool same_event(const value& got, const object& sent) {
  // Equal sizes plus every sent key being found rule out extra members in the event received, so
  // the loop needs to run in one direction only.
  if (!got.is_object() || got.as_object().size() != sent.size()) return false;
  for (const auto& [key, want] : sent) {
    const value* have = got.as_object().if_contains(key);
    if (!have) return false;
    // Numbers are compared as doubles because 100 and 100.0 are different kinds in Boost.JSON.
    // Everything else must be equal in kind and content, so the text "1" does not pass for the
    // number 1.
    if (have->is_number() && want.is_number() ? have->to_number<double>() != want.to_number<double>() : *have != want) {
      return false;
    }
  }
  return true;
}

// Sent to the scripted endpoint: the events arrive in order, and the first
// refused one ends the gesture with its error, nothing sent after it.
TEST(PointerEvents, TheFirstRefusedEventEndsTheGesture) {
  cdp::testing::FakeBrowser fake;
  velmoran::test_support::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
    auto connecting = cdp::open_cdp_socket(fake.url());
    auto socket = co_await std::move(connecting);
    CDP_CO_ASSERT(socket, "the scripted endpoint did not accept a socket");
    // One scripted command does two jobs: it sets which mouse event will be refused, with 0 for
    // none, and it returns the events recorded so far. Reading also empties the record, which is
    // why the double click further down counts four events and not seven. A failed read gives an
    // empty array, so the size checks catch it.
    const auto mouse_events = [&](int fail_at) -> boost::asio::awaitable<boost::json::array> {
      auto reading = cdp::call_cdp(*socket, "Fake.mouse", object{{"failAt", fail_at}});
      auto read = co_await std::move(reading);
      co_return read ? read->at("events").as_array() : boost::json::array{};
    };
    // The third event is the first move with the button held, after the opening move and the
    // press. The events this call returns are of no interest.
    auto arming = mouse_events(3);
    (void)co_await std::move(arming);
    const PointerGesture drag{PointerAction::drag, {100, 100}, ViewportPoint{180, 140}, 0, 0};
    auto dragging = dispatch_trusted_pointer(*socket, "S1", drag);
    auto dragged = co_await std::move(dragging);
    CDP_CO_ASSERT(!dragged, "a refused move was reported as a finished drag");
    EXPECT_EQ(dragged.error().message, "CDP Input.dispatchMouseEvent failed (-32000): mouse event refused");
    // This reads what the drag sent and, with 0, lets the gesture after it run without a refusal.
    auto reading = mouse_events(0);
    const auto sent = co_await std::move(reading);
    const auto expected = trusted_pointer_events(drag);
    // The refused event itself is on record, because the endpoint received it before answering
    // with the error: move, press, refused move.
    CDP_CO_ASSERT(sent.size() == 3u, "nothing follows the refused first move: " + boost::json::serialize(sent));
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(same_event(sent[i], expected[i])) << i << ": " << sent[i];

    // The second gesture runs on the same socket and session, so it also shows that a refused
    // event does not spoil the connection for later ones.
    const PointerGesture twice{PointerAction::double_click, {5, 6}, std::nullopt, 0, 0};
    auto clicking = dispatch_trusted_pointer(*socket, "S1", twice);
    auto clicked = co_await std::move(clicking);
    EXPECT_TRUE(clicked) << clicked.error().message;
    auto rereading = mouse_events(0);
    const auto all = co_await std::move(rereading);
    const auto four = trusted_pointer_events(twice);
    CDP_CO_ASSERT(all.size() == 4u, "a double click is four events: " + boost::json::serialize(all));
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(same_event(all[i], four[i])) << i << ": " << all[i];
  });
}

// The layout snapshot and the metrics go out together, and the first of
// them to fail ends the collection: it does not wait out the other's
// time-out (the scripted page never answers its snapshot).
TEST(SemanticLayout, TheFirstFailedLayoutCommandEndsTheCollection) {
  cdp::testing::FakeBrowser fake;
  velmoran::test_support::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
    auto connecting = cdp::open_cdp_socket(fake.url());
    auto socket = co_await std::move(connecting);
    CDP_CO_ASSERT(socket, "the scripted endpoint did not accept a socket");
    const value document = object{};
    // A collection that succeeds comes first, so the failure below is known to come from the
    // scripted session and not from the empty document or the missing frames.
    auto collecting = collect_semantic_layout(*socket, "S1", document, std::nullopt, std::nullopt);
    auto collected = co_await std::move(collecting);
    EXPECT_TRUE(collected) << collected.error().message;
    // The session name selects the scripted behaviour: on this one the metrics command is refused
    // and the snapshot stays unanswered. If the collection waited for both commands, it would end
    // with the snapshot's time-out and not with the metrics error expected here.
    auto failing = collect_semantic_layout(*socket, "layout-fails", document, std::nullopt, std::nullopt);
    auto failed = co_await std::move(failing);
    CDP_CO_ASSERT(!failed, "a refused layout metrics command was reported as a collection");
    EXPECT_EQ(failed.error().kind, BrowserErrorKind::browser_route_unavailable);
    EXPECT_EQ(failed.error().message,
              "semantic layout collection failed: CDP Page.getLayoutMetrics failed (-32000): no layout");
    // The unanswered snapshot ends with the connection.
    auto hanging_up = cdp::call_cdp(*socket, "Fake.close", object{});
    // The call has to fail, as the endpoint drops the connection instead of replying to it.
    EXPECT_FALSE(co_await std::move(hanging_up));
  });
}

// Each frame's tree is asked for by its id, the main frame's first, and its
// nodes carry the frame's kind; on a frame's own session every kind is the
// out-of-process one. Without frames the page's one tree is asked for.
TEST(SemanticLayout, TheMainFramesTreeComesFirstAndEachFrameGivesItsKind) {
  cdp::testing::FakeBrowser fake;
  velmoran::test_support::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
    auto connecting = cdp::open_cdp_socket(fake.url());
    auto socket = co_await std::move(connecting);
    CDP_CO_ASSERT(socket, "the scripted endpoint did not accept a socket");
    const value document = object{};
    // Returns the frame ids whose trees were requested since the last time it was asked. A null
    // entry is a request without a frame id. The record starts afresh after each reading, so every
    // case below sees its own requests only. A failed read returns its message, which then shows
    // up in the comparison.
    const auto asked = [&]() -> boost::asio::awaitable<std::string> {
      auto reading = cdp::call_cdp(*socket, "Fake.axFrames", object{});
      auto read = co_await std::move(reading);
      co_return read ? boost::json::serialize(read->at("frames")) : read.error().message;
    };
    // Flattens a model into one line, with name, frame kind and, where the node has a frame
    // identity, its loader: "A=iframe/LA". The trailing space after each node is part of the
    // expected strings.
    const auto kinds = [](const SemanticModel& model) {
      std::string out;
      for (const auto& n : model.nodes) {
        out += fmt::format("{}={}{} ", n.name.value_or("?"), frame_kind_value(n.frame_kind),
                           n.frame_identity ? "/" + n.frame_identity->loader_id : "");
      }
      return out;
    };
    // The main frame M is deliberately listed between A and Z. Requesting the trees in list order
    // would give A, M, Z, so the expected M, A, Z proves that the main frame is moved to the
    // front.
    const FrameTree tree{"M", {{"A", "LA"}, {"M", "LM"}, {"Z", "LZ"}}};
    const struct {
      std::optional<FrameTree> frames;
      std::optional<std::string> frame_key;
      const char* requests;
      const char* nodes;
    } cases[] = {
        {tree, std::nullopt, R"(["M","A","Z"])", "M=main/LM A=iframe/LA Z=iframe/LZ "},
        {tree, "T-1", R"(["M","A","Z"])", "M=oopif/LM A=oopif/LA Z=oopif/LZ "},
        {FrameTree{"M", {}}, std::nullopt, "[null]", "page=main "},
        {std::nullopt, std::nullopt, "[null]", "page=main "},
    };
    for (const auto& c : cases) {
      auto collecting = collect_semantic_layout(*socket, "S1", document, c.frames, c.frame_key);
      auto collected = co_await std::move(collecting);
      CDP_CO_ASSERT(collected, collected.error().message);
      auto requested = asked();
      EXPECT_EQ(co_await std::move(requested), c.requests);
      EXPECT_EQ(kinds(*collected), c.nodes);
    }
    // The first request, for the main frame, is the one that fails. The list ["M"] below therefore
    // shows that A and Z were dropped and that no partial model was returned.
    auto failing = collect_semantic_layout(*socket, "ax-fails", document, tree, std::nullopt);
    auto failed = co_await std::move(failing);
    CDP_CO_ASSERT(!failed, "a refused accessibility read was reported as a collection");
    EXPECT_EQ(failed.error().kind, BrowserErrorKind::browser_route_unavailable);
    EXPECT_EQ(failed.error().message,
              "Accessibility.getFullAXTree failed: CDP Accessibility.getFullAXTree failed (-32000): no tree");
    auto requested = asked();
    EXPECT_EQ(co_await std::move(requested), R"(["M"])") << "the frames after a failed read are not asked for";
  });
}

// What browser_type sends for Enter, Delete and one character, and how it
// reads the node's handle and a script's yes or no from DevTools replies.
TEST(TypingEvents, KeysAndRepliesReadAsDevToolsHasThem) {
  // Enter is sent as separate events: only the char event carries the text "\r", while keyDown and
  // keyUp name the key without text. Text on keyDown as well could enter the line break twice.
  const object enter_char = enter_key_event("char");
  EXPECT_EQ(enter_char, (object{{"type", "char"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13},
                                {"nativeVirtualKeyCode", 13}, {"text", "\r"}, {"unmodifiedText", "\r"}}));
  for (std::string_view type : {"keyDown", "keyUp"}) {
    EXPECT_EQ(enter_key_event(type), (object{{"type", type}, {"key", "Enter"}, {"code", "Enter"},
                                             {"windowsVirtualKeyCode", 13}, {"nativeVirtualKeyCode", 13}}));
  }
  const auto del = delete_key_events();
  ASSERT_EQ(del.size(), 2u) << "Delete has no character event";
  EXPECT_EQ(del[0].at("type"), "keyDown");
  EXPECT_EQ(del[1].at("type"), "keyUp");
  // 46 is the Windows virtual key code of Delete, as 13 above is that of Enter.
  EXPECT_EQ(del[1].at("windowsVirtualKeyCode"), 46);
  // The emoji is one code point in four UTF-8 bytes, and it must travel as one character with
  // three events in all. A split by bytes would send broken text. It has no physical key, so no
  // key code is claimed for it and keyUp carries the key alone.
  const auto e = character_key_events("\xF0\x9F\x98\x80");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1], (object{{"type", "char"}, {"key", "\xF0\x9F\x98\x80"}, {"text", "\xF0\x9F\x98\x80"},
                          {"unmodifiedText", "\xF0\x9F\x98\x80"}}));
  EXPECT_EQ(e[2], (object{{"type", "keyUp"}, {"key", "\xF0\x9F\x98\x80"}}));

  // The readers accept the result of a call directly, so a failed DevTools command reads as "no
  // value" and the caller needs no separate check before them.
  const velmoran::Result<value> refused = velmoran::fail("CDP DOM.resolveNode failed (-32000): no node");
  EXPECT_EQ(node_object_id(parse(R"({"object":{"objectId":"7.1.2"}})")), "7.1.2");
  EXPECT_EQ(node_object_id(parse(R"({"object":{"objectId":7}})")), std::nullopt);
  EXPECT_EQ(node_object_id(refused), std::nullopt);
  const struct {
    const char* reply;
    std::optional<bool> read;
  } cases[] = {{R"({"result":{"value":true}})", true},
               {R"({"result":{"value":false}})", false},
               {R"({"result":{"value":"true"}})", std::nullopt},
               {R"({"result":{"value":1}})", std::nullopt},
               {R"({"result":{"value":null}})", std::nullopt},
               {R"({"result":{}})", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(script_bool_result(parse(c.reply)), c.read) << c.reply;
  EXPECT_EQ(script_bool_result(refused), std::nullopt);
}

// The focus readiness, the replacement selection and Enter against the
// scripted endpoint: what each sends, in order, and how each one ends.
TEST(TypingEvents, FocusReadinessSelectionAndEnterSendWhatTheyShould) {
  cdp::testing::FakeBrowser fake;
  // The waits run on this clock and not on real time, which is what allows the elapsed times below
  // to be compared exactly, with no tolerance.
  velmoran::test_support::ManualClock clock(true);
  velmoran::test_support::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
    auto connecting = cdp::open_cdp_socket(fake.url());
    auto socket = co_await std::move(connecting);
    CDP_CO_ASSERT(socket, "the scripted endpoint did not accept a socket");
    // Returns the method names sent since the last reading, each followed by a space. The record
    // is emptied by the reading, so every step below must read it even when only the next step
    // matters; otherwise its calls would be counted there.
    const auto sent = [&]() -> boost::asio::awaitable<std::string> {
      auto reading = cdp::call_cdp(*socket, "Fake.methods", object{});
      auto read = co_await std::move(reading);
      std::string out;
      if (!read) co_return read.error().message;
      for (const auto& m : read->at("methods").as_array()) out += std::string(m.as_string()) + " ";
      co_return out;
    };
    // The session string tells the endpoint how to behave: "value:X" makes a script return X, and
    // "focus-refused" makes DOM.focus fail. The other fields are fixed, as the replies do not
    // depend on them.
    const auto node = [&](std::string session) { return TypingNode{*socket, std::move(session), 42, "obj-1"}; };
    // Only the method name is recorded, not its parameter, so the same text stands for switching
    // emulation on and for switching it off.
    const std::string on = "Emulation.setFocusEmulationEnabled ";
    const std::string round = "DOM.focus Runtime.callFunctionOn ";
    const std::string not_ready = "the exact editable ref did not become focus-ready under CDP emulation";

    // A node that cannot be focused fails at once, and emulation goes off.
    auto refusing = await_focus_ready(clock, node("focus-refused"));
    auto refused = co_await std::move(refusing);
    EXPECT_EQ(refused, not_ready + ": CDP DOM.focus failed (-32000): not focusable");
    CDP_AWAIT(sent1, sent());
    // One focus attempt and no script call: the refusal ends the wait without using up the
    // remaining rounds. The second emulation call is the switch back off, so a failed wait leaves
    // no emulation behind.
    EXPECT_EQ(sent1, on + "DOM.focus " + on);

    // A page that never reports focus: twenty rounds 25 ms apart.
    const auto before = clock.now();
    // The script returns the text "true" and not the boolean, so no round counts as ready.
    auto waiting = await_focus_ready(clock, node("value:\"true\""));
    auto unready = co_await std::move(waiting);
    EXPECT_EQ(unready, not_ready);
    std::string rounds;
    for (int i = 0; i < 20; ++i) rounds += round;
    CDP_AWAIT(sent2, sent());
    EXPECT_EQ(sent2, on + rounds + on);
    // Twenty rounds of 25 ms make 500 ms, which means the pause follows the last round too. The
    // error above has no cause appended, because no command failed.
    EXPECT_EQ(clock.now() - before, std::chrono::milliseconds(500));

    // Ready at once: one round, a 100 ms settle, one more focus, and
    // emulation stays on for the caller.
    const auto ready_at = clock.now();
    auto readying = await_focus_ready(clock, node("value:true"));
    auto ready = co_await std::move(readying);
    EXPECT_EQ(ready, std::nullopt);
    CDP_AWAIT(sent3, sent());
    // There is no closing emulation call in this list. On success the caller takes over the duty
    // of switching it off once the typing is done.
    EXPECT_EQ(sent3, on + round + "DOM.focus ");
    EXPECT_EQ(clock.now() - ready_at, std::chrono::milliseconds(100));

    // The count of what was selected, or why the ref is not a text field.
    const std::string not_text =
        "the ref is not a text input, textarea, or contenteditable element, so its content cannot be selected for "
        "replacement";
    // A count of 0 is a valid answer: the field is empty and there was nothing to select. The
    // script's -1 means the element is not a text field, and a reply that is no usable count gets
    // the same sentence: a fraction, null, or 9223372036854775808, which is 2^63 and one more than
    // a signed 64-bit integer can hold.
    const std::pair<std::string, std::string> selections[] = {
        {"value:0", "0"}, {"value:5", "5"}, {"value:-1", not_text}, {"value:2.5", not_text},
        {"value:null", not_text}, {"value:9223372036854775808", not_text}};
    for (const auto& [session, want] : selections) {
      auto selecting = select_ref_content(node(session));
      auto selected = co_await std::move(selecting);
      EXPECT_EQ(selected ? std::to_string(*selected) : selected.error().message, want) << session;
    }
    CDP_AWAIT(selects, sent());
    // Six selections, six script calls: neither a rejected element nor an unusable count causes a
    // second attempt.
    EXPECT_EQ(selects, "Runtime.callFunctionOn Runtime.callFunctionOn Runtime.callFunctionOn Runtime.callFunctionOn "
                       "Runtime.callFunctionOn Runtime.callFunctionOn ");

    // Enter stops at its first refused event and stays started.
    for (std::string_view type : {"keyDown", "char"}) {
      // The state is an output the caller can still read after a failure. It has to say started
      // even when the very first event is refused, so that the caller does not report that nothing
      // was sent. Refusing keyDown leaves one event on record, and refusing char leaves two.
      EnterState state = EnterState::none;
      auto pressing = press_enter_key(node("key-fails:" + std::string(type)), state);
      auto pressed = co_await std::move(pressing);
      EXPECT_FALSE(pressed) << type;
      EXPECT_EQ(state, EnterState::started) << type;
      CDP_AWAIT(sent_keys, sent());
      EXPECT_EQ(sent_keys, type == "char" ? "Input.dispatchKeyEvent Input.dispatchKeyEvent "
                                                            : "Input.dispatchKeyEvent ")
          << type;
    }
    EnterState state = EnterState::none;
    auto pressing = press_enter_key(node("S1"), state);
    EXPECT_TRUE(co_await std::move(pressing));
    // The state reaches pressed only when the whole key sequence went through, so it tells a
    // finished Enter from one that broke off.
    EXPECT_EQ(state, EnterState::pressed);
  });
}

// What a download call refuses before it touches a browser, in the order it
// looks: the session, the host's approval, then the destination.
TEST(DownloadChecks, SessionThenApprovalThenRootBeforeAnyBrowserWork) {
  velmoran::test_support::TempDir scratch;
  // The path is made canonical first, because a temporary folder can itself lie behind a symlink
  // and the destination check accepts canonical paths only.
  const std::string root = std::filesystem::canonical(scratch.path()).string();
  struct Case {
    const char* arguments;
    bool approved;
    std::string_view text;
    std::string_view code;  // the refusal's, when it is one
  } cases[] = {
      {R"({"_session_id":"s1"})", true, "Missing required string field: session", ""},
      {R"({"session":"   "})", true, "browser_download requires an explicit non-default session", ""},
      {R"({"session":"default"})", true, "browser_download requires an explicit non-default session", ""},
      {R"({"session":"Default","destination_root":"landing"})", false, "", "browser_consent_required"},
      {R"({"session":"s1","destination_root":"landing"})", true, "destination_root must be absolute", ""},
      {R"({"session":"s1"})", true, "", "browser_binding_stale"},
  };
  for (const auto& c : cases) {
    testing::SimEngine rig;
    // These defaults are complete, so a call fails only through what its row changes. The members
    // of the row are written over them: "landing" replaces the valid root, for example.
    object arguments{{"target_id", "bt-none"}, {"tab_id", "tab-1"}, {"ref", "p1:1"}, {"destination_root", root}};
    const value given = parse(c.arguments);
    for (const auto& member : given.as_object()) arguments[member.key()] = member.value();
    engine::testing::TestRuntime runtime{[](engine::ToolRegistry&) {}};
    engine::AuthorizationContext authorization;
    engine::CallOptions options;
    options.download_approved = c.approved;
    // The scope holds a plain pointer to this value, so it is declared before the scope and
    // outlives it.
    const engine::CallSession who = engine::testing::naming({}, value(arguments));
    engine::CallScope scope{*runtime.runtime, authorization, options, nullptr};
    scope.session = &who;
    auto answer = testing::run(rig.io, browser_download_call(rig.engine, &scope, value(arguments)));
    EXPECT_EQ(answer.error(), c.code.empty()) << c.arguments;  // a refusal is an answer, not a tool error
    EXPECT_EQ(answer.refusal_code().value_or(""), c.code) << c.arguments;
    // Rows that expect a refusal leave the text empty and are judged by the code alone.
    if (!c.text.empty()) {
      EXPECT_EQ(answer.first_text() ? *answer.first_text() : "", c.text) << c.arguments;
    }
  }
}

// The three file-system proofs around a download, each refusal with its
// sentence, against a real folder.
TEST(DownloadChecks, RootAndCompletedFileAreProvenInPlace) {
  namespace stdfs = std::filesystem;
  velmoran::test_support::TempDir scratch;
  const stdfs::path dir = stdfs::canonical(scratch.path());
  // The scratch folder gets one entry for each way a root can be wrong: a real directory, a plain
  // file and a link to the directory.
  stdfs::create_directory(dir / "landing");
  std::ofstream(dir / "plain.txt") << "x";
  stdfs::create_directory_symlink(dir / "landing", dir / "alias");
  // The two link rows differ on purpose. "alias" is itself a symlink and gets the symlink
  // sentence, while "alias/." leads through the link to the directory and is caught by the
  // canonical form instead. The dotted spellings of "landing" all reach the right folder and are
  // refused all the same, because the path must be canonical as given and is not tidied up for the
  // caller.
  const std::pair<std::string, std::string_view> roots[] = {
      {"landing", "destination_root must be absolute"},
      {(dir / "none").string(), "destination_root must be an existing directory"},
      {(dir / "plain.txt").string(), "destination_root must be an existing directory"},
      {(dir / "alias").string(), "destination_root must name the directory directly, not a symlink"},
      {(dir / "landing" / ".." / "landing").string(), "destination_root must already be in canonical form"},
      {(dir / "alias" / ".").string(), "destination_root must already be in canonical form"},
      {(dir / "landing" / ".").string(), "destination_root must already be in canonical form"},
      {(dir / "." / "landing").string(), "destination_root must already be in canonical form"},
  };
  for (const auto& [given, sentence] : roots) {
    auto checked = check_destination_root(given);
    ASSERT_FALSE(checked) << given;
    EXPECT_EQ(checked.error().message, sentence) << given;
  }
  const stdfs::path root = dir / "landing";
  // Trailing slashes are the one looseness allowed. The returned path has none, and that matters:
  // std::filesystem treats "landing/" and "landing" as different paths, so the equality below
  // would fail if they were kept.
  for (const std::string& spelled : {root.string(), root.string() + "/", root.string() + "//"}) {
    auto checked = check_destination_root(spelled);
    ASSERT_TRUE(checked) << spelled << ": " << checked.error().message;
    EXPECT_EQ(*checked, root);
  }

  // The size of 12345 bytes is written here so that the check below proves the size was measured
  // from the file.
  std::ofstream(root / "4f2d-9a1c") << std::string(12345, 'd');
  stdfs::create_directory(root / "folder");
  stdfs::create_symlink(dir / "plain.txt", root / "link");
  auto size = verify_completed_download(root, "4f2d-9a1c");
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, 12345u);
  // The first five ids are refused for their form, since an id must be one plain file name; ".."
  // or "a/b" would otherwise point away from the root. The rest are well formed and are judged by
  // what lies on disk. The link is refused although it leads to a regular file, because the entry
  // itself has to be that file.
  const std::pair<std::string, std::string_view> ids[] = {
      {"", "the browser returned an invalid opaque download id"},
      {".", "the browser returned an invalid opaque download id"},
      {"..", "the browser returned an invalid opaque download id"},
      {"a/b", "the browser returned an invalid opaque download id"},
      {"/abs", "the browser returned an invalid opaque download id"},
      {"gone", "the completed download could not be proven inside the approved directory"},
      {"folder", "the completed download is not a direct regular file"},
      {"link", "the completed download is not a direct regular file"},
  };
  for (const auto& [id, sentence] : ids) {
    auto refused = verify_completed_download(root, id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message, sentence) << id;
    EXPECT_EQ(refused.error().kind, BrowserErrorKind::browser_action_unavailable) << id;
  }
  // The approved folder swapped for a link after the root check: the file
  // now lies elsewhere.
  stdfs::create_directory(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "4f2d-9a1c") << "y";
  stdfs::rename(root, dir / "moved");
  stdfs::create_directory_symlink(dir / "elsewhere", root);
  // The id is well formed and a regular file of that name can be reached through the root path, so
  // only resolving the path shows that it now lies in "elsewhere".
  auto escaped = verify_completed_download(root, "4f2d-9a1c");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message, "the completed download escaped the approved directory");
  // This removes the link and not the folder behind it. The original folder then goes back into
  // place, as the removal checks below need its files.
  stdfs::remove(root);
  stdfs::rename(dir / "moved", root);

  // None of these calls may delete anything: no id, an id with no file, a symlink, and a name that
  // leads out of the folder. The removal has no result to test, so the entries are checked on disk
  // afterwards: the finished file, the link and the file the link points to.
  remove_unfinished_download(root, std::nullopt);
  remove_unfinished_download(root, "gone");
  remove_unfinished_download(root, "link");
  remove_unfinished_download(root, "..");
  EXPECT_TRUE(stdfs::exists(root / "4f2d-9a1c"));
  EXPECT_TRUE(stdfs::exists(dir / "plain.txt"));
  EXPECT_TRUE(stdfs::is_symlink(root / "link"));
  // The same call with the id of a regular file does delete it, which shows that the calls above
  // did nothing because of their ids.
  remove_unfinished_download(root, "4f2d-9a1c");
  EXPECT_FALSE(stdfs::exists(root / "4f2d-9a1c"));
}

// Two runtimes of one process each have a browser engine and an executor of
// their own; their downloads still change the browser-wide setting one at a
// time.
TEST(DownloadChecks, OneDownloadAtATimeInTheWholeProcess) {
  namespace asio = boost::asio;
  // The two contexts stand for the two runtimes. No thread runs them; they are polled by hand, so
  // the test decides exactly when either side may advance.
  asio::io_context first_runtime;
  asio::io_context second_runtime;
  std::optional<GateGuard> held;
  std::optional<GateGuard> next;
  const auto take = [](std::optional<GateGuard>& into) -> asio::awaitable<void> {
    auto acquiring = acquire_download_behavior_lock();
    into.emplace(co_await std::move(acquiring));
  };
  const auto settle = [&] {
    // Releasing the lock on one context can post the wake-up to the other, so a single pass might
    // miss it; the rounds alternate until such hand-overs are through. restart() is needed before
    // each poll because a context that has run out of work is stopped, and polling a stopped one
    // does nothing.
    for (int round = 0; round < 10; ++round) {
      first_runtime.restart();
      first_runtime.poll();
      second_runtime.restart();
      second_runtime.poll();
    }
  };
  // The first holder is settled before the second one starts. Started together, the order in which
  // they take the lock would not be fixed.
  asio::co_spawn(first_runtime, take(held), asio::detached);
  settle();
  ASSERT_TRUE(held);
  asio::co_spawn(second_runtime, take(next), asio::detached);
  settle();
  EXPECT_FALSE(next) << "the second runtime's download waits for the first";
  // Destroying the guard is what releases the lock, and the settling after it lets the waiting
  // coroutine resume on its own context.
  held.reset();
  settle();
  EXPECT_TRUE(next);
  // The lock belongs to the whole process, so the second guard is released as well and the
  // contexts are polled once more before they are destroyed.
  next.reset();
  settle();
}

// The upload element is judged by its name and its (name, value) attribute
// pairs alone: case aside, nothing is trimmed or guessed.
TEST(FileInput, OnlyAnInputOfTypeFileQualifies) {
  // DevTools gives attributes as one flat list of alternating names and values, so position
  // decides. In ["name","type"] the word type is a value, and in ["value","type","file"] the pair
  // is value=type with file left over as a name; neither is a file input. A type without a value,
  // a trailing space in "file " and a node that is not an object are all refused without an error.
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"node":{"nodeName":"INPUT","attributes":["id","u","TYPE","FILE"]}})", true},
      {R"({"node":{"nodeName":"input","attributes":["type","file","multiple",""]}})", true},
      {R"({"node":{"nodeName":"input","attributes":["type","file "]}})", false},
      {R"({"node":{"nodeName":"input","attributes":["name","type"]}})", false},
      {R"({"node":{"nodeName":"input","attributes":["value","type","file"]}})", false},
      {R"({"node":{"nodeName":"input","attributes":["type"]}})", false},
      {R"({"node":{"nodeName":"input"}})", false},
      {R"({"node":{"nodeName":"button","attributes":["type","file"]}})", false},
      {R"({"node":{"nodeName":"inputs","attributes":["type","file"]}})", false},
      {R"({"node":"input"})", false},
  };
  for (const auto& [reply, qualifies] : cases) EXPECT_EQ(is_file_input_node(parse(reply)), qualifies) << reply;
}

// A linked parent directory is followed to the file itself, and every entry
// is kept, a repeated one too.
TEST(FileInput, UploadPathsAreTheFilesThemselvesInOrder) {
  velmoran::test_support::TempDir dir;
  std::filesystem::create_directory(dir.path() / "real");
  std::ofstream(dir.path() / "real" / "one.txt") << "1";
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  const std::string through_link = (dir.path() / "linked" / "one.txt").string();
  auto paths = collect_upload_paths(boost::json::array{through_link, through_link});
  ASSERT_TRUE(paths) << paths.error().full();
  // The expected path goes through "real", not "linked", so the comparison fails if the link in
  // the path is kept. The doubled entry shows that the list is not treated as a set.
  const std::string real = std::filesystem::canonical(dir.path() / "real" / "one.txt").string();
  EXPECT_EQ(*paths, (std::vector<std::string>{real, real}));
}

TEST(InputPoint, BoxCentreAndViewportArithmetic) {
  // The centre is the mean of the four corners: x is (10 + 30 + 30 + 10) / 4 = 20 and y is (20 +
  // 20 + 40 + 40) / 4 = 30. Only the first eight numbers count, so the two 99s at the end change
  // nothing.
  auto centre = content_quad_center(parse(R"({"model":{"content":[10,20,30,20,30,40,10,40,99,99]}})"));
  ASSERT_TRUE(centre);
  EXPECT_EQ(*centre, (ViewportPoint{20, 30}));
  // Seven numbers do not make four corners, and one entry that is not a number spoils the whole
  // box. Each of these replies is reported as a stale ref, which sends the caller back for a new
  // snapshot.
  for (auto bad : {R"({"model":{"content":[10,20,30,20,30,40,10]}})", R"({"model":{"content":[10,"x",30,20,30,40,10,40]}})",
                   R"({"model":[]})", R"({})"}) {
    auto refused = content_quad_center(parse(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "the ref's node returned an unusable layout box");
    EXPECT_EQ(refused.error().kind, BrowserErrorKind::browser_ref_stale);
  }
  auto viewport = read_layout_viewport(parse(
      R"({"cssVisualViewport":{"clientWidth":800,"clientHeight":600},"cssLayoutViewport":{"pageX":0,"pageY":1000}})"));
  ASSERT_TRUE(viewport);
  // The right edge is exclusive: with a width of 800, the point 799.5 is inside and 800 is already
  // outside.
  EXPECT_TRUE(inside_viewport(*viewport, {799.5, 10}));
  EXPECT_FALSE(inside_viewport(*viewport, {800, 10}));
  EXPECT_FALSE(inside_viewport(*viewport, {-1, 10}));
  // Input points are relative to the viewport, so the scroll offset is added to get document
  // coordinates: 1000 scrolled plus 50 gives 1050.
  EXPECT_EQ(document_coordinate(viewport->page_y + 50), 1050);
  // A viewport without width cannot contain a point, so it is refused on reading. The reply below
  // is refused because it lacks the layout viewport and with it the scroll offset.
  EXPECT_FALSE(read_layout_viewport(parse(
      R"({"cssVisualViewport":{"clientWidth":0,"clientHeight":600},"cssLayoutViewport":{"pageX":0,"pageY":0}})")));
  EXPECT_FALSE(read_layout_viewport(parse(R"({"cssVisualViewport":{"clientWidth":800,"clientHeight":600}})")));
  // Converting a double outside the integer's range is undefined in C++, so the value is limited
  // first: 1e300 becomes the largest 64-bit integer and NaN becomes 0. Fractions are cut toward
  // zero, so -2.7 gives -2 and not -3.
  EXPECT_EQ(document_coordinate(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(document_coordinate(-2.7), -2);
  EXPECT_EQ(document_coordinate(std::nan("")), 0);

  // The sentence shows the point rounded, (20, 31), while the detail object keeps the exact 20.4
  // and 30.6 for a program to use.
  const auto covered = trusted_point_refusal(HitOutcome::covered, {20.4, 30.6});
  EXPECT_EQ(covered.message,
            "the ref's trusted input point (20, 31) does not hit the ref's element (another element covers it), so a "
            "trusted event would land elsewhere; nothing was sent. Refresh page state, or use "
            "input_route=\"dom_event\" to dispatch on the element itself");
  EXPECT_EQ(*covered.detail, parse(R"({"requested_route":"trusted","hit_test":"covered","x":20.4,"y":30.6,
      "alternative_route":"dom_event","alternative_requires_ref":true,"trusted_delivery_attempted":false})"));
}

TEST(ActionSteps, SessionRouteAndDeliveryWords) {
  engine::testing::TestRuntime runtime{[](engine::ToolRegistry&) {}};
  engine::AuthorizationContext authorization;
  engine::CallOptions options;
  engine::CallScope bare{*runtime.runtime, authorization, options, nullptr};
  // What the session stage found: the session the call runs in and the one
  // its `session` names.
  const std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>> sessions[] = {
      {"s7", "default", std::nullopt},
      {"s7", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "Default", "Default"},
      {"s7", std::nullopt, "s7"},
      {"s7", "s8", "s8"},
  };
  for (const auto& [runs_in, named, expected] : sessions) {
    const engine::CallSession who{runs_in, std::nullopt, std::nullopt, named};
    engine::CallScope scoped = bare;
    scoped.session = &who;
    EXPECT_EQ(session_scope(&scoped), expected) << runs_in.value_or("-") << " " << named.value_or("-");
  }
  // A call without a scope is handled like one without a session, so the two functions can be
  // given a null pointer.
  EXPECT_EQ(session_scope(nullptr), std::nullopt);
  EXPECT_EQ(*require_session_scope(nullptr).error().first_text(), kSessionScopeSentence);
  // A value that is not a string counts as absent and selects the trusted route, while a string
  // that is spelled differently is an error.
  EXPECT_EQ(parse_input_route(parse(R"({"input_route":7})")), InputRoute::trusted);
  EXPECT_EQ(parse_input_route(parse(R"({"input_route":"Trusted"})")).error().full(),
            R"(input_route must be "trusted" or "dom_event", got "Trusted")");
}

TEST(ClickReadback, EveryOutcomeMakesAValidRecord) {
  for (auto outcome : {kReadbackChanged, kReadbackOutsideTarget, kReadbackUnchanged, kReadbackUnavailable}) {
    for (auto route : {InputRoute::trusted, InputRoute::dom_event}) {
      // Four outcomes on two routes give eight records, and each must pass the contract's own
      // check, for which an empty optional means valid. Evidence is attached only when the outcome
      // was observed, so an unavailable readback does not claim any. The requested delivery
      // follows from the route alone: foreground for trusted and background for dom_event.
      const auto record = dom_click_action_record(outcome, route, true);
      EXPECT_EQ(contract::check_action_record(record), std::nullopt);
      EXPECT_EQ(record.evidence.size(), outcome.observed ? 1u : 0u);
      EXPECT_EQ(record.requested_delivery, route == InputRoute::trusted ? engine::ActionDeliveryMode::foreground
                                                                         : engine::ActionDeliveryMode::background);
    }
  }
  EXPECT_EQ(dom_click_action_record(kReadbackUnchanged, InputRoute::dom_event, false).evidence[0].detail,
            "bounded semantic target state remained unchanged");
}

// Every descriptor as a client sees it, and every input schema compiles
// under the strict validator.
TEST(BrowserCatalogue, DescriptorsMatchTheGoldenAndCompile) {
  object all;
  object schemas;
  // The descriptors are collected twice: complete under their names for the golden comparison, and
  // as bare schemas for the validator. A tool that is not listed here is covered by neither check.
  for (const auto& d : {browser_navigate_descriptor(), browser_motion_policy_descriptor(), browser_click_descriptor(),
                        browser_type_descriptor(), browser_select_descriptor(), browser_dialog_descriptor(),
                        browser_set_input_files_descriptor(), browser_download_descriptor(), browser_pointer_descriptor()}) {
    all[d.name] = object{{"description", d.description}, {"inputSchema", d.input_schema},
                         {"annotations", object{{"readOnlyHint", d.annotations.read_only},
                                                {"destructiveHint", d.annotations.destructive},
                                                {"idempotentHint", d.annotations.idempotent},
                                                {"openWorldHint", d.annotations.open_world}}}};
    schemas[d.name] = d.input_schema;
  }
  const std::string golden = ::velmoran::test_support::source_dir() + "/tests/fixtures/browser/action_descriptors.json";
  const std::string text = boost::json::serialize(all);
  // With QUV_WRITE_GOLDEN set, the file is rewritten before it is read, so that run compares the
  // text with itself and passes; the change then has to be judged from the file's diff.
  if (std::getenv("QUV_WRITE_GOLDEN")) std::ofstream(golden) << text << "\n";
  std::ifstream in(golden);
  std::stringstream kept;
  kept << in.rdbuf();
  // Both sides are parsed before they are compared, so spacing, the final newline and the order of
  // keys in the file do not matter.
  EXPECT_EQ(parse(kept.str()), parse(text));

  // Each instance is a pair of a tool name and arguments, and the answers expected at the end are
  // in the same order. Accepted are the complete drag, the click without a session and the motion
  // policy. Rejected are the hover without session, ref or point, the dialog action spelled
  // "Accept", and the select call with the key "colour".
  boost::json::array instances{boost::json::array{"browser_pointer", parse(R"({"target_id":"t","tab_id":"a","session":"s","action":"drag","ref":"p1:1","to_x":1,"to_y":2})")},
                               boost::json::array{"browser_pointer", parse(R"({"target_id":"t","tab_id":"a","action":"hover"})")},
                               boost::json::array{"browser_dialog", parse(R"({"target_id":"t","tab_id":"a","action":"Accept"})")},
                               boost::json::array{"browser_click", parse(R"({"target_id":"t","tab_id":"a","x":1,"y":2})")},
                               boost::json::array{"browser_select", parse(R"({"target_id":"t","tab_id":"a","ref":"p1:1","colour":1})")},
                               boost::json::array{"browser_motion_policy", parse(R"({"target_id":"t","tab_id":"a","mode":"reduce"})")}};
  int status = 0;
  // The validator runs as a separate node process that gets the schemas and instances on its
  // standard input, so node must be on the path. Its output is printed when the status is not 0,
  // since it then says what went wrong.
  const std::string answer = velmoran::test_support::run_with_input(
      "node " + ::velmoran::test_support::source_dir() + "/tests/peers/schema_check.mjs",
      boost::json::serialize(object{{"schemas", schemas}, {"instances", instances}}), status);
  ASSERT_EQ(status, 0) << answer;
  const auto verdicts = parse(answer);
  for (const auto& [name, compiled] : verdicts.at("compiled").as_object()) EXPECT_EQ(compiled, true) << name;
  EXPECT_EQ(verdicts.at("verdicts"), parse("[true,false,false,true,false,true]"));
}

// A page that changed under an action's call is a stale ref, whether the
// call never ran or the page navigated while it ran; other failures are the
// command's own.
TEST(PageGone, StaleRefsAndTheFailuresThatAreNot) {
  struct Case {
    std::string error;
    bool stale;
  };
  // The errors carry the full DevTools prefix, so the signs must be found inside a longer text.
  // The destroyed context has the same code, -32000, as the stale rows, which shows that the
  // wording decides and not the number.
  const Case cases[] = {
      {"CDP Runtime.callFunctionOn failed (-32000): Cannot find context with specified id", true},
      {"CDP Runtime.callFunctionOn failed (-32000): Could not find object with given id", true},
      {"CDP Runtime.callFunctionOn failed (-32000): Inspected target navigated or closed", true},
      {"CDP Runtime.callFunctionOn failed (-32000): Execution context was destroyed.", false},
      {"the DevTools connection closed", false},
  };
  for (const auto& c : cases) {
    const auto gone = page_gone_refusal(velmoran::Error(c.error));
    EXPECT_EQ(gone.has_value(), c.stale) << c.error;
    if (gone) {
      EXPECT_EQ(gone->kind, cdp::BrowserErrorKind::browser_ref_stale) << c.error;
    }
  }
}

// A ref's frame is proven again from the live browser before an action:
// the session its node is addressed on, or the refusal, and on a stale
// frame the tab's refs are forgotten.
TEST(FrameRevalidation, TheRefsFrameIsProvenOrRefusedAndAStaleOneForgetsTheTabsRefs) {
  cdp::testing::FakeBrowser fake;
  testing::SimEngine rig;
  BrowserBinding binding;
  TabEntry tab;
  tab.tab_id = "tab-1";
  binding.tabs.emplace_back("tab-1", tab);
  const std::string target = rig.engine.bindings.insert_binding("s", binding);
  // The tab starts each case with one stored snapshot, so an empty list afterwards means that the
  // revalidation dropped the refs.
  const auto refs_kept = [&] {
    auto bound = rig.engine.bindings.lookup_binding("s", target);
    return bound && !bound->tabs.front().second.semantic_states.empty();
  };
  // There are two session ids in the event: the outer one is the session it arrives on, which
  // tells whose child the frame is, and the inner one is the new session of the frame itself.
  const auto attached = [](const char* session, const char* type, const char* target_id, const char* frame_session = "FS") {
    return object{{"method", "Target.attachedToTarget"},
                  {"sessionId", session},
                  {"params",
                   object{{"sessionId", frame_session}, {"targetInfo", object{{"type", type}, {"targetId", target_id}}}}}};
  };
  // The main frame stays M/LM, and only the loader of its child F varies. A frame keeps its id
  // when it navigates and gets a new loader, so the pair of both identifies one document.
  const auto tree = [](const char* child_loader) {
    return object{{"result", object{{"frameTree", object{{"frame", object{{"id", "M"}, {"loaderId", "LM"}}},
                                                        {"childFrames", boost::json::array{object{
                                                            {"frame", object{{"id", "F"}, {"loaderId", child_loader}}}}}}}}}}};
  };
  const auto error = [](int code) { return object{{"error", object{{"code", code}, {"message", "no"}}}}; };
  const std::string em = "\xE2\x80\x94";
  const std::optional<std::string> none;
  const FrameIdentity first{"F", "L1"};
  const FrameIdentity oop{"F", "L2"};
  struct Case {
    const char* page_session;
    RefFrame ref;
    std::string answer;  // the session, or the refusal's code and text
    bool cleared;
  };
  // Refs are forgotten only where the frame is proven to have changed or gone: F with loader L0
  // when the page reports L1, a frame G that is not in the tree, or an OOPIF that is no longer
  // attached. When the browser could not answer, the refs stay, since nothing was learned about
  // them. They also stay for an OOPIF ref without an identity, where the fault lies in that one
  // ref.
  const std::vector<Case> cases = {
      {"plain", {none, std::nullopt}, "plain", false},
      {"same", {none, first}, "same", false},
      {"same", {none, FrameIdentity{"F", "L0"}},
       "browser_ref_stale: the ref's frame navigated or was removed since the snapshot " + em +
           " re-run get_browser_state to re-snapshot",
       true},
      {"same", {none, FrameIdentity{"G", "L1"}},
       "browser_ref_stale: the ref's frame navigated or was removed since the snapshot " + em +
           " re-run get_browser_state to re-snapshot",
       true},
      {"unknown", {none, first},
       "browser_route_unavailable: the browser no longer reports its frame tree " + em +
           " the ref's frame identity cannot be re-proven",
       false},
      {"failing", {none, first},
       "browser_route_unavailable: Page.getFrameTree failed during frame revalidation: CDP Page.getFrameTree "
       "failed (-32000): no",
       false},
      {"malformed", {none, first},
       "browser_route_unavailable: Page.getFrameTree failed during frame revalidation: Page.getFrameTree returned "
       "a malformed frame tree",
       false},
      {"page", {"T-O", std::nullopt}, "browser_ref_stale: the OOPIF ref carries no provable frame identity", false},
      {"page", {"T-O", oop}, "FS", false},
      {"page", {"T-O", first},
       "browser_ref_stale: the ref's cross-process frame navigated since the snapshot " + em +
           " re-run get_browser_state to re-snapshot",
       true},
      {"page", {"T-X", oop},
       "browser_ref_stale: the ref's cross-process frame is no longer attached beneath the bound tab " + em +
           " re-run get_browser_state to re-snapshot",
       true},
      {"bare", {"T-O", oop},
       "browser_ref_stale: the ref's cross-process frame is no longer attached beneath the bound tab " + em +
           " re-run get_browser_state to re-snapshot",
       true},
      {"no-attach", {"T-O", oop},
       "browser_route_unavailable: the browser no longer supports capability-tested OOPIF attachment " + em +
           " the ref's cross-process frame cannot be re-proven",
       false},
      {"attach-fails", {"T-O", oop},
       "browser_route_unavailable: Target.setAutoAttach failed during frame revalidation: CDP "
       "Target.setAutoAttach failed (-32000): no",
       false},
  };
  const auto script = [](const char* method, const char* session, object reply, boost::json::array events = {}) {
    return object{{"method", method}, {"sessionId", session}, {"reply", std::move(reply)}, {"events", std::move(events)}};
  };
  // The code -32601 is JSON-RPC's "method not found" and leads to the answers saying that the
  // browser no longer reports or supports something. The code -32000 is an ordinary failure, and
  // its text is passed on.
  const std::vector<object> scripts = {
      script("Page.getFrameTree", "same", tree("L1")),
      script("Page.getFrameTree", "unknown", error(-32601)),
      script("Page.getFrameTree", "failing", error(-32000)),
      // Only the iframe attached beneath the page session counts.
      script("Target.setAutoAttach", "page", object{{"result", object{}}},
             {attached("other", "iframe", "T-O", "FO"), attached("page", "page", "T-X"), attached("page", "worker", "T-X"),
              attached("page", "iframe ", "T-X"), attached("page", "iframe", "T-O")}),
      script("Page.getFrameTree", "FS", tree("L2")),
      script("Target.setAutoAttach", "bare", object{{"result", object{}}}),
      script("Target.setAutoAttach", "no-attach", error(-32601)),
      script("Target.setAutoAttach", "attach-fails", error(-32000)),
  };
  // The lambda is called on the spot and its coroutine handed to run. The closure holding the
  // captures is a temporary of this statement and lives until run returns, so the references
  // remain valid across each co_await.
  testing::run(rig.io, [&]() -> boost::asio::awaitable<void> {
    auto connecting = cdp::open_cdp_socket(fake.url());
    auto socket = co_await std::move(connecting);
    CDP_CO_ASSERT(socket, "the scripted endpoint did not accept a socket");
    for (const auto& params : scripts) {
      auto scripting = cdp::call_cdp(*socket, "Fake.script", params);
      (void)co_await std::move(scripting);
    }

    for (const auto& c : cases) {
      // A fresh snapshot with one ref is stored for every case; without it, the first case that
      // clears the refs would make all later ones look cleared too.
      auto state = std::make_shared<SemanticState>();
      state->refs[1] = RefTarget{};
      rig.engine.bindings.store_snapshot_state("s", target, "tab-1", state, std::nullopt);
      auto proving = revalidate_ref_frame(rig.engine, "s", target, "tab-1", *socket, c.page_session, c.ref);
      auto proven = co_await std::move(proving);
      const std::string answer =
          proven ? *proven
                 : std::string(cdp::browser_error_code(proven.error().kind)) + ": " + proven.error().message;
      EXPECT_EQ(answer, c.answer) << c.page_session;
      if (!proven) {
        EXPECT_FALSE(proven.error().detail) << c.page_session;
      }
      EXPECT_EQ(refs_kept(), !c.cleared) << c.answer;
    }
    // A ref without frame data costs no round trip.
    auto listing = cdp::call_cdp(*socket, "Fake.methods", object{});
    (void)co_await std::move(listing);
    // The listing just before empties the record of sent methods, so the empty list expected at
    // the end covers this call alone.
    auto plain = revalidate_ref_frame(rig.engine, "s", target, "tab-1", *socket, "plain", RefFrame{});
    EXPECT_EQ(co_await std::move(plain), "plain");
    auto after = cdp::call_cdp(*socket, "Fake.methods", object{});
    auto methods = co_await std::move(after);
    CDP_CO_ASSERT(methods, methods.error().message);
    EXPECT_EQ(boost::json::serialize(methods->at("methods")), "[]");
  }());
}


// A reply too large for the browser is read again at bounded depths down to
// 1, and what the bounded reply left out is asked for node by node.
TEST(DomDocument, ASizeFailureWalksTheWholeLadderAndTruncatedNodesAreHydrated) {
  cdp::testing::FakeBrowser fake;
  boost::asio::io_context io;
  const auto error = [](const std::string& message) {
    return object{{"error", object{{"code", -32000}, {"message", message}}}};
  };
  const auto result = [](const char* json) { return object{{"result", parse(json)}}; };
  // The full read and every depth but the last fail, each in words of its own.
  boost::json::array sized{error("Message is too large")};
  for (int depth : {256, 128, 64, 32, 16, 8, 4, 2}) {
    sized.push_back(error("Serialization failed at " + std::to_string(depth)));
  }
  struct Case {
    std::string session;
    boost::json::array replies;
    object reply;
    std::string answer;
    std::vector<std::string> methods;
  };
  const std::string complete =
      R"({"root":{"nodeType":9,"backendNodeId":1,"childNodeCount":1,"children":[{"nodeType":1,"backendNodeId":2}]}})";
  // The root counts three children and the bounded reply holds two of them.
  const std::string whole = R"({"nodeType":9,"backendNodeId":1,"childNodeCount":3,"children":[)"
                            R"({"nodeType":1,"backendNodeId":2},{"nodeType":1,"backendNodeId":3},)"
                            R"({"nodeType":1,"backendNodeId":4}]})";
  const std::string partial = R"({"root":{"nodeType":9,"backendNodeId":1,"childNodeCount":3,"children":[)"
                              R"({"nodeType":1,"backendNodeId":2},{"nodeType":1,"backendNodeId":3}]}})";
  // A time-out first takes the short ladder (8, 4, 2, 1); the ladder is
  // chosen by the first failure alone, so a size failure followed by
  // time-outs walks all nine depths.
  const std::string timed = "CDP DOM.getDocument timed out after 20s";
  // Four numbered time-outs answer the full read and the depths 8, 4 and 2, and the standing reply
  // ending in "last" answers depth 1. That makes five requests, and the "last" in the expected
  // text shows that the final failure is the one reported.
  boost::json::array timeouts;
  for (int i = 0; i < 4; ++i) timeouts.push_back(error(timed + " " + std::to_string(i)));
  // One size failure and eight time-outs are queued, and the standing time-out is the tenth
  // answer. Ten requests are the full read plus nine depths; had the ladder been chosen anew after
  // the first time-out, there would be fewer.
  boost::json::array size_then_timeouts{error("Message is too large")};
  for (int i = 0; i < 8; ++i) size_then_timeouts.push_back(error(timed));
  // Past 50000 nodes the walk gives up: the truncated root is not asked for.
  std::string huge = R"({"root":{"nodeType":9,"backendNodeId":1,"childNodeCount":50002,"children":[)";
  // The root claims 50002 children and holds 50001, so it is truncated and would normally be asked
  // for. Together with the root that makes 50002 nodes, which is over the limit. The ids start at
  // 2 because the root has 1.
  for (int i = 0; i < 50001; ++i) {
    if (i > 0) huge += ',';
    huge += R"({"nodeType":1,"backendNodeId":)" + std::to_string(i + 2) + "}";
  }
  huge += "]}}";
  // Each case has a session of its own, so the scripted replies cannot mix. The "refused" case
  // fails for a reason that is neither size nor time, so the ladder is not tried at all, and
  // "then-refused" leaves it at the first depth for the same reason. In "complete" the child count
  // matches the children held and no node is asked for again; in "partial" the count is 3 against
  // 2, so one DOM.describeNode follows.
  const std::vector<Case> cases{
      {"timed-out", timeouts, error(timed + " last"),
       "bounded DOM.getDocument fallback exhausted every accepted depth: CDP DOM.getDocument failed (-32000): " +
           timed + " last",
       std::vector<std::string>(5, "DOM.getDocument")},
      {"size-then-timed-out", size_then_timeouts, error(timed),
       "bounded DOM.getDocument fallback exhausted every accepted depth: CDP DOM.getDocument failed (-32000): " +
           timed,
       std::vector<std::string>(10, "DOM.getDocument")},
      {"huge", boost::json::array{error("Message is too large")}, result(huge.c_str()), huge,
       {"DOM.getDocument", "DOM.getDocument"}},
      {"sized", sized, error("Object reference chain is too long"),
       "bounded DOM.getDocument fallback exhausted every accepted depth: CDP DOM.getDocument failed (-32000): Object "
       "reference chain is too long",
       std::vector<std::string>(10, "DOM.getDocument")},
      {"refused", {}, error("no document"), "DOM.getDocument failed: CDP DOM.getDocument failed (-32000): no document",
       {"DOM.getDocument"}},
      {"then-refused", boost::json::array{error("Message is too large")}, error("gone"),
       "bounded DOM.getDocument fallback failed: CDP DOM.getDocument failed (-32000): gone",
       {"DOM.getDocument", "DOM.getDocument"}},
      {"complete", {}, result(complete.c_str()), complete, {"DOM.getDocument"}},
      {"partial", boost::json::array{error("Message is too large")},
       result(partial.c_str()), R"({"root":)" + whole + "}",
       {"DOM.getDocument", "DOM.getDocument", "DOM.describeNode"}},
  };
  testing::run(io, [&]() -> boost::asio::awaitable<void> {
    auto connecting = cdp::open_cdp_socket(fake.url());
    auto socket = co_await std::move(connecting);
    CDP_CO_ASSERT(socket, "the scripted endpoint did not accept a socket");
    for (const auto& c : cases) {
      auto scripting = cdp::call_cdp(*socket, "Fake.script",
                                     object{{"method", "DOM.getDocument"}, {"sessionId", c.session},
                                            {"reply", c.reply}, {"replies", c.replies}});
      (void)co_await std::move(scripting);
    }
    // The node returned here replaces the truncated root as a whole, so the third child appears in
    // the answer and the first two are not doubled.
    auto hydrating = cdp::call_cdp(
        *socket, "Fake.script",
        object{{"method", "DOM.describeNode"}, {"sessionId", "partial"},
               {"reply", result((R"({"node":)" + whole + "}").c_str())}});
    (void)co_await std::move(hydrating);
    // The record is emptied before the first case, so that its list of methods starts with its own
    // requests.
    auto clearing = cdp::call_cdp(*socket, "Fake.methods", object{});
    (void)co_await std::move(clearing);

    for (const auto& c : cases) {
      auto reading = read_dom_document_bounded(*socket, c.session);
      auto read = co_await std::move(reading);
      // The reply is compared as serialized text, so the key order has to survive the reading and
      // the hydration as well as the content.
      EXPECT_EQ(read ? boost::json::serialize(read->reply) : read.error().message, c.answer) << c.session;
      if (!read) {
        EXPECT_EQ(read.error().kind, BrowserErrorKind::browser_route_unavailable) << c.session;
      }
      auto listing = cdp::call_cdp(*socket, "Fake.methods", object{});
      auto methods = co_await std::move(listing);
      CDP_CO_ASSERT(methods, methods.error().message);
      std::vector<std::string> sent;
      for (const auto& m : methods->at("methods").as_array()) sent.emplace_back(m.as_string());
      // The exact list is compared and not just its length, so an extra depth, or a node request
      // after the walk has given up, fails the case.
      EXPECT_EQ(sent, c.methods) << c.session;
    }
  }());
}
}  // namespace
}  // namespace quv::browser
