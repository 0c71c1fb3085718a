/*
 * Exercises CDP sockets end to end against a FakeBrowser on loopback, whose "Fake." methods echo
 * requests, emit scripted messages, report what it received or hang up. The coroutines run under
 * run(), open a socket and send commands; where messages from the browser matter, frames() has the
 * fake send them and its reply then serves as the signal that the reader has dealt with them.
 * After that the tests look at the result through the public lookups, a subscription's queue or
 * the tables in state().shared. Commands that must stay unanswered are launched with start() and
 * watched with eventually(), and command time-outs are driven by a ManualClock instead of real
 * waiting.
 */
#include "driver/browser/cdp/socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/async_test_support.hpp"
#include "driver/browser/cdp/cdp_test_support.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/cdp/socket_state.hpp"

namespace quv::browser::cdp {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing::FakeBrowser;
using testing::eventually;
using testing::start;
using testing::text_or_error;
using velmoran::test_support::ManualClock;
using velmoran::test_support::run;

// Turns a failed connection into an exception carrying the socket's error text, so callers can use
// the returned reference without checking it.
asio::awaitable<CdpSocketRef> open(const std::string& url, std::shared_ptr<velmoran::time::Clock> clock = nullptr) {
  auto socket = co_await connect_cdp_socket(kCdpConnectTimeout, url, std::move(clock));
  if (!socket) throw std::runtime_error(socket.error().message);
  co_return *socket;
}

// Sends `frames` verbatim from the fake ("$ID" is the command's id), then
// its reply: once it is back, every frame before it has been routed.
asio::awaitable<velmoran::Result<json::value>> frames(CdpSocketRef socket, std::vector<std::string> texts) {
  // The reply marks the end of the list because one reader handles messages in arrival order. A
  // text that itself uses "$ID" answers the command early: the call then returns at that text, and
  // anything listed after it may not have been routed yet.
  json::object params;
  auto& list = params["frames"].emplace_array();
  for (auto& text : texts) list.emplace_back(text);
  co_return co_await call_cdp(std::move(socket), "Fake.frames", std::move(params));
}

TEST(CdpSocket, HandshakeSendsOnlyThePlainUpgradeHeaders) {
  FakeBrowser fake;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    const std::vector<std::string> hosts{"127.0.0.1", "localhost"};
    for (const auto& host : hosts) {
      // The query string is part of the URL so that the request line can be checked to carry path
      // and query unchanged.
      const auto url = "ws://" + host + ":" + std::to_string(fake.port()) + "/devtools/browser/fake?x=1";
      auto socket = co_await open(url);
      auto seen = co_await call_cdp(socket, "Fake.handshake", json::object{});
      CDP_CO_ASSERT(seen, seen.error().message);
      EXPECT_EQ(seen->at("method"), "GET");
      EXPECT_EQ(seen->at("url"), "/devtools/browser/fake?x=1");
      EXPECT_EQ(seen->at("httpVersion"), "1.1");
      std::map<std::string, std::string> headers;
      const auto& raw = seen->at("rawHeaders").as_array();
      // The raw headers are one flat list of name, value, name, value, so the loop steps by two;
      // the `i + 1` bound keeps it from reading past a name without a value.
      for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
        headers[std::string(raw[i].as_string())] = std::string(raw[i + 1].as_string());
      }
      // The key is random for each handshake, so only its length can be checked, and it is taken
      // out before the rest is compared.
      const auto key = headers["Sec-WebSocket-Key"];
      EXPECT_EQ(key.size(), 24u);  // 16 bytes in base64
      headers.erase("Sec-WebSocket-Key");
      // The whole map is compared, not single entries, so any additional header makes the test
      // fail just as a missing one does. The Host value must include the port.
      const std::map<std::string, std::string> expected{{"Connection", "Upgrade"},
                                                        {"Host", host + ":" + std::to_string(fake.port())},
                                                        {"Sec-WebSocket-Version", "13"},
                                                        {"Upgrade", "websocket"}};
      EXPECT_EQ(headers, expected);
    }
  });
}

TEST(CdpSocket, RefusesUrlsBeforeAnyConnection) {
  run([&](asio::io_context&) -> asio::awaitable<void> {
    // Each URL breaks one rule only: this one names a loopback host with the wrong scheme, the
    // next has the right scheme and a host outside loopback. No fake is needed, as the error comes
    // from the URL itself.
    auto refused = co_await open_cdp_socket("wss://127.0.0.1:1/x");
    EXPECT_EQ(refused.error().message, "endpoint URL must use the ws:// scheme: wss://127.0.0.1:1/x");
    refused = co_await open_cdp_socket("ws://10.0.0.1:1/x");
    EXPECT_EQ(refused.error().message, "endpoint host 10.0.0.1 is not loopback: ws://10.0.0.1:1/x");
  });
}

TEST(CdpSocket, ConnectGivesUpAtItsLimitOrAtOnceWithoutAListener) {
  FakeBrowser fake;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    // This listener never completes the handshake, so only the 200 ms limit can end the attempt,
    // and the error names the whole URL.
    const auto silent = "ws://127.0.0.1:" + std::to_string(fake.port_of("hang")) + "/devtools/browser/x";
    auto timed_out = co_await connect_cdp_socket(std::chrono::milliseconds(200), silent);
    CDP_CO_ASSERT(!timed_out, "connected to a listener that never answers");
    EXPECT_EQ(timed_out.error().message, "CDP connect to " + silent + " timed out");

    // A port nobody listens on answers at once with the connection's own error.
    asio::io_context scratch;
    // Port 0 lets the system pick a free port. Its number has to be read while the acceptor is
    // open; once closed, nothing listens there.
    asio::ip::tcp::acceptor acceptor(scratch, {asio::ip::address_v4::loopback(), 0});
    const auto closed_port = acceptor.local_endpoint().port();
    acceptor.close();
    const auto started = std::chrono::steady_clock::now();
    const auto nobody = "ws://127.0.0.1:" + std::to_string(closed_port) + "/x";
    auto refused = co_await open_cdp_socket(nobody);
    CDP_CO_ASSERT(!refused, "connected to a closed port");
    EXPECT_EQ(refused.error().message, "Connection refused");
    // Five seconds is half of kCdpConnectTimeout, so passing shows that the refusal itself ended
    // the attempt and not the ten-second limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  });
}

TEST(CdpCommand, IdsCountFromOneOnEverySocketAsTheReferenceClientSends) {
  FakeBrowser fake;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto socket = co_await open(fake.url());
    // The socket's counter starts at 1 and each command sent takes one number, so three commands
    // in a row go out as 1, 2 and 3.
    for (int k = 1; k <= 3; ++k) {
      auto echo = co_await call_cdp(socket, "Fake.echo", json::object{});
      EXPECT_EQ(echo->at("id"), k);
    }
    // Concurrent commands take each id once.
    std::vector<std::shared_ptr<std::optional<velmoran::Result<json::value>>>> replies;
    // The commands are started without awaiting each one, so that all fifty are under way
    // together.
    for (int k = 0; k < 50; ++k) replies.push_back(start(io.get_executor(), call_cdp(socket, "Fake.echo", json::object{})));
    EXPECT_TRUE(co_await eventually([&] {
      return std::all_of(replies.begin(), replies.end(), [](const auto& r) { return r->has_value(); });
    }));
    std::set<std::int64_t> ids;
    for (const auto& reply : replies) ids.insert((**reply)->at("id").as_int64());
    // Ids 1 to 3 are spent, so fifty more must cover 4 to 53. Fifty distinct values with 4 as the
    // lowest and 53 as the highest leave room for neither a gap nor a repeat.
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_EQ(*ids.begin(), 4);
    EXPECT_EQ(*ids.rbegin(), 53);

    // The counter belongs to the socket's State, so a second connection to the same browser begins
    // at 1 again.
    auto fresh = co_await open(fake.url());
    auto first = co_await call_cdp(fresh, "Fake.echo", json::object{});
    EXPECT_EQ(first->at("id"), 1);
  });
  EXPECT_EQ(json::serialize(testing::oracle({"ids", fake.url(), "3"})), "[1,2,3]");
}

TEST(CdpCommand, WritesIdMethodParamsAndSessionOnlyWhenGiven) {
  FakeBrowser fake;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    auto socket = co_await open(fake.url());
    json::object params;
    // "b" goes in before "a" on purpose: the raw text below then shows that parameters keep their
    // insertion order and are not sorted.
    params["b"] = 1;
    params["a"] = json::array{true, 0.5};
    auto plain = co_await call_cdp(socket, "Fake.echo", std::move(params));
    // The comparison is with the message text as the fake received it, so it also fixes the order
    // of the fields and the absence of spaces.
    EXPECT_EQ(plain->at("raw"), R"({"id":1,"method":"Fake.echo","params":{"b":1,"a":[true,0.5]}})");
    // Empty parameters are still written as {}, while the session is a top-level field that
    // appears only when one was passed.
    auto in_session = co_await call_cdp(socket, "Fake.echo", json::object{}, "S1");
    EXPECT_EQ(in_session->at("raw"), R"({"id":2,"method":"Fake.echo","params":{},"sessionId":"S1"})");
  });
}

TEST(CdpCommand, ErrorRepliesGiveTheirCodeAndMessage) {
  FakeBrowser fake;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    auto socket = co_await open(fake.url());
    struct Case {
      const char* error;
      const char* text;
    };
    // The code is shown only when it fits a signed 64-bit integer: 1.5 does not, nor does
    // 9223372036854775808, which is one above the largest. An empty message is kept as it is, but
    // a missing or non-string one, or an error that is no object, falls back to "unknown CDP
    // error".
    const Case cases[] = {
        {R"({"code":-32601,"message":"'Nope.x' wasn't found"})", "CDP Fake.error failed (-32601): 'Nope.x' wasn't found"},
        {R"({"code":-32000,"message":""})", "CDP Fake.error failed (-32000): "},
        {R"({"message":"no code"})", "CDP Fake.error failed: no code"},
        {R"({"code":1.5,"message":"fraction"})", "CDP Fake.error failed: fraction"},
        {R"({"code":9223372036854775808,"message":"too large"})", "CDP Fake.error failed: too large"},
        {R"({"code":7,"message":3})", "CDP Fake.error failed (7): unknown CDP error"},
        {R"({})", "CDP Fake.error failed: unknown CDP error"},
        {R"("a string")", "CDP Fake.error failed: unknown CDP error"},
    };
    for (const auto& c : cases) {
      json::object params;
      params["error"] = json::parse(c.error);
      auto reply = co_await call_cdp(socket, "Fake.error", std::move(params));
      // The error text is streamed into the failure message because the cases share this line, and
      // it tells which of them failed.
      EXPECT_EQ(text_or_error(reply), std::string("error: ") + c.text) << c.error;
    }
    // An error reply leaves the socket usable.
    auto after = co_await call_cdp(socket, "Target.getTargets", json::object{});
    EXPECT_EQ(text_or_error(after), R"({"targetInfos":[]})");
  });
}

TEST(CdpCommand, TimesOutOnItsClockAndDropsTheLateReply) {
  FakeBrowser fake;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto clock = std::make_shared<ManualClock>();
    auto socket = co_await open(fake.url(), clock);
    for (auto [method, timeout, text] :
         {std::tuple{"Page.enable", velmoran::time::Clock::Duration(std::chrono::seconds(2)), "2s"},
          std::tuple{"Silent.x", velmoran::time::Clock::Duration(std::chrono::milliseconds(50)), "50ms"}}) {
      // Started instead of awaited: the command can end only when this coroutine moves the clock,
      // so waiting for it here would never finish.
      auto reply = start(io.get_executor(), send_cdp_command(socket, method, json::object{}, std::nullopt, timeout));
      // The time-out starts once the command is written.
      EXPECT_TRUE(co_await eventually([&] { return clock->next_due().has_value(); }));
      // The clock may move only after the timer is set. An earlier advance would not count towards
      // the limit, and the wait below would not end. This step stops one nanosecond short of the
      // limit.
      clock->advance(timeout - std::chrono::nanoseconds(1));
      EXPECT_FALSE(reply->has_value());
      // The last nanosecond brings the clock exactly to the limit, so the time-out is due at the
      // limit itself and not some time after it.
      clock->advance(std::chrono::nanoseconds(1));
      EXPECT_TRUE(co_await eventually([&] { return reply->has_value(); }));
      EXPECT_EQ(text_or_error(**reply), std::string("error: CDP ") + method + " timed out after " + text);
    }
    // Replies to the two that gave up arrive late and disturb nothing.
    CDP_AWAIT(next, frames(socket, {R"({"id":1,"result":{"late":1}})", R"({"id":2,"result":{"late":2}})"}));
    // The frames command has id 3, so the late replies to 1 and 2 find no waiting slot, and it
    // still receives its own empty result.
    EXPECT_EQ(text_or_error(next), "{}");
  });
}

TEST(CdpCommand, DurationsAreWrittenInSecondsOrMilliseconds) {
  using namespace std::chrono;
  // From one second up the text is in seconds, below that in milliseconds. Fractions carry no
  // trailing zeros, as in "1.5s" and "2.5ms", and there is no larger unit: 150 seconds stay "150s"
  // and do not become minutes.
  EXPECT_EQ(duration_text(seconds(20)), "20s");
  EXPECT_EQ(duration_text(milliseconds(1500)), "1.5s");
  EXPECT_EQ(duration_text(milliseconds(50)), "50ms");
  EXPECT_EQ(duration_text(microseconds(2500)), "2.5ms");
  EXPECT_EQ(duration_text(seconds(150)), "150s");
}

TEST(CdpCommand, ExistingProfileSocketSendsOnlyTheReviewedMethodsAndSpendsNoIdOnOthers) {
  FakeBrowser fake;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    auto socket = co_await open(fake.url());
    EXPECT_FALSE(is_existing_profile_socket(*socket));
    mark_existing_profile_socket(*socket);
    EXPECT_TRUE(is_existing_profile_socket(*socket));
    json::object navigate;
    navigate["url"] = "about:blank";
    EXPECT_TRUE(co_await call_cdp(socket, "Page.navigate", std::move(navigate)));
    const std::vector<std::string> refused_methods{"Page.printToPDF", "page.navigate", "Fake.echo"};
    // "page.navigate" differs from the permitted name only in its first letter, which shows that
    // names are matched exactly, case included.
    for (const auto& method : refused_methods) {
      auto refused = co_await call_cdp(socket, method, json::object{});
      EXPECT_EQ(text_or_error(refused), std::string("error: existing-profile CDP policy refused method ") + method +
                                            "; the reviewed personal-profile command set cannot be bypassed");
    }
    EXPECT_TRUE(co_await call_cdp(socket, "Target.getTargets", json::object{}));
    // The mark belongs to one socket, so a second connection to the same fake is free to ask with
    // a "Fake." method what the first one sent.
    auto other = co_await open(fake.url());
    auto ids = co_await call_cdp(other, "Fake.ids", json::object{});
    // Page.navigate took id 1 and Target.getTargets id 2, with three refusals between them. Had
    // each refusal spent an id, the second number would be 5.
    EXPECT_EQ(json::serialize(ids->at("connections").at(0)), "[1,2]");
  });
  // Pins the size of the permitted set, so a method added to it or removed from it also has to be
  // accounted for here.
  EXPECT_EQ(existing_profile_methods().size(), 34u);
}

TEST(CdpReader, RoutesRepliesByIdAndSkipsWhatIsNoMessage) {
  FakeBrowser fake;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    auto socket = co_await open(fake.url());
    // A subscription receives only what arrives after it was made, so it has to exist before the
    // first frames are sent.
    auto events = subscribe_cdp_events(*socket);
    // The command is id 1: its first answer is the frame naming it.
    CDP_AWAIT(reply, frames(socket, {"[1,2]", "null", "{}", "not json", R"({"id":7} trailing)",
                                     R"({"id":999,"result":{}})", R"({"id":-1,"method":"X.negative"})",
                                     R"({"id":1.5,"method":"X.fraction"})", R"({"method":3})",
                                     R"({"id":$ID,"method":"X.reply"})"}));
    // A reply with neither "result" nor "error" yields null. Getting this far also shows that the
    // malformed texts, the trailing characters and the reply to unknown id 999 did not end the
    // connection.
    EXPECT_EQ(text_or_error(reply), "null");
    CDP_AWAIT(empty, frames(socket, {R"({"id":$ID,"result":{}})"}));
    EXPECT_EQ(text_or_error(empty), "{}");
    // A binary message is none of the protocol's, whatever it holds; pings
    // are the WebSocket layer's.
    json::object raw;
    // A list entry that is an object makes the fake send a frame of that kind, binary or ping,
    // where a plain string is sent as a text message.
    auto& sent = raw["frames"].emplace_array();
    sent.emplace_back(json::object{{"binary", R"({"method":"X.binary"})"}});
    sent.emplace_back(json::object{{"ping", "p"}});
    sent.emplace_back(R"({"method":"X.text"})");
    CDP_AWAIT(skipped, call_cdp(socket, "Fake.frames", std::move(raw)));
    EXPECT_EQ(text_or_error(skipped), "{}");
    // An id of -1 or 1.5 cannot belong to a command, so such a message is treated as an event when
    // it has a method name. "X.reply" carried a valid id and was taken as a reply, and a method of
    // 3 is no name at all.
    auto negative = co_await events.next();
    EXPECT_EQ(negative->method, "X.negative");
    EXPECT_TRUE(negative->params.is_null());
    EXPECT_EQ((co_await events.next())->method, "X.fraction");
    EXPECT_EQ((co_await events.next())->method, "X.text");
    // Nothing else came as an event.
    ManualClock idle;
    // Asking for one more event under a time limit proves the queue empty: a queued event would be
    // returned, while nothing at all makes the call give up once the manual clock has moved one
    // second.
    auto more = start(socket->state().strand, events.next_for(idle, std::chrono::seconds(1)));
    EXPECT_TRUE(co_await eventually([&] { return idle.next_due().has_value(); }));
    idle.advance(std::chrono::seconds(1));
    EXPECT_TRUE(co_await eventually([&] { return more->has_value(); }));
    // The first star reaches the finished task's slot, the second its result, which is an empty
    // optional. As ended() is false, the limit ran out and the subscription is still alive.
    EXPECT_FALSE(**more);
    EXPECT_FALSE(events.ended());
  });
}

TEST(CdpReader, LargeAndDeepRepliesArriveWhole) {
  FakeBrowser fake;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    auto socket = co_await open(fake.url());
    // 40 << 20 is 41,943,040 bytes, well within the 128 MiB of kCdpMessageLimit; a message above
    // that limit would end the socket instead of arriving.
    const std::size_t bytes = std::size_t{40} << 20;
    json::object params;
    params["bytes"] = bytes;
    auto big = co_await call_cdp(socket, "Fake.big", std::move(params));
    CDP_CO_ASSERT(big, big.error().message);
    EXPECT_EQ(big->at("data").as_string().size(), bytes);
    // A page's DOM nests far deeper than a JSON reader's usual limit.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // The 600 arrays sit inside the "result" object and the message object, 602 levels in all,
    // where Boost.JSON's parser stops at 32 unless told otherwise.
    std::vector<std::string> reply{R"({"id":$ID,"result":{"root":)" + deep + "}}"};
    auto nested = co_await frames(socket, std::move(reply));
    CDP_CO_ASSERT(nested, nested.error().message);
    EXPECT_EQ(json::serialize(nested->at("root")), deep);
  });
}

TEST(CdpReader, ALoneSurrogateOfThePageStillAnswersItsCommand) {
  FakeBrowser fake;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    auto socket = co_await open(fake.url());
    auto events = subscribe_cdp_events(*socket);
    // As Chromium writes a page string that holds half a surrogate pair.
    CDP_AWAIT(reply, frames(socket, {R"({"method":"X.lone","params":{"text":"\udc00"}})",
                                     R"({"id":$ID,"result":{"high":"a\ud800b","low":"\udfff","pair":"\ud83d\ude00"}})"}));
    // Each half without its partner becomes U+FFFD, the bytes EF BF BD, while the proper pair d83d
    // de00 becomes the single character U+1F600. The literal is split before "b" because a hex
    // escape takes every hex digit that follows, and "\xBDb" would be read as one number.
    EXPECT_EQ(text_or_error(reply), "{\"high\":\"a\xEF\xBF\xBD" "b\",\"low\":\"\xEF\xBF\xBD\",\"pair\":\"\xF0\x9F\x98\x80\"}");
    auto lone = co_await events.next();
    EXPECT_EQ(lone->method, "X.lone");
    // The same replacement applies to an event's parameters, so subscribers receive the event and
    // do not lose it.
    EXPECT_EQ(json::serialize(lone->params), "{\"text\":\"\xEF\xBF\xBD\"}");
  });
}

TEST(CdpReader, KeepsSessionsDialogsAndEmulatedMediaPerTarget) {
  FakeBrowser fake;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    auto socket = co_await open(fake.url());
    register_cdp_session(*socket, "A", "T1");
    register_cdp_session(*socket, "B", "T1");  // replaces A for T1
    register_cdp_session(*socket, "C", "T2");
    // Neither call removes anything: A had already given way to B for T1, and C belongs to T2, not
    // T9. A late clean-up with an outdated pair therefore cannot take away a session that is in
    // use.
    forget_cdp_session(*socket, "A", "T1");
    forget_cdp_session(*socket, "C", "T9");
    EXPECT_TRUE(target_has_cdp_session(*socket, "T1"));
    EXPECT_TRUE(target_has_cdp_session(*socket, "T2"));
    auto events = subscribe_cdp_events(*socket);
    // B's dialog names frame T1, the same as its target, so it counts as the page's own and keeps
    // its address. C's names F9 inside target T2, so its address is left out. "Alert" with a
    // capital is not a known kind and is recorded as "other".
    CDP_AWAIT(step1, frames(socket, {
        R"({"method":"Page.javascriptDialogOpening","sessionId":"B","params":{"type":"confirm","frameId":"T1","url":"http://a/"}})",
        R"({"method":"Page.javascriptDialogOpening","sessionId":"nobody","params":{"type":"alert"}})",
        R"({"method":"Page.javascriptDialogOpening","sessionId":"C","params":{"type":"Alert","frameId":"F9","url":"http://b/"}})",
    }));
    EXPECT_TRUE(step1);
    // The page's address is kept for its main frame's dialog only.
    EXPECT_EQ(pending_dialog_for_target(*socket, "T1"), (PendingDialog{"confirm", "B", 1, false, "http://a/"}));
    // The unknown session still took number 2.
    EXPECT_EQ(pending_dialog_for_target(*socket, "T2"), (PendingDialog{"other", "C", 3, false}));
    EXPECT_EQ(dialog_id(*pending_dialog_for_target(*socket, "T2")), "dialog-3");

    // A target has one dialog entry: the new opening on B replaces number 1 with number 4 and,
    // having no parameters, gets the kind "other" and no address. The closing event removes the
    // entry of C's target.
    CDP_AWAIT(step2, frames(socket, {
        R"({"method":"Page.javascriptDialogOpening","sessionId":"B"})",
        R"({"method":"Page.javascriptDialogClosed","sessionId":"C","params":{}})",
    }));
    EXPECT_TRUE(step2);
    EXPECT_EQ(pending_dialog_for_target(*socket, "T1"), (PendingDialog{"other", "B", 4, false}));
    EXPECT_FALSE(pending_dialog_for_target(*socket, "T2"));
    // The sequence protects against late clean-up: a caller that has finished with dialog 1 must
    // not remove dialog 4, which has opened on the same target since.
    clear_dialog_if_sequence(*socket, "T1", 1);  // an older dialog's number
    EXPECT_TRUE(pending_dialog_for_target(*socket, "T1"));

    record_emulated_media(*socket, "tab-1", "B");
    record_emulated_media(*socket, "tab-2", "C");
    // Inside a session a detach event changes nothing; at browser level it
    // forgets the session and its media and marks its dialog detached.
    CDP_AWAIT(step3, frames(socket, {
        R"({"method":"Target.detachedFromTarget","sessionId":"C","params":{"sessionId":"B"}})",
    }));
    EXPECT_TRUE(step3);
    EXPECT_TRUE(target_has_cdp_session(*socket, "T1"));
    EXPECT_EQ(emulated_media_session(*socket, "tab-1"), "B");
    CDP_AWAIT(step4, frames(socket, {
        R"({"method":"Target.detachedFromTarget","params":{"sessionId":"B","targetId":"T1"}})",
    }));
    EXPECT_TRUE(step4);
    EXPECT_FALSE(target_has_cdp_session(*socket, "T1"));
    EXPECT_FALSE(emulated_media_session(*socket, "tab-1"));
    EXPECT_EQ(emulated_media_session(*socket, "tab-2"), "C");
    // The detach leaves the dialog in place and changes only its flag, so the target can still be
    // asked about it until it is cleared by its number.
    EXPECT_EQ(pending_dialog_for_target(*socket, "T1"), (PendingDialog{"other", "B", 4, true}));
    clear_dialog_if_sequence(*socket, "T1", 4);
    EXPECT_FALSE(pending_dialog_for_target(*socket, "T1"));

    // The key holds session C, so naming B removes nothing; the entry goes only when the caller
    // names the session that is stored.
    forget_emulated_media_if_session(*socket, "tab-2", "B");
    EXPECT_EQ(emulated_media_session(*socket, "tab-2"), "C");
    forget_emulated_media_if_session(*socket, "tab-2", "C");
    EXPECT_FALSE(emulated_media_session(*socket, "tab-2"));

    // Every event reached the subscriber, in order, after its bookkeeping.
    std::vector<std::string> seen;
    // Seven is the sum of the steps: three events in the first, two in the second and one in each
    // of the last two. They are already queued, because step 4's reply came after them, and the
    // replies themselves are not events.
    for (int k = 0; k < 7; ++k) {
      auto event = co_await events.next();
      seen.push_back(event->method + "@" + event->session_id.value_or("-"));
    }
    const std::vector<std::string> expected{
        "Page.javascriptDialogOpening@B", "Page.javascriptDialogOpening@nobody", "Page.javascriptDialogOpening@C",
        "Page.javascriptDialogOpening@B", "Page.javascriptDialogClosed@C",       "Target.detachedFromTarget@C",
        "Target.detachedFromTarget@-"};
    EXPECT_EQ(seen, expected);
  });
}

TEST(CdpReader, ACrashedPageOrADetachedSessionAnswersItsCommandsAtOnce) {
  FakeBrowser fake;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto socket = co_await open(fake.url());
    // Two sessions share target T and a third is on U, so the test can tell what follows the
    // target from what follows a single session. The events have no top-level session, which
    // places them at browser level.
    CDP_AWAIT(attached, frames(socket, {
        R"({"method":"Target.attachedToTarget","params":{"sessionId":"A","targetInfo":{"targetId":"T"}}})",
        R"({"method":"Target.attachedToTarget","params":{"sessionId":"B","targetInfo":{"targetId":"T"}}})",
        R"({"method":"Target.attachedToTarget","params":{"sessionId":"C","targetInfo":{"targetId":"U"}}})",
    }));
    EXPECT_TRUE(attached);
    auto on_a = start(io.get_executor(), call_cdp(socket, "Silent.wait", json::object{}, "A"));
    auto on_c = start(io.get_executor(), call_cdp(socket, "Silent.wait", json::object{}, "C"));
    // Both commands must be in the pending table before the crash is sent. One that came later
    // would be turned away as "crashed before" instead of failing as "crashed during".
    EXPECT_TRUE(co_await eventually([&] { return socket->state().shared->pending.size() == 2; }));

    // Each session of the page hears of the crash; a session attached
    // without hearing it is still one of the page's.
    CDP_AWAIT(crashed, frames(socket, {R"({"method":"Inspector.targetCrashed","sessionId":"A","params":{}})"}));
    EXPECT_TRUE(crashed);
    EXPECT_TRUE(co_await eventually([&] { return on_a->has_value(); }));
    EXPECT_EQ(text_or_error(**on_a), "error: CDP target crashed during Silent.wait");
    EXPECT_TRUE(target_crashed(*socket, "T"));
    EXPECT_FALSE(target_crashed(*socket, "U"));
    auto reading = call_cdp(socket, "DOM.getDocument", json::object{}, "B");
    auto read = co_await std::move(reading);
    // Session B never heard of the crash, yet its command is refused: the session leads to target
    // T, and the crash is recorded for the target. "Before" in the text means the command was not
    // sent, "during" that it was already waiting.
    EXPECT_EQ(text_or_error(read), "error: CDP target crashed before DOM.getDocument");
    // A navigation is still sent to a crashed page, since it is what can bring the renderer back.
    auto navigating = call_cdp(socket, "Page.navigate", json::object{}, "B");
    auto navigated = co_await std::move(navigating);
    EXPECT_TRUE(navigated.has_value());
    // The reload is reported on B alone but lifts the mark from T, so a command on A is answered
    // again too.
    CDP_AWAIT(back, frames(socket, {R"({"method":"Inspector.targetReloadedAfterCrash","sessionId":"B"})"}));
    EXPECT_TRUE(back);
    EXPECT_FALSE(target_crashed(*socket, "T"));
    auto rereading = call_cdp(socket, "DOM.getDocument", json::object{}, "A");
    EXPECT_TRUE((co_await std::move(rereading)).has_value());

    // The browser answers nothing more on a session that detached.
    EXPECT_FALSE(on_c->has_value());
    CDP_AWAIT(detached, frames(socket, {R"({"method":"Target.detachedFromTarget","params":{"sessionId":"C"}})"}));
    EXPECT_TRUE(detached);
    EXPECT_TRUE(co_await eventually([&] { return on_c->has_value(); }));
    EXPECT_EQ(text_or_error(**on_c), "error: CDP session detached during Silent.wait");
    // Commands that fail through a crash or a detach must also leave the table; a leftover entry
    // would wait for a reply that never comes.
    EXPECT_TRUE(socket->state().shared->pending.empty());
  });
}

// An out-of-process frame's renderer dies with no session attached: only a
// socket that discovers targets hears of it, and the frame's target stays,
// without an address, answering nothing on the sessions attached after.
TEST(CdpReader, AFrameThatCrashedUnseenAnswersEverySessionAtOnceUntilItLoadsAgain) {
  FakeBrowser fake;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto socket = co_await open(fake.url());
    const auto info = [](std::string method, std::string type, std::string url, std::string session = "") {
      std::string params = R"("targetInfo":{"targetId":")" + std::string(type == "page" ? "P" : "F") +
                           R"(","type":")" + type + R"(","url":")" + url + R"("})";
      if (!session.empty()) params += R"(,"sessionId":")" + session + R"(")";
      return R"({"method":")" + method + R"(","params":{)" + params + "}}";
    };
    CDP_AWAIT(reported, frames(socket, {info("Target.targetCreated", "page", "http://a/"),
                                        info("Target.targetCreated", "iframe", "http://b/"),
                                        info("Target.attachedToTarget", "iframe", "http://b/", "S1")}));
    EXPECT_TRUE(reported);
    auto waiting = start(io.get_executor(), call_cdp(socket, "Silent.wait", json::object{}, "S1"));
    // The command has to be waiting before the crash is reported, so that it fails through its
    // slot with the "during" text.
    EXPECT_TRUE(co_await eventually([&] { return socket->state().shared->pending.size() == 1; }));

    // Both targets get the same browser-level event, so the two checks that follow show that it
    // marks the frame and leaves the page alone.
    CDP_AWAIT(crashed, frames(socket, {R"({"method":"Target.targetCrashed","params":{"targetId":"F"}})",
                                       R"({"method":"Target.targetCrashed","params":{"targetId":"P"}})"}));
    EXPECT_TRUE(crashed);
    EXPECT_TRUE(co_await eventually([&] { return waiting->has_value(); }));
    EXPECT_EQ(text_or_error(**waiting), "error: CDP target crashed during Silent.wait");
    EXPECT_TRUE(target_crashed(*socket, "F"));
    // A page's crash is told to its own sessions, and a navigation ends it.
    EXPECT_FALSE(target_crashed(*socket, "P"));

    // A later attach of the dead frame reports it without an address.
    CDP_AWAIT(again, frames(socket, {info("Target.attachedToTarget", "iframe", "", "S2"),
                                     info("Target.targetInfoChanged", "iframe", "")}));
    EXPECT_TRUE(again);
    CDP_AWAIT(read, call_cdp(socket, "DOM.getDocument", json::object{}, "S2"));
    // S2 was attached after the crash and is refused all the same, because the mark is kept by
    // target and neither the new attach nor the change event with an empty address lifts it.
    EXPECT_EQ(text_or_error(read), "error: CDP target crashed before DOM.getDocument");
    // An empty address does not overwrite the stored one, so it is still known where the frame was
    // before it crashed.
    EXPECT_EQ(last_frame_url(*socket, "F"), "http://b/");

    // Loaded anew, it answers again.
    CDP_AWAIT(loaded, frames(socket, {info("Target.targetInfoChanged", "iframe", "http://b/again")}));
    EXPECT_TRUE(loaded);
    // The change event with a non-empty address is what counts as loaded: it lifts the mark and
    // replaces the stored address.
    EXPECT_FALSE(target_crashed(*socket, "F"));
    EXPECT_EQ(last_frame_url(*socket, "F"), "http://b/again");
    CDP_AWAIT(reread, call_cdp(socket, "DOM.getDocument", json::object{}, "S2"));
    EXPECT_TRUE(reread.has_value());

    // A crash followed by the target's end must leave nothing behind: the mark and the stored
    // address both go, and the lookup returns an empty string.
    CDP_AWAIT(crashed_again, frames(socket, {R"({"method":"Target.targetCrashed","params":{"targetId":"F"}})",
                                             R"({"method":"Target.targetDestroyed","params":{"targetId":"F"}})"}));
    EXPECT_TRUE(crashed_again);
    EXPECT_FALSE(target_crashed(*socket, "F"));
    EXPECT_EQ(last_frame_url(*socket, "F"), "");
  });
}

TEST(CdpReader, SubscribersThatLetGoArePrunedAndTheRestKeepOrder) {
  FakeBrowser fake;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    auto socket = co_await open(fake.url());
    auto kept = subscribe_cdp_events(*socket);
    // Held in an optional so that the subscription can be ended in the middle of the test by
    // resetting it.
    std::optional<CdpEvents> dropped(subscribe_cdp_events(*socket));
    CDP_AWAIT(step5, frames(socket, {R"({"method":"E.one"})"}));
    EXPECT_TRUE(step5);
    dropped.reset();
    // This event gives the socket the occasion to notice the dropped receiver: push() returns
    // false for a queue whose receiver has let go, and afterwards one subscriber is left in the
    // list.
    CDP_AWAIT(step6, frames(socket, {R"({"method":"E.two","params":{"n":2}})"}));
    EXPECT_TRUE(step6);
    EXPECT_EQ((co_await kept.next())->method, "E.one");
    auto two = co_await kept.next();
    EXPECT_EQ(two->method, "E.two");
    EXPECT_EQ(json::serialize(two->params), R"({"n":2})");
    EXPECT_EQ(socket->state().shared->subscribers.size(), 1u);
  });
}

TEST(CdpSocket, ABrowserThatHangsUpFailsWaitersAndEndsEverything) {
  FakeBrowser fake;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto socket = co_await open(fake.url());
    // A session and a media entry are stored first so that the checks after the hang-up can see
    // the tables being emptied.
    register_cdp_session(*socket, "S", "T");
    record_emulated_media(*socket, "k", "S");
    auto events = subscribe_cdp_events(*socket);
    auto waiting = start(io.get_executor(), call_cdp(socket, "Silent.wait", json::object{}));
    // Without this wait the hang-up could come before the command is registered, and it would then
    // fail with the "before" text instead.
    EXPECT_TRUE(co_await eventually([&] { return !socket->state().shared->pending.empty(); }));
    auto hang_up = start(io.get_executor(), call_cdp(socket, "Fake.close", json::object{}));
    EXPECT_TRUE(co_await eventually([&] { return waiting->has_value() && hang_up->has_value(); }));
    EXPECT_EQ(text_or_error(**waiting), "error: CDP socket closed during Silent.wait");
    // The command that asks for the hang-up gets no reply either, so it fails in the same way as
    // the one that was already waiting.
    EXPECT_EQ(text_or_error(**hang_up), "error: CDP socket closed during Fake.close");
    EXPECT_TRUE(cdp_socket_closed(*socket));
    EXPECT_FALSE(co_await events.next());
    EXPECT_TRUE(events.ended());
    EXPECT_FALSE(target_has_cdp_session(*socket, "T"));
    EXPECT_FALSE(emulated_media_session(*socket, "k"));
    auto after = co_await call_cdp(socket, "Target.getTargets", json::object{});
    EXPECT_EQ(text_or_error(after), "error: CDP socket closed before Target.getTargets");
    // A subscription made now waits for the release of the socket.
    auto late = subscribe_cdp_events(*socket);
    // The closing has already ended the subscriptions that existed then, so this one stays open
    // until the socket's destructor ends it. Without the reset that follows, next() would wait
    // forever.
    EXPECT_FALSE(late.ended());
    socket.reset();
    EXPECT_FALSE(co_await late.next());
  });
}

TEST(CdpSocket, ReleasingTheLastHolderEndsSubscriptionsAndTheConnection) {
  FakeBrowser fake;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    auto socket = co_await open(fake.url());
    // The receiver shares only its queue with the socket and holds no reference to the socket, so
    // an open subscription does not keep the connection alive.
    auto events = subscribe_cdp_events(*socket);
    // Opened second, so the socket under test is entry 0 in the fake's list, and there is still a
    // connection to ask through once that one is gone.
    auto other = co_await open(fake.url());
    socket.reset();
    EXPECT_FALSE(co_await events.next());
    bool first_open = true;
    // The fake may learn of the closed connection a little after the release, so it is asked
    // repeatedly, one round trip each time, until it reports the first connection closed or 1000
    // tries are used up.
    for (int tries = 0; tries < 1000 && first_open; ++tries) {
      auto seen = co_await call_cdp(other, "Fake.ids", json::object{});
      first_open = seen->at("open").at(0).as_bool();
    }
    EXPECT_FALSE(first_open);
  });
}

}  // namespace
}  // namespace quv::browser::cdp
