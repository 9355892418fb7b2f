// Emulated cost of Korvel-lab.dll on an ARM1136 core: ARM instructions of
// KVL_Init on a phone whose builds are unknown and on the lab phone, of the
// DLL's MD5 per byte over a 14472-byte region, of KVL_GetCPUSpeed with its
// register reads and platform calls, and of one sample of KorvelCtl.exe's
// governor in which nothing changes (the program and the DLL together). The
// counters are the measurement; the times are the emulator's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ElfFile.h"
#include "Emulator.h"
#include "LabPhone.h"
#include "Scheduler.h"
#include "platform/sim/SimPhone.h"

namespace {

namespace emu = korvel::emu;

constexpr uint32_t kLab002Region = 0x1009C000;  // the region the lab catalog digests for Lab002
constexpr uint32_t kLab002RegionBytes = 14472;

std::string LabDll() { return std::string(KORVEL_DLL_DIR) + "/Korvel-lab.dll"; }
std::string LabElf() { return std::string(KORVEL_DLL_DIR) + "/Korvel-lab.elf"; }

std::unique_ptr<emu::Dll> Load(benchmark::State& state) {
  try {
    return emu::Dll::LoadFile(LabDll());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

void RunInit(benchmark::State& state, void (*setUpPhone)()) {
  uint64_t instructions = 0, platformCalls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    setUpPhone();
    auto dll = Load(state);
    if (!dll) return;
    state.ResumeTiming();
    const emu::CallResult r = dll->Call("KVL_Init");
    if (!r.Ok) return state.SkipWithError(r.Faults.front().c_str());
    instructions = r.Instructions;
    platformCalls = r.ThunkCalls;
  }
  state.counters["instructions"] = static_cast<double>(instructions);
  state.counters["platform_calls"] = static_cast<double>(platformCalls);
}

void BM_InitUnknownPhone(benchmark::State& state) { RunInit(state, emu::SetUpUnknownPhone); }
void BM_InitLabPhone(benchmark::State& state) { RunInit(state, emu::SetUpLabPhone); }

// Address ranges of the functions of the ELF image (the DLL before its
// conversion) whose names contain `part`.
std::vector<std::pair<uint32_t, uint32_t>> FunctionsNamed(const std::string& part) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  const korvel::elf::File elf = korvel::elf::File::Read(LabElf());
  for (const auto& s : elf.Symbols()) {
    if (s.Defined() && s.Raw.st_size != 0 && s.Name.find(part) != std::string::npos &&
        s.Type() == 2 /* function */) {
      ranges.emplace_back(s.Raw.st_value & ~1u, (s.Raw.st_value & ~1u) + s.Raw.st_size);
    }
  }
  return ranges;
}

// Only Lab002's region is in memory, so the walk digests exactly its 14472
// bytes; the instructions spent in the MD5 routines are counted.
void BM_MD5PerByte(benchmark::State& state) {
  std::vector<std::pair<uint32_t, uint32_t>> md5;  // addresses
  try {
    md5 = FunctionsNamed("MD5");
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  if (md5.empty()) return state.SkipWithError("no MD5 routines among the ELF image's symbols");

  uint64_t inMD5 = 0, total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sim::Reset();
    std::vector<uint8_t> region(kLab002RegionBytes);
    for (uint32_t i = 0; i < region.size(); ++i) region[i] = emu::LabImageByte(2, kLab002Region + i);
    sim::LoadMemory(kLab002Region, region.data(), region.size());
    auto dll = Load(state);
    if (!dll) return;
    std::vector<size_t> ranges;
    for (const auto& [begin, end] : md5) {
      ranges.push_back(dll->AddCodeRange(begin - dll->PreferredBase(), end - dll->PreferredBase()));
    }
    state.ResumeTiming();
    const emu::CallResult r = dll->Call("KVL_Init");
    if (!r.Ok) return state.SkipWithError(r.Faults.front().c_str());
    inMD5 = 0;
    for (size_t i : ranges) inMD5 += dll->Range(i).Instructions;
    total = r.Instructions;
  }
  state.counters["md5_instructions"] = static_cast<double>(inMD5);
  state.counters["md5_instructions_per_byte"] = static_cast<double>(inMD5) / kLab002RegionBytes;
  state.counters["init_instructions"] = static_cast<double>(total);
}

// Also counts the instructions spent in the division routines (the core has
// no divide instruction): the run-time ABI's entry points and the library's
// Divide routines under them, which the division by the small divider does
// without.
constexpr uint32_t kGetCPUSpeedBudget = 60;  // instructions on the lab phone

void BM_GetCPUSpeed(benchmark::State& state) {
  emu::SetUpLabPhone();
  auto dll = Load(state);
  if (!dll) return;
  std::vector<size_t> division;
  try {
    for (const char* name : {"div", "Divide"}) {
      for (const auto& [begin, end] : FunctionsNamed(name)) {
        division.push_back(dll->AddCodeRange(begin - dll->PreferredBase(), end - dll->PreferredBase()));
      }
    }
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  if (!dll->Call("KVL_Init").Ok) return state.SkipWithError("KVL_Init faulted");
  uint64_t instructions = 0, platformCalls = 0, registerReads = 0, inDivision = 0;
  for (auto _ : state) {
    sim::ClearRecords();
    uint64_t divisionBefore = 0;
    for (size_t i : division) divisionBefore += dll->Range(i).Instructions;
    const emu::CallResult r = dll->Call("KVL_GetCPUSpeed");
    if (!r.Ok || r.Value != emu::kLabLValue * 19200) return state.SkipWithError("KVL_GetCPUSpeed failed");
    instructions = r.Instructions;
    platformCalls = r.ThunkCalls;
    inDivision = 0;
    for (size_t i : division) inDivision += dll->Range(i).Instructions;
    inDivision -= divisionBefore;
    registerReads = 0;
    for (const auto& a : sim::RegisterLog()) registerReads += !a.write;
  }
  state.counters["instructions"] = static_cast<double>(instructions);
  state.counters["in_division"] = static_cast<double>(inDivision);
  state.counters["register_reads"] = static_cast<double>(registerReads);
  state.counters["platform_calls"] = static_cast<double>(platformCalls);
  state.counters["budget"] = kGetCPUSpeedBudget;
  if (instructions > kGetCPUSpeedBudget) state.SkipWithError("KVL_GetCPUSpeed costs more than its budget");
}

// The governor's samples that change nothing: a constant demand of 460.8 MHz
// (80 % of multiplier 30) on the lab phone at 50 ms, settled after a dozen
// samples. Two runs that differ only in their sample count, -n 100 and -n
// 300, differ by 200 such samples; each run's start and end (KVL_Init, the
// last setting) cancel out.
constexpr uint32_t kGovernorBudget = 2000;  // instructions per quiet sample

struct GovernorCost {
  uint64_t Instructions = 0, PlatformCalls = 0;
  size_t Changes = 0;
};

GovernorCost RunGovernor(uint32_t samples) {
  emu::SetUpLabPhone();
  emu::StartOptions options;
  options.DllFiles["Korvel.dll"] = LabDll();
  options.Arguments = {"-g", "-t", "50", "-n", std::to_string(samples), "10", "55"};
  auto exe = emu::Exe::LoadFile(std::string(KORVEL_DLL_DIR) + "/KorvelCtl.exe", options);
  sim::StartTime();
  sim::SetLoad({{0, 460800}});
  const emu::ProcessRun run = exe->Run();
  GovernorCost cost;
  if (!run.Ok || run.ExitCode != 0) return cost;
  cost.Instructions = run.Instructions;
  for (const auto& c : run.Calls) cost.PlatformCalls += c.Result.ThunkCalls;
  for (const auto& c : sim::Time().ClockChanges) cost.Changes += c.ToKHz != 192000;  // not the stop on PLL1 / 2
  return cost;
}

void BM_GovernorQuietSample(benchmark::State& state) {
  constexpr uint32_t kShort = 100, kLong = 300;
  double perSample = 0, callsPerSample = 0;
  for (auto _ : state) {
    GovernorCost shortRun, longRun;
    try {
      shortRun = RunGovernor(kShort);
      longRun = RunGovernor(kLong);
    } catch (const std::exception& e) {
      return state.SkipWithError(e.what());
    }
    if (shortRun.Instructions == 0 || longRun.Instructions == 0) return state.SkipWithError("the governor failed");
    if (shortRun.Changes != longRun.Changes) return state.SkipWithError("the longer run changed the speed again");
    perSample = static_cast<double>(longRun.Instructions - shortRun.Instructions) / (kLong - kShort);
    callsPerSample = static_cast<double>(longRun.PlatformCalls - shortRun.PlatformCalls) / (kLong - kShort);
  }
  state.counters["instructions_per_sample"] = perSample;
  state.counters["platform_calls_per_sample"] = callsPerSample;
  state.counters["budget"] = kGovernorBudget;
  if (perSample > kGovernorBudget) state.SkipWithError("a quiet sample costs more than its budget");
}

// Processes side by side: the governor's run of 300 samples at 50 ms, alone
// and as two processes at once on one emulated phone (the second started
// 25 ms after the first, so that they take turns at every sample). The
// ratio is the time of the two together over twice the time of one: what
// the switches between them add.
double GovernorsSeconds(size_t count) {
  emu::SetUpLabPhone();
  emu::Scheduler scheduler;
  for (size_t i = 0; i < count; ++i) {
    emu::StartOptions options;
    options.DllFiles["Korvel.dll"] = LabDll();
    options.Arguments = {"-g", "-t", "50", "-n", "300", "10", "55"};
    options.On = scheduler.TheMachine();
    scheduler.Add(emu::Exe::LoadFile(std::string(KORVEL_DLL_DIR) + "/KorvelCtl.exe", options), 25 * i);
  }
  sim::StartTime();
  sim::SetLoad({{0, 460800}});
  const auto start = std::chrono::steady_clock::now();
  scheduler.Run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& e : scheduler.Processes()) {
    if (!e.Result.Ok || e.Result.ExitCode != 0) return -1;
  }
  return seconds;
}

void BM_TwoProcessesSideBySide(benchmark::State& state) {
  double ratio = 0;
  for (auto _ : state) {
    double alone = 0, together = 0;
    try {
      alone = GovernorsSeconds(1);
      together = GovernorsSeconds(2);
    } catch (const std::exception& e) {
      return state.SkipWithError(e.what());
    }
    if (alone <= 0 || together <= 0) return state.SkipWithError("a governor failed");
    ratio = together / (2 * alone);
  }
  state.counters["two_together_over_twice_one"] = ratio;
}

BENCHMARK(BM_TwoProcessesSideBySide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitUnknownPhone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitLabPhone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MD5PerByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetCPUSpeed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GovernorQuietSample)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
