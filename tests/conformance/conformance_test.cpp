// The library's scenarios on the host build and on Korvel-testcat.dll in the
// emulator: both must agree call by call.
#include "Conformance.h"

#include <numeric>

#include "support/TestCatalogPhone.h"

namespace {

using conformance::Scenario;
using conformance::Step;
using sim::Op;

// Each PLL takes 28 bytes from kPLLRegsAddr and its L word lies 4 bytes in: offset 60 for PLL2, 88
// for PLL3.
constexpr uint32_t kLValue2 = test::kPLLRegsAddr + 28 * 2 + 4;
constexpr uint32_t kLValue3 = test::kPLLRegsAddr + 28 * 3 + 4;

// Bank 0 active with (source, divider); bank 1 holds PLL1/2.
void SetClock(uint32_t source, uint32_t divider, uint32_t lvalue2 = 27, uint32_t lvalue3 = 36) {
  // Source and divider share one byte, four bits each, so neither may exceed 15: source 15 with
  // divider 2 gives 0x00C811F2. The divider is stored one below the divisor, which is why divider
  // 3 makes an expected speed end in / 4.
  sim::SetRegister(test::kSrcDivWordAddr, 0x00C80000 | (0x11u << 8) | (source << 4) | divider);
  sim::SetRegister(test::kBankSelWordAddr, 1);
  sim::SetRegister(kLValue2, lvalue2);
  sim::SetRegister(kLValue3, lvalue3);
}

void KnownPhone() {
  test::LoadOEMXIP(1, 2);
  test::LoadRadio(0x20000100, "1.11.30F");
  SetClock(2, 0);
  // With these counters the load check can see the 10 ms of a speed switch: 100 * 25000 / 100010
  // is cut to 24 and gives 76, while an unmoved tick count would give 75.
  sim::SetTickCount(100000);
  sim::SetIdleTime(25000);
}

// An L value whose product L * 19200 modulo 2^32 is `product`, a multiple of
// 256: the product is 256 * (75 * L modulo 2^24), so L is the product's upper
// 24 bits times the inverse of 75 modulo 2^24.
uint32_t LValueForProduct(uint32_t product) {
  uint32_t inverse = 75;  // each step doubles the bits in which 75 * inverse is 1
  for (int i = 0; i < 5; ++i) inverse *= 2 - 75 * inverse;
  return ((product >> 8) * inverse) & 0xFFFFFF;
}

// The speed at the edges of every divider's quotients: for each divisor and
// sign, the product of largest magnitude that it divides and the one that
// leaves it the largest remainder (INT_MIN among them), each with its own
// high byte of L, which changes nothing.
Scenario DividerEdgesOverWrappedProducts() {
  Scenario scenario{"DividerEdgesOverWrappedProducts", KnownPhone, {{"KVL_Init", {}, 1}}};
  for (uint32_t divisor = 1; divisor <= 16; ++divisor) {
    const uint32_t largestRemainder = divisor - std::gcd(256u, divisor);
    for (const bool negative : {false, true}) {
      for (const uint32_t remainder : {0u, largestRemainder}) {
        uint32_t magnitude = negative ? 0x80000000u : 0x7FFFFF00u;
        while (magnitude % divisor != remainder) magnitude -= 256;
        const uint32_t lvalue = LValueForProduct(negative ? 0u - magnitude : magnitude) | (divisor << 24);
        const auto kHz = static_cast<int32_t>(lvalue * 19200u) / static_cast<int32_t>(divisor);
        scenario.Steps.push_back(
            {"KVL_GetCPUSpeed", {}, static_cast<uint32_t>(kHz), [=] { SetClock(2, divisor - 1, lvalue); }});
      }
    }
  }
  scenario.Steps.push_back({"KVL_DeInit"});
  return scenario;
}

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> scenarios = {
      DividerEdgesOverWrappedProducts(),

      {"FullSessionOnAKnownPhone",
       KnownPhone,
       {{"KVL_Init", {}, 1},
        {"KVL_OEMXIPVersion", {}, 1, {}, 1},
        {"KVL_RadioVersion", {}, 1, {}, 2},
        {"KVL_PLL", {}, 1, {}, 3},
        {"KVL_GetCPUSpeed", {}, 27 * 19200},
        {"KVL_SetCPUSpeed", {30, 1}, 1},
        {"KVL_GetCPUSpeed", {}, 30 * 19200 / 2},
        {"KVL_GetCPULoad", {}, 76},  // 100 - 100 * 25000 / 100010 (the 10 ms of the switch)
        {"KVL_DeInit"},
        {"KVL_GetCPUSpeed", {}, 0},
        {"KVL_OEMXIPVersion", {}, 1}}},

      {"TwoDividerAndTwoMultiplierBytesAndTheClamp",
       [] {
         test::LoadOEMXIP(2, 2);
         test::LoadRadio(0x20000200, "3.43.25.19DE");
         SetClock(2, 3);
       },
       {{"KVL_Init", {}, 1},
        {"KVL_RadioVersion", {}, 1},
        {"KVL_GetCPUSpeed", {}, 27 * 19200 / 4},
        {"KVL_SetCPUSpeed", {0, 3}, 1},
        {"KVL_GetCPUSpeed", {}, 55 * 19200 / 4},
        {"KVL_SetCPUSpeed", {99, 15}, 1},
        {"KVL_GetCPUSpeed", {}, 63 * 19200 / 16},
        {"KVL_SetCPUSpeed", {40, 16}, 0},
        {"KVL_SetCPUSpeed", {40, 0xFFFFFFFF}, 0},
        {"KVL_DeInit"}}},

      {"PLL3PhoneSwitchesPLL3",
       [] {
         test::LoadOEMXIP(4, 3);
         test::LoadRadio(0x20000500, "0.24.30.24");
         SetClock(3, 0);
       },
       {{"KVL_Init", {}, 1},
        {"KVL_PLL", {}, 1},
        {"KVL_RadioVersion", {}, 1},
        {"KVL_GetCPUSpeed", {}, 36 * 19200},
        {"KVL_SetCPUSpeed", {33, 0}, 1},
        {"KVL_GetCPUSpeed", {}, 33 * 19200},
        {"KVL_DeInit"}}},

      {"UnknownBuildsRefuseToSet",
       [] {
         test::LoadOEMXIP(0, 0);
         test::LoadRadio(0x20000100, "1.11.30X");
         SetClock(0, 1);
       },
       {{"KVL_Init", {}, 1},
        {"KVL_OEMXIPVersion", {}, 1},
        {"KVL_RadioVersion", {}, 1},
        {"KVL_PLL", {}, 1},
        {"KVL_GetCPUSpeed", {}, 19200 / 2},
        {"KVL_SetCPUSpeed", {30, 0}, 0},
        {"KVL_DeInit"}}},

      {"EmptyPhoneShowsMemoryErrors",
       [] { SetClock(4, 0); },
       // Each known OEM XIP row's region is unreadable: two messages a row.
       {{"KVL_Init", {}, 1, {}, 1,
         std::vector<std::string>{"vmemory copy error", "oemxip memory access error", "vmemory copy error",
                                  "oemxip memory access error", "vmemory copy error",
                                  "oemxip memory access error"}},
        {"KVL_GetCPUSpeed", {}, 0},
        {"KVL_DeInit"}}},

      {"UnknownClockSourcesReadZero",
       KnownPhone,
       {{"KVL_Init", {}, 1},
        {"KVL_GetCPUSpeed", {}, 0, [] { SetClock(5, 0); }},
        {"KVL_GetCPUSpeed", {}, 0, [] { SetClock(15, 2); }},
        {"KVL_GetCPUSpeed", {}, 0, [] { SetClock(4, 0); }},  // PLL0 with L = 0
        {"KVL_GetCPUSpeed", {}, 19200 / 16, [] { SetClock(0, 15); }},
        {"KVL_DeInit"}}},

      {"LoadMeterAcrossCounterWraps",
       [] {
         sim::SetTickCount(0xFFFFFF00);
         sim::SetIdleTime(0xFFFFFFF0);
       },
       {{"KVL_GetCPULoad", {}, 100},  // no time since start-up in signed terms
        // 100 - 100 * 272 / 512
        {"KVL_GetCPULoad", {}, 47, [] { sim::SetTickCount(0x100); sim::SetIdleTime(0x100); }},
        {"KVL_GetCPULoad", {}, 100},
        // idle time beyond the ticks: 100 - 300
        {"KVL_GetCPULoad", {}, static_cast<uint32_t>(-200), [] { sim::SetTickCount(0x200); sim::SetIdleTime(0x400); }},
        {"KVL_GetCPULoad", {}, 0, [] { sim::SetTickCount(0x300); sim::SetIdleTime(0x500); }}}},

      {"ReadBackMismatchIsShown",
       [] {
         KnownPhone();
         sim::SetReadOnly(0x10001000, 1);   // divider byte of Test001
         sim::SetReadOnly(0x20010000, 1);   // multiplier byte of radio row 1
       },
       {{"KVL_Init", {}, 1},
        {"KVL_SetCPUSpeed", {45, 2}, 1, {}, 1,
         std::vector<std::string>{"WritePhysMem() control error.\n(PLL-adr = 0x20010000, 0/45)",
                                  "WritePhysMem() control error.\n(DIV-adr = 0x10001000, 0/2)"}},
        {"KVL_GetCPUSpeed", {}, 45 * 19200 / 3},
        {"KVL_DeInit"}}},

      {"HeapAndMappingFailures",
       [] {
         KnownPhone();
         sim::FailCall(Op::Malloc, 1);        // the OEM XIP buffer
         sim::FailCall(Op::MmMapIoSpace, 4);  // the PLL block
       },
       {{"KVL_Init", {}, 0},
        {"KVL_OEMXIPVersion", {}, 1},
        {"KVL_GetCPUSpeed", {}, 0},  // the PLL block is missing
        {"KVL_SetCPUSpeed", {30, 0}, 0},
        {"KVL_Init", {}, 1},
        {"KVL_GetCPUSpeed", {}, 27 * 19200},
        {"KVL_DeInit"}}},

      {"WindowFailures",
       [] {
         KnownPhone();
         sim::FailCall(Op::VirtualAlloc, 1);
         sim::FailCall(Op::VirtualCopy, 2);
         sim::FailCall(Op::VirtualFree, 3);
       },
       {{"KVL_Init", {}, 1}, {"KVL_Init", {}, 1}, {"KVL_SetCPUSpeed", {0, 0}, 1, [] {
                                                    sim::FailCall(Op::VirtualFree, 2);
                                                  }},
        {"KVL_DeInit"}}},

      {"SleepFailureAndMessageBoxFailure",
       [] {
         KnownPhone();
         sim::SetReadOnly(0x10001000, 1);
         sim::FailCall(Op::Sleep, 1);
         sim::FailCall(Op::Wsprintf, 1);
         sim::FailCall(Op::MessageBox, 1);
       },
       {{"KVL_Init", {}, 1}, {"KVL_SetCPUSpeed", {20, 1}, 1}, {"KVL_SetCPUSpeed", {21, 1}, 1}, {"KVL_DeInit"}}},
  };
  return scenarios;
}

std::string TestcatDll() { return std::string(KORVEL_DLL_DIR) + "/Korvel-testcat.dll"; }

class ConformanceTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ConformanceTest, HostAndEmulatedDllAgree) {
  const Scenario& scenario = Scenarios()[GetParam()];
  const std::vector<uint8_t> image = conformance::ReadFile(TestcatDll());
  ASSERT_FALSE(image.empty()) << "cannot read " << TestcatDll();

  conformance::HostTarget host;
  const conformance::Run hostRun = conformance::RunScenario(scenario, host);
  conformance::EmulatedTarget emulated(image);
  const conformance::Run emulatedRun = conformance::RunScenario(scenario, emulated);
  conformance::ExpectSameRuns(scenario, hostRun, emulatedRun);
}

// The range leaves out its end, so a new scenario gets its test with no change here. googletest
// wants the names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scenarios, ConformanceTest, ::testing::Range<size_t>(0, Scenarios().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return Scenarios()[info.param].Name; });

// The image gives the same run wherever the loader puts it, its preferred
// base included: there, at the lowest place the system gives a DLL, and in
// the middle of the DLLs' area.
TEST(ConformanceLoadBase, SameRunAtEveryBase) {
  const std::vector<uint8_t> image = conformance::ReadFile(TestcatDll());
  ASSERT_FALSE(image.empty());
  const Scenario& scenario = Scenarios()[0];
  conformance::HostTarget host;
  const conformance::Run hostRun = conformance::RunScenario(scenario, host);
  for (uint32_t base : {0x10000000u, korvel::emu::kDllFloor, 0x01800000u}) {
    SCOPED_TRACE("base " + std::to_string(base));
    conformance::EmulatedTarget emulated(image, korvel::emu::LoadOptions{base});
    const conformance::Run run = conformance::RunScenario(scenario, emulated);
    // Without this check a loader that ignored the requested base would pass, having compared the
    // same placement three times.
    EXPECT_EQ(emulated.Dll().Base(), base);
    conformance::ExpectSameRuns(scenario, hostRun, run);
  }
}

}  // namespace
