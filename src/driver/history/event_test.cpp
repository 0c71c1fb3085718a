/*
 * Pins the JSON form of history events in both directions. The first test builds events in memory,
 * writes them as compact text and as a key-sorted tree, then reads the text back and compares. The
 * second assembles raw text by hand to reach forms the writer does not produce, and passes some of
 * the results on to validation. The last reads payloads alone, where the error text is visible.
 */
#include "driver/history/event.hpp"

#include <gtest/gtest.h>

#include "base/json_tree.hpp"

namespace quv::history {
namespace {

// Chunks seal the compact text and reads return the value form, so both keep
// their bytes for every payload, with optional members present and absent.
TEST(HistoryEvent, WritesTheSameBytesForEveryPayload) {
  // The type stays health while the payload changes from case to case. Reading back is still
  // expected to succeed, so the reader does not tie the type to the payload's kind.
  HistoryEvent e{"1.0", std::string(32, 'a'), "urn:quv-driver:history:" + std::string(32, 'b'),
                 std::string(event_type::health), "subject", "2026-12-27T10:00:00Z", "application/json",
                 std::string(kDataSchema), {}};
  e.data.platform = "linux";
  e.data.process_model = "in_daemon";
  e.data.caller_category = "quv_runtime";
  e.data.sequence = 7;
  // Stops right after the data key, so a case's data text plus one closing brace completes the
  // event in declared member order.
  const std::string head = R"({"specversion":"1.0","id":")" + std::string(32, 'a') +
                           R"(","source":"urn:quv-driver:history:)" + std::string(32, 'b') +
                           R"(","type":"quv-driver.history.health.v0","subject":"subject",)"
                           R"("time":"2026-12-27T10:00:00Z","datacontenttype":"application/json",)"
                           R"("dataschema":"urn:quv-driver:schema:history-event:v0","data":)";
  // In byte order data comes before datacontenttype, being its prefix, so the sorted text opens
  // with data and this tail carries the members after it, closing brace included.
  const std::string sorted_tail = R"(,"datacontenttype":"application/json",)"
                                  R"("dataschema":"urn:quv-driver:schema:history-event:v0","id":")" +
                                  std::string(32, 'a') + R"(","source":"urn:quv-driver:history:)" +
                                  std::string(32, 'b') +
                                  R"(","specversion":"1.0","subject":"subject","time":"2026-12-27T10:00:00Z",)"
                                  R"("type":"quv-driver.history.health.v0"})";
  // The full flag governs the optional members of the event data, not those of the payload. The
  // two action_completed cases cross them: one has the payload's optionals set and the data's
  // absent, the other the reverse.
  struct Case {
    HistoryPayload payload;
    bool full;  // every optional member set
    std::string data;
    std::string sorted_data;
  };
  // Edge cases in the table: erase is written as delete; evidence_kinds is required, so an empty
  // one stays as [] where delivery vanishes; the count 18446744073709551615, the largest 64-bit
  // unsigned value, must come out whole.
  const Case cases[] = {
      {ControlPayload{ControlOperation::erase}, false,
       R"({"sequence":7,"platform":"linux","process_model":"in_daemon","caller_category":"quv_runtime",)"
       R"("payload":{"kind":"control","operation":"delete"}})",
       R"({"caller_category":"quv_runtime","payload":{"kind":"control","operation":"delete"},)"
       R"("platform":"linux","process_model":"in_daemon","sequence":7})"},
      {ActionStartedPayload{}, true,
       R"({"session_id":"s","action_id":"a","sequence":7,"platform":"linux","process_model":"in_daemon",)"
       R"("capability":"c","caller_category":"quv_runtime","application":{"bundle_id":"b","display_name":"d"},)"
       R"("payload":{"kind":"action_started"}})",
       R"({"action_id":"a","application":{"bundle_id":"b","display_name":"d"},"caller_category":"quv_runtime",)"
       R"("capability":"c","payload":{"kind":"action_started"},"platform":"linux","process_model":"in_daemon",)"
       R"("sequence":7,"session_id":"s"})"},
      {ActionCompletedPayload{"confirmed", "dom", "foreground", 3, {"window_change", "dom_readback"}, "elevate_access"},
       false,
       R"({"sequence":7,"platform":"linux","process_model":"in_daemon","caller_category":"quv_runtime",)"
       R"("payload":{"kind":"action_completed","effect":"confirmed","route":"dom","delivery":"foreground",)"
       R"("delivered_count":3,"evidence_kinds":["window_change","dom_readback"],"escalation_kind":"elevate_access"}})",
       R"({"caller_category":"quv_runtime","payload":{"delivered_count":3,"delivery":"foreground",)"
       R"("effect":"confirmed","escalation_kind":"elevate_access","evidence_kinds":["window_change","dom_readback"],)"
       R"("kind":"action_completed","route":"dom"},"platform":"linux","process_model":"in_daemon","sequence":7})"},
      {ActionCompletedPayload{"failed", "unknown", std::nullopt, std::nullopt, {}, std::nullopt}, true,
       R"({"session_id":"s","action_id":"a","sequence":7,"platform":"linux","process_model":"in_daemon",)"
       R"("capability":"c","caller_category":"quv_runtime","application":{"bundle_id":"b","display_name":"d"},)"
       R"("payload":{"kind":"action_completed","effect":"failed","route":"unknown","evidence_kinds":[]}})",
       R"({"action_id":"a","application":{"bundle_id":"b","display_name":"d"},"caller_category":"quv_runtime",)"
       R"("capability":"c","payload":{"effect":"failed","evidence_kinds":[],"kind":"action_completed",)"
       R"("route":"unknown"},"platform":"linux","process_model":"in_daemon","sequence":7,"session_id":"s"})"},
      {SessionPayload{"started"}, false,
       R"({"sequence":7,"platform":"linux","process_model":"in_daemon","caller_category":"quv_runtime",)"
       R"("payload":{"kind":"session","phase":"started"}})",
       R"({"caller_category":"quv_runtime","payload":{"kind":"session","phase":"started"},)"
       R"("platform":"linux","process_model":"in_daemon","sequence":7})"},
      {AccessPayload{"agent_query", 12}, false,
       R"({"sequence":7,"platform":"linux","process_model":"in_daemon","caller_category":"quv_runtime",)"
       R"("payload":{"kind":"access","operation":"agent_query","returned_events":12}})",
       R"({"caller_category":"quv_runtime","payload":{"kind":"access","operation":"agent_query",)"
       R"("returned_events":12},"platform":"linux","process_model":"in_daemon","sequence":7})"},
      {HealthPayload{HealthCategory::quota_reached, 18446744073709551615u}, false,
       R"({"sequence":7,"platform":"linux","process_model":"in_daemon","caller_category":"quv_runtime",)"
       R"("payload":{"kind":"health","category":"quota_reached","count":18446744073709551615}})",
       R"({"caller_category":"quv_runtime","payload":{"category":"quota_reached","count":18446744073709551615,)"
       R"("kind":"health"},"platform":"linux","process_model":"in_daemon","sequence":7})"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps the optionals set for a full case from leaking into the next
    // one.
    HistoryEvent x = e;
    x.data.payload = c.payload;
    if (c.full) {
      x.data.session_id = "s";
      x.data.action_id = "a";
      x.data.capability = "c";
      x.data.application = ApplicationIdentity{"b", "d"};
    }
    const std::string text = history_event_json(x);
    EXPECT_EQ(text, head + c.data + "}");
    EXPECT_EQ(velmoran::json::serialize(history_event_value(x)), R"({"data":)" + c.sorted_data + sorted_tail);
    // Equality spans the whole event, so a member lost on the way back fails here even when the
    // text matched.
    auto back = read_history_event(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, x);
  }
  // An application without either name is an empty object.
  e.data.application = ApplicationIdentity{};
  // The base event never received the other optionals, and application is directly followed by
  // payload, so the searched fragment pins both the empty object and its position.
  e.data.payload = ActionStartedPayload{};
  EXPECT_NE(history_event_json(e).find(R"("application":{},"payload")"), std::string::npos);
  EXPECT_EQ(history_event_value(e).at("data").at("application"), boost::json::object{});
}

// Records other writers may leave: where the payload's kind stands, what an
// action_started payload carries besides it, optional members given as null.
TEST(HistoryEvent, ReadsPayloadsByTheirKindWhereverItStands) {
  const std::string head = R"({"specversion":"1.0","id":")" + std::string(32, 'a') +
                           R"(","source":"urn:quv-driver:history:)" + std::string(32, 'b') + R"(","type":")";
  // data_extra lands right after caller_category, so it has to begin with a comma or be empty.
  // payload is inserted as raw JSON, which lets a test pass broken or reordered objects; the last
  // two braces close data and the event.
  auto event = [&](std::string_view type, std::string_view data_extra, std::string_view payload) {
    return head + std::string(type) +
           R"(","subject":"s","time":"2026-12-27T10:00:00Z","datacontenttype":"application/json",)"
           R"("dataschema":"urn:quv-driver:schema:history-event:v0","data":{"sequence":1,"platform":"linux",)"
           R"("process_model":"in_daemon","caller_category":"quv_runtime")" +
           std::string(data_extra) + R"(,"payload":)" + std::string(payload) + "}}";
  };
  auto session = read_history_event(event(event_type::session_started, "", R"({"phase":"started","kind":"session"})"));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->data.payload, HistoryPayload(SessionPayload{"started"}));
  EXPECT_TRUE(validate_history_event(*session));

  // An explicit null reads the same as a missing optional. The payload's effect has no field to
  // land in, since ActionStartedPayload is empty, and is dropped without failing the read.
  auto started = read_history_event(event(event_type::action_started, R"(,"session_id":null,"application":null)",
                                          R"({"kind":"action_started","effect":"confirmed"})"));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->data.payload, HistoryPayload(ActionStartedPayload{}));
  EXPECT_FALSE(started->data.session_id);
  EXPECT_FALSE(started->data.application);

  // The access operation is a plain string to the reader, so remote reads fine and is refused
  // later by validate_history_event.
  for (const auto& [operation, valid] : std::vector<std::pair<std::string, bool>>{
           {"local_cli", true}, {"agent_query", true}, {"remote", false}}) {
    auto access = read_history_event(event(event_type::access, "",
                                           R"({"kind":"access","operation":")" + operation + R"(","returned_events":3})"));
    ASSERT_TRUE(access) << operation;
    EXPECT_EQ(validate_history_event(*access).has_value(), valid) << operation;
  }
  // A control event names one of the six operations, exactly as written.
  for (const auto& [word, known] : std::vector<std::pair<std::string, bool>>{
           {"delete", true}, {"flush", true}, {"Enable", false}, {"purge", false}}) {
    // Unlike the access operation, this one is an enum, so an unlisted word already fails the
    // read. Matching is case-sensitive: Enable is refused although enable is a word.
    auto control = read_history_event(event(event_type::control, "", R"({"kind":"control","operation":")" + word + R"("})"));
    EXPECT_EQ(control.has_value(), known) << word;
  }
  // An unknown kind, no kind, a repeated kind, and a returned_events of 4294967296, one past the
  // 32-bit maximum. The last sits under a session type, but the type does not affect reading, so
  // the number is what fails.
  for (const std::string broken : {R"({"kind":"sessions","phase":"started"})", R"({"phase":"started"})",
                                   R"({"kind":"session","kind":"session","phase":"started"})",
                                   R"({"kind":"access","operation":"local_cli","returned_events":4294967296})"}) {
    EXPECT_FALSE(read_history_event(event(event_type::session_started, "", broken))) << broken;
  }
}

// The payload's typed reader names each kind as a variant of HistoryPayload.
TEST(HistoryEvent, ThePayloadReaderNamesItsVariants) {
  // In the array form the tag comes first and the fields follow by position. The reported length
  // leaves the tag out: access with local_cli holds one of two fields, hence length 1. read_text
  // is called directly because read_history_event returns an optional and so carries no message.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"(["control"])", "invalid length 0, expected struct variant HistoryPayload::Control with 1 element"},
           {R"(["session"])", "invalid length 0, expected struct variant HistoryPayload::Session with 1 element"},
           {R"(["access","local_cli"])",
            "invalid length 1, expected struct variant HistoryPayload::Access with 2 elements"}}) {
    auto read = velmoran::json::read_text<HistoryPayload>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, message);
  }
}

}  // namespace
}  // namespace quv::history

