#include "driver/contract/clipboard_inputs.hpp"

namespace quv::contract {

std::optional<ArgumentRefusal> clipboard_write_choice(const ClipboardWriteInput& input) {
  int given = (input.text ? 1 : 0) + (input.image_path ? 1 : 0) + (input.file_path ? 1 : 0);
  if (given == 1) return std::nullopt;
  return ArgumentRefusal{"clipboard_write requires exactly one of text, image_path, or file_path",
                         std::nullopt};
}

boost::json::value clipboard_read_input_schema() {
  return input_schema_for<ClipboardReadInput>(true);
}

boost::json::value clipboard_write_input_schema() {
  return input_schema_for<ClipboardWriteInput>(true);
}

}  // namespace quv::contract
