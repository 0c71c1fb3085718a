/*
 * Creates, loads, lists and destroys the one history key an account has in a secret backend. Each
 * operation first checks the account and derives the service name from it; that name doubles as
 * the key id. Creating and destroying both end with a second read, so their success rests on what
 * the backend then holds, not on its word. No key is cached here, and no lock spans the separate
 * backend calls.
 */
#include "driver/history/key_store.hpp"

#include "base/ids.hpp"

namespace quv::history {

namespace {

// The account becomes part of the service name, so dots are refused along with other punctuation;
// 1 to 64 characters pass.
bool valid_account(std::string_view account) {
  if (account.empty() || account.size() > 64) return false;
  for (char c : account) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Shared by creating and loading, so a stored secret of, say, 31 bytes gives key_corrupt from both
// and is never replaced by a fresh key.
HistoryResult<HistoryKeyRecord> record_of(std::string service, SecretBytes secret) {
  if (secret.size() != kHistoryKeyBytes) return HistoryFailure(HealthCategory::key_corrupt);
  return HistoryKeyRecord{std::move(service), std::move(secret), 1};
}

}  // namespace

std::string history_key_service(std::string_view account) {
  return "com.norvane." + std::string(account) + ".computer-history.v1";
}

HistoryResult<HistoryKeyRecord> HistoryKeyStore::history_key_entry(std::string_view account) {
  if (!valid_account(account)) return HistoryFailure(HealthCategory::key_unavailable);
  std::string service = history_key_service(account);
  auto existing = backend_->read(service);
  if (!existing) return HistoryFailure(existing.error());
  if (*existing) return record_of(std::move(service), std::move(**existing));
  SecretBytes fresh(kHistoryKeyBytes);
  if (!velmoran::ids::secret_random_bytes({fresh.data(), fresh.size()})) {
    return HistoryFailure(HealthCategory::key_unavailable);
  }
  if (auto stored = backend_->store(service, fresh); !stored) return HistoryFailure(stored.error());
  // The key handed out is the copy read back, after it compared equal to the fresh one; a missing
  // or different entry is key_corrupt.
  auto back = backend_->read(service);
  if (!back) return HistoryFailure(back.error());
  if (!*back || !(**back == fresh)) return HistoryFailure(HealthCategory::key_corrupt);
  return record_of(std::move(service), std::move(**back));
}

HistoryResult<HistoryKeyRecord> HistoryKeyStore::load_history_key(std::string_view account, std::string_view key_id) {
  if (!valid_account(account)) return HistoryFailure(HealthCategory::key_unavailable);
  std::string service = history_key_service(account);
  // An id belonging to another account is refused before the backend is touched.
  if (key_id != service) return HistoryFailure(HealthCategory::key_unavailable);
  auto existing = backend_->read(service);
  if (!existing) return HistoryFailure(existing.error());
  if (!*existing) return HistoryFailure(HealthCategory::key_unavailable);
  return record_of(std::move(service), std::move(**existing));
}

HistoryResult<std::vector<std::string>> HistoryKeyStore::list_history_key_ids(std::string_view account) {
  if (!valid_account(account)) return HistoryFailure(HealthCategory::key_unavailable);
  std::string service = history_key_service(account);
  auto existing = backend_->read(service);
  if (!existing) return HistoryFailure(existing.error());
  if (!*existing) return std::vector<std::string>{};
  return std::vector<std::string>{std::move(service)};
}

HistoryResult<void> HistoryKeyStore::destroy_history_key(std::string_view account, std::string_view key_id) {
  if (!valid_account(account)) return HistoryFailure(HealthCategory::key_unavailable);
  const std::string service = history_key_service(account);
  if (key_id != service) return HistoryFailure(HealthCategory::key_unavailable);
  if (auto erased = backend_->erase(service); !erased) return erased;
  // If this read fails, for example because the store is now locked, the error is returned, since
  // the key's absence was not confirmed.
  auto again = backend_->read(service);
  if (!again) return HistoryFailure(again.error());
  if (*again) return HistoryFailure(HealthCategory::key_destroy_failed);
  return {};
}

}  // namespace quv::history
