// Capture ids and their registry: the id's one textual form, what a lookup
// learns about an id of another session, generation or registry, and the
// code a click's capture_id is recorded with.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/capture.hpp"
#include "driver/contract/conventions.hpp"

namespace quv::contract {
namespace {

constexpr std::string_view kWellFormed = "capture_0123456789abcdefABCDEF0123456789_00000000000000ff";

TEST(CaptureId, ParsesOnlyTheFiftySevenCharacterForm) {
  auto id = parse_capture_id(kWellFormed);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id->id_bytes[0], 0x01);
  EXPECT_EQ(id->id_bytes[8], 0xAB);
  EXPECT_EQ(id->id_suffix, 0xffu);
  EXPECT_EQ(format_capture_id(*id), "capture_0123456789abcdefabcdef0123456789_00000000000000ff");
  EXPECT_EQ(parse_capture_id(format_capture_id(*id)), id);

  std::string text(kWellFormed);
  const std::string refused[] = {
      "",
      text.substr(0, 56),
      text + "0",
      "Capture_" + text.substr(8),
      text.substr(0, 40) + "-" + text.substr(41),
      text.substr(0, 10) + "g" + text.substr(11),
      text.substr(0, 50) + " " + text.substr(51),
      text.substr(0, 9) + "_" + text.substr(10),
  };
  for (const auto& t : refused) {
    auto r = parse_capture_id(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().message, kCaptureIdInvalid) << t;
  }
}

struct Clock {
  InMemoryCaptureRegistry::Instant now{};
  InMemoryCaptureRegistry::Now source() {
    return [this] { return now; };
  }
};

TEST(InMemoryCaptureRegistry, FindsACaptureOnlyForTheSessionGenerationThatMadeIt) {
  Clock clock;
  InMemoryCaptureRegistry registry(std::chrono::seconds(10), 3, clock.source());
  auto mine = registry.binding_for("s1");
  auto id = registry.register_capture(mine);
  EXPECT_EQ(registry.lookup_capture(id, mine), std::nullopt);
  EXPECT_EQ(registry.lookup_capture(id, registry.binding_for("s1")), std::nullopt);
  EXPECT_EQ(registry.lookup_capture(id, registry.binding_for("s2")),
            CaptureLookupFailure::generation_mismatch);

  InMemoryCaptureRegistry other(std::chrono::seconds(10), 3, clock.source());
  EXPECT_EQ(other.lookup_capture(id, other.binding_for("s1")),
            CaptureLookupFailure::generation_mismatch);

  CaptureId unknown = id;
  unknown.id_suffix += 100;
  EXPECT_EQ(registry.lookup_capture(unknown, mine), CaptureLookupFailure::not_found);

  registry.end_session("s1");
  EXPECT_EQ(registry.lookup_capture(id, registry.binding_for("s1")),
            CaptureLookupFailure::generation_mismatch);
  auto fresh = registry.register_capture(registry.binding_for("s1"));
  EXPECT_EQ(registry.lookup_capture(fresh, registry.binding_for("s1")), std::nullopt);
}

TEST(InMemoryCaptureRegistry, ExpiredCapturesAreToldFromOnesNeverMade) {
  Clock clock;
  InMemoryCaptureRegistry registry(std::chrono::seconds(10), 2, clock.source());
  auto owner = registry.binding_for("s");
  auto first = registry.register_capture(owner);
  clock.now += std::chrono::seconds(10);
  EXPECT_EQ(registry.lookup_capture(first, owner), CaptureLookupFailure::expired);
  auto second = registry.register_capture(owner);  // sweeps `first` into the expired list
  EXPECT_EQ(registry.lookup_capture(first, owner), CaptureLookupFailure::expired);
  EXPECT_EQ(registry.lookup_capture(second, owner), std::nullopt);
  // Newer captures push the oldest live one out.
  auto third = registry.register_capture(owner);
  auto fourth = registry.register_capture(owner);
  EXPECT_EQ(registry.lookup_capture(second, owner), CaptureLookupFailure::not_found);
  EXPECT_EQ(registry.lookup_capture(third, owner), std::nullopt);
  EXPECT_EQ(registry.lookup_capture(fourth, owner), std::nullopt);
  EXPECT_NE(format_capture_id(third), format_capture_id(fourth));
}

TEST(CaptureBinding, RecordsOneCodeAndNeverRefuses) {
  Clock clock;
  InMemoryCaptureRegistry registry(std::chrono::seconds(10), 4, clock.source());
  std::string live = format_capture_id(registry.register_capture(registry.binding_for("s")));
  std::string old = format_capture_id(registry.register_capture(registry.binding_for("s")));
  registry.end_session("s");
  std::string foreign = format_capture_id(
      InMemoryCaptureRegistry().register_capture(CaptureBinding{"s", 0, 1}));
  live = format_capture_id(registry.register_capture(registry.binding_for("s")));
  auto call = [](std::string_view capture, const char* session) {
    boost::json::object o{{"x", 1}};
    if (!capture.empty()) o["capture_id"] = capture;
    if (session) o["_session_id"] = session;
    return boost::json::value(std::move(o));
  };
  using C = CaptureBindingCode;
  struct Case {
    boost::json::value arguments;
    std::optional<C> expected;
  };
  const Case cases[] = {
      {call("", "s"), std::nullopt},
      {boost::json::parse(R"({"capture_id":42,"_session_id":"s"})"), std::nullopt},
      {boost::json::parse(R"({"capture_id":null})"), std::nullopt},
      {boost::json::parse("[1]"), std::nullopt},
      {call(live, "s"), std::nullopt},
      {call("capture_12", "s"), C::capture_id_invalid},
      {call("capture_12", nullptr), C::capture_id_invalid},
      {call(live, nullptr), C::capture_binding_failed},
      {call(live, " \t"), C::capture_binding_failed},
      {call(live, ""), C::capture_binding_failed},
      {boost::json::parse(R"({"capture_id":")" + live + R"(","_session_id":7})"),
       C::capture_binding_failed},
      {call(live, " s"), C::capture_generation_mismatch},
      {call(live, "t"), C::capture_generation_mismatch},
      {call(old, "s"), C::capture_generation_mismatch},
      {call(foreign, "s"), C::capture_generation_mismatch},
      {call(live.substr(0, 41) + "00000000000000ff", "s"), C::capture_not_found},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_capture_binding(registry, c.arguments), c.expected)
        << json::write_sorted(c.arguments);
  }
  clock.now += std::chrono::seconds(11);
  EXPECT_EQ(check_capture_binding(registry, call(live, "s")), C::capture_expired);

  const std::pair<C, std::string_view> names[] = {
      {C::capture_id_invalid, "capture_id_invalid"},
      {C::capture_binding_failed, "capture_binding_failed"},
      {C::capture_not_found, "capture_not_found"},
      {C::capture_expired, "capture_expired"},
      {C::capture_generation_mismatch, "capture_generation_mismatch"},
      {C::capture_target_mismatch, "capture_target_mismatch"},
  };
  for (auto [code, name] : names) EXPECT_EQ(code_name(code), name);
}

}  // namespace
}  // namespace quv::contract
