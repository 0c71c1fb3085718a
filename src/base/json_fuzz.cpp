// Reads any bytes; what reads must write, read back, and write the same text.
// One document read again for every input reads each as a fresh one does.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/json/value.hpp>

#include "base/json.hpp"

using namespace velmoran::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto doc = Document::parse(text);
  static Document reused;
  auto reread = reused.read(text);
  if (reread.has_value() == doc.has_value()) std::abort();
  if (!doc) {
    if (reread->message() != doc.error().message()) std::abort();
    return 0;
  }
  Writer first;
  first.value(doc->root());
  Writer again_in_place;
  again_in_place.value(reused.root());
  if (again_in_place.str() != first.str()) std::abort();
  auto again = Document::parse(first.str());
  if (!again) std::abort();
  Writer second;
  second.value(again->root());
  if (second.str() != first.str()) std::abort();
  // The generic value writes the same text as the parsed tree, repeated
  // keys included.
  if (serialize(to_value(doc->root())) != first.str()) std::abort();
  return 0;
}
