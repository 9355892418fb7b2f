// Several processes on one emulated phone, from arbitrary executables: the
// input is an executable started twice under the scheduler, at 0 ("first")
// and at a time the input's bytes give ("second"), with a time limit and a
// small instruction limit. Whatever the
// code does (faults in one process while the other is blocked, waits no one
// ends, kernel objects made and dropped), every process must end with a
// result that keeps its promises, and the same input must give the same
// run. A refusal without a message, any other exception, a crash, a
// sanitizer report or a hang is a failure. Seeded with the built DLLs and
// KorvelCtl.exe.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "LabPhone.h"
#include "Scheduler.h"
#include "platform/sim/SimPhone.h"

namespace emu = korvel::emu;

namespace {

constexpr uint64_t kInstructionLimit = 20'000;
constexpr uint64_t kUntilMs = 5'000;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "processes: %s\n", what);
  std::abort();
}

// What a run gave, to compare two runs of one input.
std::string RunTwice(const std::vector<uint8_t>& file, uint64_t secondAtMs) {
  emu::SetUpLabPhone();
  std::string outcome;
  try {
    emu::Scheduler scheduler;
    for (const char* role : {"first", "second"}) {
      emu::StartOptions options;
      options.Folder = KORVEL_FUZZ_DLL_DIR;
      options.InstructionLimit = kInstructionLimit;
      options.Arguments = {role};
      options.On = scheduler.TheMachine();
      scheduler.Add(std::make_unique<emu::Exe>(file, "fuzzed.exe", options), role[0] == 'f' ? 0 : secondAtMs);
    }
    sim::ClearRecords();
    sim::StartTime();
    sim::SetTimeLimit(kUntilMs);
    scheduler.Run();
    for (const emu::Scheduler::Entry& e : scheduler.Processes()) {
      Check(e.Done, "a process not done when the run is");
      Check(e.Result.Ok == e.Result.Failure.empty(), "a run both ok and failed, or neither");
      Check(e.EndMs <= kUntilMs, "a process ended after the time limit");
      Check(!e.Started || e.EndMs >= e.StartMs, "a process ended before it started");
      Check(e.Result.LongestUnblocked <= kInstructionLimit + 1, "a process ran past the instruction limit unblocked");
      for (const emu::EntryCall& c : e.Result.Calls) {
        Check(c.Result.Ok == (c.Result.Faults.empty() && !c.Result.Ended),
              "an entry call ok but faulted or ended, or neither and not ok");
        Check(c.Result.MessageBoxes.size() <= c.Result.MessageBoxesShown &&
                  c.Result.MessageBoxes.size() <= sim::kMessageBoxesKept,
              "an entry call lists more message boxes than it showed, or than the phone keeps");
      }
      outcome += std::to_string(e.EndMs) + " " + std::to_string(e.Result.ExitCode) + " " + e.Result.Failure + "\n";
    }
  } catch (const emu::LoadError& e) {
    Check(e.what()[0] != '\0', "a start refusal without a message");
    outcome = e.what();
  }
  return outcome + std::to_string(sim::SimulatedTime()) + " " + std::to_string(sim::MessageBoxes().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file stays whole (the seeds are executables): its bytes' sum gives the time.
  uint64_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += data[i];
  const uint64_t secondAtMs = sum % 2000;
  const std::vector<uint8_t> file(data, data + size);
  const std::string once = RunTwice(file, secondAtMs);
  Check(once == RunTwice(file, secondAtMs), "the same input gave two runs");
  return 0;
}
