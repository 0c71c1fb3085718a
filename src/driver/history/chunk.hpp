#pragma once

// The chunk files in "<root>/chunks": a CBOR header of seven elements, then
// a CBOR sequence of COSE_Encrypt0 records (ChaCha20-Poly1305, alg 24), one
// per event, under a key derived for that chunk alone. The exact header
// bytes are every record's external AAD; each record's nonce is the chunk's
// 4-byte prefix and its 64-bit big-endian counter 0, 1, 2, ...

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "driver/history/crypto.hpp"
#include "driver/history/event.hpp"
#include "driver/history/key_store.hpp"

namespace quv::history {

namespace stdfs = std::filesystem;

inline constexpr std::int64_t kChaCha20Poly1305 = 24;
inline constexpr std::string_view kChunkExtension = "cborseq";
inline constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 38) - 65;

struct ChunkHeader {
  std::uint8_t format_version = 1;
  std::int64_t algorithm = kChaCha20Poly1305;
  std::uint64_t key_version = 1;
  std::string key_reference;
  std::string instance_id;
  std::string chunk_id;
  std::array<unsigned char, 4> nonce_prefix{};
  friend bool operator==(const ChunkHeader&, const ChunkHeader&) = default;
};

// Regular files "<stem>.cborseq" (non-empty stem, extension in that case)
// in the chunk folder, links and folders left out; empty when the folder
// is not there.
HistoryResult<std::vector<stdfs::path>> list_chunk_files(const stdfs::path& root);
// Removes every one of them; the first that cannot go ends it with
// storage_unavailable (those gone stay gone).
HistoryResult<void> delete_chunk_files(const stdfs::path& root);
// Sum of their sizes; a listing failure counts as 0.
std::uint64_t history_bytes_used(const stdfs::path& root);

void encode_chunk_header(const ChunkHeader& header, std::string& out);
struct DecodedHeader {
  ChunkHeader header;
  std::size_t length;
};
// The first data item (tags before it skipped) as a header; the value
// checks are the readers'.
HistoryResult<DecodedHeader> decode_chunk_header(std::string_view bytes);

HistoryResult<SecretBytes> derive_chunk_key(const SecretBytes& history_key, const ChunkHeader& header);
// What every record of one chunk shares: its key's cipher, set up once,
// and its AAD.
struct RecordSealer {
  crypto::Sealer cipher;
  std::string aad;
};
HistoryResult<RecordSealer> chunk_record_sealer(const SecretBytes& history_key, const ChunkHeader& header,
                                                std::string_view header_bytes);
// One tagged COSE_Encrypt0 record, sealed where it stands in `out`: the
// caller appends the plaintext after begin_chunk_record, where its
// ciphertext goes, and seal_chunk_record writes the heads around it and
// encrypts it in place, so the text is never copied. On failure `out` is
// cut back to where the record began, the plaintext wiped.
std::size_t begin_chunk_record(std::string& out);
HistoryResult<void> seal_chunk_record(RecordSealer& sealer, const std::array<unsigned char, 4>& prefix,
                                      std::uint64_t counter, std::string& out, std::size_t record);

// The whole file, bounded by `limit` (0 counts as 1).
HistoryResult<std::string> read_chunk_file(const stdfs::path& path, std::uint64_t limit);

struct ChunkContents {
  ChunkHeader header;
  std::string header_bytes;
  std::vector<HistoryEvent> events;
  std::uint64_t next_counter = 0;
};
// Every record, in file order, opened and validated: no skipping, no
// partial result.
HistoryResult<ChunkContents> read_chunk_records(std::string_view file, const ChunkHeader& header,
                                                std::string_view header_bytes, const SecretBytes& history_key);

// Every stored event, sorted by sequence (then source, then id), repeats of
// one (source, id) dropped; storage_corrupt for two events on one sequence.
HistoryResult<std::vector<HistoryEvent>> read_history_chunks(const stdfs::path& root, std::string_view account,
                                                             HistoryKeyStore& keys, std::uint64_t limit);

}  // namespace quv::history
