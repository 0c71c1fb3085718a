// Reads any bytes; what reads must write, read back, and write the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/json/value.hpp>

#include "base/json.hpp"

using namespace velmoran::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = Document::parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!doc) {
    (void)doc.error().message();
    return 0;
  }
  Writer first;
  first.value(doc->root());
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
