// MD5 throughput of the library against OpenSSL's, and the cost of one
// identification walk over a phone whose OS build is unknown.
//
// The two MD5 benchmarks are registered in alternating rounds over the same
// buffers (the largest region the catalog digests, 64 KiB and 1 MiB), so that
// both see the same machine conditions; the reporter prints the ratio of
// their median throughputs for each size at the end, with the compiler that
// built the library, and whether it holds the target.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "api/LibraryState.h"
#include "ident/Catalog.h"
#include "ident/Identify.h"
#include "ident/MD5.h"
#include "platform/sim/SimPhone.h"

namespace {

constexpr uint32_t kRegionBytes = 14472;  // the largest region digested
constexpr uint32_t kSizes[] = {kRegionBytes, 64 * 1024, 1024 * 1024};
constexpr int kRounds = 9;
// The library's MD5 is to be this much faster than OpenSSL's on buffers of
// at least 64 KiB; below it the program's exit status is 1.
constexpr double kTargetRatio = 1.03;
constexpr uint32_t kTargetFromBytes = 64 * 1024;

// Pseudo-random bytes, as many as the largest size.
const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kSizes[std::size(kSizes) - 1]);
    uint32_t x = 2463534242u;
    for (auto& byte : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      byte = static_cast<uint8_t>(x);
    }
    return b;
  }();
  return bytes;
}

void LibraryMD5(benchmark::State& state, uint32_t size) {
  const auto& data = Data();
  uint8_t digest[kMD5DigestBytes];
  for (auto _ : state) {
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, data.data(), size);
    MD5Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void OpenSSLMD5(benchmark::State& state, uint32_t size) {
  const auto& data = Data();
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const EVP_MD* md5 = EVP_md5();
  for (auto _ : state) {
    EVP_DigestInit_ex(context, md5, nullptr);
    EVP_DigestUpdate(context, data.data(), size);
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// The whole OS build walk on a phone whose regions are readable but match no
// row: every known row's region is read page by page and digested.
void IdentifyUnknownPhone(benchmark::State& state) {
  sim::Reset();
  State = LibraryState{};
  uint32_t bytes = 0;
  for (uint32_t r = 1; OEMXIPTable[r].RegionAddr != 0; ++r) {
    if (!OEMXIPTable[r].Known) continue;
    sim::BackMemory(OEMXIPTable[r].RegionAddr, OEMXIPTable[r].RegionSize);
    bytes += OEMXIPTable[r].RegionSize;
  }
  size_t calls = 0;
  for (auto _ : state) {
    sim::ClearRecords();
    benchmark::DoNotOptimize(IdentifyOEMXIP());
    calls = sim::Calls().size();
  }
  state.counters["platform_calls"] = static_cast<double>(calls);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

// The compiler that built this program and the library with it.
std::string Compiler() {
#if defined(__clang__)
  return "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__);
#elif defined(__GNUC__)
  return "GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__);
#else
  return "an unknown compiler";
#endif
}

std::string Name(const char* family, uint32_t size) { return std::string(family) + "/" + std::to_string(size); }

// Collects throughputs by benchmark name (without its round) and prints the
// ratio of medians for each size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const auto family = name.substr(0, name.find("/round:"));
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) throughput_[family].push_back(it->second.value);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nMD5 built by %s, medians of alternating rounds:\n", Compiler().c_str());
    for (uint32_t size : kSizes) {
      const double library = Median(Name("LibraryMD5", size));
      const double openssl = Median(Name("OpenSSLMD5", size));
      if (library > 0 && openssl > 0) {
        const double ratio = library / openssl;
        const bool held = size < kTargetFromBytes || ratio >= kTargetRatio;
        std::printf("  %7u bytes, %zu rounds: library %.1f MB/s, OpenSSL %.1f MB/s, ratio library/OpenSSL %.3f%s\n",
                    size, throughput_[Name("LibraryMD5", size)].size(), library / 1e6, openssl / 1e6, ratio,
                    held ? "" : "  (below the target)");
        belowTarget_ = belowTarget_ || !held;
      }
    }
    if (belowTarget_) std::printf("  the ratio is below %.2f from %u bytes up\n", kTargetRatio, kTargetFromBytes);
  }
  bool BelowTarget() const { return belowTarget_; }

 private:
  double Median(const std::string& family) {
    auto values = throughput_[family];
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
  std::map<std::string, std::vector<double>> throughput_;
  bool belowTarget_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  for (int round = 0; round < kRounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    for (uint32_t size : kSizes) {
      benchmark::RegisterBenchmark((Name("LibraryMD5", size) + suffix).c_str(), LibraryMD5, size)->MinTime(0.2);
      benchmark::RegisterBenchmark((Name("OpenSSLMD5", size) + suffix).c_str(), OpenSSLMD5, size)->MinTime(0.2);
    }
  }
  benchmark::RegisterBenchmark("IdentifyOEMXIP/unknown_phone", IdentifyUnknownPhone)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.BelowTarget() ? 1 : 0;
}
