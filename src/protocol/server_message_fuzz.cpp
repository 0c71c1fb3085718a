// Reads any bytes as a service message frame; what reads must write, and
// what either writer gives must read back and write the same text again.
// A host's reader reads whatever the strict one reads the same, whole.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.hpp"
#include "protocol/host_frame.hpp"
#include "protocol/server_message.hpp"

using namespace velmoran::protocol;

namespace {

void expect_stable(const std::string& text, const std::string& written) {
  auto again = parse_server_message(text);
  if (!again || serialize_server_message(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto frame = read_host_frame(text);
  auto message = parse_server_message(std::move(text));
  if (!message) return 0;
  const std::string written = serialize_server_message(*message);
  if (!frame || frame->left_out != 0 || serialize_server_message(frame->message) != written) std::abort();
  expect_stable(written, written);
  expect_stable(velmoran::json::serialize(server_message_to_value(*message)), written);
  (void)message->reply_to();
  return 0;
}
