// Long runs on the emulated phone: the instruction limit counts from one
// blocking call to the next (a program that never blocks is stopped where it
// loops, one that blocks runs on), the records of a run stay bounded however
// many calls it makes or clocks it sets, and a run whose time ends in a
// sleep ends there.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "Emulator.h"
#include "Image.h"
#include "LabPhone.h"
#include "TimeReport.h"
#include "hw/ClockRegs.h"
#include "platform/Platform.h"
#include "platform/sim/SimPhone.h"

namespace {

namespace emu = korvel::emu;
namespace cli = korvel::cli;

std::string Built(const std::string& name) { return std::string(KORVEL_DLL_DIR) + "/" + name; }

struct PollerRun {
  emu::ProcessRun Process;
  std::unique_ptr<emu::Exe> Exe;
};

// fixtures/Poller.c started with `mode` on the lab phone, its simulated time
// ending at untilMs.
PollerRun StartPoller(const std::string& mode, uint64_t limit, uint64_t untilMs = 0) {
  emu::SetUpLabPhone();
  emu::StartOptions options;
  options.Arguments = {mode};
  options.InstructionLimit = limit;
  PollerRun run;
  run.Exe = emu::Exe::LoadFile(KORVEL_POLLER_EXE, options);
  sim::ClearRecords();
  sim::StartTime();
  sim::SetTimeLimit(untilMs);
  run.Process = run.Exe->Run();
  return run;
}

TEST(LongRun, TheLimitCountsFromOneBlockingCallToTheNext) {
  // A thousand reads of the counter between sleeps of 1 ms, for 200 ms.
  const PollerRun blocking = StartPoller("work", 200'000'000, 200);
  ASSERT_TRUE(blocking.Process.Ok) << blocking.Process.Failure;
  ASSERT_TRUE(blocking.Process.Ended);
  const uint64_t stretch = blocking.Process.LongestUnblocked;
  EXPECT_GT(stretch, 1000u);
  EXPECT_GT(blocking.Process.Instructions, 100 * stretch);

  // A limit of one stretch lets it run as long as its time says; one less stops it.
  const PollerRun atLimit = StartPoller("work", stretch, 200);
  EXPECT_TRUE(atLimit.Process.Ok) << atLimit.Process.Failure;
  EXPECT_TRUE(atLimit.Process.Ended);
  EXPECT_EQ(atLimit.Process.Instructions, blocking.Process.Instructions);
  const PollerRun belowLimit = StartPoller("work", stretch - 1, 200);
  EXPECT_FALSE(belowLimit.Process.Ok);
  EXPECT_NE(belowLimit.Process.Failure.find("instruction limit of " + std::to_string(stretch - 1) +
                                            " reached without blocking"),
            std::string::npos)
      << belowLimit.Process.Failure;
}

// Time moves only while a program blocks: polling the counter without ever
// blocking would run for ever. The limit stops it in its loop, unwound to
// the caller, and the records of its calls stay bounded.
TEST(LongRun, AProgramThatNeverBlocksIsStoppedWhereItLoops) {
  const uint64_t limit = 1'000'000;
  const PollerRun run = StartPoller("wait", limit);
  EXPECT_FALSE(run.Process.Ok);
  EXPECT_FALSE(run.Process.Exited);
  ASSERT_EQ(run.Process.Calls.size(), 1u);
  const emu::CallResult& main = run.Process.Calls[0].Result;
  ASSERT_FALSE(main.Faults.empty());
  EXPECT_EQ(main.Faults[0].rfind("instruction limit of 1000000 reached without blocking (pc 0x", 0), 0u)
      << main.Faults[0];
  EXPECT_NE(main.Faults[0].find("; unwound to the caller at 0x3f00000"), std::string::npos) << main.Faults[0];
  // Stopped in the program's own loop or in the counter it calls there.
  const emu::Image& poller = run.Exe->Executable();
  const uint32_t pc =
      static_cast<uint32_t>(std::stoul(main.Faults[0].substr(main.Faults[0].find("pc 0x") + 3), nullptr, 16));
  const bool inLoop = pc >= poller.Base() && pc < poller.Base() + poller.ImageSize();
  EXPECT_TRUE(inLoop || (pc >= emu::kThunkBase && pc < emu::kThunkBase + 0x1000)) << std::hex << pc;
  EXPECT_EQ(run.Process.LongestUnblocked, limit + 1);

  // Far more reads of the counter than the simulation keeps records of.
  const uint64_t reads = sim::CallCount(sim::Op::GetTickCount);
  EXPECT_GT(reads, 2 * sim::kRecordsKept);
  EXPECT_EQ(sim::Calls().size(), sim::kRecordsKept);
  EXPECT_EQ(sim::Calls().Total(), reads);
  EXPECT_EQ(sim::Time().TickReads.size(), sim::Time().TickReads.Capacity());
  EXPECT_EQ(sim::Time().Samples, reads - 1);
  EXPECT_EQ(sim::Time().FirstSamples.size(), sim::kSamplesKept);
  EXPECT_EQ(sim::Calls().back().text, sim::Calls().front().text) << "the counter moved";
}

// The end of simulated time during the governor's 10 ms on PLL1 / 2: the run
// ends in that sleep, and no instruction of the process runs after it.
TEST(LongRun, TimeThatEndsInASleepEndsTheRunThere) {
  emu::SetUpLabPhone();
  emu::StartOptions options;
  options.DllFiles["Korvel.dll"] = Built("Korvel-lab.dll");
  options.Arguments = {"-g", "10", "55"};
  auto exe = emu::Exe::LoadFile(Built("KorvelCtl.exe"), options);
  uint64_t afterTheEnd = 0;
  exe->TheProcess().ObserveInstructions([&afterTheEnd](const emu::RegisterSet&) { afterTheEnd += sim::TimeIsUp(); });
  sim::ClearRecords();
  sim::StartTime();
  sim::SetLoad({{0, 0}});
  // Idle: at the second sample, at 1 s, the governor steps down to MIN and
  // sleeps its 10 ms on PLL1 / 2 from 1000 ms.
  sim::SetTimeLimit(1005);
  const emu::ProcessRun run = exe->Run();
  ASSERT_TRUE(run.Ok) << run.Failure;
  EXPECT_TRUE(run.Ended);
  EXPECT_EQ(afterTheEnd, 0u) << "instructions ran after the sleep that the end cut short";
  EXPECT_EQ(sim::SimulatedTime(), 1005u);
  EXPECT_EQ(sim::Calls().back().text, "Sleep(10)");
  EXPECT_EQ(sim::Time().MsAtClock.at(192000), 5u);
  EXPECT_EQ(sim::CallCount(sim::Op::GetTickCount), 3u) << "no load sample after the end";
}

// A program that sets a new clock at every sample: the time at each speed
// keeps the first clocks apart and the rest in all.
TEST(LongRun, TimeAtEachSpeedKeepsTheFirstClocksApart) {
  sim::Reset();
  sim::SetRegister(kClkSwitchRegsPhys + 4 * kBankSelWord, 1);
  sim::SetRegister(kClkSwitchRegsPhys + 4 * kSrcDivWord, 0x00C81120);  // bank 0 on PLL2, divider 1
  const size_t clocks = sim::kClocksKept + 44;
  for (uint32_t i = 0; i < clocks; ++i) {
    sim::SetRegister(kPLLRegsPhys + 2 * kPLLStrideBytes + kLValueOffsetBytes, 10 + i);
    PlatSleep(1);
  }
  PlatSleep(5);  // at the last clock, one of the others
  const cli::TimeReport report = cli::BuildTimeReport();
  EXPECT_EQ(report.MsAtClock.size(), sim::kClocksKept);
  EXPECT_EQ(report.MsAtClock.front(), (std::pair<int32_t, uint64_t>{10 * 19200, 1}));
  EXPECT_EQ(report.MsAtOtherClocks, 44u + 5u);
  EXPECT_NE(cli::TimeReportText(report).find("\n                       other speeds       0.049 s\n"),
            std::string::npos)
      << cli::TimeReportText(report);
  EXPECT_EQ(cli::TimeReportJson(report)["summary"]["time_at_other_speeds"], 0.049);
}

}  // namespace
