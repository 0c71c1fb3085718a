#include "driver/history/chunk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "base/proc.hpp"
#include "base/text.hpp"
#include "driver/history/cbor.hpp"
#include "driver/history/crypto.hpp"

namespace quv::history {

namespace {

using cbor::Major;

const HistoryFailure kCorrupt(HealthCategory::storage_corrupt);
const HistoryFailure kUnavailable(HealthCategory::storage_unavailable);

constexpr std::string_view kChunkKeyLabel = "quv-driver/history-profile/v1/chunk-key";
constexpr std::string_view kProtected = "\xA1\x01\x18\x18";
// A record up to its nonce's counter: tag 16, an array of 3, the protected
// bytes, a map of one with label 5 and the 12-byte nonce's head, then the
// chunk's nonce prefix and the 8-byte counter.
constexpr std::string_view kRecordStart = "\xD0\x83\x44\xA1\x01\x18\x18\xA1\x05\x4C";
constexpr std::size_t kRecordHead = kRecordStart.size() + crypto::kNonceBytes;
// Room left for the ciphertext's head before its text: 3 bytes hold the
// length of any record up to 64 KiB.
constexpr std::size_t kCiphertextHead = 3;

bool chunk_name(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == kChunkExtension;
}

void put_u64_be(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string enc_structure(std::string_view protected_bytes, std::string_view header_bytes) {
  std::string aad;
  aad.reserve(16 + protected_bytes.size() + header_bytes.size());
  cbor::put_head(aad, Major::array, 3);
  cbor::put_text(aad, "Encrypt0");
  cbor::put_bytes(aad, protected_bytes);
  cbor::put_bytes(aad, header_bytes);
  return aad;
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::optional<std::string> read_text(cbor::Reader& r) {
  auto h = r.head();
  if (!h || h->major != Major::text || h->indefinite) return std::nullopt;
  auto t = r.content(h->argument);
  if (!t) return std::nullopt;
  return std::string(*t);
}

// One record: tag 16 around [protected bstr, {5: 12-byte IV}, ciphertext].
struct Record {
  std::string_view protected_bytes;
  std::string_view iv;
  std::string_view ciphertext;
};

std::optional<Record> read_record(cbor::Reader& r) {
  auto tag = r.head();
  if (!tag || tag->major != Major::tag || tag->argument != 16) return std::nullopt;
  auto arr = r.head();
  if (!arr || arr->major != Major::array || arr->indefinite || arr->argument != 3) return std::nullopt;
  Record rec;
  auto p = r.head();
  if (!p || p->major != Major::bytes || p->indefinite) return std::nullopt;
  auto pb = r.content(p->argument);
  if (!pb || *pb != kProtected) return std::nullopt;
  rec.protected_bytes = *pb;
  auto m = r.head();
  if (!m || m->major != Major::map || m->indefinite || m->argument != 1) return std::nullopt;
  auto label = r.head();
  if (!label || label->major != Major::unsigned_int || label->argument != 5) return std::nullopt;
  auto ivh = r.head();
  if (!ivh || ivh->major != Major::bytes || ivh->indefinite || ivh->argument != crypto::kNonceBytes) return std::nullopt;
  auto iv = r.content(ivh->argument);
  if (!iv) return std::nullopt;
  rec.iv = *iv;
  auto c = r.head();
  if (!c || c->major != Major::bytes || c->indefinite) return std::nullopt;
  auto ct = r.content(c->argument);
  if (!ct) return std::nullopt;
  rec.ciphertext = *ct;
  return rec;
}

bool header_values_ok(const ChunkHeader& h) {
  auto sized = [](const std::string& s) { return !s.empty() && s.size() <= 128; };
  return h.format_version == 1 && h.algorithm == kChaCha20Poly1305 && h.key_version != 0 && sized(h.key_reference) &&
         sized(h.instance_id) && sized(h.chunk_id);
}

}  // namespace

HistoryResult<std::vector<stdfs::path>> list_chunk_files(const stdfs::path& root) {
  const stdfs::path dir = root / "chunks";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::vector<stdfs::path>{};
  DIR* d = ::opendir(dir.c_str());
  if (!d) return kUnavailable;
  std::vector<stdfs::path> out;
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (!chunk_name(name)) continue;
    struct stat est {};
    if (::fstatat(::dirfd(d), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      ::closedir(d);
      return kUnavailable;
    }
    if (S_ISREG(est.st_mode)) out.push_back(dir / name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return kUnavailable;
  return out;
}

HistoryResult<void> delete_chunk_files(const stdfs::path& root) {
  auto files = list_chunk_files(root);
  if (!files) return HistoryFailure(files.error());
  for (const auto& f : *files) {
    if (::unlink(f.c_str()) != 0 && errno != ENOENT) return kUnavailable;
  }
  return {};
}

std::uint64_t history_bytes_used(const stdfs::path& root) {
  auto files = list_chunk_files(root);
  if (!files) return 0;
  std::uint64_t sum = 0;
  for (const auto& f : *files) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) == 0) sum += static_cast<std::uint64_t>(st.st_size);
  }
  return sum;
}

void encode_chunk_header(const ChunkHeader& h, std::string& out) {
  cbor::put_head(out, Major::array, 7);
  cbor::put_unsigned(out, h.format_version);
  cbor::put_signed(out, h.algorithm);
  cbor::put_unsigned(out, h.key_version);
  cbor::put_text(out, h.key_reference);
  cbor::put_text(out, h.instance_id);
  cbor::put_text(out, h.chunk_id);
  cbor::put_bytes(out, std::string_view(reinterpret_cast<const char*>(h.nonce_prefix.data()), 4));
}

HistoryResult<DecodedHeader> decode_chunk_header(std::string_view bytes) {
  cbor::Reader r(bytes);
  auto h = r.head();
  while (h && h->major == Major::tag) h = r.head();
  if (!h || h->major != Major::array || h->indefinite || h->argument != 7) return kCorrupt;
  DecodedHeader out{};
  auto version = r.head();
  if (!version || version->major != Major::unsigned_int || version->argument > 0xFF) return kCorrupt;
  out.header.format_version = static_cast<std::uint8_t>(version->argument);
  auto alg = r.head();
  if (!alg || (alg->major != Major::unsigned_int && alg->major != Major::negative_int) ||
      alg->argument > static_cast<std::uint64_t>(INT64_MAX)) {
    return kCorrupt;
  }
  out.header.algorithm = alg->major == Major::unsigned_int ? static_cast<std::int64_t>(alg->argument)
                                                           : -1 - static_cast<std::int64_t>(alg->argument);
  auto kv = r.head();
  if (!kv || kv->major != Major::unsigned_int) return kCorrupt;
  out.header.key_version = kv->argument;
  for (std::string* field : {&out.header.key_reference, &out.header.instance_id, &out.header.chunk_id}) {
    auto t = read_text(r);
    if (!t || !velmoran::text::is_valid_utf8(*t)) return kCorrupt;
    *field = std::move(*t);
  }
  auto p = r.head();
  if (!p || p->major != Major::bytes || p->indefinite || p->argument != 4) return kCorrupt;
  auto prefix = r.content(4);
  if (!prefix) return kCorrupt;
  std::copy(prefix->begin(), prefix->end(), out.header.nonce_prefix.begin());
  out.length = r.position();
  return out;
}

HistoryResult<SecretBytes> derive_chunk_key(const SecretBytes& history_key, const ChunkHeader& header) {
  if (history_key.size() != kHistoryKeyBytes) return HistoryFailure(HealthCategory::key_corrupt);
  if (header.chunk_id.size() != 32) return kCorrupt;
  std::array<unsigned char, 16> salt{};
  for (std::size_t i = 0; i < 16; ++i) {
    auto hi = hex_digit(header.chunk_id[2 * i]);
    auto lo = hex_digit(header.chunk_id[2 * i + 1]);
    if (!hi || !lo) return kCorrupt;
    salt[i] = static_cast<unsigned char>(*hi << 4 | *lo);
  }
  std::string info(kChunkKeyLabel);
  info += header.instance_id;
  put_u64_be(info, header.key_version);
  auto key = crypto::hkdf_sha256(salt, history_key, info, 32);
  if (!key) return kCorrupt;
  return std::move(*key);
}

HistoryResult<RecordSealer> chunk_record_sealer(const SecretBytes& history_key, const ChunkHeader& header,
                                                std::string_view header_bytes) {
  auto key = derive_chunk_key(history_key, header);
  if (!key) return HistoryFailure(key.error());
  RecordSealer out{crypto::Sealer(*key), enc_structure(kProtected, header_bytes)};
  return out;
}

std::size_t begin_chunk_record(std::string& out) {
  const std::size_t record = out.size();
  out.resize(record + kRecordHead + kCiphertextHead);
  return record;
}

HistoryResult<void> seal_chunk_record(RecordSealer& sealer, const std::array<unsigned char, 4>& prefix,
                                      std::uint64_t counter, std::string& out, std::size_t record) {
  const std::size_t text_at = record + kRecordHead + kCiphertextHead;
  const std::size_t size = out.size() - text_at;
  auto fail = [&](std::size_t at) {
    OPENSSL_cleanse(out.data() + at, out.size() - at);
    out.resize(record);
    return kCorrupt;
  };
  if (size > kMaxPlaintext) return fail(text_at);
  // The ciphertext's own head is as long as its length needs: the text
  // moves when that is not the room left for it.
  std::string head;
  cbor::put_head(head, Major::bytes, size + crypto::kTagBytes);
  const std::size_t data_at = record + kRecordHead + head.size();
  if (head.size() > kCiphertextHead) out.resize(out.size() + head.size() - kCiphertextHead);
  if (data_at != text_at) std::memmove(out.data() + data_at, out.data() + text_at, size);
  out.resize(data_at + size + crypto::kTagBytes);
  char* at = out.data() + record;
  std::memcpy(at, kRecordStart.data(), kRecordStart.size());
  at += kRecordStart.size();
  std::memcpy(at, prefix.data(), prefix.size());
  at += prefix.size();
  for (int i = 7; i >= 0; --i) *at++ = static_cast<char>((counter >> (8 * i)) & 0xFF);
  std::memcpy(at, head.data(), head.size());
  const std::string_view nonce(out.data() + record + kRecordStart.size(), crypto::kNonceBytes);
  auto* data = reinterpret_cast<unsigned char*>(out.data() + data_at);
  if (!sealer.cipher.seal(nonce, sealer.aad, data, size, data + size)) return fail(data_at);
  return {};
}

HistoryResult<std::string> read_chunk_file(const stdfs::path& path, std::uint64_t limit) {
  if (limit == 0) limit = 1;
  velmoran::proc::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return kUnavailable;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kUnavailable;
  if (static_cast<std::uint64_t>(st.st_size) > limit) return HistoryFailure(HealthCategory::quota_reached);
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() + 4096);
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kUnavailable;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > limit) return HistoryFailure(HealthCategory::quota_reached);
  }
  bytes.resize(got);
  return bytes;
}

HistoryResult<ChunkContents> read_chunk_records(std::string_view file, const ChunkHeader& header,
                                                std::string_view header_bytes, const SecretBytes& history_key) {
  auto decoded = decode_chunk_header(file);
  if (!decoded) return HistoryFailure(decoded.error());
  auto key = derive_chunk_key(history_key, header);
  if (!key) return HistoryFailure(key.error());
  ChunkContents out{header, std::string(header_bytes), {}, 0};
  cbor::Reader r(file.substr(decoded->length));
  std::uint64_t expected = 0;
  while (!r.at_end()) {
    auto rec = read_record(r);
    if (!rec) return kCorrupt;
    if (std::memcmp(rec->iv.data(), header.nonce_prefix.data(), 4) != 0) return kCorrupt;
    std::uint64_t counter = 0;
    for (std::size_t i = 4; i < 12; ++i) counter = counter << 8 | static_cast<unsigned char>(rec->iv[i]);
    if (counter != expected || expected == UINT64_MAX) return kCorrupt;
    ++expected;
    if (rec->ciphertext.size() < crypto::kTagBytes) return kCorrupt;
    auto plain = crypto::open(*key, rec->iv, enc_structure(rec->protected_bytes, header_bytes), rec->ciphertext);
    if (!plain) return kCorrupt;
    auto event = read_history_event(plain->view());
    if (!event || !validate_history_event(*event)) return kCorrupt;
    out.events.push_back(std::move(*event));
  }
  out.next_counter = expected;
  return out;
}

HistoryResult<std::vector<HistoryEvent>> read_history_chunks(const stdfs::path& root, std::string_view account,
                                                             HistoryKeyStore& keys, std::uint64_t limit) {
  if (history_bytes_used(root) > limit) return HistoryFailure(HealthCategory::quota_reached);
  auto files = list_chunk_files(root);
  if (!files) return HistoryFailure(files.error());
  std::sort(files->begin(), files->end());
  std::vector<HistoryEvent> events;
  for (const auto& path : *files) {
    auto bytes = read_chunk_file(path, limit);
    if (!bytes) return HistoryFailure(bytes.error());
    auto decoded = decode_chunk_header(*bytes);
    if (!decoded) return HistoryFailure(decoded.error());
    if (!header_values_ok(decoded->header)) return kCorrupt;
    auto key = keys.load_history_key(account, decoded->header.key_reference);
    if (!key) return HistoryFailure(key.error());
    auto contents = read_chunk_records(*bytes, decoded->header, std::string_view(*bytes).substr(0, decoded->length),
                                       key->key);
    if (!contents) return HistoryFailure(contents.error());
    std::move(contents->events.begin(), contents->events.end(), std::back_inserter(events));
  }
  std::stable_sort(events.begin(), events.end(), [](const HistoryEvent& a, const HistoryEvent& b) {
    if (a.data.sequence != b.data.sequence) return a.data.sequence < b.data.sequence;
    if (a.source != b.source) return a.source < b.source;
    return a.id < b.id;
  });
  std::vector<HistoryEvent> unique;
  unique.reserve(events.size());
  std::unordered_set<std::string> seen;
  for (auto& e : events) {
    if (seen.insert(e.source + "\n" + e.id).second) unique.push_back(std::move(e));
  }
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (unique[i].data.sequence == 0 || (i > 0 && unique[i].data.sequence <= unique[i - 1].data.sequence)) {
      return kCorrupt;
    }
  }
  return unique;
}

}  // namespace quv::history
