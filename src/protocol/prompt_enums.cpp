#include "protocol/prompt_enums.hpp"

namespace velmoran::protocol {

template <PromptEnum E>
Result<E> enum_from_string(std::string_view name) {
  return json::enum_from_name<E>(name);
}

template <PromptEnum E>
Result<E> enum_from_json(json::View value) {
  return json::read<E>(value);
}

template <PromptEnum E>
Result<E> enum_from_json(const boost::json::value& value) {
  // Read as its text would be, so a generic value meets the very rules (and
  // failure texts) of a value read from a frame.
  auto doc = json::Document::of(value);
  if (!doc) return fail(doc.error().message());
  return json::read<E>(doc->root());
}

#define VELMORAN_PROMPT_ENUM(E)                             \
  template Result<E> enum_from_string<E>(std::string_view); \
  template Result<E> enum_from_json<E>(json::View);         \
  template Result<E> enum_from_json<E>(const boost::json::value&);
VELMORAN_PROMPT_ENUM(PromptMode)
VELMORAN_PROMPT_ENUM(ReportKind)
VELMORAN_PROMPT_ENUM(ReportWhen)
#undef VELMORAN_PROMPT_ENUM

}  // namespace velmoran::protocol
