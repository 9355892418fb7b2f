// Simulated time on the simulated phone: what a sleep does to the counters
// with and without a load, the clock it is taken at, the time limit, and the
// load meter and a speed setting over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "api/Korvel.h"
#include "platform/Platform.h"
#include "support/TestCatalogPhone.h"
#include "support/TestPhone.h"

namespace {

using test::kBankSelWordAddr;
using test::kSrcDivWordAddr;
using test::LValueAddr;
using test::PhoneTest;

class SimTimeTest : public PhoneTest {};

// Bank 0 active with `bank0` (source in the high nibble, divider field in the low one).
void SetClock(uint32_t bank0, uint32_t lValue2 = 27) {
  sim::SetRegister(kBankSelWordAddr, 1);
  sim::SetRegister(kSrcDivWordAddr, 0x00C81100 | bank0);
  sim::SetRegister(LValueAddr(2), lValue2);
}

TEST_F(SimTimeTest, ASleepIsIdleForWhatTheDemandLeaves) {
  struct Case {
    const char* Name;
    uint32_t Bank0;
    bool Load;
    std::vector<sim::DemandStep> Steps;
    uint32_t SleepMs;
    uint32_t Idle;  // ms the idle counter advances
  } const cases[] = {
      {"no load: the idle counter stays", 0x20, false, {}, 500, 0},
      {"half the clock", 0x20, true, {{0, 259200}}, 500, 250},
      {"no demand", 0x20, true, {{0, 0}}, 500, 500},
      {"before the first step the demand is 0", 0x20, true, {{501, 518400}}, 500, 500},
      {"all of the clock", 0x20, true, {{0, 518400}}, 500, 0},
      {"more than the clock", 0x20, true, {{0, 2000000}}, 500, 0},
      {"a step during the sleep", 0x20, true, {{0, 0}, {250, 518400}}, 500, 250},
      {"steps during the sleep", 0x20, true, {{0, 518400}, {100, 0}, {200, 259200}, {400, 0}}, 500, 300},
      {"rounded half up: 1.5 ms busy", 0x20, true, {{0, 259200}}, 3, 1},
      {"rounded down: 1/3 ms busy", 0x20, true, {{0, 172800}}, 1, 1},
      {"the divider counts", 0x21, true, {{0, 259200}}, 500, 0},
      {"the crystal", 0x00, true, {{0, 9600}}, 1000, 500},
      {"a source that names no clock: busy while there is demand", 0x50, true, {{0, 1}}, 500, 0},
      {"a source that names no clock, no demand", 0x50, true, {{0, 0}}, 500, 500},
      {"a zero sleep", 0x20, true, {{0, 0}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    sim::Reset();
    SetClock(c.Bank0);
    sim::SetTickCount(1000);
    sim::SetIdleTime(400);
    sim::StartTime();
    if (c.Load) sim::SetLoad(c.Steps);
    PlatSleep(c.SleepMs);
    EXPECT_EQ(PlatGetTickCount(), 1000 + c.SleepMs);
    EXPECT_EQ(PlatGetIdleTime(), 400 + c.Idle);
    EXPECT_EQ(sim::SimulatedTime(), c.SleepMs);
  }
}

TEST_F(SimTimeTest, TheClockAsTheLibraryReadsIt) {
  struct Case {
    uint32_t Bank0, LValue2;
    int32_t KHz;
  } const cases[] = {
      {0x20, 27, 518400}, {0x21, 40, 384000},   {0x22, 28, 179200}, {0x00, 0, 19200},
      {0x06, 0, 2742},    {0x20, 0, 0},         {0x50, 27, 0},      {0x20, 0x10000000, 0},  // 2^28 x 19200 wraps to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bank0);
    SetClock(c.Bank0, c.LValue2);
    EXPECT_EQ(sim::CPUClockKHz(), c.KHz);
  }
  // Bank 1 (PLL1 / 2) when bit 0 of the bank select word is 0.
  sim::SetRegister(LValueAddr(1), 20);
  sim::SetRegister(kBankSelWordAddr, 0);
  EXPECT_EQ(sim::CPUClockKHz(), 192000);
}

TEST_F(SimTimeTest, TheTimeLimitCutsTheSleepThatReachesIt) {
  sim::SetLoad({{0, 0}});
  sim::SetTimeLimit(700);
  PlatSleep(500);
  EXPECT_FALSE(sim::TimeIsUp());
  PlatSleep(500);
  EXPECT_TRUE(sim::TimeIsUp());
  EXPECT_EQ(sim::SimulatedTime(), 700u);
  EXPECT_EQ(PlatGetTickCount(), 700u);
  EXPECT_EQ(PlatGetIdleTime(), 700u);
  PlatSleep(500);
  EXPECT_EQ(sim::SimulatedTime(), 700u) << "time passed after its end";
  sim::StartTime();
  EXPECT_FALSE(sim::TimeIsUp());
}

TEST_F(SimTimeTest, TheRecordsOfTimeAtEachClockAndWorkNotServed) {
  SetClock(0x20);
  sim::StartTime();
  sim::SetLoad({{0, 1036800}, {1000, 0}});  // twice the clock for a second
  PlatSleep(600);
  PlatSleep(600);
  const sim::TimeRecords& time = sim::Time();
  EXPECT_EQ(time.StartKHz, 518400);
  EXPECT_EQ(time.MsAtClock, (std::map<int32_t, uint64_t>{{518400, 1200}}));
  EXPECT_DOUBLE_EQ(time.UnservedMHzSeconds, 518.4);
  EXPECT_EQ(PlatGetIdleTime(), 200u);
  EXPECT_EQ(time.TickReads.size(), 0u);
  PlatGetTickCount();
  ASSERT_EQ(time.TickReads.size(), 1u);
  EXPECT_EQ(time.TickReads[0].AtMs, 1200u);
  EXPECT_EQ(time.TickReads[0].ClockKHz, 518400);
}

// A fresh phone starts its time afresh: at 0, with no load, no limit and none
// of the last phone's records, its start clock the fresh registers' (the
// crystal).
TEST_F(SimTimeTest, ResetRestartsTime) {
  SetClock(0x20);
  sim::StartTime();
  sim::SetLoad({{0, 1036800}});
  sim::SetTimeLimit(700);
  PlatSleep(1000);
  PlatGetTickCount();
  sim::SetRegister(LValueAddr(2), 30);
  ASSERT_TRUE(sim::TimeIsUp());

  sim::Reset();
  EXPECT_EQ(sim::SimulatedTime(), 0u);
  EXPECT_FALSE(sim::TimeIsUp());
  EXPECT_FALSE(sim::HasLoad());
  EXPECT_TRUE(sim::LoadSteps().empty());
  const sim::TimeRecords& time = sim::Time();
  EXPECT_EQ(time.StartKHz, 19200);
  EXPECT_TRUE(time.ClockChanges.empty());
  EXPECT_TRUE(time.TickReads.empty());
  EXPECT_TRUE(time.MsAtClock.empty());
  EXPECT_EQ(time.UnservedMHzSeconds, 0);
  PlatSleep(1000);
  EXPECT_EQ(sim::SimulatedTime(), 1000u) << "the last phone's time limit still holds";
  EXPECT_EQ(PlatGetIdleTime(), 0u) << "the last phone's load still holds";
}

// The library over simulated time: the load meter reads the load of a sleep,
// and a speed setting spends its 10 ms on PLL1 / 2.
TEST_F(SimTimeTest, TheLoadMeterAndASpeedSettingOverTime) {
  test::LoadOEMXIP(1, 2);
  test::LoadRadio(test::kRadioRows[1].versionAddr, test::kRadioRows[1].version);
  ASSERT_EQ(KVL_Init(), 1);
  SetClock(0x20, 27);  // PLL2, 518.4 MHz
  sim::SetRegister(LValueAddr(1), 20);
  sim::StartTime();
  sim::SetLoad({{0, 129600}});  // a quarter of 518.4 MHz
  (void)KVL_GetCPULoad();
  PlatSleep(400);
  EXPECT_EQ(KVL_GetCPULoad(), 25);
  ASSERT_EQ(KVL_SetCPUSpeed(13, 0), 1);  // 249.6 MHz
  PlatSleep(400);
  const sim::TimeRecords& time = sim::Time();
  ASSERT_EQ(time.ClockChanges.size(), 2u);
  EXPECT_EQ(time.ClockChanges[0].AtMs, 400u);
  EXPECT_EQ(time.ClockChanges[0].ToKHz, 192000);  // PLL1 / 2
  EXPECT_EQ(time.ClockChanges[1].AtMs, 410u);
  EXPECT_EQ(time.ClockChanges[1].ToKHz, 249600);
  EXPECT_EQ(time.MsAtClock, (std::map<int32_t, uint64_t>{{192000, 10}, {249600, 400}, {518400, 400}}));
  // Idle on PLL1 / 2: 10 - round(10 x 129.6 / 192) = 3 ms; then 400 - round(400 x 129.6 / 249.6) = 192 ms.
  EXPECT_EQ(KVL_GetCPULoad(), 100 - 100 * (3 + 192) / 410);
  KVL_DeInit();
}

// A step series keeps every peak in a bounded number of buckets, however
// long the time it covers: a spike of 1 ms in a week, and the value at the end.
TEST(StepSeries, BoundedBucketsKeepEveryPeak) {
  struct Case {
    const char* Name;
    uint64_t SpikeAtMs;
    double Spike;
  } const cases[] = {{"a spike up in the first bucket", 0, 900}, {"a spike up late in a week", 604'000'500, 900},
                     {"a spike down in the middle", 302'400'000, -5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    sim::StepSeries series(100);
    for (uint64_t t = 0; t < 604'800'000; t += 500) {
      const double value = t % 1000 == 0 ? 100 : 200;
      if (t == c.SpikeAtMs) {
        series.Set(t, c.Spike);
        series.Set(t + 1, value);
      } else {
        series.Set(t, value);
      }
    }
    const auto& buckets = series.Buckets();
    ASSERT_LE(buckets.size(), sim::StepSeries::kBuckets);
    EXPECT_GE(series.WidthMs() * sim::StepSeries::kBuckets, 604'800'000u);
    double top = 0, bottom = 1000;
    for (const auto& b : buckets) {
      top = std::max(top, b.Max);
      bottom = std::min(bottom, b.Min);
    }
    EXPECT_EQ(top, std::max(200.0, c.Spike));
    EXPECT_EQ(bottom, std::min(100.0, c.Spike));
    EXPECT_EQ(buckets.back().Last, 200);
    EXPECT_EQ(series.Initial(), 100);
  }
}

// The records of calls keep the latest, and count every one.
TEST_F(SimTimeTest, TheRecordsKeepTheLatestAndCountAll) {
  const size_t calls = sim::kRecordsKept + 10;
  for (size_t i = 0; i < calls; ++i) PlatSleep(1);
  PlatGetTickCount();
  EXPECT_EQ(sim::Calls().size(), sim::kRecordsKept);
  EXPECT_EQ(sim::Calls().Total(), calls + 1);
  EXPECT_EQ(sim::CallCount(sim::Op::Sleep), calls);
  EXPECT_EQ(sim::Calls().Find(10), nullptr);
  ASSERT_NE(sim::Calls().Find(calls), nullptr);
  EXPECT_EQ(sim::Calls().Find(calls)->text, "GetTickCount() -> " + std::to_string(calls));
  EXPECT_EQ(sim::Calls().front().text, "Sleep(1)");
  sim::ClearRecords();
  EXPECT_EQ(sim::Calls().Total(), 0u);
  EXPECT_EQ(sim::CallCount(sim::Op::Sleep), 0u);
}

}  // namespace
