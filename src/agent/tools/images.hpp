#pragma once

// Images handed to the model inline: recognised by their first bytes, and
// turned into a PNG, JPEG, GIF or WebP of at most 2000 pixels a side whose
// base64 form stays under 4.5 MiB, with notes that say what was done.
// CPU-bound: callers run it on the blocking pool, through inline_image_on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/async.hpp"
#include "base/result.hpp"

namespace velmoran::agent::tools {

inline constexpr int MAX_SIDE = 2000;
// The most bytes whose base64 form is shorter than 4,718,592 bytes.
inline constexpr std::size_t kMaxInlineBytes = 3538941;
// Pictures of more pixels than fit 512 MiB at 4 bytes a pixel are not decoded.
inline constexpr std::uint64_t kMaxDecodedPixels = 512ULL * 1024 * 1024 / 4;

struct InlineImage {
  std::string mime;
  std::string data;
  std::vector<std::string> notes;  // a conversion note, then a scaling note
};

// A refused image gives the text the model reads instead, as its error:
// "[Image omitted: <reason>.]".
using InlineOutcome = Result<InlineImage>;

// "image/png", "image/jpeg", "image/gif", "image/webp" or "image/bmp" for
// the first bytes of a file (an animated PNG is none of them).
std::optional<std::string_view> detect_image_mime(std::string_view bytes);

InlineOutcome inline_image(std::string bytes, std::string_view mime);

// The item itself when it is a PNG image item of a tool result's content
// ({"type": "image", "mimeType": "image/png", ...}), else nothing.
const boost::json::object* png_image_content(const boost::json::value& item);

// inline_image on the blocking pool; a worker that fails is refused as
// "[Image omitted: <what>.]" rather than ending the caller's turn.
boost::asio::awaitable<InlineOutcome> inline_image_on(boost::asio::any_io_executor pool, const std::string& bytes,
                                                      std::string_view mime);

}  // namespace velmoran::agent::tools
