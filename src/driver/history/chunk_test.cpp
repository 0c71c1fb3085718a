#include "driver/history/chunk.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quv::history
