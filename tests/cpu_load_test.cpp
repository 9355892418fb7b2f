// The load meter: percentages, wraps of either counter, and no overflow.
#include <gtest/gtest.h>

#include "api/Korvel.h"
#include "support/TestPhone.h"

namespace {

using test::PhoneTest;

// Both tests drive KVL_GetCPULoad through the simulated idle and tick counters; its only memory
// between calls is State.LoadSample.
class CPULoadTest : public PhoneTest {};

TEST_F(CPULoadTest, Examples) {
  // Six idle hours are 21,600,000 ms, and 100 times that exceeds a signed 32-bit integer, so the
  // 7-hour case needs a wider product.
  constexpr uint32_t kHour = 3600u * 1000u;
  struct Case {
    const char* name;
    uint32_t lastIdle, lastTick, idle, tick;
    // Expected is 100 - 100 * idle delta / tick delta, the quotient truncated: 199 of 200 gives
    // 100 - 99 = 1. Deltas are taken modulo 2^32 and read as signed, so a tick delta of zero or
    // below gives 100. Results beyond int keep their low 32 bits.
    int load;
  } const cases[] = {
      {"199 of 200 idle", 1000, 5000, 1199, 5200, 1},
      {"1 of 200 idle", 1000, 5000, 1001, 5200, 100},
      {"all idle", 1000, 5000, 1200, 5200, 0},
      {"no idle", 1000, 5000, 1000, 5200, 100},
      {"half idle", 0, 0, 50, 100, 50},
      {"same millisecond", 1000, 5000, 1000, 5000, 100},
      {"idle beyond ticks", 1000, 5000, 1202, 5200, -1},
      {"idle counter went back", 1000, 5000, 900, 5200, 150},
      {"first call after 7 hours, 6 idle", 0, 0, 6 * kHour, 7 * kHour, 15},
      {"first call past 2^31 ms", 0, 0, 0x70000000, 0x80000001, 100},
      {"tick counter wrapped", 100, 0xFFFFFF00, 200, 0x00000100, 81},
      {"idle counter wrapped", 0xFFFFFFF0, 1000, 0x00000010, 1064, 50},
      {"both wrapped", 0xFFFFFFC0, 0xFFFFFF80, 0x00000000, 0x00000000, 50},
      {"ticks went back", 0, 5000, 0, 4000, 100},
      {"longest interval, all idle", 0, 0, 0x7FFFFFFF, 0x7FFFFFFF, 0},
      {"idle far beyond one tick", 0, 0, 0x7FFFFFFF, 1, static_cast<int>(static_cast<uint32_t>(
                                                            100 - int64_t{100} * 0x7FFFFFFF))},
      {"idle most negative", 0x80000000, 0, 0, 1, static_cast<int>(static_cast<uint32_t>(
                                                       100 + int64_t{100} * 0x80000000ll))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State.LoadSample = {c.lastIdle, c.lastTick};
    sim::SetIdleTime(c.idle);
    sim::SetTickCount(c.tick);
    // Without this the log would still hold the previous case's two calls and the exact comparison
    // below would fail.
    sim::ClearRecords();
    EXPECT_EQ(KVL_GetCPULoad(), c.load);
    // Idle first, then ticks; both stored, also when the result is 100.
    EXPECT_EQ(sim::CallTexts(), (std::vector<std::string>{"GetIdleTime() -> " + std::to_string(c.idle),
                                                          "GetTickCount() -> " + std::to_string(c.tick)}));
    EXPECT_EQ(State.LoadSample.LastIdle, c.idle);
    EXPECT_EQ(State.LoadSample.LastTick, c.tick);
  }
}

TEST_F(CPULoadTest, SuccessiveCallsMeasureEachInterval) {
  sim::SetTickCount(1000);
  sim::SetIdleTime(900);
  EXPECT_EQ(KVL_GetCPULoad(), 10);  // since start-up
  sim::SetTickCount(1100);
  sim::SetIdleTime(925);
  // 25 idle of 100 ticks since the previous call, not since start-up.
  EXPECT_EQ(KVL_GetCPULoad(), 75);
  EXPECT_EQ(KVL_GetCPULoad(), 100);  // no time passed
  // Independent of KVL_Init and KVL_DeInit.
  KVL_DeInit();
  sim::SetTickCount(1300);
  sim::SetIdleTime(1125);
  // 200 idle of 200 ticks since the last sample; had KVL_DeInit zeroed it, 1125 of 1300 would give
  // 14.
  EXPECT_EQ(KVL_GetCPULoad(), 0);
}

}  // namespace
