#pragma once

// The text functions of message markdown that need no drawing: bare links
// in plain text, what a clicked link's target is, and the rewriting of a
// message's image references into blob references.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmoran::ui::markdown {
class ParsedText;
}  // namespace velmoran::ui::markdown

namespace velmoran::desktop::markdown {

// A byte range of a text with the target it links to.
struct FoundLink {
  std::size_t start = 0, end = 0;
  std::string target;
  friend bool operator==(const FoundLink&, const FoundLink&) = default;
};

// The bare "http://", "https://" and "velmoran://" links of a plain text, in
// order: up to white space, a quote or an angle bracket, without trailing
// punctuation and without a closing bracket the link does not open itself.
// Linear in the text's length.
std::vector<FoundLink> find_bare_urls(std::string_view text);

// Whether the URL holds more of its last character than of `open`.
bool has_unmatched_close(std::string_view url, char open);

namespace link {
struct Url { std::string url; friend bool operator==(const Url&, const Url&) = default; };
struct Thread { std::string id; friend bool operator==(const Thread&, const Thread&) = default; };
struct Path { std::string path; friend bool operator==(const Path&, const Path&) = default; };
}  // namespace link
using LinkTarget = std::variant<link::Url, link::Thread, link::Path>;

// What a clicked link opens; none for the images of a tool step. A relative
// path is joined to the base directory; a trailing ":line" or ":line:col"
// and a "#fragment" are cut off a path.
std::optional<LinkTarget> classify_link_target(std::string_view target,
                                               std::optional<std::string_view> base_dir = std::nullopt);

// The text with the destination of every image whose address the map holds
// replaced by "blob:" and its blob id; everything else byte for byte.
std::string resolve_image_refs(std::string_view text, const std::map<std::string, std::string, std::less<>>& images);

// The blob id of exactly 64 hex digits that starts at `after`, if any.
std::optional<std::string> blob_id_after(std::string_view text, std::size_t after);

// Whether a message's first block, looked for through quotes, lists and
// their items, is a code or HTML block.
bool opens_with_code_block(const ui::markdown::ParsedText& parsed);

}  // namespace velmoran::desktop::markdown
