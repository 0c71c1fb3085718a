#pragma once

// Where the checkout and the build tree of the running test or benchmark
// lie (VELMORAN_SOURCE_DIR and VELMORAN_BINARY_DIR in the environment take
// precedence). Linked from velmoran_test_paths.

#include <filesystem>
#include <string>

namespace velmoran::test_support {

std::string source_dir();
std::string binary_dir();
// The folder the test program's run removes at its end (the temporary
// folder outside one).
std::filesystem::path run_root();

}  // namespace velmoran::test_support
