// Reads any bytes as a request frame; what reads must write, read back as
// the same request, and write the same text. A frame that fails still gets
// its answer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/client_message.hpp"

using namespace velmoran::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string frame(reinterpret_cast<const char*>(data), size);
  auto message = parse_client_message(frame);
  if (!message) {
    (void)bad_request(frame, message.error().message);
    return 0;
  }
  const std::string written = serialize_client_message(*message);
  auto again = parse_client_message(written);
  if (!again || !(*again == *message)) std::abort();
  if (serialize_client_message(*again) != written) std::abort();
  return 0;
}
