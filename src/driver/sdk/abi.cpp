#include "driver/sdk/abi.hpp"

#include <unistd.h>

#include <cstring>

#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/mcp/engine_host.hpp"
#include "driver/sdk/metadata.hpp"

extern "C" {
struct QuvDriverHandle {
  mutable std::mutex mutex;
  std::shared_ptr<quv::engine::SessionRuntime> runtime;  // none once shut down
};
}

namespace quv::sdk {

using boost::json::value;

void DriverHandleDelete::operator()(QuvDriverHandle* handle) const { delete handle; }

DriverHandlePtr make_driver_handle(std::shared_ptr<engine::SessionRuntime> runtime) {
  DriverHandlePtr handle(new QuvDriverHandle());
  handle->runtime = std::move(runtime);
  return handle;
}

void shut_down_driver_handle(QuvDriverHandle& handle) {
  std::shared_ptr<engine::SessionRuntime> gone;
  std::lock_guard lock(handle.mutex);
  gone = std::move(handle.runtime);
}

std::shared_ptr<engine::SessionRuntime> handle_runtime(const QuvDriverHandle& handle) {
  std::lock_guard lock(handle.mutex);
  // A runtime that was closed keeps its handle but takes no more work.
  if (handle.runtime && handle.runtime->gate() == engine::GateState::closed) return nullptr;
  return handle.runtime;
}

QuvOwnedBuffer owned_buffer(std::string_view text, std::size_t initial_capacity) {
  const std::size_t cap = std::max(text.size(), initial_capacity);
  if (cap == 0) return {nullptr, 0, 0};
  auto* bytes = new std::uint8_t[cap];
  std::memcpy(bytes, text.data(), text.size());
  return {bytes, text.size(), cap};
}

std::string_view buffer_text(const QuvOwnedBuffer& buffer) {
  return buffer.ptr ? std::string_view(reinterpret_cast<const char*>(buffer.ptr), buffer.len) : std::string_view();
}

std::string take_abi_text(QuvOwnedBuffer& buffer) {
  std::string text = velmoran::text::lossy_utf8(buffer_text(buffer));
  quv_driver_buffer_release(&buffer);
  return text;
}

namespace {

// Written over whatever the host's buffer held: it is the host's to have
// released before.
void set_error(QuvOwnedBuffer* out_error, std::string_view text) {
  if (out_error) *out_error = owned_buffer(text);
}

std::int32_t refuse(QuvOwnedBuffer* out_error, std::int32_t status, std::string_view text) {
  set_error(out_error, text);
  return status;
}

std::string metadata_document() {
  const contract::ContractCatalogueHeader header;
  return velmoran::json::write(DriverMetadata{
      std::string(velmoran::kDriverVersion), std::string(header.contract_version),
      std::string(header.tools_list_schema_version), std::string(header.capability_version),
      std::string(header.mcp_protocol_version), static_cast<std::uint32_t>(::getpid()), true, std::nullopt});
}

// The registry's whole listing (its versions and enforcement adapters
// beside the tools), so a host that lists through the handle reads what the
// daemon's own listing reads.
std::string tools_document(const std::shared_ptr<engine::SessionRuntime>& runtime) {
  value listed = mcp::EngineToolHost(runtime).list_tools();
  if (!listed.is_object()) listed = boost::json::object{};
  if (auto& tools = listed.get_object()["tools"]; !tools.is_array()) tools = boost::json::array{};
  velmoran::json::Writer w(4096);
  velmoran::json::write_sorted(w, listed);
  return std::move(w).str();
}

}  // namespace

void note_abi_panic(QuvOwnedBuffer* out_error) noexcept {
  try {
    set_error(out_error, kAbiPanicText);
  } catch (...) {
  }
}

bool read_permission_mode(velmoran::json::View v, policy::PermissionMode& out, std::string& err) {
  const bool alias = (v.is_string() && v.text() == "autonomous") ||
                     (v.is_object() && v.size() == 1 && v[0].key() == "autonomous" && v[0].is_null());
  if (alias) {
    out = policy::PermissionMode::bounded;
    return true;
  }
  // An unknown word is told every word accepted, the alias beside its mode.
  std::optional<std::string_view> word;
  if (v.is_string()) word = v.text();
  if (v.is_object() && v.size() == 1) word = v[0].key();
  if (word && !policy::permission_mode_named(*word)) {
    err = velmoran::json::unknown_variant(*word,
                                          velmoran::json::one_of({"standard", "autonomous", "bounded", "unrestricted"}));
    return false;
  }
  return velmoran::json::Codec<policy::PermissionMode>::read(v, out, err);
}

bool read_permission_modes(velmoran::json::View v, std::vector<policy::PermissionMode>& out, std::string& err) {
  if (!v.is_array()) return velmoran::json::Codec<std::vector<policy::PermissionMode>>::read(v, out, err);
  out.clear();
  for (velmoran::json::View item : v) {
    policy::PermissionMode mode{};
    if (!read_permission_mode(item, mode, err)) return false;
    out.push_back(mode);
  }
  return true;
}

velmoran::Result<AbiDriverOptions> read_abi_driver_options(std::string_view text) {
  return velmoran::json::read_text<AbiDriverOptions>(std::string(text));
}

SdkResult<void*> create_trusted_session(const QuvDriverHandle& handle, const value& options,
                                        const TrustedSessionEntry& entry) {
  const std::string json = velmoran::json::write_sorted(options);
  engine::SessionRuntime* runtime = nullptr;
  {
    std::lock_guard lock(handle.mutex);
    runtime = handle.runtime.get();
  }
  void* session = nullptr;
  QuvOwnedBuffer error{nullptr, 0, 0};
  const std::int32_t status =
      entry(runtime, reinterpret_cast<const std::uint8_t*>(json.data()), json.size(), &session, &error);
  std::string message = take_abi_text(error);
  if (auto mapped = sdk_status(status, "create trusted session", std::move(message)); !mapped) {
    return std::unexpected(std::move(mapped.error()));
  }
  return session;
}

}  // namespace quv::sdk

using namespace quv::sdk;

extern "C" std::int32_t quv_driver_tools_list_json(const QuvDriverHandle* handle, QuvOwnedBuffer* out_json,
                                                   QuvOwnedBuffer* out_error) {
  return abi_guarded(out_error, [&]() -> std::int32_t {
    set_error(out_error, "");
    if (!handle) return refuse(out_error, kAbiInvalidArgument, "driver handle must not be null");
    auto runtime = handle_runtime(*handle);
    if (!runtime) return refuse(out_error, kAbiShutDown, kShutdownText);
    if (!out_json) return refuse(out_error, kAbiInvalidArgument, "out_json must not be null");
    runtime->touch();  // every use of the handle counts as activity, as calls do
    *out_json = owned_buffer(tools_document(runtime), 128);
    return kAbiOk;
  });
}

extern "C" std::int32_t quv_driver_metadata_json(const QuvDriverHandle* handle, QuvOwnedBuffer* out_json,
                                                 QuvOwnedBuffer* out_error) {
  return abi_guarded(out_error, [&]() -> std::int32_t {
    set_error(out_error, "");
    if (!handle) return refuse(out_error, kAbiInvalidArgument, "driver handle must not be null");
    auto runtime = handle_runtime(*handle);
    if (!runtime) return refuse(out_error, kAbiShutDown, kShutdownText);
    if (!out_json) return refuse(out_error, kAbiInvalidArgument, "out_json must not be null");
    runtime->touch();
    *out_json = owned_buffer(metadata_document(), 128);
    return kAbiOk;
  });
}

extern "C" void quv_driver_buffer_release(QuvOwnedBuffer* buffer) {
  if (!buffer) return;
  delete[] buffer->ptr;
  *buffer = {nullptr, 0, 0};
}
