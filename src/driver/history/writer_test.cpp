#include "driver/history/writer.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/loops.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"

namespace quv::history {
namespace {

IdBytes id_of(unsigned char first) {
  IdBytes id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<unsigned char>(first + 17 * i);
  return id;
}

// A call's event is written without building it, so its text must be the
// one the event's own writer gives, byte for byte, for every payload and
// with each optional member present and absent; and it reads back valid.
TEST(HistoryCallEvent, TextIsTheEventWritersAndReadsBackValid) {
  // An origin that needs escaping shows it is escaped once, not copied raw.
  const EventOrigin origin{std::string(kSourcePrefix) + std::string(32, 'e'), "linux"};
  const EventOrigin odd{"urn:\"quoted\"\\", "li\nnux"};
  CompletedWords full{"partial", "global_input", "background", 2, {}, 0, "activate_target"};
  for (std::size_t i = 0; i < 16; ++i) full.evidence[full.evidence_count++] = static_cast<std::uint8_t>(i % 4);
  CompletedWords bare{"failed", "unknown", std::nullopt, std::nullopt, {}, 0, std::nullopt};
  CompletedWords counted{"confirmed", "dom", std::nullopt, 0, {{1}}, 1, std::nullopt};

  struct Case {
    const char* what;
    CallEventCommand command;
    std::optional<ApplicationIdentity> application;
    HistoryPayload payload;
    bool valid = true;
  };
  auto command = [](std::string_view type, bool ids, std::string_view capability) {
    CallEventCommand c;
    c.type = type;
    c.time = 17'000'000'001'234'500;
    c.sequence = 18446744073709551615u;
    c.id = id_of(0);
    if (ids) {
      c.session_id = id_of(0xf0);
      c.action_id = id_of(0x0f);
    }
    c.capability = capability;
    return c;
  };
  std::vector<Case> cases = {
      {"started, every member", command(event_type::action_started, true, "input.pointer.click"),
       ApplicationIdentity{"/usr/bin/gedit", "Text \"Editor\"\t\x01"}, ActionStartedPayload{}},
      {"started, no ids or capability", command(event_type::action_started, false, ""), std::nullopt,
       ActionStartedPayload{}},
      {"completed with every word", command(event_type::action_completed, true, "input.keyboard.type"),
       ApplicationIdentity{std::nullopt, "Files"}, ActionCompletedPayload{}},
      {"completed, nothing optional", command(event_type::action_completed, true, "input.pointer.click"),
       ApplicationIdentity{"org.example.App", std::nullopt}, ActionCompletedPayload{}},
      {"completed with a count of 0", command(event_type::action_completed, false, "x"), std::nullopt,
       ActionCompletedPayload{}},
      {"session started", command(event_type::session_started, false, ""), std::nullopt, SessionPayload{"started"}},
      {"health report", command(event_type::health, false, ""), std::nullopt,
       HealthPayload{HealthCategory::events_dropped, 12345}},
  };
  cases[2].command.payload = full;
  cases[2].payload = ActionCompletedPayload{"partial", "global_input", "background", 2, {}, "activate_target"};
  for (std::size_t i = 0; i < 16; ++i) {
    std::get<ActionCompletedPayload>(cases[2].payload).evidence_kinds.emplace_back(kEvidenceWords[i % 4]);
  }
  cases[3].command.payload = bare;
  cases[3].payload = ActionCompletedPayload{"failed", "unknown", std::nullopt, std::nullopt, {}, std::nullopt};
  cases[4].command.payload = counted;
  cases[4].payload = ActionCompletedPayload{"confirmed", "dom", std::nullopt, 0, {"browser_readback"}, std::nullopt};
  cases[5].command.payload = std::string_view("started");
  cases[6].command.payload = std::get<HealthPayload>(cases[6].payload);

  for (const auto* from : {&origin, &odd}) {
    CallEventText text(*from);
    for (const auto& c : cases) {
      const auto& cmd = c.command;
      auto hex = [](const std::optional<IdBytes>& id) -> std::optional<std::string> {
        return id ? std::optional(hex16(id->data())) : std::nullopt;
      };
      const char* subject = std::holds_alternative<HealthPayload>(c.payload) ? "writer" : "session";
      HistoryEvent expected = make_history_event(
          *from, cmd.type, cmd.id, cmd.time, cmd.action_id ? "action/" + *hex(cmd.action_id) : subject,
          hex(cmd.session_id), hex(cmd.action_id),
          cmd.capability.empty() ? std::nullopt : std::optional<std::string>(cmd.capability), c.payload);
      expected.data.sequence = cmd.sequence;
      expected.data.application = c.application;
      // Written after a record already in the buffer, which stays as it was.
      std::string out = "earlier record";
      ASSERT_TRUE(CallEventText::fits(cmd)) << c.what;
      text.append(cmd, c.application, out);
      ASSERT_TRUE(out.starts_with("earlier record")) << c.what;
      const std::string written = out.substr(std::string_view("earlier record").size());
      EXPECT_EQ(written, history_event_json(expected)) << c.what;
      auto back = read_history_event(written);
      ASSERT_TRUE(back) << c.what << ": " << written;
      EXPECT_EQ(*back, expected) << c.what;
      EXPECT_EQ(validate_history_event(*back).has_value(), from == &origin) << c.what;
    }
  }

  // One evidence kind too many cannot make a valid event.
  CallEventCommand over = command(event_type::action_completed, true, "c");
  CompletedWords many = full;
  many.evidence_count = 17;
  over.payload = many;
  EXPECT_FALSE(CallEventText::fits(over));
}

// An application's names are kept trimmed, within their bound in bytes and
// on one line; anything else leaves the member out.
TEST(HistoryApplicationIdentity, KeepsOneLineTrimmedTextsWithinTheirBound) {
  const struct {
    std::string text;
    std::size_t max;
    std::optional<std::string> kept;
  } cases[] = {
      {"  Files \t", 120, "Files"},
      {std::string(120, 'n'), 120, std::string(120, 'n')},
      {std::string(161, 'b'), 160, std::nullopt},
      {" " + std::string(160, 'b') + " ", 160, std::string(160, 'b')},
      {std::string(60, 'e') + "\u00e9" + std::string(59, 'e'), 120, std::nullopt},  // 121 bytes, 120 characters
      {"   ", 120, std::nullopt},
      {"", 120, std::nullopt},
      {"two\nlines", 120, std::nullopt},
      {"carriage\rreturn", 120, std::nullopt},
      {"\u00a0Files\u2003", 120, "Files"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_identity_text(c.text, c.max), c.kept) << c.text;
}

// A busy writer looks away as long as a batch's worth of events needs to
// come at the pace the last ones came; where it cannot tell that pace, it
// looks again soon, since looking away too long lets a fast caller fill the
// queue and drop what follows.
TEST(HistoryWriterPace, LooksAwayForABatchAtThePaceItLastSaw) {
  using std::chrono::microseconds;
  enum class Kind { woken, taken, found_nothing };
  struct Step {
    Kind kind;
    int at_us;
    std::size_t events = 0;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    BusyPace::Duration expected;  // after the last take
  };
  const std::vector<Case> cases = {
      {"the first take after a quiet spell counts from its wake-up",
       {{Kind::woken, 0}, {Kind::taken, 300, 128}},
       microseconds(300)},
      {"later takes count from the one before",
       {{Kind::woken, 0}, {Kind::taken, 300, 128}, {Kind::taken, 500, 64}},
       microseconds(400)},
      {"a queue that filled up tells no pace", {{Kind::woken, 0}, {Kind::taken, 5000, kWriterQueueSize}}, kShortestPoll},
      {"a take with no wake-up before it tells no pace", {{Kind::taken, 10000, 10}}, kShortestPoll},
      {"a look that found nothing ends the spell",
       {{Kind::woken, 0}, {Kind::taken, 300, 128}, {Kind::found_nothing, 2300}, {Kind::taken, 20000, 100}},
       kShortestPoll},
      {"a trickle is looked at every 2 ms", {{Kind::woken, 0}, {Kind::taken, 10000, 10}}, kBusyPoll},
      {"a slow take after a fast one looks at most twice as long",
       {{Kind::woken, 0}, {Kind::taken, 300, 128}, {Kind::taken, 2300, 16}},
       microseconds(600)},
      {"so does one after a full queue",
       {{Kind::woken, 0}, {Kind::taken, 3000, kWriterQueueSize}, {Kind::taken, 5000, 64}},
       2 * kShortestPoll},
      {"a new spell starts afresh",
       {{Kind::woken, 0}, {Kind::taken, 10, 500}, {Kind::found_nothing, 60}, {Kind::woken, 9000},
        {Kind::taken, 10000, 64}},
       kBusyPoll},
      {"a flood is looked at every 50 us", {{Kind::woken, 0}, {Kind::taken, 10, 500}}, kShortestPoll},
  };
  const BusyPace::Instant start{};
  for (const auto& c : cases) {
    BusyPace pace;
    BusyPace::Duration look{};
    for (const auto& step : c.steps) {
      const BusyPace::Instant at = start + microseconds(step.at_us);
      if (step.kind == Kind::woken) pace.woken(at);
      if (step.kind == Kind::found_nothing) pace.found_nothing();
      if (step.kind == Kind::taken) look = pace.taken(at, step.events, kWriterQueueSize);
    }
    EXPECT_EQ(look, c.expected) << c.what;
  }
}

// Senders never take the writer's lock unless they must wake it, so a
// sender that misses the writer falling asleep would leave its event for
// the writer's next deadline. Events come at gaps both shorter and longer
// than the busy writer's looks, so it is caught awake, looking away and
// asleep: each must reach it well before the deadline. A full queue refuses
// an event at once, and a sender that waits for room gets it once the
// writer takes.
TEST(HistoryWriterQueue, EveryEventReachesTheWriterAndAFullQueueRefusesOrWaits) {
  velmoran::async::LoopPool timers(1);
  const auto clock = velmoran::time::steady_clock(timers.next());
  const auto far = clock->now() + std::chrono::minutes(10);
  std::atomic<int> received{0};
  std::atomic<bool> timed_out{false};
  auto queue = std::make_shared<WriterQueue>(4);
  CallEventCommand event;
  event.type = event_type::action_started;

  // Full, nothing taken: refused at once, and the place is not lost.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue->try_send(event));
  EXPECT_FALSE(queue->try_send(event));
  std::atomic<bool> flush_sent{false};
  auto flusher = velmoran::threads::start_joinable("flush-sender", [&] {
    flush_sent = queue->send(FlushCommand{make_reply<HistoryResult<void>>()});
  });
  ASSERT_TRUE(flusher);
  EXPECT_FALSE(flush_sent.load());

  auto writer = velmoran::threads::start_joinable("queue-writer", [&] {
    std::vector<WriterCommand> batch;
    batch.reserve(4);
    for (;;) {
      const auto waited = queue->receive(*clock, far, batch);
      if (waited == WriterQueue::Wait::closed) return;
      if (waited == WriterQueue::Wait::timeout) timed_out = true;
      for (const auto& command : batch) received += std::holds_alternative<CallEventCommand>(command) ? 1 : 0;
    }
  });
  ASSERT_TRUE(writer);
  // Closed before the writer is joined, also when a check below fails.
  const std::unique_ptr<WriterQueue, void (*)(WriterQueue*)> closing(queue.get(), [](WriterQueue* q) { q->close(); });
  flusher->join();
  EXPECT_TRUE(flush_sent.load());
  ASSERT_TRUE(velmoran::time::poll_until([&] { return received.load() == 4; }, std::chrono::seconds(30),
                                         std::chrono::milliseconds(1)));

  const std::chrono::microseconds gaps[] = {std::chrono::microseconds(0), std::chrono::microseconds(30),
                                            std::chrono::microseconds(400), kBusyPoll + std::chrono::milliseconds(1)};
  for (int i = 0; i < 48; ++i) {
    const int before = received.load();
    velmoran::time::pause(gaps[i % std::size(gaps)]);
    ASSERT_TRUE(queue->try_send(event));
    ASSERT_TRUE(velmoran::time::poll_until([&] { return received.load() == before + 1; }, std::chrono::seconds(30),
                                           std::chrono::milliseconds(1)))
        << "event " << i << " after a gap of " << gaps[i % std::size(gaps)].count() << " us";
  }
  queue->close();
  writer->join();
  EXPECT_FALSE(timed_out.load());
  EXPECT_FALSE(queue->try_send(event));
}

}  // namespace
}  // namespace quv::history
