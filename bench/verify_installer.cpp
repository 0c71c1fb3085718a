// Checking a 200 MB installer against its minisign signature as the update
// code does (BLAKE2b-512 of the file in 64 KiB pieces, then Ed25519 over it
// and the trusted comment) against `minisign -V` on the same file and key,
// in one run. Prints the ratio; the target is <= 1.5.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "bench_support.hpp"
#include "service/update/minisign.hpp"

namespace {

namespace fs = std::filesystem;
using velmoran::fs::read_file;

// Makes a file, signs it with the minisign program and times two ways of checking that signature.
// Signed does the preparation once, on the first call of installer(), and both benchmarks use its
// file, key and signature; its made flag tells them whether there is anything to check. The
// in-process check gets the key and signature as strings already read, while the minisign side
// starts a new process for each check and hands it paths.
constexpr int kChecks = 5;
constexpr std::size_t kSize = 200u << 20;
constexpr std::string_view kComment = "velmoran 0.0.13 linux-x86_64";

// Unwraps two layers, the outer for a failed read and the inner for a result without contents.
// Both come out as an empty string, so callers cannot tell them apart.
std::string read(const fs::path& path) { return read_file(path).value_or(std::nullopt).value_or(""); }

// True only if the program ran within two minutes and exited with 0; its output is dropped.
bool run(const std::vector<std::string>& argv) {
  auto ran = velmoran::proc::run_capture(argv, std::chrono::minutes(2));
  return ran && ran->exit_code == 0;
}

// A file of pseudo-random bytes, a key pair made for it, and its signature.
struct Signed {
  Signed() {
    // Clears what an earlier run may have left behind if it ended before the destructor.
    fs::remove_all(root);
    fs::create_directories(root);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < kSize; written += block.size()) {
      for (auto& c : block) {
        // An xorshift step with a fixed, nonzero seed, so the bytes are the same in each run; a
        // state of zero would stay zero. The state carries over from block to block, so the 200
        // blocks of 1 MiB differ.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      out << block;
    }
    // Flushes the stream before minisign opens the file by name; otherwise the tail could still
    // sit in the buffer and be missing from what is signed.
    out.close();
    // -W makes a key without a password, so no command waits for input. The && skips signing when
    // there is no key.
    made = run({"minisign", "-G", "-W", "-p", (root / "k.pub").string(), "-s", (root / "k.key").string()}) &&
           run({"minisign", "-S", "-s", (root / "k.key").string(), "-m", file.string(), "-x", signature_file.string(),
                "-t", std::string(kComment)});
    if (!made) return;
    std::istringstream lines(read(root / "k.pub"));
    std::string line;
    // The public key file starts with a comment line, and the second getline replaces it with the
    // key itself.
    std::getline(lines, line);
    std::getline(lines, line);
    keys.push_back(line);
    signature = read(signature_file);
  }
  ~Signed() { fs::remove_all(root); }

  // The two paths below are built from root, so root has to be declared first.
  fs::path root = fs::temp_directory_path() / "bench_verify_installer";
  fs::path file = root / "setup";
  fs::path signature_file = root / "setup.minisig";
  bool made = false;
  std::vector<std::string> keys;
  std::string signature;
};

Signed& installer() {
  static Signed made;
  return made;
}

void BM_VerifyInstaller(benchmark::State& state) {
  auto& s = installer();
  if (!s.made) return state.SkipWithError("minisign could not sign the file");
  for (auto _ : state) {
    // The version and platform are the same as those written into kComment, and the two places
    // must change together.
    auto verified = velmoran::service::update::verify_installer(s.file, s.signature, "0.0.13", "linux-x86_64", s.keys);
    if (!verified) return state.SkipWithError(verified.error().full().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_MinisignVerify(benchmark::State& state) {
  auto& s = installer();
  if (!s.made) return state.SkipWithError("minisign could not sign the file");
  const std::vector<std::string> argv = {"minisign", "-V", "-q", "-p", (s.root / "k.pub").string(),
                                         "-m", s.file.string(), "-x", s.signature_file.string()};
  for (auto _ : state) {
    if (!run(argv)) return state.SkipWithError("minisign refused the signature");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Wall-clock time, because the work of the minisign process is not in this process's CPU time. The
// fixed iteration count and the real-time setting both become part of the names main looks up.
BENCHMARK(BM_VerifyInstaller)->Iterations(kChecks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinisignVerify)->Iterations(kChecks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto r = times.ratio(fmt::format("BM_VerifyInstaller/iterations:{}/real_time", kChecks),
                              fmt::format("BM_MinisignVerify/iterations:{}/real_time", kChecks))) {
    fmt::print("verify_installer / minisign -V: {:.2f} (target <= 1.5)\n", *r);
  }
  return 0;
}
