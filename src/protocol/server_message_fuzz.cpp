// Reads any bytes as a service message frame; what reads must write, and
// what either writer gives must read back and write the same text again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.hpp"
#include "protocol/server_message.hpp"

using namespace velmoran::protocol;

namespace {

void expect_stable(const std::string& text, const std::string& written) {
  auto again = parse_server_message(text);
  if (!again || serialize_server_message(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = parse_server_message(std::string(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  const std::string written = serialize_server_message(*message);
  expect_stable(written, written);
  expect_stable(velmoran::json::serialize(server_message_to_value(*message)), written);
  (void)message->reply_to();
  return 0;
}
