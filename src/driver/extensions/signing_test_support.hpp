/*
 * Makes Ed25519 keys and signatures for tests by running the openssl program and reading back the
 * files it writes. TestKey::make leaves the private key as a PEM file in the given directory and
 * keeps the public half as base64; sign later reads that PEM, so the directory must outlive the
 * key.
 */
#pragma once

// Publisher keys made at test time with the openssl program, and catalogs
// signed by it over the payload's signed bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/test_support.hpp"
#include "base/text.hpp"
#include "driver/extensions/formats.hpp"

namespace quv::extensions::testing {

// A file that cannot be opened reads as an empty string, with no error.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A non-zero exit is recorded as a test failure, but the caller carries on with whatever was
// printed.
inline std::string run(const std::string& command) {
  int status = 0;
  std::string out = velmoran::test_support::run_with_input(command, "", status);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// One Ed25519 key pair in `dir`.
struct TestKey {
  std::filesystem::path pem;
  std::string public_base64;

  static TestKey make(const std::filesystem::path& dir, const std::string& name) {
    TestKey key{dir / (name + ".pem"), {}};
    run("openssl genpkey -algorithm ed25519 -out " + key.pem.string() + " 2>&1");
    const auto der = dir / (name + ".pub.der");
    run("openssl pkey -in " + key.pem.string() + " -pubout -outform DER -out " + der.string());
    const std::string bytes = read_all(der);
    // An Ed25519 public key in DER is a 12-byte header and then the 32 raw key bytes, so of 44
    // bytes the last 32 are kept. With fewer than 32 bytes substr throws.
    key.public_base64 = velmoran::text::base64_encode(std::string_view(bytes).substr(bytes.size() - 32));
    return key;
  }

  [[nodiscard]] PublisherKey publisher_key(std::string id, std::uint64_t from, std::uint64_t until) const {
    return {std::move(id), public_base64, from, until};
  }

  // Base64 of the signature over exactly `bytes`.
  [[nodiscard]] std::string sign(const std::filesystem::path& dir, const std::string& bytes) const {
    // The names are fixed, so a second call in the same directory overwrites the first one's
    // files.
    const auto in = dir / "payload.bin";
    const auto out = dir / "signature.bin";
    std::ofstream(in, std::ios::binary) << bytes;
    // Ed25519 signs the message itself, not a digest made beforehand, hence -rawin. The 64-byte
    // signature becomes 88 base64 characters.
    run("openssl pkeyutl -sign -rawin -inkey " + pem.string() + " -in " + in.string() + " -out " + out.string());
    return velmoran::text::base64_encode(read_all(out));
  }
};

}  // namespace quv::extensions::testing
