// The cost of a long emulated run: KorvelCtl.exe's governor at 500 ms on the
// lab phone, its load busy and idle by turns every 10 s, over 1, 6 and 24
// hours of simulated time. Each length gives the host time per sample and
// per simulated day, and how that compares with a one-process session
// (KorvelCtl.exe setting a speed once, start to end) timed in the same run;
// the cost per sample of each length against the shortest's shows whether it
// grows linearly (a ratio near 1), with no step where a buffer fills.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Emulator.h"
#include "LabPhone.h"
#include "platform/sim/SimPhone.h"

namespace {

namespace emu = korvel::emu;

std::string Built(const std::string& name) { return std::string(KORVEL_DLL_DIR) + "/" + name; }

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// KorvelCtl.exe with `arguments` on the lab phone under `load`, to `untilMs`
// (0: to its end); the host seconds it took, start-up included.
double RunCtl(const std::vector<std::string>& arguments, const std::vector<sim::DemandStep>& load, uint64_t untilMs,
              emu::ProcessRun* run) {
  const auto start = std::chrono::steady_clock::now();
  emu::SetUpLabPhone();
  emu::StartOptions options;
  options.DllFiles["Korvel.dll"] = Built("Korvel-lab.dll");
  options.Arguments = arguments;
  auto exe = emu::Exe::LoadFile(Built("KorvelCtl.exe"), options);
  sim::StartTime();
  if (!load.empty()) sim::SetLoad(load);
  sim::SetTimeLimit(untilMs);
  *run = exe->Run();
  return Seconds(std::chrono::steady_clock::now() - start);
}

// The one-process session: the fastest of a few, as the reference.
double SessionSeconds() {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    emu::ProcessRun run;
    best = std::min(best, RunCtl({"40", "1"}, {}, 0, &run));
    if (!run.Ok) return 0;
  }
  return best;
}

void BM_GovernorLongRun(benchmark::State& state) {
  const uint64_t hours = static_cast<uint64_t>(state.range(0));
  const uint64_t untilMs = hours * 3'600'000;
  std::vector<sim::DemandStep> load;
  for (uint64_t t = 0; t <= untilMs; t += 10'000) load.push_back({t, load.size() % 2 == 0 ? 2'000'000u : 0u});
  static double shortestPerSample = 0;  // of the first length run, for the ratios
  double session = 0, seconds = 0;
  uint64_t samples = 0;
  for (auto _ : state) {
    try {
      session = SessionSeconds();
      emu::ProcessRun run;
      seconds = RunCtl({"-g", "-t", "500", "10", "55"}, load, untilMs, &run);
      if (!run.Ok || !run.Ended) return state.SkipWithError(("the governor failed: " + run.Failure).c_str());
    } catch (const std::exception& e) {
      return state.SkipWithError(e.what());
    }
    if (session == 0) return state.SkipWithError("the one-process session failed");
    samples = sim::Time().Samples;
  }
  const double perSample = seconds / static_cast<double>(samples);
  if (shortestPerSample == 0) shortestPerSample = perSample;
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["us_per_sample"] = perSample * 1e6;
  state.counters["s_per_simulated_day"] = perSample * 86'400 * 2;  // two samples a second
  state.counters["session_ms"] = session * 1e3;
  state.counters["x_session"] = seconds / session;
  state.counters["day_x_session"] = perSample * 86'400 * 2 / session;
  state.counters["per_sample_vs_shortest"] = perSample / shortestPerSample;
}

BENCHMARK(BM_GovernorLongRun)->Arg(1)->Arg(6)->Arg(24)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
