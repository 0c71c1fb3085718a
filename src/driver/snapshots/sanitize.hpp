#pragma once

// Typed text without the closing tags of an agent's own call markup: models
// sometimes leave "</parameter>" and the like at the end of the text they
// ask to type, and typed into an application it ends up in the document.

#include <string_view>

namespace quv::snapshots {

// The text with every orphan closing tag of a recognised name (and the white
// space around them) cut off its end: always a prefix of `text`, all of it
// when there is nothing to cut. A closing tag whose opening tag is in the
// text is real content and stops the cut.
std::string_view strip_trailing_protocol_tags(std::string_view text);

}  // namespace quv::snapshots
