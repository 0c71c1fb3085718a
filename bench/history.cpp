// Sealing 10,000 history events into a chunk (validation, the quota check,
// the chunk key, the record and its write) against bare OpenSSL: one HKDF
// and a ChaCha20-Poly1305 seal of each event's text, in the same run; then
// again with 1,000 older chunk files beside the open one.
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/test_support.hpp"
#include "bench_support.hpp"
#include "driver/history/history_test_support.hpp"
#include "driver/history/root.hpp"
#include "driver/history/writer.hpp"

namespace {

using namespace quv::history;

constexpr int kEvents = 10'000;

std::vector<HistoryEvent> make_events(const HistoryStore& store) {
  std::vector<HistoryEvent> out;
  for (int i = 0; i < kEvents; ++i) {
    HistoryEvent e = store.new_history_event(event_type::action_completed, "action/" + std::string(32, 'a'),
                                             std::string(32, 'b'), std::string(32, 'a'), "input.pointer.click",
                                             ActionCompletedPayload{"confirmed", "global_input", "background", 2,
                                                                    {"window_change"}, "activate_target"});
    e.data.sequence = static_cast<std::uint64_t>(i) + 1;
    e.data.application = ApplicationIdentity{"/usr/bin/gedit", "Text Editor"};
    out.push_back(std::move(e));
  }
  return out;
}

// One HKDF-SHA256 for the chunk, then each text sealed with its own nonce.
void bare_openssl(const std::vector<std::string>& texts) {
  unsigned char key[32];
  const unsigned char ikm[32] = {1};
  std::size_t length = sizeof key;
  EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(kdf);
  EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_key(kdf, ikm, sizeof ikm);
  EVP_PKEY_CTX_add1_hkdf_info(kdf, reinterpret_cast<const unsigned char*>("chunk"), 5);
  EVP_PKEY_derive(kdf, key, &length);
  EVP_PKEY_CTX_free(kdf);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out;
  unsigned char nonce[12] = {};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::memcpy(nonce + 4, &i, sizeof i);
    out.resize(texts[i].size() + 16);
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(texts[i].data()), static_cast<int>(texts[i].size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + texts[i].size());
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(ctx);
}

}  // namespace

int main() {
  velmoran::test_support::TempDir dir;
  auto clock = std::make_shared<velmoran::test_support::ManualClock>(true);
  auto secrets = std::make_shared<testing::MemorySecrets>();
  auto store = HistoryStore::open(testing::store_options(dir.path() / "history", secrets, clock));
  const auto events = make_events(*store);
  std::vector<std::string> texts;
  for (const auto& e : events) texts.push_back(history_event_json(e));

  HistoryKeyStore keys(secrets);
  auto lock = acquire_writer_lock(store->root());
  if (!lock) return 1;
  auto writer = open_history_chunk(store->root(), "quv-driver", std::string(32, 'c'), 1ull << 40, keys,
                                   std::move(*lock), *clock);
  if (!writer) {
    std::fprintf(stderr, "cannot open a chunk\n");
    return 1;
  }
  auto seal_all = [&] {
    if (!create_chunk_file(*writer, *clock)) std::abort();
    for (const auto& e : events) {
      if (!seal_history_event(*writer, e)) std::abort();
    }
  };
  const double peer = velmoran::bench::median_ms(5, [&] { bare_openssl(texts); });
  const double ours = velmoran::bench::median_ms(5, seal_all);
  std::printf("sealing %d events: %.1f ms, bare OpenSSL %.1f ms: %.2fx (target <= 2x)\n", kEvents, ours, peer,
              ours / peer);
  for (int i = 0; i < 1000; ++i) {
    if (!create_chunk_file(*writer, *clock)) return 1;
  }
  const double crowded = velmoran::bench::median_ms(5, seal_all);
  std::printf("with 1,000 chunk files present: %.1f ms: %.2fx (target <= 2x)\n", crowded, crowded / peer);
  return 0;
}
