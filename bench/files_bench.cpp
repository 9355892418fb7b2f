// The cost of the files layer's one table of calls into the system
// (System.h), against the same calls made directly, in the same run: stat
// of a file, and a read of 4 KiB at an offset from it. The counter
// seam_per_direct is the time through the table over the time made
// directly (1.00: nothing to pay).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "System.h"

namespace {

namespace sys = korvel::files::sys;
using Clock = std::chrono::steady_clock;

// A file of 64 KiB of our own, removed at the end.
struct Scratch {
  std::string Path;
  int Fd = -1;
  Scratch() {
    char name[] = "korvel-files-bench-XXXXXX";
    Fd = mkstemp(name);
    Path = name;
    std::array<char, 65536> zeros{};
    if (Fd < 0 || write(Fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size())) Fd = -1;
  }
  ~Scratch() {
    if (Fd >= 0) close(Fd);
    unlink(Path.c_str());
  }
};

// Runs `seam` and `direct` in turns of 256 calls, for as long as the
// benchmark asks, and reports the ratio of their times.
template <typename Seam, typename Direct>
void Compare(benchmark::State& state, Seam seam, Direct direct) {
  Clock::duration throughSeam{}, made{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < 256; ++i) benchmark::DoNotOptimize(seam());
    auto middle = Clock::now();
    for (int i = 0; i < 256; ++i) benchmark::DoNotOptimize(direct());
    made += Clock::now() - middle;
    throughSeam += middle - start;
  }
  state.counters["seam_per_direct"] =
      static_cast<double>(throughSeam.count()) / static_cast<double>(made.count() > 0 ? made.count() : 1);
}

void BM_Stat(benchmark::State& state) {
  Scratch file;
  struct stat st {};
  Compare(
      state, [&] { return sys::Stat(file.Path.c_str(), &st); }, [&] { return stat(file.Path.c_str(), &st); });
}
BENCHMARK(BM_Stat);

void BM_Read4KiB(benchmark::State& state) {
  Scratch file;
  std::array<char, 4096> buffer{};
  Compare(
      state, [&] { return sys::Pread(file.Fd, buffer.data(), buffer.size(), 8192); },
      [&] { return pread(file.Fd, buffer.data(), buffer.size(), 8192); });
}
BENCHMARK(BM_Read4KiB);

}  // namespace

BENCHMARK_MAIN();
