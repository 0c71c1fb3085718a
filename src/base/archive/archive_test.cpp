/*
 * Builds small tar and gzip samples in memory and checks that the in-memory readers return the
 * right entries and refuse damaged, cut or oversized input with the expected message.
 */
#include "base/archive/archive.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace velmoran::archive {
namespace {

// One ustar header and its data, padded to whole blocks.
std::string entry(const std::string& name, char type, const std::string& data, unsigned mode = 0644) {
  // Starting from NULs gives each unset field a valid blank value and terminates the short ones,
  // the magic at 257 included.
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", mode);
  std::snprintf(h.data() + 124, 12, "%011zo", data.size());
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar", 5);
  // The checksum is summed with its field as spaces. The print below then writes six digits and a
  // NUL, leaving the eighth byte a space, which the reader accepts.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  std::string padded = data;
  padded.resize((data.size() + 511) / 512 * 512, '\0');
  return h + padded;
}

std::string gzip(const std::string& raw) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream.
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Archive, ReadsEntriesAndRefusesWhatDoesNotAddUp) {
  const std::string end(1024, '\0');
  const std::string good = entry("top/a.md", '0', "hello") + entry("top/d", '5', "") + entry("top/l", '2', "") + end;
  auto read = read_tar(good, 10);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].path, "top/a.md");
  EXPECT_EQ((*read)[0].data, "hello");
  EXPECT_EQ((*read)[1].kind, TarEntry::Kind::directory);
  EXPECT_EQ((*read)[2].kind, TarEntry::Kind::symlink);

  std::string bad_sum = good;
  // Changes a name byte from 't' to 'X', which lowers the computed sum by 28 while the stored one
  // stays.
  bad_sum[0] = 'X';
  // The first entry takes 1024 bytes. A cut at 700 leaves its header and five content bytes but
  // loses padding; a cut at 1024 leaves the entry whole. Both fail on looking for the next header.
  const std::pair<std::string, std::string> refusals[] = {
      {bad_sum, "a tar header's checksum does not match"},
      {good.substr(0, 700), "the tar archive ends early"},
      {good.substr(0, 512 + 512), "the tar archive ends early"},
  };
  for (const auto& [bytes, message] : refusals) {
    auto r = read_tar(bytes, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
  }
  EXPECT_EQ(read_tar(good, 2).error().message, "the archive holds more than 2 entries");

  EXPECT_EQ(*gunzip(gzip(good), 1 << 20), good);
  EXPECT_EQ(gunzip(gzip(std::string(3 << 20, '\0')), 2 << 20).error().message, "the archive unpacks to more than 2 MiB");
  EXPECT_EQ(gunzip("not gzip", 1 << 20).error().message, "the archive is not valid gzip data");
  const std::string cut = gzip(good);
  // Only the failure is checked, because where the cut falls decides which message gunzip gives.
  EXPECT_FALSE(gunzip(cut.substr(0, cut.size() / 2), 1 << 20));
}

}  // namespace
}  // namespace velmoran::archive
