#include "desktop/composer/drafts.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

namespace velmoran::desktop::composer {
namespace {

using services::Draft;
using services::DraftImage;
using thread::ThreadTarget;

// The bytes are not a readable PNG. The merge works on numbers and text, so they are enough there,
// but the decoding test needs real pictures from encoded().
DraftImage image(std::uint32_t n) { return {n, "image/png", std::make_shared<const std::string>("png " + std::to_string(n))}; }

// Keeps the order of the draft's list, so comparing against {1, 2, 3} checks the order as well as
// the numbers.
std::vector<std::uint32_t> numbers(const Draft& d) {
  std::vector<std::uint32_t> out;
  for (const auto& i : d.images) out.push_back(i.number);
  return out;
}

// In the first case the stored draft holds images 1 and 2, so the returned image 1 becomes 1 + 2 =
// 3, in the list and in its placeholder. The returned text comes first, yet the image list keeps
// the stored images in front.
TEST(Drafts, ReturnedTextGoesFirstWithItsImagesNumberedAfterTheStoredOnes) {
  const struct {
    const char* name;
    Draft stored;
    std::string text;
    std::vector<DraftImage> images;
    std::string merged;
    std::vector<std::uint32_t> numbers;
  } cases[] = {
      {"one image after two", {"see [image-1] [image-2]", 0, 0, false, {image(1), image(2)}}, "look [image-1]",
       {image(1)}, "look [image-3]\n\nsee [image-1] [image-2]", {1, 2, 3}},
      // Downwards: image 2 becomes 3 before image 1 becomes 2.
      {"no placeholder moves twice", {"kept [image-1]", 0, 0, false, {image(1)}}, "[image-1] and [image-2]",
       {image(1), image(2)}, "[image-2] and [image-3]\n\nkept [image-1]", {1, 2, 3}},
      {"a blank stored text gives way with its images", {" \n", 0, 0, false, {image(1), image(2)}}, "back [image-1]",
       {image(1)}, "back [image-1]", {1}},
      {"stored text without images", {"mine", 2, 2, false, {}}, "back [image-1]", {image(1)},
       "back [image-1]\n\nmine", {1}},
      {"nothing stored", {}, "back", {}, "back", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Draft merged = merge_returned_text(c.stored, c.text, c.images);
    EXPECT_EQ(merged.text, c.merged);
    EXPECT_EQ(numbers(merged), c.numbers);
    // Both ends sit at the byte length of the merged text: a caret, not a selection, even where
    // the stored draft had its own position.
    EXPECT_EQ(merged.selection_start, merged.text.size());
    EXPECT_EQ(merged.selection_end, merged.text.size());
  }
  // A blank message is dropped with its images; the draft stays as it was.
  const Draft stored{"mine", 1, 3, true, {image(1)}};
  // The text is only white space, so its two images go too, and the stored selection start stays 1
  // instead of moving to the end.
  const Draft same = merge_returned_text(stored, " \n\t", {image(1), image(2)});
  EXPECT_EQ(same.text, "mine");
  EXPECT_EQ(numbers(same), std::vector<std::uint32_t>{1});
  EXPECT_EQ(same.selection_start, 1u);
}

// Encodes a plain white picture in memory, so the tests need no picture files. EXPECT is used
// because ASSERT returns from the function without a value, which does not compile in one that
// returns a string.
std::string encoded(int width, int height, const char* format) {
  QImage picture(width, height, QImage::Format_RGB32);
  picture.fill(Qt::white);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(picture.save(&buffer, format, 95));
  return out.toStdString();
}

// A 40 x 20 JPEG whose EXIF orientation (6) turns it 90 degrees to show.
std::string turned_jpeg() {
  const std::string jpeg = encoded(40, 20, "JPEG");
  // The length is passed because the literal holds zero bytes, at which a plain C string would
  // end. The split before "Exif" matters as well: E is a hex digit and would otherwise be read as
  // part of the escape in front of it.
  const std::string exif("\xff\xe1\x00\x22" "Exif\0\0" "MM\0\x2a\0\0\0\x08" "\0\x01"
                         "\x01\x12\0\x03\0\0\0\x01\0\x06\0\0" "\0\0\0\0", 36);
  // A JPEG opens with a two-byte start marker and its segments follow, so the extra segment goes
  // in after byte 2.
  return jpeg.substr(0, 2) + exif + jpeg.substr(2);
}

TEST(Drafts, StoredImagesComeBackOnlyWhenTheirTypeIsDrawnAndTheirBytesRead) {
  const auto stored = [](std::uint32_t n, std::string mime, std::string bytes) {
    return DraftImage{n, std::move(mime), std::make_shared<const std::string>(std::move(bytes))};
  };
  // Only 1 and 4 can be drawn. Number 2 has good bytes under a type that is not drawn, 3 has a
  // drawn type with unreadable bytes, and 5 has no bytes at all.
  const std::vector<DraftImage> images = {
      stored(1, "image/png", encoded(30, 10, "PNG")),
      stored(2, "image/x-icon-of-its-own", encoded(30, 10, "PNG")),
      stored(3, "image/png", "not a picture"),
      stored(4, "image/jpeg", turned_jpeg()),
      {5, "image/png", nullptr},
  };
  const auto attachments = draft_images_to_attachments(images);
  // ASSERT stops the test here, since the lines below index both elements.
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0].number, 1u);
  EXPECT_EQ(attachments[0].size, (ui::Size{30, 10}));
  // Compares pointers, so the attachment has to share the stored bytes, not hold an equal copy.
  EXPECT_EQ(attachments[0].bytes, images[0].bytes);
  ASSERT_NE(attachments[0].image, nullptr);
  // The turned picture shows taller than wide.
  EXPECT_EQ(attachments[1].number, 4u);
  EXPECT_EQ(attachments[1].size, (ui::Size{20, 40}));
  EXPECT_EQ(attachments[1].mime, "image/jpeg");

  // The bytes are a good PNG, so the refusal comes from the type alone.
  EXPECT_EQ(image_from_blob("image/webp-ish", encoded(4, 4, "PNG")), nullptr);
  EXPECT_EQ(decode_blob_image(""), std::nullopt);
  // Twenty bytes of a PNG are the 8-byte signature, 8 bytes of chunk length and name, and the
  // 4-byte width. The height is cut off, so there is no size to report.
  EXPECT_EQ(decode_blob_image(encoded(8, 6, "PNG").substr(0, 20)), std::nullopt);
}

// "héllo" is 6 bytes long, with "é" at bytes 1 and 2. Offset 2 therefore falls inside a character
// and moves back to 1, and 99 is clamped to 6. With an empty text both ends become 0 and the
// reversed flag comes back false.
TEST(Drafts, AStoredSelectionIsClampedToCharactersAndOrdered) {
  const struct {
    std::string text;
    std::size_t start, end;
    bool reversed;
    input::ByteRange selection;
    bool restored_reversed;
  } cases[] = {
      {"héllo", 1, 3, false, {1, 3}, false},
      {"héllo", 2, 2, false, {1, 1}, false},    // inside "é": back to its start
      {"héllo", 5, 1, false, {1, 5}, true},     // backwards is told by the flag
      {"héllo", 4, 99, true, {4, 6}, true},     // clamped to the end
      {"", 7, 9, true, {0, 0}, false},
  };
  for (const auto& c : cases) {
    const auto state = restored_input_state(Draft{c.text, c.start, c.end, c.reversed, {}});
    EXPECT_EQ(state.text, c.text);
    EXPECT_EQ(state.selection, c.selection) << c.text << " " << c.start << ".." << c.end;
    EXPECT_EQ(state.reversed, c.restored_reversed) << c.text << " " << c.start << ".." << c.end;
  }
}

TEST(Drafts, ThePlaceholderRowIsNamedByTheFirstLineWithText) {
  EXPECT_EQ(placeholder_name("\n  \n  fix the build  \nand more"), "fix the build");
  // The cut adds no ellipsis: 100 characters become exactly the first 80.
  EXPECT_EQ(placeholder_name(std::string(100, 'x')), std::string(80, 'x'));
  // The "é" is the 80th character and takes two bytes, so 79 + 2 = 81 bytes remain. A cut at 80
  // bytes would split it.
  EXPECT_EQ(placeholder_name(std::string(90, 'x').replace(79, 1, "é")).size(), 81u);  // 80 characters
}

TEST(Drafts, TheRememberedTargetIsAHostALineFeedAndAProject) {
  EXPECT_EQ(parse_last_target("local\np1"), (ThreadTarget{"local", "p1"}));
  // Only the first line feed separates, so a project id that holds one survives being written and
  // read back.
  EXPECT_EQ(parse_last_target("local\np\n2"), (ThreadTarget{"local", "p\n2"}));
  EXPECT_EQ(parse_last_target("local"), std::nullopt);
  EXPECT_EQ(format_last_target({"box", "p\n2"}), "box\np\n2");
}

TEST(Drafts, ATargetRowNamesItsHostsUnlessThatRunsPast44Characters) {
  const std::vector<std::string> hosts{"alpha-host", "beta", "gamma"};  // "alpha-host, beta, gamma": 23
  // 21 + 23 = 44 still fits, while the next line's 22 + 23 = 45 does not and falls back to the
  // count.
  EXPECT_EQ(target_row_detail(std::string(21, 'n'), hosts), "alpha-host, beta, gamma");
  EXPECT_EQ(target_row_detail(std::string(22, 'n'), hosts), "3 hosts");
  // Characters, not bytes.
  EXPECT_EQ(target_row_detail("ééééééééééééééééééééé", hosts), "alpha-host, beta, gamma");
  EXPECT_EQ(target_row_detail("app", {"local"}), "local");
}

TEST(Drafts, ASendIsRefusedInThisOrder) {
  using P = SendCheck::Pane;
  using Path = SendDecision::Path;
  using Open = SendDecision::Open;
  // With the fields left at their defaults this check leads to Prompt. has_project stays false
  // because a send in an open thread does not depend on it.
  SendCheck ready;
  ready.pane = P::Thread;
  ready.has_model = true;
  ready.host = "box";
  ready.connected = true;
  // Each case changes its own copy of `ready`, so no case affects the next.
  const auto with = [&](auto change) {
    SendCheck c = ready;
    change(c);
    return c;
  };
  // Where a case breaks two conditions at once, the expected toast shows which one is checked
  // first. `open` defaults to None, so only the picker cases name it.
  const struct {
    const char* name;
    SendCheck check;
    Path path;
    std::optional<std::string> toast;
    Open open = Open::None;
  } cases[] = {
      {"images first, before blank text", with([](SendCheck& c) { c.preparing_images = true, c.blank = true; }),
       Path::Refused, "Still shrinking the pasted image"},
      {"blank text says nothing", with([](SendCheck& c) { c.blank = true, c.connected = false; }), Path::Refused,
       std::nullopt},
      {"another pane", with([](SendCheck& c) { c.pane = P::Other; }), Path::Refused, std::nullopt},
      {"project before model", with([](SendCheck& c) { c.pane = P::NewThread, c.has_model = false; }), Path::Refused,
       "Pick a project first", Open::ProjectPicker},
      {"form without model", with([](SendCheck& c) { c.pane = P::NewThread, c.has_project = true, c.has_model = false; }),
       Path::Refused, "Pick a model first", Open::ModelPicker},
      {"form offline", with([](SendCheck& c) { c.pane = P::NewThread, c.has_project = true, c.connected = false; }),
       Path::Refused, "box is offline"},
      {"form creates", with([](SendCheck& c) { c.pane = P::NewThread, c.has_project = true; }), Path::Create,
       std::nullopt},
      {"model before all else", with([](SendCheck& c) { c.has_model = false, c.workspace_missing = true; }),
       Path::Refused, "Pick a model first", Open::ModelPicker},
      {"an edit of a running thread", with([](SendCheck& c) { c.editing = true, c.running = true; }), Path::Refused,
       "The thread is running; stop it first"},
      {"a send to a running thread", with([](SendCheck& c) { c.running = true; }), Path::Prompt, std::nullopt},
      {"workspace gone", with([](SendCheck& c) { c.workspace_missing = true, c.blocked = "x", c.connected = false; }),
       Path::Refused, "The thread's workspace is gone; recreate it or move the thread back first"},
      {"blocked before offline", with([](SendCheck& c) { c.blocked = "The thread is still starting", c.connected = false; }),
       Path::Refused, "The thread is still starting"},
      {"offline", with([](SendCheck& c) { c.connected = false; }), Path::Refused, "box is offline"},
      {"edit", with([](SendCheck& c) { c.editing = true; }), Path::Edit, std::nullopt},
  };
  for (const auto& c : cases) {
    const SendDecision d = decide_send(c.check);
    EXPECT_EQ(d.path, c.path) << c.name;
    EXPECT_EQ(d.toast, c.toast) << c.name;
    EXPECT_EQ(d.open, c.open) << c.name;
  }
}

}  // namespace
}  // namespace velmoran::desktop::composer
