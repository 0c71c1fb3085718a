// `quv-driver permissions vnc` for the tests and the benchmark: the words
// after `vnc`, run as the command runs them.

#include <iostream>
#include <string>
#include <vector>

#include "driver/vnc/command.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  return quv::vnc::run_vnc_command(words, quv::vnc::process_environment(), std::cout, std::cerr);
}
