#include "driver/history/chunk.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "driver/history/cbor.hpp"

namespace quv::history {
namespace {

using cbor::Major;

// A record is sealed where its plaintext was written, so the ciphertext's
// head, whose length follows the text's, may move the text: every head
// length (1, 2, 3 and 5 bytes, at each boundary) reads back as a COSE
// record that opens to the same text, and what the buffer held before it
// stays.
TEST(HistoryChunks, RecordsSealedInPlaceOpenForEveryHeadLength) {
  ChunkHeader header;
  header.key_reference = "key";
  header.instance_id = std::string(32, 'd');
  header.chunk_id = std::string(32, 'c');
  header.nonce_prefix = {9, 8, 7, 6};
  std::string header_bytes;
  encode_chunk_header(header, header_bytes);
  const SecretBytes history_key(std::string(kHistoryKeyBytes, 'k'));
  auto sealer = chunk_record_sealer(history_key, header, header_bytes);
  ASSERT_TRUE(sealer);
  auto key = derive_chunk_key(history_key, header);
  ASSERT_TRUE(key);

  // Plaintext sizes whose ciphertext (16 bytes longer) sits at each end of
  // a head length: 23 | 24, 255 | 256, 65535 | 65536.
  const std::size_t sizes[] = {0, 7, 8, 239, 240, 1000, 65519, 65520};
  std::string out = "before";
  std::vector<std::string> texts;
  std::uint64_t counter = 0;
  for (std::size_t size : sizes) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    const std::size_t record = begin_chunk_record(out);
    out += text;
    ASSERT_TRUE(seal_chunk_record(*sealer, header.nonce_prefix, counter++, out, record)) << size;
    texts.push_back(std::move(text));
  }
  ASSERT_TRUE(out.starts_with("before"));

  cbor::Reader r(std::string_view(out).substr(6));
  for (std::size_t k = 0; k < texts.size(); ++k) {
    SCOPED_TRACE(sizes[k]);
    auto tag = r.head();
    ASSERT_TRUE(tag && tag->major == Major::tag && tag->argument == 16);
    auto array = r.head();
    ASSERT_TRUE(array && array->major == Major::array && array->argument == 3);
    auto protected_head = r.head();
    ASSERT_TRUE(protected_head && protected_head->major == Major::bytes);
    EXPECT_EQ(r.content(protected_head->argument), std::string_view("\xA1\x01\x18\x18"));
    auto map = r.head();
    ASSERT_TRUE(map && map->major == Major::map && map->argument == 1);
    auto label = r.head();
    ASSERT_TRUE(label && label->major == Major::unsigned_int && label->argument == 5);
    auto iv_head = r.head();
    ASSERT_TRUE(iv_head && iv_head->major == Major::bytes && iv_head->argument == 12);
    const std::string iv(*r.content(12));
    EXPECT_EQ(iv, std::string("\x09\x08\x07\x06\0\0\0\0\0\0\0", 11) + static_cast<char>(k));
    auto sealed_head = r.head();
    ASSERT_TRUE(sealed_head && sealed_head->major == Major::bytes);
    ASSERT_EQ(sealed_head->argument, texts[k].size() + crypto::kTagBytes);
    auto sealed = r.content(sealed_head->argument);
    ASSERT_TRUE(sealed);
    auto plain = crypto::open(*key, iv, sealer->aad, *sealed);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), texts[k]);
  }
  EXPECT_TRUE(r.at_end());
}

ChunkHeader sample_header() {
  ChunkHeader header;
  header.key_version = 2;
  header.key_reference = "key";
  header.instance_id = std::string(32, 'd');
  header.chunk_id = "00112233445566778899aabbccddeeff";
  header.nonce_prefix = {9, 8, 7, 6};
  return header;
}

// The header's bytes are every record's AAD, so their form is fixed:
// shortest heads, definite lengths, seven elements in their order. A reader
// takes them back after any tags, and nothing else of another shape.
TEST(HistoryChunks, HeaderBytesAreFixedAndReadBackOnlyInTheirShape) {
  const ChunkHeader header = sample_header();
  std::string bytes;
  encode_chunk_header(header, bytes);
  const std::string expected = std::string("\x87\x01\x18\x18\x02\x63key\x78\x20") + std::string(32, 'd') +
                               "\x78\x20" + header.chunk_id + "\x44\x09\x08\x07\x06";
  EXPECT_EQ(velmoran::digest::hex(bytes), velmoran::digest::hex(expected));

  auto tagged = decode_chunk_header("\xD9\xD9\xF7" + bytes + "rest");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->header, header);
  EXPECT_EQ(tagged->length, 3 + bytes.size());

  const std::pair<const char*, std::string> refused[] = {
      {"six elements", "\x86" + bytes.substr(1)},
      {"a text algorithm", "\x87\x01\x61x" + bytes.substr(4)},
      {"a prefix of 3 bytes", bytes.substr(0, bytes.size() - 5) + "\x43\x09\x08\x07"},
      {"cut short", bytes.substr(0, bytes.size() - 1)},
      {"an indefinite array", "\x9F" + bytes.substr(1) + "\xFF"},
  };
  for (const auto& [what, text] : refused) {
    auto decoded = decode_chunk_header(text);
    EXPECT_EQ(decoded ? std::nullopt : std::optional(decoded.error()), HealthCategory::storage_corrupt) << what;
  }
}

// HKDF-SHA256 over the history key, salted by the chunk id's 16 bytes, its
// info the label, the instance and the key version: a value computed
// elsewhere pins all three.
TEST(HistoryChunks, ChunkKeyMixesTheChunkTheInstanceAndTheKeyVersion) {
  ChunkHeader header = sample_header();
  const SecretBytes history_key(std::string(kHistoryKeyBytes, 'k'));
  const std::string expected = "2d57d4c593caaef3b09e73e705c5904a571458b90df6a0d5a73fd1865a5b752b";
  auto key = derive_chunk_key(history_key, header);
  ASSERT_TRUE(key);
  EXPECT_EQ(velmoran::digest::hex(key->view()), expected);
  header.chunk_id = "00112233445566778899AABBCCDDEEFF";
  EXPECT_EQ(velmoran::digest::hex(derive_chunk_key(history_key, header).value().view()), expected);

  struct Case {
    const char* what;
    std::string chunk_id;
    std::size_t key_bytes;
    HealthCategory refused;
  };
  const Case cases[] = {
      {"a chunk id that is not hex", "0011223344556677889900aabbccddeg", kHistoryKeyBytes, HealthCategory::storage_corrupt},
      {"a chunk id of 30 digits", std::string(30, '0'), kHistoryKeyBytes, HealthCategory::storage_corrupt},
      {"a history key of 31 bytes", std::string(32, '0'), kHistoryKeyBytes - 1, HealthCategory::key_corrupt},
  };
  for (const auto& c : cases) {
    header.chunk_id = c.chunk_id;
    auto refused = derive_chunk_key(SecretBytes(std::string(c.key_bytes, 'k')), header);
    EXPECT_EQ(refused ? std::nullopt : std::optional(refused.error()), c.refused) << c.what;
  }
}

}  // namespace
}  // namespace quv::history
