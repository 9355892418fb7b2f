// Several processes on one emulated phone, each a program of the tests' own
// started at its time: kernel objects they meet through, shared memory,
// Korvel.dll's data kept per process over the one phone, and the order in
// which the scheduler runs them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LabPhone.h"
#include "Scheduler.h"
#include "platform/sim/SimPhone.h"

namespace korvel::emu {
namespace {

std::string Program(const std::string& name) { return std::string(KORVEL_TEST_PROGRAMS_DIR) + "/" + name + ".exe"; }

struct Start {
  std::string Name;
  std::vector<std::string> Arguments;
  uint64_t AtMs;
};

// The programs run together from simulated time 0 on the lab phone; the
// scheduler once it has run.
std::unique_ptr<Scheduler> RunTogether(const std::vector<Start>& starts, uint64_t untilMs = 0) {
  SetUpLabPhone();
  auto scheduler = std::make_unique<Scheduler>();
  for (const Start& s : starts) {
    StartOptions options;
    options.Arguments = s.Arguments;
    options.On = scheduler->TheMachine();
    options.DllFiles["Korvel.dll"] = std::string(KORVEL_DLL_DIR) + "/Korvel-lab.dll";
    scheduler->Add(Exe::LoadFile(Program(s.Name), options), s.AtMs);
  }
  sim::ClearRecords();
  sim::StartTime();
  sim::SetTimeLimit(untilMs);
  scheduler->Run();
  return scheduler;
}

// Each process ran to its end and returned 0 (else the number of its check that failed).
void ExpectAllPassed(const Scheduler& scheduler) {
  for (const Scheduler::Entry& e : scheduler.Processes()) {
    const std::string who = e.Program->Executable().Name() + " " + sim::ToUtf8(e.Program->CommandLineText());
    ASSERT_TRUE(e.Result.Ok) << who << ": " << e.Result.Failure;
    EXPECT_TRUE(e.Result.Exited) << who;
    EXPECT_EQ(e.Result.ExitCode, 0u) << who << ": the check that failed";
  }
}

TEST(ProcessTests, KernelObjectsEachProcessAlone) {
  // Single-process semantics of events, mutexes, mappings and the handles' errors.
  const auto run = RunTogether({{"Events", {}, 0}});
  ExpectAllPassed(*run);
  EXPECT_EQ(sim::SimulatedTime(), 250u);  // the one wait's time-out, passed as a sleep
}

TEST(ProcessTests, DifferentProgramsAtOneAddressTakeTurns) {
  // Both executables stand at 0x10000, each in its own slot: each runs its
  // own code whenever it is switched in (at 0, 50, 100 and 300 ms).
  const auto run = RunTogether({{"Order", {"A", "100"}, 0}, {"Events", {}, 50}});
  ExpectAllPassed(*run);
  const auto& p = run->Processes();
  EXPECT_EQ(p[0].EndMs, 100u);
  EXPECT_EQ(p[1].EndMs, 300u);
  EXPECT_EQ(p[1].Program->TheProcess().SharedRegions(), 2u);  // the system's code only: the return page, the thunks
}

TEST(ProcessTests, TwoProcessesMeetThroughANamedEventAndMutex) {
  const auto run = RunTogether({{"Meet", {"first"}, 0}, {"Meet", {"second"}, 500}});
  ExpectAllPassed(*run);
  const auto& p = run->Processes();
  EXPECT_EQ(p[0].EndMs, 500u);  // woken by the second's event
  EXPECT_EQ(p[1].EndMs, 500u);  // given the mutex that the first left behind
}

TEST(ProcessTests, SharedMemorySeenByBothAtOneAddress) {
  const auto run = RunTogether({{"Shared", {"first"}, 0}, {"Shared", {"second"}, 1000}});
  ExpectAllPassed(*run);
  EXPECT_EQ(run->Processes()[0].EndMs, 1000u);
}

TEST(ProcessTests, EachProcessHasItsOwnKorvelDllOverTheOnePhone) {
  const auto run = RunTogether({{"DllState", {"first"}, 0}, {"DllState", {"second"}, 500}});
  ExpectAllPassed(*run);
  const auto& p = run->Processes();
  // The DLL stands at one address in both, its data apart.
  ASSERT_EQ(p[0].Program->Dlls().size(), 1u);
  ASSERT_EQ(p[1].Program->Dlls().size(), 1u);
  EXPECT_EQ(p[0].Program->Dlls()[0]->Base(), p[1].Program->Dlls()[0]->Base());
  EXPECT_EQ(sim::CPUClockKHz(), 20 * 19200);
  // Their read-only memory is one: the DLL's and the executable's code and
  // constants, the system's code.
  EXPECT_GE(p[1].Program->TheProcess().SharedRegions(), 5u);
  EXPECT_EQ(p[0].Program->TheProcess().SharedRegions(), p[1].Program->TheProcess().SharedRegions());
}

TEST(ProcessTests, WaitingForeverWithNoOneLeftFailsAndATimeLimitEndsEveryone) {
  // The first waits for an event no one sets once the second has gone.
  {
    const auto run = RunTogether({{"Meet", {"first"}, 0}});
    const Scheduler::Entry& e = run->Processes()[0];
    EXPECT_FALSE(e.Result.Ok);
    EXPECT_NE(e.Result.Failure.find("waits forever"), std::string::npos) << e.Result.Failure;
  }
  // With a limit the wait lasts until then and the process ends there, as
  // does one that has not started yet.
  {
    const auto run = RunTogether({{"Meet", {"first"}, 0}, {"Meet", {"second"}, 900}}, 700);
    const auto& p = run->Processes();
    EXPECT_TRUE(p[0].Result.Ended);
    EXPECT_TRUE(p[0].Result.Ok) << p[0].Result.Failure;
    EXPECT_EQ(p[0].EndMs, 700u);
    EXPECT_FALSE(p[1].Started);
  }
}

// Which process runs when: one at a time until it blocks, time moving to the
// earliest wake-up, those due at once in the order they blocked (a start
// counting as blocked when it was added).
TEST(ProcessTests, ProcessesRunUntilTheyBlockAndThoseDueAtOnceInTheOrderTheyBlocked) {
  const auto run = RunTogether({{"Order", {"A", "100"}, 0},
                                {"Order", {"B", "100"}, 0},
                                {"Order", {"C", "50"}, 0},
                                {"Order", {"D", "0"}, 70}});
  ExpectAllPassed(*run);
  std::vector<std::string> shown;
  for (const sim::MessageBoxShown& m : sim::MessageBoxes()) shown.push_back(sim::ToUtf8(m.caption + u" " + m.text));
  const std::vector<std::string> expected = {"before A 100", "before B 100", "before C 50", "after C 50",
                                             "before D 0",   "after D 0",    "after A 100", "after B 100"};
  EXPECT_EQ(shown, expected);
  const auto& p = run->Processes();
  EXPECT_EQ(p[0].EndMs, 100u);
  EXPECT_EQ(p[2].EndMs, 50u);
  EXPECT_EQ(p[3].StartMs, 70u);
  EXPECT_EQ(p[3].EndMs, 70u);
}

// The run's time ending at the very moment processes are due to go on
// (a sleep's end, a start): none of them runs any more code, as a lone
// process's sleep that ends at the limit ends it there.
TEST(ProcessTests, NoProcessRunsCodeOnceTheTimeLimitIsReached) {
  const auto shownAfter = [] {
    size_t n = 0;
    for (const sim::MessageBoxShown& m : sim::MessageBoxes()) n += m.caption == u"after";
    return n;
  };
  {
    const auto run = RunTogether({{"Order", {"A", "100"}, 0}}, 100);
    EXPECT_TRUE(run->Processes()[0].Result.Ended);
    EXPECT_EQ(shownAfter(), 0u);
  }
  const auto run = RunTogether({{"Order", {"A", "100"}, 0}, {"Order", {"B", "50"}, 50}, {"Order", {"C", "0"}, 100}}, 100);
  const auto& p = run->Processes();
  EXPECT_EQ(shownAfter(), 0u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(p[i].Result.Ended) << i;
    EXPECT_TRUE(p[i].Result.Ok) << i << ": " << p[i].Result.Failure;
    EXPECT_EQ(p[i].EndMs, 100u) << i;
  }
  EXPECT_FALSE(p[2].Started);
  EXPECT_EQ(sim::SimulatedTime(), 100u);
}

// The instruction limit counts each process's own instructions since its own
// last blocking call: two copies of one program taking turns reach the same
// longest stretch as one alone, and each call's boxes are its own.
TEST(ProcessTests, EachProcessCountsItsOwnInstructionsBetweenBlockingCalls) {
  const auto alone = RunTogether({{"Order", {"A", "100"}, 0}});
  ExpectAllPassed(*alone);
  const uint64_t longest = alone->Processes()[0].Result.LongestUnblocked;
  EXPECT_GT(longest, 0u);
  EXPECT_LT(longest, alone->Processes()[0].Result.Instructions);
  const auto together = RunTogether({{"Order", {"A", "100"}, 0}, {"Order", {"B", "100"}, 0}});
  ExpectAllPassed(*together);
  for (const Scheduler::Entry& e : together->Processes()) {
    EXPECT_EQ(e.Result.LongestUnblocked, longest);
    ASSERT_EQ(e.Result.Calls.size(), 1u);  // WinMain: the program loads no DLL
    const CallResult& main = e.Result.Calls[0].Result;
    ASSERT_EQ(main.MessageBoxes.size(), 2u);
    EXPECT_EQ(main.MessageBoxesShown, 2u);
    for (const uint64_t n : main.MessageBoxes) {
      EXPECT_EQ(sim::MessageBoxes().Find(n)->text, e.Program->CommandLineText());
    }
  }
}

}  // namespace
}  // namespace korvel::emu
