// The capture registry over PNGs ImageMagick writes, and the desktop
// capture scale that maps coordinates read off a smaller desktop image.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include "base/proc.hpp"
#include "driver/snapshots/captures.hpp"

namespace quv::snapshots {
namespace {

using boost::json::parse;
using boost::json::value;
using contract::CaptureBindingCode;
using contract::parse_capture_id;

// Runs ImageMagick's convert and returns its standard output, which is the image because the
// callers name their output "-". A failed run is recorded as a non-fatal failure and the function
// still returns, with an empty string if there was no process result at all, so the test goes on
// to fail where it uses the bytes.
std::string magick(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "convert");
  auto out = velmoran::proc::run_capture(argv, std::chrono::seconds(60), {.pipe_error = true});
  EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->error : out.error().message);
  return out ? out->output : std::string();
}

// Encoded once and then shared, so repeated registrations carry identical bytes and the byte-limit
// test can count in multiples of one size. The 40x30 size matches the default dimensions of put().
// The png24 prefix forces 8-bit RGB, where plain png would let ImageMagick choose the pixel
// format.
const std::string& png24() {
  static const std::string png = magick({"-size", "40x30", "gradient:red-blue", "png24:-"});
  return png;
}

// Holds a registry on a hand-driven clock. Time stands still until a test adds to `now`, so expiry
// is exact and needs no sleeping.
struct Fixture : ::testing::Test {
  RetainedCaptureRegistry::Instant now{};
  // The lambda reads the member through `this` on each call, so a later change of `now` reaches a
  // registry that already exists. Tests that replace the registry pass the same lambda to stay on
  // this clock.
  std::shared_ptr<RetainedCaptureRegistry> registry =
      RetainedCaptureRegistry::create({}, [this] { return now; }).value();
  const std::string_view mine = "s";
  const CaptureTarget window = CaptureTarget::window(7, 70);

  // Registers a capture whose 40x30 image stands for an 80x60 native frame at scale 2 on both
  // axes, so image and frame agree (40 x 2 = 80, 30 x 2 = 60). The default target equals `window`,
  // which admit() presents as the live one.
  std::expected<std::string, CaptureRegistryError> put(std::string png, std::uint32_t w = 40, std::uint32_t h = 30,
                                                       std::string_view session = "s", CaptureTarget target = {false, 7, 70}) {
    return registry->register_capture(session, {target, std::move(png), w, h, 80, 60, 2, 2, nullptr});
  }
  // Asks whichever registry is current, at the moment of the call. A binding that must predate a
  // session's end therefore has to be stored before end_session.
  contract::CaptureBinding owner(std::string_view session = "s") { return registry->binding_for(session); }
  // Turns the result round: nullopt means the point was admitted, which also uses the capture up,
  // and a value is the reason it was not. The live height stays at 60 and only the width varies,
  // to provoke frame_changed. The id must be well formed, since the parsed result is dereferenced
  // unchecked.
  std::optional<CaptureLookupError> admit(const std::string& id, double x, double y, std::uint32_t w = 80) {
    auto done = registry->admit_capture_point(*parse_capture_id(id), owner(), window, w, 60, x, y);
    if (done) return std::nullopt;
    return done.error();
  }
};

TEST_F(Fixture, RegistrationChecksComeInOrderAndReadThePngHeaderFirst) {
  // An indexed-colour image has a valid header with the right size, so its refusal below is about
  // the pixel format and nothing else.
  const std::string palette = magick({"-size", "40x30", "gradient:red-blue", "-type", "Palette", "png:-"});
  const std::string deep = magick({"-size", "40x30", "gradient:red-blue", "-depth", "16", "png:-"});
  EXPECT_TRUE(put(png24()));
  // Sixteen bits per channel is accepted, so the format check is about the colour type and not
  // about a depth of 8.
  EXPECT_TRUE(put(deep));
  struct Case {
    std::expected<std::string, CaptureRegistryError> got;
    CaptureRegistryError want;
  };
  // The registrations run while this array is built, before any is checked. The transform rows
  // differ in where they break: 2 x 1e-300 is a product below the epsilon, whereas 1e308 x 1e-300
  // is about 1e8 and passes that test, but 40 pixels x 1e308 overflows a double and fails on the
  // extent.
  Case cases[] = {
      {put(png24(), 40, 30, "  "), CaptureRegistryError::InvalidBinding},
      {put(png24(), 0, 30), CaptureRegistryError::InvalidEncodedDimensions},
      {put(png24(), 41, 30), CaptureRegistryError::InvalidEncodedDimensions},
      {put(palette), CaptureRegistryError::InvalidPng},
      {put("not a png at all, but long enough to have a header"), CaptureRegistryError::InvalidPng},
      {put(png24(), 40, 30, "s", {false, 0, 70}), CaptureRegistryError::InvalidTarget},
      {registry->register_capture(mine, {window, png24(), 40, 30, 80, 60, 2, 1e-300, nullptr}),
       CaptureRegistryError::InvalidTransform},
      {registry->register_capture(mine, {window, png24(), 40, 30, 0, 60, 2, 2, nullptr}),
       CaptureRegistryError::InvalidNativeActionDimensions},
      {registry->register_capture(mine, {window, png24(), 40, 30, 80, 60, 1e308, 1e-300, nullptr}),
       CaptureRegistryError::InvalidTransformExtent},
  };
  for (const auto& c : cases) {
    // An assertion rather than an expectation, because reading error() from a result that holds a
    // value is undefined.
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error(), c.want) << contract::capture_registry_error_name(c.got.error());
  }
  // The scales' product must stay above the double epsilon, and each be finite.
  const auto scaled = [&](double x, double y) {
    return registry->register_capture(mine, {window, png24(), 40, 30, 80, 60, x, y, nullptr});
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 1e-9 x 1e-9 is 1e-18, below the epsilon of about 2.2e-16. Infinity times 1 would pass a bare
  // product test, so finiteness has to be checked as well.
  for (const auto& [x, y] : {std::pair{1e-9, 1e-9}, {inf, 1.0}, {1.0, nan}}) {
    EXPECT_EQ(scaled(x, y).error(), CaptureRegistryError::InvalidTransform) << x << " " << y;
  }
  // 1e-7 x 1e-7 is 1e-14, still above the epsilon, so very small scales are valid as long as their
  // product is not lost.
  EXPECT_TRUE(scaled(1e-7, 1e-7));
  // The PNG alone is larger than 100 bytes, so evicting other captures could not make room and the
  // registration itself must fail.
  auto small = RetainedCaptureRegistry::create({.max_bytes = 100}, [this] { return now; }).value();
  EXPECT_EQ(small->register_capture(mine, {window, png24(), 40, 30, 80, 60, 2, 2, nullptr}).error(),
            CaptureRegistryError::CaptureTooLarge);
  // One pixel narrower than the 40-pixel image, which puts the header just over the limit.
  auto narrow = RetainedCaptureRegistry::create({.max_width = 39}, [this] { return now; }).value();
  EXPECT_EQ(narrow->register_capture(mine, {window, png24(), 40, 30, 80, 60, 2, 2, nullptr}).error(),
            CaptureRegistryError::PngDecodeLimitExceeded);
  // The size limit is read off the header before its pixel format.
  EXPECT_EQ(narrow->register_capture(mine, {window, palette, 40, 30, 80, 60, 2, 2, nullptr}).error(),
            CaptureRegistryError::PngDecodeLimitExceeded);
  // A registry that could hold no capture is refused when it is created.
  EXPECT_EQ(RetainedCaptureRegistry::create({.max_captures = 0}).error(), CaptureRegistryError::InvalidConfig);
}

TEST_F(Fixture, CapturesAreEvictedExpireAndAreAdmittedOnce) {
  const std::string first = put(png24()).value();
  // One capture plus these 31 makes 32, the default max_captures, so the first is still live on
  // the next line.
  for (int i = 0; i < 31; ++i) put(png24());
  EXPECT_TRUE(registry->resolve_capture(*parse_capture_id(first), owner()));
  put(png24());  // the 33rd
  // Eviction answers unknown and not expired: only a capture that outlived its time is remembered
  // as such.
  EXPECT_EQ(registry->resolve_capture(*parse_capture_id(first), owner()).error(), CaptureLookupError::unknown);

  // Older captures go until the new one's bytes fit.
  auto two = RetainedCaptureRegistry::create({.max_bytes = 2 * png24().size() + 1}, [this] { return now; }).value();
  std::vector<std::string> kept;
  // The limit is twice the size of one PNG plus one byte. Two copies fit, the third does not, and
  // removing the oldest is enough to make room for it.
  for (int i = 0; i < 3; ++i) kept.push_back(two->register_capture(mine, {window, png24(), 40, 30, 80, 60, 2, 2, nullptr}).value());
  EXPECT_EQ(two->resolve_capture(*parse_capture_id(kept[0]), two->binding_for(mine)).error(), CaptureLookupError::unknown);
  EXPECT_TRUE(two->resolve_capture(*parse_capture_id(kept[1]), two->binding_for(mine)));
  EXPECT_TRUE(two->resolve_capture(*parse_capture_id(kept[2]), two->binding_for(mine)));

  // The same id serves each refusal below and is then admitted, which shows that a refused attempt
  // leaves the capture live.
  const std::string id = put(png24()).value();
  EXPECT_EQ(registry->resolve_capture(*parse_capture_id(id), owner("t")).error(), CaptureLookupError::stale);
  // Coordinates run from 0 up to but not including the width, so x = 40 is the first value outside
  // a 40-pixel image.
  EXPECT_EQ(admit(id, 40, 0), CaptureLookupError::point_outside);
  // The capture was registered against a native width of 80. A live width of 81 means the window
  // has been resized, and the mapped point could land elsewhere.
  EXPECT_EQ(admit(id, 1, 1, 81), CaptureLookupError::frame_changed);
  EXPECT_EQ(registry->admit_capture_point(*parse_capture_id(id), owner(), CaptureTarget::whole_desktop(), 80, 60, 1, 1)
                .error(),
            CaptureLookupError::other_target);
  // Fractional points are allowed and keep their fraction until after scaling: 39.5 x 2 = 79 and
  // 29.5 x 2 = 59, both inside the 80x60 frame.
  auto admitted = registry->admit_capture_point(*parse_capture_id(id), owner(), window, 80, 60, 39.5, 29.5);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->x, 79);
  EXPECT_EQ(admitted->y, 59);
  // Admission consumed the capture, so a second action with the same id finds nothing.
  EXPECT_EQ(admit(id, 1, 1), CaptureLookupError::unknown);

  // A fresh registry, because the captures still live in the old one would expire together and
  // fill the list of remembered ids that is counted below.
  registry = RetainedCaptureRegistry::create({}, [this] { return now; }).value();
  const std::string old = put(png24()).value();
  // One second past the default lifetime of 60 seconds.
  now += std::chrono::seconds(61);
  EXPECT_EQ(registry->resolve_capture(*parse_capture_id(old), owner()).error(), CaptureLookupError::expired);
  // The repeat shows that reporting an expiry does not make the registry forget the id.
  EXPECT_EQ(registry->resolve_capture(*parse_capture_id(old), owner()).error(), CaptureLookupError::expired);
  // Each registration sweeps the capture before it into the expired ids.
  for (int i = 0; i < 32; ++i) {
    put(png24());
    now += std::chrono::seconds(61);
  }
  // The last of the 32 registrations has no successor yet, so 31 ids were swept after `old`. With
  // `old` itself that makes 32 remembered ids, which is still within the limit.
  EXPECT_EQ(registry->resolve_capture(*parse_capture_id(old), owner()).error(), CaptureLookupError::expired);
  put(png24());  // the 32nd expiry after it
  EXPECT_EQ(registry->resolve_capture(*parse_capture_id(old), owner()).error(), CaptureLookupError::unknown);
}

TEST(CaptureLookupError, EachFailureHasItsOwnText) {
  // The texts are compared exactly, so rewording one means changing it here too. All seven
  // enumerators are listed, and a new one needs its row added by hand.
  const std::pair<CaptureLookupError, std::string_view> cases[] = {
      {CaptureLookupError::unknown, "capture id is unknown"},
      {CaptureLookupError::expired, "capture has expired"},
      {CaptureLookupError::stale, "capture belongs to another runtime or session generation"},
      {CaptureLookupError::other_target, "capture belongs to another target"},
      {CaptureLookupError::point_outside, "screenshot point must be finite and within the encoded capture"},
      {CaptureLookupError::mapped_point, "mapped action point is not finite"},
      {CaptureLookupError::frame_changed, "capture native action frame no longer matches the live target"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(capture_reference_error_text(error), text);
}

TEST_F(Fixture, AClickRecordsWhyItsCaptureIdDoesNotBind) {
  const std::string old = put(png24()).value();
  registry->end_session("s");
  // Registered after the session's end, so it belongs to the new generation and is the one id here
  // that can bind.
  const std::string live = put(png24()).value();
  auto other = RetainedCaptureRegistry::create().value();
  // Well formed but issued by another registry. Even with the same session name and target, it
  // must come out as not found.
  const std::string foreign = other->register_capture(mine, {window, png24(), 40, 30, 80, 60, 2, 2, nullptr}).value();
  struct Call {
    value arguments;
    std::optional<std::string_view> session;
  };
  // A null session stands for a call that carries none, which is a different case from a blank
  // name, though both end in capture_binding_failed.
  auto call = [](std::string_view capture, const char* session) {
    return Call{boost::json::object{{"capture_id", capture}},
                session ? std::optional<std::string_view>(session) : std::nullopt};
  };
  using C = CaptureBindingCode;
  // A null expectation means the check has no objection. That includes a capture_id that is not a
  // string, which this check passes over, while a string of the wrong form is reported as invalid.
  const std::pair<Call, std::optional<C>> cases[] = {
      {call(live, "s"), std::nullopt},
      {Call{parse(R"({"capture_id":42})"), "s"}, std::nullopt},
      {call("capture_12", "s"), C::capture_id_invalid},
      {call(live, nullptr), C::capture_binding_failed},
      {call(live, " \t"), C::capture_binding_failed},
      {call(live, "t"), C::capture_generation_mismatch},
      {call(old, "s"), C::capture_not_found},  // its session's end dropped it
      {call(foreign, "s"), C::capture_not_found},
  };
  for (const auto& [c, expected] : cases) {
    EXPECT_EQ(contract::check_capture_binding(*registry, c.arguments, c.session), expected)
        << boost::json::serialize(c.arguments);
  }
  // The clock moves only after the table, because by then `live` would be expired for its cases
  // too.
  now += std::chrono::seconds(61);
  EXPECT_EQ(contract::check_capture_binding(*registry, call(live, "s").arguments, "s"), C::capture_expired);
}

TEST_F(Fixture, ASessionsEndDropsItsCapturesAndMovesItsGenerationOn) {
  registry = RetainedCaptureRegistry::create({.max_captures = 3}, [this] { return now; }).value();
  const auto before = owner();
  const std::string theirs = put(png24(), 40, 30, "t").value();
  const std::string first = put(png24()).value();
  const std::string second = put(png24()).value();
  // The registry is full at this point: one capture of "t" and two of "s" make the limit of 3.
  registry->end_session("s");
  EXPECT_EQ(owner().generation, before.generation + 1);
  for (const auto& id : {first, second}) {
    // Even the binding that owned these captures gets unknown and not stale, because the records
    // are gone and there is no owner left to compare with.
    EXPECT_EQ(registry->resolve_capture(*parse_capture_id(id), before).error(), CaptureLookupError::unknown);
    EXPECT_EQ(registry->resolve_capture(*parse_capture_id(id), owner()).error(), CaptureLookupError::unknown);
  }
  // Their room is free: two new captures do not evict the other session's older one.
  put(png24());
  put(png24());
  EXPECT_TRUE(registry->resolve_capture(*parse_capture_id(theirs), owner("t")));
  // A second end drops the captures of the new generation and moves it on once more.
  registry->end_session("s");
  // Two ends, two steps: the count goes up by one for each call.
  EXPECT_EQ(owner().generation, before.generation + 2);
  EXPECT_TRUE(registry->resolve_capture(*parse_capture_id(theirs), owner("t")));
  // A blank name owns no captures and gets no generation.
  registry->end_session(" \t");
  // The generation is still 1 after the call, where a named session would have moved on.
  EXPECT_EQ(registry->binding_for(" \t").generation, 1u);
}

TEST(DesktopCaptureScale, MapsDesktopCoordinatesOfTheSmallerImageBack) {
  // The full frame is 2560x1440 and the image shown 1280x720, which gives a ratio of 2 on both
  // axes.
  const value shown = parse(
      R"({"screenshot_width":1280,"screenshot_height":720,"screenshot_original_width":2560,"screenshot_original_height":1440})");
  record_desktop_capture_scale("scale-a", shown);
  // Each case: the session, then the arguments before and after.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"scale-a", R"({"scope":"desktop","x":100,"y":50.5})", R"({"scope":"desktop","x":2E2,"y":1.01E2})"},
      {"scale-a", R"({"scope":"desktop","x":100,"capture_id":null})", R"({"scope":"desktop","x":100,"capture_id":null})"},
      {"scale-a", R"({"scope":"window","coordinate_frame":"desktop","from_x":1,"to_y":2})", R"({"scope":"window","coordinate_frame":"desktop","from_x":2E0,"to_y":4E0})"},
      {"scale-a", R"({"scope":"window","x":100})", R"({"scope":"window","x":100})"},
      {"scale-a", R"({"scope":"desktop","x":"7","y":1E308})", R"({"scope":"desktop","x":"7","y":null})"},
      {"scale-b", R"({"scope":"desktop","x":100})", R"({"scope":"desktop","x":100})"},
  };
  // With a ratio of 2, 100 becomes 200 and 50.5 becomes 101. The presence of capture_id, even as
  // null, turns the rewrite off, and a coordinate_frame of desktop turns it on in window scope. A
  // string is left alone, and 1E308 x 2 overflows, so null takes its place instead of an infinity.
  for (const auto& [session, given, rewritten] : cases) {
    value arguments = parse(given);
    apply_desktop_capture_scale(arguments, session);
    // Serialised text also compares the order of the keys, and it tells a scaled number, now a
    // double written 2E2, from an untouched integer written 100.
    EXPECT_EQ(boost::json::serialize(arguments), boost::json::serialize(parse(rewritten))) << given;
  }
  // Probes the recorded scale with x = 10: a double means that a scale was applied, and the
  // integer 10 means that none is recorded.
  auto scaled_x = [] {
    value arguments = parse(R"({"scope":"desktop","x":10})");
    apply_desktop_capture_scale(arguments, "scale-a");
    return arguments.at("x");
  };
  // The widths are equal but the heights differ (15 / 10 = 1.5), so this is not a full-size image
  // and the scale is kept, with a ratio of 1 for x.
  record_desktop_capture_scale("scale-a",
                               parse(R"({"screenshot_width":10,"screenshot_height":10,"screenshot_original_width":10,"screenshot_original_height":15})"));
  // Boost.JSON does not treat the double 10.0 and the integer 10 as equal, so this proves that x
  // was multiplied by 1 and not skipped.
  EXPECT_EQ(scaled_x(), value(10.0));
  // Without the other sizes there is no ratio to compute, and the scale recorded before is dropped
  // instead of staying in force.
  record_desktop_capture_scale("scale-a", parse(R"({"screenshot_width":10})"));
  EXPECT_EQ(scaled_x(), value(10));
  // Recorded again so that the clear has something to remove.
  record_desktop_capture_scale("scale-a", shown);
  clear_desktop_capture_scale("scale-a");
  EXPECT_EQ(scaled_x(), value(10));
}

}  // namespace
}  // namespace quv::snapshots
