#include "desktop/composer/composer_pane.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "base/digest.hpp"
#include "desktop/shell/testing/pane_test_support.hpp"

namespace velmoran::desktop::composer {
namespace {

class MessageForComposer : public shell::testing::PaneTest {};

TEST_F(MessageForComposer, ASentMessagesImagesComeBackUnderTheirNumbersWithOneChipEach) {
  QImage picture(8, 4, QImage::Format_ARGB32);
  picture.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  const std::string b1 = digest::sha256_hex(bytes.toStdString());
  const auto stored = cache().with([&](services::DesktopCache& c) { return c.store_blob(b1, "image/png", bytes.toStdString()); });
  ASSERT_TRUE(stored) << stored.error().full();
  struct Case {
    std::string text;
    std::vector<std::string> blobs;
    std::string want_text;
    std::vector<std::uint32_t> want_numbers;
  };
  const Case cases[] = {
      // As the host logs a pasted image: its chip in the text, its file in the block after.
      {"[image-1] what is this?\n\n[image-1]: /tmp/a.png", {b1}, "[image-1] what is this?", {1}},
      // A chip that was taken out of the text comes back, or the image would not be sent.
      {"what is this?\n\n[image-2]: /tmp/a.png", {b1}, "what is this? [image-2]", {2}},
      // Without the block the numbers are those the text names.
      {"see [image-3]", {b1}, "see [image-3]", {3}},
      // An image the cache does not hold is left out.
      {"[image-1] [image-2]\n\n[image-1]: /a.png\n[image-2]: /b.png", {b1, digest::sha256_hex("gone")}, "[image-1] [image-2]", {1}},
      // Numbers and images pair in order: an image without a number is left
      // out, so no two attachments share one.
      {"see [image-2]", {b1, b1}, "see [image-2]", {2}},
      {"no chips", {b1}, "no chips", {}},
  };
  for (const auto& c : cases) {
    const auto message = message_for_composer(cache(), thread::row::UserMessage{c.text, c.blobs, 0});
    EXPECT_EQ(message.text, c.want_text) << c.text;
    std::vector<std::uint32_t> numbers;
    for (const auto& image : message.images) numbers.push_back(image.number);
    EXPECT_EQ(numbers, c.want_numbers) << c.text;
  }
}

}  // namespace
}  // namespace velmoran::desktop::composer
