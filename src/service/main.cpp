/*
 * Passes the command line without the program name to run_main and returns its result as the exit
 * code.
 */
#include <string>
#include <vector>

#include "service/startup/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return velmoran::service::startup::run_main(args);
}
