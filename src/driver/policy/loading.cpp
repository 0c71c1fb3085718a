/*
 * Turns a policy path into a slot: the content is hashed, compiled by kind, then hashed again, and
 * the slot is loaded when both digests agree. Paths come from environment variables through
 * load_permission_policy, and the two accessors keep each result in a function-local static.
 * Errors travel as Result values, gaining the path as context on the way, until failed() flattens
 * them into the slot's text. Hashing and compiling list folders through the same rego_files, so
 * both take the same kind of entries in the same order.
 */
#include "driver/policy/loading.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/digest.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "driver/policy/yaml_reader.hpp"

namespace quv::policy {

namespace stdfs = std::filesystem;
using velmoran::Error;
using velmoran::Result;

namespace {

// For messages alone: bytes that are not UTF-8 are replaced, so the result may not name the file.
// Opening and hashing use the path itself.
std::string shown(const stdfs::path& path) { return velmoran::text::lossy_utf8(path.native()); }

// The last component of a path as names go: "." components and trailing
// slashes pass unseen, and ".." or nothing at all is no name.
std::optional<std::string> file_name(const stdfs::path& path) {
  std::string_view rest = path.native();
  while (!rest.empty()) {
    const std::size_t slash = rest.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // Cutting before the slash makes the loop walk backwards. "p.yml/." first gives "." with
    // "p.yml" left over, then "p.yml" itself; "/" gives an empty component with nothing left, so
    // the loop ends without a name.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    if (last.empty() || last == ".") continue;
    if (last == "..") return std::nullopt;
    return std::string(last);
  }
  return std::nullopt;
}

bool is_rego_name(const stdfs::path& path) {
  auto ext = policy_file_extension(path);
  return ext && velmoran::text::ascii_iequals(*ext, "rego");
}

enum class Kind : std::uint8_t { missing, regular, directory, other };

Kind kind_of(const stdfs::path& path) {
  struct stat st{};
  // stat follows symbolic links, so a link counts as what it points to. Every failure counts as
  // missing, including a folder on the way that may not be searched.
  if (::stat(path.c_str(), &st) != 0) return Kind::missing;
  if (S_ISREG(st.st_mode)) return Kind::regular;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  return Kind::other;
}

// The whole file; the error is the system's message alone.
Result<std::string> read_bytes(const stdfs::path& path) {
  auto read = velmoran::fs::read_file(path);
  if (!read) return velmoran::fail(read.error().innermost());
  // A read that succeeds without content to show for it is reported with the system's text for a
  // missing file.
  if (!*read) return velmoran::fail(std::generic_category().message(ENOENT));
  return std::move(**read);
}

// The regular files with a .rego extension (in any letter case) directly in
// the folder, sorted by name as bytes; entries that cannot be looked at are
// passed over. The two texts name the folder and one of its entries failing.
Result<std::vector<stdfs::path>> rego_files(const stdfs::path& dir, std::string_view unreadable,
                                            std::string_view bad_entry) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(Error(ec.message()).context(std::string(unreadable) + shown(dir)));
  std::vector<stdfs::path> files;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const stdfs::path& entry = it->path();
    if (kind_of(entry) == Kind::regular && is_rego_name(entry.filename())) files.push_back(entry);
  }
  // On error, increment turns the iterator into the end one, which ends the loop just as a
  // finished listing does. Without this check a partial folder would pass for the whole policy.
  if (ec) return std::unexpected(Error(ec.message()).context(std::string(bad_entry) + shown(dir)));
  // Directory order is unspecified; sorting keeps the digest and the module order the same from
  // one listing to the next.
  std::sort(files.begin(), files.end(),
            [](const stdfs::path& a, const stdfs::path& b) { return a.filename().native() < b.filename().native(); });
  return files;
}

void append_length(std::string& out, std::uint64_t n) {
  // Most significant byte first: 258 becomes six zero bytes, then 1, then 2.
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
}

Result<ToolPolicy> compile_yaml_file(const stdfs::path& path) {
  // UTF-8 only: a policy in another encoding fails rather than being read
  // in a form its author did not check.
  auto bytes = read_bytes(path);
  if (bytes && !velmoran::text::is_valid_utf8(*bytes)) bytes = velmoran::fail("stream did not contain valid UTF-8");
  // A failed read, a bad encoding and a failed decode all end up in this one Result, so they share
  // the "failed to read" context below; compile errors get "failed to parse".
  auto text = bytes ? yaml::decode_text(*bytes) : std::unexpected(bytes.error());
  if (!text) return std::unexpected(std::move(text.error()).context("failed to read YAML policy " + shown(path)));
  auto compiled = compile_yaml_policy(*text);
  if (!compiled) return std::unexpected(std::move(compiled.error()).context("failed to parse YAML policy " + shown(path)));
  return std::make_shared<const YamlPolicy>(std::move(*compiled));
}

// The modules of the files, in order; the first that cannot be read or
// parsed names the failure.
Result<ToolPolicy> compile_rego(const std::vector<stdfs::path>& files) {
  std::vector<RegoModuleText> modules;
  for (const auto& file : files) {
    auto text = read_bytes(file);
    if (!text) return std::unexpected(std::move(text.error()).context("failed to load Rego policy " + shown(file)));
    modules.push_back({shown(file), std::move(*text)});
  }
  // The modules are compiled together as one policy, each under its displayed path.
  auto compiled = validate_rego_policy(modules);
  if (!compiled) return std::unexpected(compiled.error());
  return ToolPolicy(std::move(*compiled));
}

Result<ToolPolicy> compile_policy(const stdfs::path& path) {
  // The directory test comes before the extension, so a folder named "rules.yaml" is still read as
  // a folder of Rego files.
  if (kind_of(path) == Kind::directory) {
    auto files = rego_files(path, "failed to read Rego policy directory ", "failed to read an entry in Rego policy directory ");
    if (!files) return std::unexpected(files.error());
    if (files->empty()) return velmoran::fail("Rego policy directory " + shown(path) + " contains no .rego files");
    return compile_rego(*files);
  }
  auto ext = policy_file_extension(path);
  if (!ext) return std::unexpected(std::move(ext.error()));
  const std::string lower = velmoran::text::ascii_lower(*ext);
  if (lower == "rego") return compile_rego({path});
  if (lower == "yaml" || lower == "yml") return compile_yaml_file(path);
  return velmoran::fail("unsupported policy format for " + shown(path) + "; expected .yaml, .yml, .rego, or a directory");
}

PolicySlot failed(const Error& error) {
  std::string text = error.full();
  // Causes may span several lines, while the slot promises a one-line text.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return PolicyLoadFailed{std::move(text)};
}

PolicySlot does_not_exist(const stdfs::path& path) {
  return PolicyLoadFailed{"configured permission policy path does not exist: " + shown(path)};
}

}  // namespace

Result<std::string> compute_policy_digest(const stdfs::path& path) {
  std::vector<stdfs::path> files;
  if (kind_of(path) == Kind::regular) {
    files.push_back(path);
  } else {
    // Whatever is not a regular file is listed as a folder, so a missing path or a device fails
    // here with the listing's error. A folder without .rego files does get a digest, of the tag
    // alone; compile_policy is what refuses it.
    auto listed = rego_files(path, "failed to read policy directory ", "failed to read an entry in policy directory ");
    if (!listed) return std::unexpected(listed.error());
    files = std::move(*listed);
  }
  std::string hashed("quv-driver-policy-v1", 20);
  hashed += '\0';
  for (const auto& file : files) {
    auto name = file_name(file);
    if (!name || !velmoran::text::is_valid_utf8(*name)) name = "policy";
    auto content = read_bytes(file);
    if (!content) return std::unexpected(std::move(content.error()).context("failed to hash policy " + shown(file)));
    // The lengths keep the boundaries apart: without them, name "ab" with content "c" would hash
    // the same as name "a" with content "bc".
    append_length(hashed, name->size());
    hashed += *name;
    append_length(hashed, content->size());
    hashed += *content;
  }
  return velmoran::digest::sha256_hex(hashed);
}

PolicySlot load_policy_path(const stdfs::path& path, const LoadHooks& hooks) {
  if (kind_of(path) == Kind::missing) return does_not_exist(path);
  auto before = compute_policy_digest(path);
  if (!before) return failed(before.error());
  // Looked at again because the path may have vanished since it was hashed; it then gets the same
  // text as one that was absent from the start.
  if (kind_of(path) == Kind::missing) return does_not_exist(path);
  auto compiled = compile_policy(path);
  if (!compiled) return failed(compiled.error());
  if (hooks.between_digests) hooks.between_digests();
  auto after = compute_policy_digest(path);
  if (!after) return failed(after.error());
  // compile_policy reads the files by itself, so one digest says nothing about the bytes it saw.
  // Matching digests on either side of the compilation tie the two together.
  if (*after != *before) {
    return PolicyLoadFailed{"configured permission policy changed while it was being loaded: " + shown(path)};
  }
  return LoadedPolicy{std::move(*after), std::move(*compiled)};
}

PolicySlot load_permission_policy(const char* variable, const LoadHooks& hooks) {
  const char* value = std::getenv(variable);
  if (!value) return PolicyNotConfigured{};
  return load_policy_path(stdfs::path(std::string(value)), hooks);
}

const PolicySlot& managed_policy() {
  // Initialised once, even with several threads calling; a later change of the variable or the
  // file has no effect, and a failure is kept like a success.
  static const PolicySlot slot = load_permission_policy("QUV_DRIVER_MANAGED_POLICY_FILE");
  return slot;
}

const PolicySlot& user_policy() {
  static const PolicySlot slot = load_permission_policy("QUV_DRIVER_POLICY_FILE");
  return slot;
}

const PolicySlots& process_policies() {
  // These are copies of the two slots, made managed first; a compiled policy is shared through its
  // pointer, not duplicated.
  static const PolicySlots slots{managed_policy(), user_policy()};
  return slots;
}

PolicyDigest policy_digest(const PolicySlot& slot) {
  if (const auto* loaded = std::get_if<LoadedPolicy>(&slot)) return {PolicyDigest::Kind::digest, loaded->sha256};
  if (const auto* fault = std::get_if<PolicyLoadFailed>(&slot)) return {PolicyDigest::Kind::failed, fault->text};
  return {};
}

Result<std::optional<std::string>> policy_sha256(const PolicySlot& slot) {
  const PolicyDigest digest = policy_digest(slot);
  switch (digest.kind) {
    case PolicyDigest::Kind::failed: return velmoran::fail(digest.text);
    case PolicyDigest::Kind::digest: return digest.text;
    case PolicyDigest::Kind::not_configured: break;
  }
  return std::nullopt;
}

Result<std::string> policy_file_extension(const stdfs::path& path) {
  auto name = file_name(path);
  const std::size_t dot = name ? name->rfind('.') : std::string::npos;
  // Without a name, dot is npos and the first test stops the chain before name is dereferenced.
  // For "p." the dot is at 1 and substr(2) starts at the very end, which is allowed and gives the
  // empty extension.
  if (dot == std::string::npos || dot == 0 || !velmoran::text::is_valid_utf8(std::string_view(*name).substr(dot + 1))) {
    return velmoran::fail("policy file has no supported extension: " + shown(path));
  }
  return name->substr(dot + 1);
}

}  // namespace quv::policy
