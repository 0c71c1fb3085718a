/*
 * Makes, proves, configures and removes the browser profile directories the driver owns. A launch
 * starts with resolve_owned_profile_dir, which creates or reuses a directory under the profile
 * root; isolated_browser_args builds a command only if that directory's marker still matches, so
 * resolving has to come first. release_owned_profile ends the use of a profile, and
 * remove_abandoned_profiles sweeps up those whose driver has gone. Separate driver processes
 * coordinate through the disk alone: the marker says whose a directory is, the flock on the owner
 * lock says whether it is in use. Work on profiles runs under FileAccessOf for the user from
 * browser_user_of_root.
 */
#include "driver/browser/profile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/platform.hpp"
#include "base/platform_user.hpp"
#include "base/proc.hpp"

namespace quv::browser {

namespace stdfs = std::filesystem;
using velmoran::platform::FileAccessOf;
using velmoran::platform::owned_folder;
using velmoran::proc::Fd;

namespace {

BrowserError route_error(std::string message) {
  return cdp::browser_error(BrowserErrorKind::browser_route_unavailable, std::move(message));
}

std::string errno_text(int error) { return std::strerror(error); }

// Inverse of mode_of, and the text stored in markers on disk: a new mode needs a case in both,
// since any value other than isolated_new is written here as "isolated_named".
std::string_view mode_text(ProfileMode mode) {
  return mode == ProfileMode::isolated_new ? "isolated_new" : "isolated_named";
}

std::optional<ProfileMode> mode_of(std::string_view text) {
  if (text == "isolated_new") return ProfileMode::isolated_new;
  if (text == "isolated_named") return ProfileMode::isolated_named;
  return std::nullopt;
}

// The marker as read: an object (unknown keys ignored, null name absent) or
// [schema, mode, name]; a repeated key or a wrong type reads as none.
std::optional<ProfileMarker> parse_marker(std::string text) {
  auto document = velmoran::json::Document::parse(std::move(text));
  if (!document) return std::nullopt;
  const auto root = document->root();
  std::optional<velmoran::json::View> schema, mode, name;
  if (root.is_object()) {
    // With a key given twice, the result would depend on which one the lookup picks, so such a
    // marker proves nothing.
    if (root.node().repeated_keys) return std::nullopt;
    schema = root.find("schema");
    mode = root.find("mode");
    name = root.find("name");
  } else if (root.is_array() && root.size() == 3) {
    schema = root[0];
    mode = root[1];
    name = root[2];
  } else {
    return std::nullopt;
  }
  if (!schema || !mode || !schema->is_string() || !mode->is_string()) return std::nullopt;
  ProfileMarker marker;
  marker.schema = std::string(schema->text());
  auto parsed_mode = mode_of(mode->text());
  if (!parsed_mode) return std::nullopt;
  marker.mode = *parsed_mode;
  // A null and an absent name both leave marker.name unset, so a three-element array ending in
  // null reads the same as an object without the key.
  if (name && !name->is_null()) {
    if (!name->is_string()) return std::nullopt;
    marker.name = std::string(name->text());
  }
  return marker;
}

// The user the profiles are for: the one a root driver runs its browsers
// as, else this process's.
uid_t profile_owner() {
  const auto user = browser_user_of_root();
  return user ? user->uid : ::geteuid();
}

// A profile root fit for use: a real directory (not a link) that the profile
// owner alone may write.
bool private_root(const struct stat& st) {
  // The mask covers every group and other bit, reading included: 0700 passes, while 0750 leaves
  // 050 and fails. `st` has to come from lstat or from a descriptor opened with O_NOFOLLOW; a
  // plain stat would describe a link's target and hide the link.
  return S_ISDIR(st.st_mode) && st.st_uid == profile_owner() && (st.st_mode & 077) == 0;
}

// A directory itself, not a link to one.
bool real_directory(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in the directory open at `dir`.
std::vector<std::string> entry_names(int dir) {
  std::vector<std::string> names;
  // closedir closes the descriptor its stream was built on, so the stream gets a duplicate and the
  // caller's `dir` stays open. The duplicate shares its read position with `dir`, hence the rewind
  // before reading.
  Fd listing(::dup(dir));
  if (!listing) return names;
  DIR* stream = ::fdopendir(listing.get());
  if (!stream) return names;
  // The stream owns the descriptor only once fdopendir has succeeded. Releasing earlier would leak
  // it on failure; not releasing would close it twice.
  listing.release();
  ::rewinddir(stream);
  while (const dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

// Empties the directory open at `dir`, never following a link.
void remove_contents(int dir) {
  // The names are collected before anything is deleted, so no directory is changed while it is
  // being read. Failures are passed over; an entry that stays makes the removal of its parent
  // directory fail, which leaves that directory in place.
  for (const auto& name : entry_names(dir)) {
    struct stat st {};
    // A link to a directory is reported as a link here and takes the plain unlink below, which
    // deletes the link and leaves its target alone.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW repeats the check because the entry may have been replaced by a link since
      // fstatat; the open then fails and nothing beneath the target is touched.
      Fd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child) remove_contents(child.get());
      ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir, name.c_str(), 0);
    }
  }
}

}  // namespace

std::string_view lifecycle_value(Lifecycle lifecycle) {
  // No default case, so a compiler can warn when a new enumerator is left out.
  switch (lifecycle) {
    case Lifecycle::already_prepared:
      return "already_prepared";
    case Lifecycle::enabled_endpoint:
      return "enabled_endpoint";
    case Lifecycle::relaunched_browser:
      return "relaunched_browser";
    case Lifecycle::launched_isolated_browser:
      return "launched_isolated_browser";
    case Lifecycle::attached_existing_profile:
      break;
  }
  return "attached_existing_profile";
}

boost::json::object SideEffects::to_json() const {
  boost::json::object o;
  o["launched_browser"] = launched_browser;
  o["restarted_browser"] = restarted_browser;
  o["created_profile"] = created_profile;
  o["reused_driver_profile"] = reused_driver_profile;
  o["copied_profile_data"] = copied_profile_data;
  o["changed_preferences"] = changed_preferences;
  o["displayed_consent_prompt"] = displayed_consent_prompt;
  o["opened_setup_page"] = opened_setup_page;
  o["closed_setup_page"] = closed_setup_page;
  o["enabled_remote_debugging"] = enabled_remote_debugging;
  o["used_bounded_pixel_fallback"] = used_bounded_pixel_fallback;
  o["focused_setup_address_field"] = focused_setup_address_field;
  o["foregrounded_window"] = foregrounded_window;
  o["injected_global_input"] = injected_global_input;
  // Left out, not written as null, when there is no value; the other keys are present on every
  // call.
  if (restored_frontmost_app) o["restored_frontmost_app"] = *restored_frontmost_app;
  return o;
}

std::string profile_marker_text(const ProfileMarker& marker) {
  std::string out = "{\"schema\":";
  velmoran::json::append_string(out, marker.schema);
  out += ",\"mode\":";
  velmoran::json::append_string(out, mode_text(marker.mode));
  if (marker.name) {
    out += ",\"name\":";
    velmoran::json::append_string(out, *marker.name);
  }
  out += '}';
  return out;
}

BrowserResult<void> write_profile_marker(const stdfs::path& directory, const ProfileMarker& marker) {
  const auto path = directory / kProfileMarkerFile;
  // O_EXCL makes the open fail if anything already has this name, a link included, so an existing
  // marker is never overwritten or redirected.
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file)
    return std::unexpected(route_error("could not create the isolated profile ownership marker: " + errno_text(errno)));
  const std::string text = profile_marker_text(marker);
  std::size_t done = 0;
  // One write may take fewer bytes than asked, so `done` advances by what was accepted and the
  // rest is sent again.
  while (done < text.size()) {
    const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO is reported in its place.
      const int error = n < 0 ? errno : EIO;
      return std::unexpected(
          route_error("could not persist the isolated profile ownership marker: " + errno_text(error)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) {
    return std::unexpected(
        route_error("could not persist the isolated profile ownership marker: " + errno_text(errno)));
  }
  return {};
}

namespace {

// Whether the directory open at `dir` holds exactly `expected`.
bool marker_at(int dir, const ProfileMarker& expected) {
  Fd file(::openat(dir, std::string(kProfileMarkerFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return false;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Bounds the memory spent on an oversized file. The test follows the append, so `text` can
    // exceed the limit by at most one buffer before the read is given up.
    if (text.size() > 65536) return false;
  }
  auto marker = parse_marker(std::move(text));
  // The schema is checked apart from the comparison, so an `expected` that itself carries another
  // schema matches nothing.
  return marker && marker->schema == kProfileMarkerSchema && *marker == expected;
}

// The owner lock of the directory open at `dir`, created and held; none when
// it exists already or cannot be held.
std::shared_ptr<const Fd> take_owner_lock(int dir) {
  // The lock belongs to the open file, not to the process: it lasts until the last copy of the
  // shared pointer is gone. O_CLOEXEC keeps a launched browser from inheriting the descriptor,
  // which would hold the lock after the driver has exited.
  auto lock = std::make_shared<Fd>(::openat(dir, std::string(kOwnerLockFile).c_str(),
                                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!*lock || ::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
  return lock;
}

// The owner lock of an existing profile, held now because its owner is gone;
// none while someone holds it or when there is no lock file.
std::optional<Fd> abandoned_owner_lock(int dir) {
  // The kernel drops a flock when its holder's descriptors close, even after a crash, so getting
  // it without waiting shows that the owner is gone. This open is separate from the owner's, so a
  // profile this same process holds is refused too.
  Fd lock(::openat(dir, std::string(kOwnerLockFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return lock;
}

}  // namespace

bool read_profile_marker(const stdfs::path& directory, const ProfileMarker& expected) {
  const FileAccessOf as_owner(browser_user_of_root());
  if (!real_directory(directory)) return false;
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The marker is read relative to the opened directory, so replacing the path after the open
  // cannot change which directory is judged.
  return dir && marker_at(dir.get(), expected);
}

BrowserResult<void> validate_profile_request(const PrepareProfile& profile) {
  auto refuse = [](std::string message) -> BrowserResult<void> {
    return std::unexpected(cdp::browser_error(BrowserErrorKind::browser_consent_required, std::move(message)));
  };
  if (profile.mode == ProfileMode::isolated_new && profile.name) {
    return refuse("profile.name is not valid with mode=isolated_new");
  }
  if (profile.mode == ProfileMode::isolated_named && !profile.name) {
    return refuse("profile.name is required with mode=isolated_named");
  }
  if (profile.name) {
    const std::string& name = *profile.name;
    // The name becomes one path component under the root. With neither '/' nor '.' allowed, "a/b"
    // and ".." are refused and it cannot lead elsewhere.
    const bool valid = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!valid) return refuse("profile.name must be 1-64 ASCII letters, digits, '-' or '_'");
  }
  return {};
}

BrowserResult<stdfs::path> browser_profile_root() {
  // Taken as given, without the data home lookup. resolve_owned_profile_dir and
  // remove_abandoned_profiles still apply private_root to the result.
  if (const char* root = std::getenv("QUV_DRIVER_BROWSER_PROFILE_ROOT")) return stdfs::path(root);
  std::optional<stdfs::path> data;
  if (const auto user = browser_user_of_root()) {
    // That user's data home: the environment's only when it is the user's.
    const FileAccessOf as_user(user);
    data = owned_folder(std::getenv("XDG_DATA_HOME"), user->uid);
    if (!data) {
      if (auto home = velmoran::platform::home_of(user->uid)) data = *home / ".local" / "share";
    }
  } else if (auto own = velmoran::platform::data_home()) {
    data = *own;
  }
  if (!data) return std::unexpected(route_error("could not resolve the current user's driver-owned profile directory"));
  return *data / "QuvDriver" / "BrowserProfiles";
}

BrowserResult<OwnedProfile> resolve_owned_profile_dir(const PrepareProfile& profile) {
  // Checked before anything is created, so a refused request leaves nothing on disk.
  if (auto valid = validate_profile_request(profile); !valid) return std::unexpected(valid.error());
  const FileAccessOf as_owner(browser_user_of_root());
  auto root = browser_profile_root();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  // Missing levels are the user's alone.
  for (stdfs::path level; const auto& part : *root) {
    level /= part;
    // `level` grows by one component a turn: "/", "/home", "/home/u" and so on, with the bare "/"
    // skipped. EEXIST is accepted because another process may create the level between the look
    // and the mkdir.
    if (level.has_relative_path() && !stdfs::exists(level, ec)) {
      if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(route_error("could not create the driver-owned profile root: " + errno_text(errno)));
      }
    }
  }
  struct stat st {};
  // A root that existed before may be a link, belong to someone else or have wider permissions;
  // one with mode 0755 is refused, not tightened.
  if (::lstat(root->c_str(), &st) != 0) {
    return std::unexpected(route_error("could not inspect the driver-owned profile root: " + errno_text(errno)));
  }
  if (!private_root(st)) {
    return std::unexpected(route_error("the driver-owned profile root is not a real directory"));
  }
  OwnedProfile owned;
  owned.ephemeral = profile.mode == ProfileMode::isolated_new;
  owned.marker.mode = profile.mode;
  owned.marker.name = profile.name;
  // Validation has tied the name to isolated_named, so a fresh profile gets a random name behind
  // the prefix that remove_abandoned_profiles looks for.
  owned.directory = *root / (profile.name ? *profile.name : "isolated-" + velmoran::ids::uuid_v4());
  if (stdfs::exists(owned.directory, ec)) {
    // A reused profile returns here without taking an owner lock; only the fresh ones below hold
    // one.
    if (profile.mode == ProfileMode::isolated_named && read_profile_marker(owned.directory, owned.marker)) {
      return owned;
    }
    return std::unexpected(route_error("the requested profile directory exists but is not proven driver-owned"));
  }
  // A plain mkdir fails if the directory has appeared since the check above, so someone else's
  // directory is never adopted as new.
  if (::mkdir(owned.directory.c_str(), 0700) != 0) {
    return std::unexpected(route_error("could not create an isolated browser profile: " + errno_text(errno)));
  }
  auto entries = stdfs::directory_iterator(owned.directory, ec);
  if (ec) return std::unexpected(route_error("could not verify the isolated browser profile: " + ec.message()));
  if (entries != stdfs::directory_iterator()) {
    return std::unexpected(route_error("new isolated browser profile was not empty"));
  }
  if (owned.ephemeral) {
    // The lock comes before the marker because the sweep considers only marked directories. With
    // the marker first, another driver could grab the lock between its creation and the flock,
    // then delete this profile as abandoned.
    Fd dir(::open(owned.directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) owned.owner_lock = take_owner_lock(dir.get());
    if (!owned.owner_lock) {
      // Saved first, since rmdir may overwrite errno.
      const int error = errno;
      ::rmdir(owned.directory.c_str());
      return std::unexpected(route_error("could not lock the isolated browser profile: " + errno_text(error)));
    }
  }
  if (auto written = write_profile_marker(owned.directory, owned.marker); !written) {
    ::unlink((owned.directory / kOwnerLockFile).c_str());
    ::rmdir(owned.directory.c_str());
    return std::unexpected(written.error());
  }
  owned.created = true;
  return owned;
}

BrowserResult<void> refuse_unapproved_downloads(const stdfs::path& directory) {
  // Belongs before the launch: Chromium loads this file at startup and later writes it back from
  // memory, so an edit under a running browser would be lost.
  const FileAccessOf as_owner(browser_user_of_root());
  const stdfs::path own = directory / "Default";
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        route_error("could not create the isolated profile's settings folder: " + errno_text(errno)));
  }
  const stdfs::path file = own / "Preferences";
  struct stat st {};
  // EEXIST above also covers a link or a plain file named "Default", so the type is checked
  // afterwards. A missing settings file passes.
  if (!real_directory(own) || (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
    return std::unexpected(route_error("the isolated profile's settings are not plain files; remove the profile"));
  }
  auto read = velmoran::fs::read_file(file);
  // Stops instead of going on with an empty object, which would replace settings that merely could
  // not be read.
  if (!read) {
    return std::unexpected(route_error("could not read the isolated profile's settings: " + read.error().full()));
  }
  // A file Chromium could not read it would start afresh from as well.
  boost::json::object preferences;
  if (*read) {
    auto document = velmoran::json::Document::parse(std::move(**read));
    if (document && document->root().is_object()) {
      preferences = std::move(velmoran::json::to_value(document->root()).as_object());
    }
  }
  // Chromium's "block all downloads".
  preferences["download_restrictions"] = 3;
  auto written =
      velmoran::fs::write_file_atomically(file, velmoran::json::serialize(preferences), velmoran::fs::kPrivate);
  if (!written) {
    return std::unexpected(route_error("could not write the isolated profile's settings: " + written.error().full()));
  }
  return {};
}

BrowserResult<ProcessCommand> isolated_browser_args(const std::string& executable, const stdfs::path& root,
                                                    const OwnedProfile& owned, bool keep_extensions) {
  // Compares the paths as text, without touching the disk. With root /d/P, the directory /d/P/work
  // gives "work" and passes; /d/Q gives "../Q", the root itself gives ".", and a relative path
  // against an absolute one gives an empty result, all refused.
  const auto relative = owned.directory.lexically_normal().lexically_relative(root.lexically_normal());
  const bool under = !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
  if (!under || !read_profile_marker(owned.directory, owned.marker)) {
    return std::unexpected(route_error(
        "refusing to launch a browser on a profile that is not proven driver-owned; attach to the user's own browser "
        "with strategy=existing_profile instead"));
  }
  ProcessCommand command;
  command.program = executable;
  // Port 0 lets the browser choose a free port, which it then writes into a file in the user data
  // directory; parse_port_file reads that text.
  command.args = {"--remote-debugging-port=0", "--user-data-dir=" + owned.directory.string(), "--no-first-run",
                  "--no-default-browser-check", "--disable-default-apps"};
  // Keeping extensions also leaves background networking and component updates on.
  if (!keep_extensions) {
    command.args.insert(command.args.end(),
                        {"--disable-background-networking", "--disable-component-update", "--disable-extensions"});
  }
  command.args.insert(command.args.end(), {"--window-position=40,40", "--window-size=900,640"});
  // No keyring prompt can appear; the sandbox cannot start as root.
  command.args.emplace_back("--password-store=basic");
  // When a root driver has a browser user, the browser runs as that user and keeps its sandbox.
  if (::geteuid() == 0 && !browser_user_of_root()) command.args.emplace_back("--no-sandbox");
  command.args.emplace_back("about:blank");
  // Only the variable's presence counts; "0" turns it on as well.
  command.inherit_stderr = std::getenv("QUV_E2E_BROWSER_STDERR") != nullptr;
  return command;
}

void remove_owned_profile(const stdfs::path& directory, const ProfileMarker& marker) {
  const FileAccessOf as_owner(browser_user_of_root());
  if (!read_profile_marker(directory, marker)) return;
  const auto parent_path = directory.parent_path();
  const auto name = directory.filename().string();
  // A relative directory such as "work" has an empty parent path, which stands for the current
  // directory.
  Fd parent(::open(parent_path.empty() ? "." : parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  Fd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  // AT_REMOVEDIR deletes only an empty directory, so the contents go first, then the directory's
  // own entry through its parent.
  remove_contents(dir.get());
  ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

// Folds two cases into one: ids that could not be read and no invoking user both give none, which
// callers take as the process's own identity.
std::optional<velmoran::platform::UserIds> browser_user_of_root() {
  // Ids that cannot be read name no user: the browser then runs as root.
  return velmoran::platform::invoking_user().value_or(std::nullopt);
}

void release_owned_profile(const OwnedProfile& owned) {
  // Named profiles stay for a later launch to reuse. Nothing here ends a browser, so one still
  // running could write files back during the removal.
  if (owned.ephemeral) remove_owned_profile(owned.directory, owned.marker);
}

void remove_abandoned_profiles(const std::function<void(const stdfs::path&)>& end_browsers) {
  const FileAccessOf as_owner(browser_user_of_root());
  auto root = browser_profile_root();
  if (!root) return;
  Fd parent(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent) return;
  struct stat st {};
  // Checks the opened root itself, the same descriptor that is listed and deleted through below.
  if (::fstat(parent.get(), &st) != 0 || !private_root(st)) return;
  const ProfileMarker fresh;
  for (const auto& name : entry_names(parent.get())) {
    if (!name.starts_with("isolated-")) continue;
    Fd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The prefix only narrows the search: a named profile may also be called "isolated-x", so the
    // marker decides.
    if (!dir || !marker_at(dir.get(), fresh)) continue;
    // Held through the removal, so another driver starting meanwhile passes it by.
    auto lock = abandoned_owner_lock(dir.get());
    if (!lock) continue;
    // Comes before the deletion, since a live browser could create files again and keep the
    // directory from being removed.
    end_browsers(*root / name);
    // This deletes the lock file too, yet the lock itself holds until `lock` closes at the end of
    // this turn.
    remove_contents(dir.get());
    ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace quv::browser
