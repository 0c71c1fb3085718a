// The `extension` command with its changes able to end dead between two
// steps: QUV_EXTENSION_KILL_AT names the point where the process SIGKILLs
// itself, for the tests of crash recovery.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/extensions/activation.hpp"
#include "driver/extensions/cli.hpp"

namespace quv::extensions {

void kill_point(std::string_view name) {
  const char* at = std::getenv("QUV_EXTENSION_KILL_AT");
  if (at && name == at) std::raise(SIGKILL);
}

}  // namespace quv::extensions

int main(int argc, char** argv) {
  return quv::extensions::run_extension_cli(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
