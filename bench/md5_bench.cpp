// MD5 throughput of the library against OpenSSL's, and the cost of one
// identification walk over a phone whose OS build is unknown.
//
// The two MD5 benchmarks are registered in alternating rounds over the same
// buffer, so that both see the same machine conditions; the reporter prints
// the ratio of their median throughputs at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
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
constexpr int kRounds = 9;

std::vector<uint8_t>& Region() {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kRegionBytes);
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

void LibraryMD5(benchmark::State& state) {
  const auto& data = Region();
  uint8_t digest[kMD5DigestBytes];
  for (auto _ : state) {
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, data.data(), kRegionBytes);
    MD5Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRegionBytes);
}

void OpenSSLMD5(benchmark::State& state) {
  const auto& data = Region();
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const EVP_MD* md5 = EVP_md5();
  for (auto _ : state) {
    EVP_DigestInit_ex(context, md5, nullptr);
    EVP_DigestUpdate(context, data.data(), kRegionBytes);
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRegionBytes);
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

// Collects throughputs by benchmark family and prints the ratio of medians.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const auto family = name.substr(0, name.find('/'));
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) throughput_[family].push_back(it->second.value);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double library = Median("LibraryMD5");
    const double openssl = Median("OpenSSLMD5");
    if (library > 0 && openssl > 0) {
      std::printf("\nMD5 over %u bytes, median of %d alternating rounds:\n", kRegionBytes, kRounds);
      std::printf("  library %.1f MB/s, OpenSSL %.1f MB/s, ratio library/OpenSSL %.3f\n", library / 1e6,
                  openssl / 1e6, library / openssl);
    }
  }

 private:
  double Median(const std::string& family) {
    auto values = throughput_[family];
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
  std::map<std::string, std::vector<double>> throughput_;
};

}  // namespace

int main(int argc, char** argv) {
  for (int round = 0; round < kRounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("LibraryMD5" + suffix).c_str(), LibraryMD5)->MinTime(0.2);
    benchmark::RegisterBenchmark(("OpenSSLMD5" + suffix).c_str(), OpenSSLMD5)->MinTime(0.2);
  }
  benchmark::RegisterBenchmark("IdentifyOEMXIP/unknown_phone", IdentifyUnknownPhone)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
