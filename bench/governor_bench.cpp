// KorvelCtl.exe's governor beside the rules of Linux's cpufreq governors, on
// the same emulated lab phone, load model and traces. KorvelCtl.exe runs as
// `korvel run --exe` runs it; each peer is a loop on the host that sleeps its
// period, calls the emulated Korvel-lab.dll's KVL_GetCPULoad and, when its
// rule picks another multiplier, KVL_SetCPUSpeed (divider 0, so the same 10 ms
// park on PLL1 / 2 as KorvelCtl's). Every governor keeps multipliers 10 to 55
// (192 to 1056 MHz) and samples at the same period. Per trace and period:
//
//   unserved   demand above the clock, MHz x s (the simulated phone's own sum)
//   energy     the sum over time of f x V(f)^2 in MHz x V^2 x s, V linear from
//              1.0 V at 192 MHz to 1.35 V at 1056 MHz, the park included
//   changes    speed settings
//   wake-ups   the governor's timer wake-ups (performance and powersave set
//              their speed once and never wake)
//
// A run lasts until 10 s after the trace's last line. The goal: at each
// period no peer has both less unserved work and less energy than KorvelCtl,
// and on the traces named web, video and day ondemand has neither. Exit
// status 0 when it holds, 1 when not, 2 for a bad command line, 3 for a trace
// that cannot be read, 4 when an emulated run fails.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "Emulator.h"
#include "Input.h"
#include "LabPhone.h"
#include "LoadTrace.h"
#include "platform/Platform.h"
#include "platform/sim/SimPhone.h"

namespace {

namespace emu = korvel::emu;
namespace cli = korvel::cli;

constexpr uint32_t kMin = 10, kMax = 55;
constexpr uint32_t kStepKHz = 19200;
constexpr uint64_t kTailMs = 10000;
constexpr int kExitGoalMissed = 1, kExitUsage = 2, kExitBadTrace = 3, kExitRunFailed = 4;

std::string Built(const std::string& name) { return std::string(KORVEL_DLL_DIR) + "/" + name; }

struct Figures {
  double UnservedMHzS = 0, Energy = 0;
  uint64_t Changes = 0, Wakeups = 0;
};

double Volts(double mhz) { return 1.0 + 0.35 * (mhz - 192.0) / (1056.0 - 192.0); }

// Energy and unserved work from the simulated phone's time records.
void TakeTime(Figures& f) {
  const sim::TimeRecords& time = sim::Time();
  f.UnservedMHzS = time.UnservedMHzSeconds;
  f.Energy = 0;
  for (const auto& [kHz, ms] : time.MsAtClock) {
    const double mhz = kHz / 1000.0, v = Volts(mhz);
    f.Energy += mhz * v * v * static_cast<double>(ms) / 1000.0;
  }
}

struct RunFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void StartPhone(const std::vector<sim::DemandStep>& load, uint64_t endMs) {
  sim::ClearRecords();
  sim::StartTime();
  sim::SetLoad(load);
  sim::SetTimeLimit(endMs);
}

Figures RunKorvelCtl(const std::vector<sim::DemandStep>& load, uint64_t endMs, uint32_t periodMs) {
  emu::SetUpLabPhone();
  emu::StartOptions options;
  options.DllFiles["Korvel.dll"] = Built("Korvel-lab.dll");
  options.Arguments = {"-g", "-t", std::to_string(periodMs), std::to_string(kMin), std::to_string(kMax)};
  options.InstructionLimit = UINT64_MAX;
  auto exe = emu::Exe::LoadFile(Built("KorvelCtl.exe"), options);
  StartPhone(load, endMs);
  const emu::ProcessRun run = exe->Run();
  if (!run.Ok || !run.Ended) throw RunFailed("KorvelCtl.exe: " + (run.Ok ? "exited early" : run.Failure));
  Figures f;
  for (const sim::Call& c : sim::Calls()) {
    if (c.op == sim::Op::Sleep && c.text == "Sleep(10)") ++f.Changes;  // the library's park, once per setting
  }
  // It waits for its period on its stop signal after each read of the tick
  // counter (the first read, before the first sample, too).
  f.Wakeups = sim::Time().TickReads.Total();
  TakeTime(f);
  return f;
}

// --- The peers: each rule picks the next multiplier from the load of the last period.

struct PeerState {
  uint32_t Now;             // the multiplier now set
  uint32_t RequestedKHz;    // conservative's running request
};

uint32_t MultiplierOf(int32_t kHz) {
  if (kHz < int32_t(kStepKHz)) return 1;
  return std::min<uint32_t>(static_cast<uint32_t>(kHz) / kStepKHz, 63);
}
uint32_t Clamp(uint32_t m) { return std::clamp(m, kMin, kMax); }
uint32_t LowestAtOrAbove(uint64_t kHz) { return Clamp(static_cast<uint32_t>((kHz + kStepKHz - 1) / kStepKHz)); }
uint32_t HighestAtOrBelow(uint64_t kHz) { return Clamp(static_cast<uint32_t>(kHz / kStepKHz)); }
uint32_t Closest(uint64_t kHz) { return Clamp(static_cast<uint32_t>((kHz + kStepKHz / 2) / kStepKHz)); }

struct Peer {
  const char* Name;
  bool Static;  // sets one speed at start and never samples
  std::function<uint32_t(PeerState&, uint32_t load)> Decide;
};

const uint64_t kMinKHz = uint64_t{kMin} * kStepKHz, kMaxKHz = uint64_t{kMax} * kStepKHz;

const Peer kPeers[] = {
    // Above the up threshold MAX, otherwise min + load x (max - min), the closest speed.
    {"ondemand", false,
     [](PeerState&, uint32_t load) {
       return load > 80 ? kMax : Closest(kMinKHz + load * (kMaxKHz - kMinKHz) / 100);
     }},
    // Steps of 5 % of MAX on a running request: up above 80 % (the highest
    // speed at or below it), down below 20 % (the lowest at or above it).
    {"conservative", false,
     [](PeerState& s, uint32_t load) {
       const uint32_t step = static_cast<uint32_t>(kMaxKHz * 5 / 100);
       if (load > 80) {
         s.RequestedKHz = static_cast<uint32_t>(std::min<uint64_t>(s.RequestedKHz + step, kMaxKHz));
         return HighestAtOrBelow(s.RequestedKHz);
       }
       if (load < 20) {
         s.RequestedKHz = s.RequestedKHz > kMinKHz + step ? s.RequestedKHz - step : static_cast<uint32_t>(kMinKHz);
         return LowestAtOrAbove(s.RequestedKHz);
       }
       return s.Now;
     }},
    // 1.25 x MAX x the frequency-invariant utilisation (load x now / MAX):
    // the lowest speed at or above 1.25 x load x now.
    {"schedutil", false,
     [](PeerState& s, uint32_t load) { return LowestAtOrAbove(uint64_t{s.Now} * kStepKHz * load * 125 / 10000); }},
    {"performance", true, [](PeerState&, uint32_t) { return kMax; }},
    {"powersave", true, [](PeerState&, uint32_t) { return kMin; }},
};

// A call of an export; 0 when the simulated time ran out during it (the run's end).
uint32_t CallOrThrow(emu::Dll& dll, const char* name, const std::vector<uint32_t>& args = {}) {
  const emu::CallResult r = dll.Call(name, args);
  if (r.Ended) return 0;
  if (!r.Ok) throw RunFailed(std::string(name) + ": " + (r.Faults.empty() ? "failed" : r.Faults.front()));
  return r.Value;
}

Figures RunPeer(const Peer& peer, const std::vector<sim::DemandStep>& load, uint64_t endMs, uint32_t periodMs) {
  emu::SetUpLabPhone();
  auto dll = emu::Dll::LoadFile(Built("Korvel-lab.dll"));
  StartPhone(load, endMs);
  Figures f;
  if (CallOrThrow(*dll, "KVL_Init") == 0) throw RunFailed("KVL_Init: the lab phone's registers not mapped");
  PeerState s{MultiplierOf(static_cast<int32_t>(CallOrThrow(*dll, "KVL_GetCPUSpeed"))), 0};
  s.RequestedKHz = s.Now * kStepKHz;
  auto set = [&](uint32_t next) {
    if (next == s.Now) return;
    CallOrThrow(*dll, "KVL_SetCPUSpeed", {next, 0});
    s.Now = next;
    ++f.Changes;
  };
  if (peer.Static) {
    set(peer.Decide(s, 0));
    PlatSleep(static_cast<uint32_t>(endMs));
  } else {
    CallOrThrow(*dll, "KVL_GetCPULoad");  // opens the first period
    while (!sim::TimeIsUp()) {
      PlatSleep(periodMs);
      ++f.Wakeups;
      const auto reading = static_cast<int32_t>(CallOrThrow(*dll, "KVL_GetCPULoad"));
      set(peer.Decide(s, static_cast<uint32_t>(std::clamp(reading, 0, 100))));
    }
  }
  TakeTime(f);
  return f;
}

// --- The table -----------------------------------------------------------------

struct Row {
  std::string Governor;
  Figures F;
};
struct Cell {  // one trace at one period
  std::string Trace;
  uint32_t PeriodMs;
  std::vector<Row> Rows;  // KorvelCtl first
  std::vector<std::string> Misses;  // the goal's conditions that fail here
};

bool BetterOnBoth(const Figures& a, const Figures& b) {
  return a.UnservedMHzS < b.UnservedMHzS && a.Energy < b.Energy;
}

void Judge(Cell& cell) {
  const Figures& ours = cell.Rows.front().F;
  for (size_t i = 1; i < cell.Rows.size(); ++i) {
    if (BetterOnBoth(cell.Rows[i].F, ours)) cell.Misses.push_back(cell.Rows[i].Governor + " is better on both");
  }
  const std::string stem = std::filesystem::path(cell.Trace).stem().string();
  if (stem == "web" || stem == "video" || stem == "day") {
    for (const Row& r : cell.Rows) {
      if (r.Governor == "ondemand" && !BetterOnBoth(ours, r.F)) {
        cell.Misses.push_back("not better than ondemand on both");
      }
    }
  }
}

std::string Fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"KorvelCtl.exe's governor beside the rules of Linux's cpufreq governors on the emulated lab phone"};
  std::vector<std::string> traces;
  std::vector<uint32_t> periods = {500, 50, 200};
  bool json = false;
  app.add_option("TRACE", traces, "load traces (default: the repository's and the generated ones)");
  app.add_option("--period", periods, "a sampling period in ms, 50 to 10000; once per period (default: 500, 50, 200)")
      ->allow_extra_args(false)
      ->check(CLI::Range(50, 10000));
  app.add_flag("--json", json, "one JSON document instead of the table");
  app.set_version_flag("--version", "korvel_governor_bench " KORVEL_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kExitUsage;
  }
  if (traces.empty()) {
    for (const char* dir : {KORVEL_TRACES_DIR, KORVEL_GENERATED_TRACES_DIR}) {
      std::vector<std::string> found;
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".txt") found.push_back(e.path().string());
      }
      std::sort(found.begin(), found.end());
      traces.insert(traces.end(), found.begin(), found.end());
    }
  }

  std::vector<Cell> cells;
  try {
    for (const std::string& path : traces) {
      std::string why;
      const std::optional<std::string> text = korvel::files::ReadInputFile(path, cli::kMaxTraceBytes, why);
      if (!text) {
        std::cerr << "korvel_governor_bench: load trace " << korvel::files::Named(path, why) << "\n";
        return kExitBadTrace;
      }
      std::vector<sim::DemandStep> load;
      try {
        load = cli::ParseLoadTrace(*text);
      } catch (const cli::TraceError& e) {
        std::cerr << "korvel_governor_bench: load trace " << korvel::files::Named(path, e.what()) << "\n";
        return kExitBadTrace;
      }
      const uint64_t endMs = load.back().AtMs + kTailMs;
      if (endMs > UINT32_MAX) {
        std::cerr << "korvel_governor_bench: load trace " << path << ": longer than 49 days\n";
        return kExitBadTrace;
      }
      for (const uint32_t period : periods) {
        Cell cell{std::filesystem::path(path).filename().string(), period, {}, {}};
        cell.Rows.push_back({"KorvelCtl", RunKorvelCtl(load, endMs, period)});
        for (const Peer& p : kPeers) cell.Rows.push_back({p.Name, RunPeer(p, load, endMs, period)});
        Judge(cell);
        cells.push_back(std::move(cell));
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "korvel_governor_bench: " << e.what() << "\n";
    return kExitRunFailed;
  }

  bool holds = true;
  for (const Cell& c : cells) holds = holds && c.Misses.empty();
  if (json) {
    nlohmann::json out = {{"goal_holds", holds}, {"runs", nlohmann::json::array()}};
    for (const Cell& c : cells) {
      nlohmann::json rows = nlohmann::json::array();
      for (const Row& r : c.Rows) {
        rows.push_back({{"governor", r.Governor},
                        {"unserved_mhz_s", r.F.UnservedMHzS},
                        {"energy_mhz_v2_s", r.F.Energy},
                        {"changes", r.F.Changes},
                        {"wakeups", r.F.Wakeups}});
      }
      out["runs"].push_back({{"trace", c.Trace}, {"period_ms", c.PeriodMs}, {"governors", rows}, {"misses", c.Misses}});
    }
    out["exit_code"] = holds ? 0 : kExitGoalMissed;
    std::cout << out.dump(2) << "\n";
  } else {
    std::printf("%-20s %6s  %-12s %14s %14s %8s %9s\n", "trace", "period", "governor", "unserved MHz s",
                "energy", "changes", "wake-ups");
    for (const Cell& c : cells) {
      for (const Row& r : c.Rows) {
        std::printf("%-20s %6u  %-12s %14s %14s %8llu %9llu\n", c.Trace.c_str(), c.PeriodMs, r.Governor.c_str(),
                    Fixed(r.F.UnservedMHzS, 1).c_str(), Fixed(r.F.Energy, 0).c_str(),
                    static_cast<unsigned long long>(r.F.Changes), static_cast<unsigned long long>(r.F.Wakeups));
      }
      for (const std::string& m : c.Misses) std::printf("  goal missed: %s\n", m.c_str());
    }
    std::printf("goal %s\n", holds ? "holds on every trace and period" : "missed");
  }
  return holds ? 0 : kExitGoalMissed;
}
