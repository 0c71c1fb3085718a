#pragma once

// What a capability manifest's reviewer wrote turned into values the driver
// compares later: paths resolved to absolute real paths, and process-id
// lists made sets. Each check gives its value or one sentence naming the
// manifest list through the caller's label ("files.read", "processes.terminate").

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quv::authorization {

struct DirectoryRoot {
  std::string path;  // resolved
  bool recursive = false;
};

// A validated files.read or files.write list.
struct FileList {
  std::set<std::string, std::less<>> exact_paths;
  std::vector<DirectoryRoot> directory_roots;  // in file order
};

// One entry as written: an exact path, or a directory.
struct RawDirectory {
  std::string dir;
  bool recursive = false;
};
using RawPathResource = std::variant<std::string, RawDirectory>;

// One path text: trimmed, absolute from "/" with no ".." component ("."
// dropped, "//" collapsed), not "/" itself, no trailing "/", then resolved.
velmoran::Result<std::string> validate_manifest_paths(std::string_view label, std::string_view entry);

velmoran::Result<FileList> validate_file_resource(std::string_view label, const std::vector<RawPathResource>& entries,
                                                 std::uint32_t version);

velmoran::Result<std::set<std::int64_t>> validate_pid_list(std::string_view label, const std::vector<std::int64_t>& ids);

// Equal to an exact path or a root, directly inside a root, or anywhere
// below a recursive one; compared by components.
bool path_granted(std::string_view path, const FileList& list);

}  // namespace quv::authorization
