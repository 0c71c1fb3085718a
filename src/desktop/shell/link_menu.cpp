// What a link is and what its menu offers to copy.

#include "desktop/shell/link_menu.hpp"

#include "base/text.hpp"
#include "desktop/markdown/message_text.hpp"

namespace velmoran::desktop::thread {

using shell::LinkTarget;

namespace {

// The heading and the copied thread link share this prefix, so the menu shows the same link that
// it copies.
constexpr std::string_view kThreadLink = "velmoran://thread/";

}  // namespace

std::optional<LinkTarget> resolve_link(std::string_view link, const std::optional<std::string>& cwd) {
  if (text::is_blank(link)) return std::nullopt;
  auto target = markdown::classify_link_target(link, cwd ? std::optional<std::string_view>(*cwd) : std::nullopt);
  if (!target) return std::nullopt;
  // The classified target is a local that is not used again, so its strings are moved out. Each
  // alternative needs a branch of its own here, or the lambda would end without returning a value.
  return std::visit(
      [](auto& t) -> LinkTarget {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, markdown::link::Url>) return {LinkTarget::Kind::Url, std::move(t.url)};
        if constexpr (std::is_same_v<T, markdown::link::Thread>) return {LinkTarget::Kind::Thread, std::move(t.id)};
        if constexpr (std::is_same_v<T, markdown::link::Path>) return {LinkTarget::Kind::Path, std::move(t.path)};
      },
      *target);
}

std::string link_heading(const LinkTarget& target) {
  return target.kind == LinkTarget::Kind::Thread ? std::string(kThreadLink) + target.text : target.text;
}

// The braces fill LinkRow in field order: id, label, the text to copy, the toast. A thread gets
// two rows, since its link and its bare id are both useful to copy; a URL or path has one form.
std::vector<LinkRow> link_menu_rows(const LinkTarget& target) {
  switch (target.kind) {
    case LinkTarget::Kind::Url: return {{"copy-link", "Copy link", target.text, "Link copied"}};
    case LinkTarget::Kind::Thread:
      return {{"copy-thread-link", "Copy thread link", std::string(kThreadLink) + target.text, "Link copied"},
              {"copy-thread-id", "Copy thread ID", target.text, "Thread ID copied"}};
    case LinkTarget::Kind::Path: return {{"copy-path", "Copy path", target.text, "Path copied"}};
  }
  // A kind that matches no case gets an empty menu.
  return {};
}

}  // namespace velmoran::desktop::thread
