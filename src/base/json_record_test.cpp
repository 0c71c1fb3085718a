#include "base/json_record.hpp"

#include <gtest/gtest.h>

namespace velmoran::json {
namespace {

enum class Mode { prompt, steer, follow_up };
constexpr auto json_enum(Mode) { return EnumSpec<Mode, 3>{{"prompt", "steer", "follow_up"}}; }

struct Image {
  std::string mime_type;
  std::string data;
  std::optional<std::uint32_t> n;
  static constexpr std::string_view json_name = "Image";
  static constexpr auto json_fields = std::tuple{
      required("mime_type", &Image::mime_type), required("data", &Image::data),
      optional("n", &Image::n)};
  friend bool operator==(const Image&, const Image&) = default;
};

struct Say {
  static constexpr std::string_view json_tag = "say";
  std::uint64_t id = 0;
  std::string text;
  Mode mode = Mode::prompt;
  std::vector<Image> images;
  static constexpr auto json_fields = std::tuple{
      required("id", &Say::id), required("text", &Say::text),
      defaulted("mode", &Say::mode, +[] { return Mode::steer; }),
      defaulted("images", &Say::images)};
  friend bool operator==(const Say&, const Say&) = default;
};

struct Ping {
  static constexpr std::string_view json_tag = "ping";
  std::uint64_t id = 0;
  static constexpr auto json_fields = std::tuple{required("id", &Ping::id)};
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Other {
  static constexpr std::string_view json_tag = "other";
  static constexpr auto json_fields = std::tuple{};
  friend bool operator==(const Other&, const Other&) = default;
};

struct Message : std::variant<Say, Ping, Other> {
  using variant::variant;
  static constexpr std::string_view json_name = "Message";
  static constexpr std::string_view json_tag_key = "type";
  static constexpr bool json_catch_all = true;
};

Result<Message> read_message(std::string text) {
  auto doc = Document::parse(std::move(text));
  if (!doc) return fail(doc.error().message());
  return read<Message>(doc->root());
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  auto m = read_message(R"({"text":"hi","type":"say","id":3,"x":{"y":[1]}})");
  ASSERT_TRUE(m) << m.error().message;
  const auto& say = std::get<Say>(*m);
  EXPECT_EQ(say.text, "hi");
  EXPECT_EQ(say.mode, Mode::steer);
  EXPECT_EQ(write(*m), R"({"type":"say","id":3,"text":"hi","mode":"steer","images":[]})");
  EXPECT_EQ(serialize(to_value_of(*m)), write(*m));

  auto a = read_message(R"(["say",4,"yo","prompt",[["image/png","AA==",null]]])");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(std::get<Say>(*a).images.at(0).mime_type, "image/png");
  EXPECT_EQ(write(*a),
            R"({"type":"say","id":4,"text":"yo","mode":"prompt","images":[{"mime_type":"image/png","data":"AA==","n":null}]})");
}

TEST(JsonRecord, Failures) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"type":"say","id":3})", "missing field `text`"},
      {R"({"type":"say","id":3,"id":4,"text":""})", "duplicate field `id`"},
      {R"({"type":"say","id":-1,"text":""})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"say","id":3.0,"text":""})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"type":"say","id":1,"text":"","mode":"Steer"})",
       "unknown variant `Steer`, expected one of `prompt`, `steer`, `follow_up`"},
      {R"({"type":"say","id":1,"text":"","mode":null})",
       "invalid type: null, expected string or map"},
      {R"({"type":"say","id":1,"text":"","images":[5]})",
       "invalid type: integer `5`, expected struct Image"},
      {R"({"id":1})", "missing field `type`"},
      {R"({"type":"ping","type":"ping","id":1})", "duplicate field `type`"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"(["ping"])", "invalid length 0, expected struct ping with 1 element"},
      {R"(["ping",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum Message"},
  };
  for (const auto& c : cases) {
    auto m = read_message(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message, c.error) << c.text;
  }
  // An unknown tag takes the catch-all alternative.
  auto other = read_message(R"({"type":"nope","z":1})");
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<Other>(*other));
  auto by_index = read_message(R"([1,9])");
  ASSERT_TRUE(by_index);
  EXPECT_EQ(std::get<Ping>(*by_index).id, 9u);
}

}  // namespace
}  // namespace velmoran::json
