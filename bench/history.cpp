// Sealing 10,000 history events into a chunk (validation, the quota check,
// the chunk key, the record and its write) against bare OpenSSL: one HKDF
// and a ChaCha20-Poly1305 seal of each event's text, in the same run; then
// again with 1,000 older chunk files beside the open one. Then reading a
// store of about 100 MiB whole against the Node oracle on the same files.
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "base/test_support.hpp"
#include "base/text.hpp"
#include "bench_support.hpp"
#include "driver/history/history_test_support.hpp"
#include "driver/history/root.hpp"
#include "driver/history/writer.hpp"

namespace {

using namespace quv::history;

// Sets both the size of one timed sealing pass and the number of events in each chunk that
// read_store writes, so a change moves both measurements.
constexpr int kEvents = 10'000;

// The events share one payload and one application, and `store` only supplies the rest through
// new_history_event. The sequence runs from 1 to 10,000; read_store overwrites both the sequence
// and the id before it seals, while main seals the events as they are.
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
  // Any fixed input key will do, since only the cost of the derivation is measured and the output
  // is thrown away.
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
    // The 8-byte index fills bytes 4 to 11 of the 12-byte nonce and the first four stay zero, so
    // no two texts share a nonce under the one key. On a little-endian machine index 258 gives 02
    // 01 at bytes 4 and 5.
    std::memcpy(nonce + 4, &i, sizeof i);
    // ChaCha20 keeps the length of the text and the tag adds 16 bytes, so a text of 300 bytes
    // needs room for 316.
    out.resize(texts[i].size() + 16);
    int n = 0;
    // One context serves all the texts; this call resets it with the key and the next nonce, so
    // the loop pays for no allocation of a context per event.
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(texts[i].data()), static_cast<int>(texts[i].size()));
    // This overwrites `n`, which is why the tag's place below is worked out from the text's length
    // and not from `n`. The tag can be fetched only after this call.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + texts[i].size());
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(ctx);
}

// A store of about 100 MiB in chunks of 10,000 events, read whole by
// read_history_chunks and by the Node oracle, each once.
bool read_store(const std::shared_ptr<testing::MemorySecrets>& secrets) {
  velmoran::test_support::TempDir dir;
  auto clock = std::make_shared<velmoran::test_support::ManualClock>(true);
  auto store = HistoryStore::open(testing::store_options(dir.path() / "history", secrets, clock));
  HistoryKeyStore keys(secrets);
  auto lock = acquire_writer_lock(store->root());
  if (!lock) return false;
  // The writer lock is taken first and moved into the call, so `lock` must not be used after this.
  auto writer = open_history_chunk(store->root(), "quv-driver", std::string(32, 'd'), 1ull << 40, keys,
                                   std::move(*lock), *clock);
  if (!writer) return false;
  std::vector<HistoryEvent> events = make_events(*store);
  std::uint64_t sequence = 0;
  // The size is checked only between whole chunks, so the store ends at or past 100 MiB, by less
  // than one chunk of kEvents events.
  while (history_bytes_used(store->root()) < (std::uint64_t{100} << 20)) {
    if (!create_chunk_file(*writer, *clock)) return false;
    for (auto& e : events) {
      // The same event objects are sealed again in each chunk, so each pass gives them a fresh
      // sequence and id. The count goes on across chunks: the second one starts at 10,001.
      e.data.sequence = ++sequence;
      e.id = hex16(velmoran::ids::process_unique_bytes().data());
      if (auto sealed = seal_history_event(*writer, e); !sealed) {
        std::fprintf(stderr, "sealing failed: %s\n", std::string(health_category_value(sealed.error())).c_str());
        return false;
      }
    }
  }
  const double bytes = static_cast<double>(history_bytes_used(store->root()));
  std::size_t read = 0;
  const auto start = std::chrono::steady_clock::now();
  // The last argument, 1 GiB, is about ten times the size of the store built above.
  auto all = read_history_chunks(store->root(), "quv-driver", keys, std::uint64_t{1} << 30);
  // The clock stops before the result is checked, so the error path and the count stay out of the
  // figure.
  const double ours = velmoran::bench::ms_since(start);
  if (!all) {
    std::fprintf(stderr, "reading the store failed: %s\n", std::string(health_category_value(all.error())).c_str());
    return false;
  }
  read = all->size();
  auto key = keys.history_key_entry("quv-driver");
  if (!key) return false;
  // The secrets live in this process's memory, so the oracle, a process of its own, gets the key
  // in base64 as an argument. Its output is dropped; only its exit status and its time are used.
  const std::string oracle = "node " + ::velmoran::test_support::source_dir() + "/tests/peers/history_oracle.mjs " +
                             store->root().string() + " " + velmoran::text::base64_encode(key->key.view()) +
                             " > /dev/null";
  // std::system returns once the command has ended, so this time includes starting the shell and
  // Node as well as the reading.
  const auto node_start = std::chrono::steady_clock::now();
  if (std::system(oracle.c_str()) != 0) return false;
  const double node = velmoran::bench::ms_since(node_start);
  std::printf("reading %.0f MiB (%zu events): %.0f ms, Node oracle %.0f ms: %.2fx (target <= 0.5x)\n",
              bytes / (1 << 20), read, ours, node, ours / node);
  return true;
}

}  // namespace

// The exit status tells whether the steps worked, not whether the targets were met: a ratio above
// its target is printed and the run still returns 0.
int main() {
  velmoran::test_support::TempDir dir;
  auto clock = std::make_shared<velmoran::test_support::ManualClock>(true);
  auto secrets = std::make_shared<testing::MemorySecrets>();
  auto store = HistoryStore::open(testing::store_options(dir.path() / "history", secrets, clock));
  const auto events = make_events(*store);
  std::vector<std::string> texts;
  // The JSON texts are made before any timing, so the OpenSSL side pays for key derivation and
  // sealing alone.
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
  // Each call starts a new chunk file and seals the whole set into it, so the creation of the file
  // is part of the time. A failure aborts, because a pass cut short would otherwise count as a
  // fast one.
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
  // These chunks get no events; they only crowd the folder, on top of the files that the earlier
  // passes left. The next seal_all opens one more and writes to that.
  for (int i = 0; i < 1000; ++i) {
    if (!create_chunk_file(*writer, *clock)) return 1;
  }
  const double crowded = velmoran::bench::median_ms(5, seal_all);
  // The ratio is again to bare OpenSSL, not to the uncrowded run, so both lines are held to the
  // same 2x.
  std::printf("with 1,000 chunk files present: %.1f ms: %.2fx (target <= 2x)\n", crowded, crowded / peer);
  // read_store builds its store in a folder of its own, so the chunks made here don't add to its
  // size; only the secrets are shared.
  return read_store(secrets) ? 0 : 1;
}
