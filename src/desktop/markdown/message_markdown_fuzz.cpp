// Any bytes as a message: walked into elements with every callback, their
// bare links found, each link target classified and image references
// rewritten, never crashing; an unmapped rewrite gives the text back.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "desktop/markdown/message_markdown.hpp"
#include "desktop/markdown/message_text.hpp"
#include "ui/div.hpp"

using namespace velmoran;
using namespace velmoran::desktop::markdown;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const ImageFn image = [](const std::string&) { return ui::AnyElement(ui::div()); };
  static const VisualFn visual = [](const std::string& s) -> std::optional<ui::AnyElement> {
    if (s.size() % 2) return std::nullopt;
    return ui::AnyElement(ui::div());
  };
  static const CopyButtonFn copy = [](const std::string&, const std::string&) { return ui::AnyElement(ui::div()); };
  static const std::vector<TermLink> terms{{"[image-1]", "velmoran://image/1"}, {"a", "velmoran://thread/a"}};
  desktop::input::SelectContext sc{std::make_shared<desktop::input::SelectionState>(), desktop::input::kTranscriptIsland, 0};
  (void)render_message_markdown(text, sc,
                                MarkdownOptions{.code_font = "Mono", .image = &image, .visual = &visual,
                                                .copy_button = &copy, .terms = terms});
  for (const auto& link : find_bare_urls(text)) {
    if (link.end > text.size() || text.substr(link.start, link.end - link.start) != link.target) std::abort();
    (void)classify_link_target(link.target, "/base\\");
  }
  (void)classify_link_target(text, std::nullopt);
  (void)classify_link_target(text, "w");
  // No image destination can hold a line break, so nothing is rewritten.
  static const std::map<std::string, std::string, std::less<>> unmapped{{"\n", "x"}};
  if (resolve_image_refs(text, unmapped) != text) std::abort();
  static const std::map<std::string, std::string, std::less<>> mapped{{"a", "b"}, {"x.png", "y"}};
  (void)resolve_image_refs(text, mapped);
  return 0;
}
