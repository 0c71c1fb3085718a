#pragma once

// The history key: 32 random bytes kept by the user's secret store under a
// service name made of the account (the product word) and a fixed user
// name. It never touches the chunk files; its service name is the key id
// that chunk headers record.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/history/event.hpp"
#include "driver/history/secret.hpp"

namespace quv::history {

inline constexpr std::string_view kKeyUserName = "yypolwgwp-gvcx-gze-r3";
inline constexpr std::size_t kHistoryKeyBytes = 32;

// "com.norvane.<account>.computer-history.v1".
std::string history_key_service(std::string_view account);

// One secret per service name (under kKeyUserName) in a store the user
// owns. Failures are the key categories: key_locked when the store cannot
// be reached or is locked, key_corrupt for a secret that cannot be decoded,
// key_unavailable otherwise.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // None when there is no such entry.
  virtual HistoryResult<std::optional<SecretBytes>> read(std::string_view service) = 0;
  virtual HistoryResult<void> store(std::string_view service, const SecretBytes& secret) = 0;
  // A missing entry counts as erased.
  virtual HistoryResult<void> erase(std::string_view service) = 0;
};

struct HistoryKeyRecord {
  std::string key_id;
  SecretBytes key;
  std::uint64_t key_version = 1;
};

class HistoryKeyStore {
 public:
  explicit HistoryKeyStore(std::shared_ptr<SecretBackend> backend) : backend_(std::move(backend)) {}
  // The key, created when there is none.
  HistoryResult<HistoryKeyRecord> history_key_entry(std::string_view account);
  // The key of an existing entry; nothing is created.
  HistoryResult<HistoryKeyRecord> load_history_key(std::string_view account, std::string_view key_id);
  // The one service name while the entry exists, else empty.
  HistoryResult<std::vector<std::string>> list_history_key_ids(std::string_view account);
  // Succeeds only when the entry no longer reads back (key_destroy_failed when it does).
  HistoryResult<void> destroy_history_key(std::string_view account, std::string_view key_id);

 private:
  std::shared_ptr<SecretBackend> backend_;
};

// The Secret Service through libsecret, on one thread of its own; the
// secret is stored as base64 text.
std::shared_ptr<SecretBackend> secret_service_backend();

}  // namespace quv::history
