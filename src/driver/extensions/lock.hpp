#pragma once

// The lease every change to an installed extension runs under: the
// extension's modification lock, then the access lease it shares with the
// perception worker's launcher. Both are flocks on files in the store's
// ".locks" folder, let go together when the lease is dropped (or the
// holder ends, however it ends).

#include <chrono>
#include <filesystem>
#include <string_view>

#include "driver/extensions/owned.hpp"

namespace quv::extensions {

struct ExtensionLease {
  Fd modification;
  Fd acl;
  Fd root;  // the store root: the anchor of every later open
};

struct LeaseWaits {
  std::chrono::milliseconds modification{1000};
  std::chrono::milliseconds acl{90000};
};

// Creates the root's missing components owner-only on the way, hardens and
// checks the root, then takes both locks. "extension <id> is already being
// modified" when another holds the first for `waits.modification`.
Result<ExtensionLease> acquire_extension_acl_lease(const std::filesystem::path& root, std::string_view id,
                                                   LeaseWaits waits = {});

// <root>/.locks/<id>.runtime-acl.lock: the file the perception worker's
// launcher locks too.
std::filesystem::path extension_acl_lease_path(const std::filesystem::path& root, std::string_view id);
// The perception worker's profile journal beside its lease.
std::filesystem::path perception_acl_journal_path(const std::filesystem::path& root);

// A lock file in `dir`: created owner-only, or an existing one opened and
// checked (never hardened again).
Result<Fd> open_extension_lock_file(int dir, std::string_view name);

}  // namespace quv::extensions
