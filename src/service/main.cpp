#include <string>
#include <vector>

#include "service/startup/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto neighbours = velmoran::service::startup::service_neighbours();
  return velmoran::service::startup::run_main(args, *neighbours);
}
