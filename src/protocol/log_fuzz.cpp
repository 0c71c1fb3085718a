// Reads any bytes as each log record; what reads must write the same text
// through both writers and read back equal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/ask.hpp"
#include "protocol/entry.hpp"
#include "protocol/event.hpp"
#include "protocol/proxy.hpp"
#include "protocol/thread_summary.hpp"
#include "protocol/usage_bucket.hpp"

using namespace velmoran;
using namespace velmoran::protocol;

namespace {

// A screen cursor is widened in the generic value, so only its reading back
// is compared there.
bool widened(const Event& e) {
  const auto* s = std::get_if<Event::Screen>(&e);
  return s != nullptr && s->cursor.has_value();
}
template <class T>
bool widened(const T&) {
  return false;
}

template <class T>
void check(json::View root) {
  auto v = json::read<T>(root);
  if (!v) return;
  std::string text = json::write(*v);
  std::string generic = json::serialize(json::to_value_of(*v));
  if (!widened(*v) && generic != text) std::abort();
  for (const auto& form : {text, generic}) {
    auto doc = json::Document::parse(form);
    if (!doc) std::abort();
    auto back = json::read<T>(doc->root());
    if (!back || json::write(*back) != text) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  (void)parse_body_json(input);
  auto doc = json::Document::parse(std::move(input));
  if (!doc) return 0;
  check<Entry>(doc->root());
  check<Body>(doc->root());
  check<Event>(doc->root());
  check<ThreadSummary>(doc->root());
  check<Ask>(doc->root());
  check<Proxy>(doc->root());
  check<UsageBucket>(doc->root());
  return 0;
}
