// Reading the CPU clock, and setting it: patches with read-back, the clock
// switch sequence register by register, and every refusal.
#include <gtest/gtest.h>

#include <climits>

#include "api/Korvel.h"
#include "clock/CPUSpeed.h"
#include "support/TestCatalogPhone.h"

namespace {

using sim::Op;
using test::kBankSelWordAddr;
using test::kSrcDivWordAddr;
using test::PhoneTest;

struct Access {
  uint32_t address;
  bool write;
  uint32_t value;
  bool operator==(const Access&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << (a.write ? "store " : "load ") << std::hex << a.address << " = " << a.value;
}
std::vector<Access> Accesses() {
  std::vector<Access> accesses;
  for (const auto& a : sim::RegisterLog()) {
    EXPECT_EQ(a.width, 4);
    accesses.push_back({a.address, a.write, a.value});
  }
  return accesses;
}

class CPUSpeedTest : public PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    ASSERT_EQ(KVL_Init(), 1);  // an unknown phone: the blocks map, nothing is identified
    sim::ClearRecords();
  }
  void TearDown() override {
    KVL_DeInit();
    PhoneTest::TearDown();
  }
  // Puts (source, divider) into the active bank and `inactive` into the other.
  void SetActiveBank(uint32_t bankSel, uint32_t source, uint32_t divider, uint32_t inactive = 0x00,
                     uint32_t high = 0) {
    const uint32_t active = (source << 4) | divider;
    const uint32_t word = (bankSel & 1) ? (inactive << 8) | active : (active << 8) | inactive;
    sim::SetRegister(kBankSelWordAddr, bankSel);
    sim::SetRegister(kSrcDivWordAddr, word | (high << 16));
  }
};

TEST_F(CPUSpeedTest, SpeedTable) {
  struct Case {
    uint32_t source, lvalue, divider;
    int kHz;
  } const cases[] = {
      {0, 0, 0, 19200},          {0, 0, 1, 19200 / 2},      {2, 55, 1, 55 * 19200 / 2},
      {2, 55, 2, 55 * 19200 / 3}, {3, 63, 1, 63 * 19200 / 2}, {4, 0, 7, 0},
      {1, 30, 0, 30 * 19200},    {0, 0, 6, 2742},           {0, 0, 15, 1200},
      {2, 0xFFFFFFFF, 0, -19200},  // the product wraps modulo 2^32 and divides signed
      {3, 200000, 1, static_cast<int>(200000u * 19200u) / 2},
  };
  for (uint32_t bankSel : {1u, 0u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "bank select " << bankSel << ", source " << c.source << ", L "
                                      << c.lvalue << ", divider " << c.divider);
      const uint32_t pll = c.source == 4 ? 0 : c.source;
      for (uint32_t n = 0; n < 4; ++n) sim::SetRegister(test::LValueAddr(n), n == pll ? c.lvalue : 1000 + n);
      SetActiveBank(bankSel, c.source, c.divider, 0x37, 0xFFFF);  // other bank and high bits ignored
      sim::ClearRecords();
      EXPECT_EQ(KVL_GetCPUSpeed(), c.kHz);
      std::vector<Access> expected = {{kBankSelWordAddr, false, bankSel},
                                      {kSrcDivWordAddr, false, sim::Register(kSrcDivWordAddr)}};
      if (c.source != 0) expected.push_back({test::LValueAddr(pll), false, c.lvalue});
      EXPECT_EQ(Accesses(), expected);
    }
  }
  EXPECT_TRUE(sim::Calls().empty()) << "no platform call";
}

TEST_F(CPUSpeedTest, CrystalForEveryDivider) {
  for (uint32_t d = 0; d < 16; ++d) {
    SetActiveBank(1, 0, d);
    EXPECT_EQ(KVL_GetCPUSpeed(), static_cast<int>(19200 / (d + 1))) << d;
  }
}

// The division by the divider field plus one against the plain signed
// division, for every divider field and every L value: L * 19200 modulo 2^32
// is 256 * (75 * L modulo 2^24), so the 2^24 values of L's low 24 bits give
// every product there is, INT_MIN (L = 0x800000) and INT_MAX - 255 among them.
TEST(DividerDivision, ExactForEveryProductAndDivider) {
  for (uint32_t d = 0; d < kDividerFields; ++d) {
    const int32_t divisor = static_cast<int32_t>(d + 1);
    uint64_t wrong = 0;
    uint32_t firstWrong = 0;
    for (uint32_t l = 0; l < (1u << 24); ++l) {
      const auto product = static_cast<int32_t>(l * 19200u);
      if (DivideByDividerField(product, d) != product / divisor && wrong++ == 0) firstWrong = l;
    }
    EXPECT_EQ(wrong, 0u) << "divider field " << d << ", first wrong at L " << firstWrong;
  }
}

TEST_F(CPUSpeedTest, UnknownSourcesGiveZeroAndReadNoLValue) {
  for (uint32_t source = 5; source < 16; ++source) {
    SetActiveBank(0, source, 0);
    sim::ClearRecords();
    EXPECT_EQ(KVL_GetCPUSpeed(), 0) << source;
    EXPECT_EQ(sim::RegisterLog().size(), 2u);
  }
}

TEST_F(CPUSpeedTest, UnmappedBlocksGiveZeroAndTouchNoRegister) {
  KVL_DeInit();
  sim::ClearRecords();
  EXPECT_EQ(KVL_GetCPUSpeed(), 0);
  EXPECT_TRUE(sim::RegisterLog().empty());
  EXPECT_TRUE(sim::Faults().empty());
  ASSERT_EQ(KVL_Init(), 1);
}

// A phone identified as OEM XIP row `oemxip` with the PLL byte `pll` and radio row `radio`.
class SetCPUSpeedTest : public PhoneTest {
 protected:
  void Identify(uint32_t oemxip, uint8_t pll, uint32_t radio) {
    test::LoadOEMXIP(oemxip, pll);
    test::LoadRadio(test::kRadioRows[radio].versionAddr, test::kRadioRows[radio].version);
    ASSERT_EQ(KVL_Init(), 1);
    ASSERT_EQ(State.OEMXIPIndex, oemxip);
    ASSERT_EQ(State.RadioIndex, radio);
    sim::ClearRecords();
  }
  void TearDown() override {
    KVL_DeInit();
    PhoneTest::TearDown();
  }
  // Every platform call is a window pass of one byte or the sleep: returns
  // the patched addresses in the order written (each write followed by its read-back).
  std::vector<uint32_t> BytesPassed() {
    std::vector<uint32_t> pages;
    for (const auto& c : sim::Calls()) {
      if (c.op != Op::VirtualCopy) continue;
      unsigned w = 0, source = 0;
      std::sscanf(c.text.c_str(), "VirtualCopy(w%u, 0x%x", &w, &source);
      pages.push_back(source << 8);
    }
    return pages;
  }
};

TEST_F(SetCPUSpeedTest, WorkedSwitchSequence) {
  Identify(1, 2, 2);
  sim::SetRegister(kBankSelWordAddr, 1);
  sim::SetRegister(kSrcDivWordAddr, 0x00000021);  // bank 0 active: PLL2 / 2
  sim::ClearRecords();

  EXPECT_EQ(KVL_SetCPUSpeed(60, 0), 1);
  EXPECT_EQ(Accesses(), (std::vector<Access>{
                            {kBankSelWordAddr, false, 1},          // park on PLL1 / 2 in bank 1
                            {kSrcDivWordAddr, false, 0x00000021},
                            {kSrcDivWordAddr, true, 0x00C81121},
                            {kBankSelWordAddr, false, 1},          // bank 1 active
                            {kBankSelWordAddr, true, 0},
                            {test::LValueAddr(2), true, 60},       // PLL2's L value
                            {kBankSelWordAddr, false, 0},          // final setting into bank 0
                            {kSrcDivWordAddr, false, 0x00C81121},
                            {kSrcDivWordAddr, true, 0x00C81120},
                            {kBankSelWordAddr, false, 0},          // bank 0 active again
                            {kBankSelWordAddr, true, 1},
                        }));
  // The sleep lies between the L value store and the final setting.
  const auto calls = sim::CallTexts();
  EXPECT_EQ(calls.back(), "Sleep(10)");
  EXPECT_EQ(sim::CallCount(Op::Sleep), 1u);
  EXPECT_EQ(KVL_GetCPUSpeed(), 60 * 19200);

  // Radio bytes then the divider byte, each written then read back.
  EXPECT_EQ(BytesPassed(), (std::vector<uint32_t>{0x20010000, 0x20010000, 0x20010000, 0x20010000,
                                                  0x10001000, 0x10001000}));
  EXPECT_EQ(sim::PeekByte(0x20010010), 60);
  EXPECT_EQ(sim::PeekByte(0x20010014), 60);
  EXPECT_EQ(sim::PeekByte(0x10001000), 0);
  EXPECT_TRUE(sim::MessageBoxes().empty());
}

TEST_F(SetCPUSpeedTest, MultiplierClamp) {
  Identify(1, 2, 1);
  for (auto [multiplier, m] : {std::pair{0u, 55u}, {1u, 1u}, {63u, 63u}, {64u, 63u}, {0xFFFFFFFFu, 63u}, {42u, 42u}}) {
    SCOPED_TRACE(multiplier);
    EXPECT_EQ(KVL_SetCPUSpeed(multiplier, 3), 1);
    EXPECT_EQ(sim::PeekByte(0x20010000), m);
    EXPECT_EQ(sim::Register(test::LValueAddr(2)), m);
    EXPECT_EQ(sim::PeekByte(0x10001000), 3);
    EXPECT_EQ(KVL_GetCPUSpeed(), static_cast<int>(m * 19200 / 4));
  }
  EXPECT_TRUE(sim::MessageBoxes().empty());
}

TEST_F(SetCPUSpeedTest, PLL3PhoneWritesNoRadioByteAndEndsOnPLL3) {
  Identify(2, 3, 8);
  sim::SetRegister(kBankSelWordAddr, 0);
  EXPECT_EQ(KVL_SetCPUSpeed(50, 1), 1);
  // Row 8 names no multiplier byte; OS row 2 has two divider bytes.
  EXPECT_EQ(BytesPassed(), (std::vector<uint32_t>{0x10001000, 0x10001000, 0x10001000, 0x10001000}));
  EXPECT_EQ(sim::PeekByte(0x10001010), 1);
  EXPECT_EQ(sim::PeekByte(0x10001020), 1);
  EXPECT_EQ(sim::Register(test::LValueAddr(3)), 50u);
  EXPECT_EQ(sim::Register(test::LValueAddr(2)), 0u);
  EXPECT_EQ(sim::Register(kBankSelWordAddr), 0u);
  EXPECT_EQ(sim::Register(kSrcDivWordAddr) & 0xFF00, 0x3100u);
  EXPECT_EQ(KVL_GetCPUSpeed(), 50 * 19200 / 2);
}

TEST_F(SetCPUSpeedTest, RefusalsDoNothing) {
  Identify(1, 2, 1);
  const auto memory = sim::PeekMemory(0x20010000, 0x100);
  struct Case {
    const char* name;
    uint32_t oemxip, radio, pll;
    int divider;
  } const cases[] = {
      {"radio unidentified", 1, 0, 2, 0},  {"OS unidentified", 0, 1, 2, 0},
      {"PLL 0", 1, 1, 0, 0},               {"divider -1", 1, 1, 2, -1},
      {"divider 16", 1, 1, 2, 16},         {"divider 255", 1, 1, 2, 255},
      {"divider 256", 1, 1, 2, 256},       {"divider INT_MIN", 1, 1, 2, INT_MIN},
      {"divider INT_MAX", 1, 1, 2, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State.OEMXIPIndex = c.oemxip;
    State.RadioIndex = c.radio;
    State.PLLIndex = c.pll;
    EXPECT_EQ(KVL_SetCPUSpeed(60, c.divider), 0);
    EXPECT_TRUE(sim::Calls().empty());
    EXPECT_TRUE(sim::RegisterLog().empty());
  }
  EXPECT_EQ(sim::PeekMemory(0x20010000, 0x100), memory);

  // After KVL_DeInit the indices are still set, but the blocks are not mapped.
  State.OEMXIPIndex = 1;
  State.RadioIndex = 1;
  State.PLLIndex = 2;
  KVL_DeInit();
  sim::ClearRecords();
  EXPECT_EQ(KVL_SetCPUSpeed(60, 0), 0);
  EXPECT_TRUE(sim::Calls().empty());
  EXPECT_TRUE(sim::RegisterLog().empty());
  ASSERT_EQ(KVL_Init(), 1);
}

TEST_F(SetCPUSpeedTest, DividerFifteenIsTheLargestAccepted) {
  Identify(1, 2, 1);
  EXPECT_EQ(KVL_SetCPUSpeed(60, 15), 1);
  EXPECT_EQ(KVL_GetCPUSpeed(), 60 * 19200 / 16);
}

TEST_F(SetCPUSpeedTest, MismatchAndFailedWriteMessages) {
  Identify(1, 2, 2);
  sim::LoadMemory(0x20010010, "\x07", 1);
  sim::SetReadOnly(0x20010010, 1);  // keeps 7 whatever is written
  sim::FailCall(Op::VirtualAlloc, 3);  // the write of the second multiplier byte
  sim::LoadMemory(0x20010014, "\x09", 1);

  EXPECT_EQ(KVL_SetCPUSpeed(60, 2), 1);
  EXPECT_EQ(sim::MessageTexts(),
            (std::vector<std::u16string>{u"WritePhysMem() control error.\n(PLL-adr = 0x20010010, 7/60)",
                                         u"vmemory allocation error",
                                         u"WritePhysMem() control error.\n(PLL-adr = 0x20010014, 9/60)"}));
  const auto& boxes = sim::MessageBoxes();
  EXPECT_EQ(boxes[0].style, 0x10000u);
  EXPECT_EQ(boxes[0].caption, test::kCaption);
  EXPECT_EQ(boxes[1].style, 0x10004u);
  EXPECT_EQ(sim::PeekByte(0x10001000), 2);
  EXPECT_EQ(sim::Register(test::LValueAddr(2)), 60u) << "the switch still runs";
}

TEST_F(SetCPUSpeedTest, DividerMismatchAndFailedReadBack) {
  Identify(2, 2, 1);
  sim::SetReadOnly(0x10001020, 1);  // holds 0
  // The read-back of the first divider byte fails: no comparison for it.
  // Window passes: radio write, radio read, DIV1 write, DIV1 read (the 4th).
  sim::FailCall(Op::VirtualCopy, 4);
  EXPECT_EQ(KVL_SetCPUSpeed(60, 5), 1);
  EXPECT_EQ(sim::MessageTexts(),
            (std::vector<std::u16string>{u"vmemory copy error",
                                         u"WritePhysMem() control error.\n(DIV-adr = 0x10001020, 0/5)"}));
  EXPECT_EQ(sim::PeekByte(0x10001010), 5);
  EXPECT_EQ(KVL_GetCPUSpeed(), 60 * 19200 / 6);
}

TEST_F(SetCPUSpeedTest, ReadOnlyByteStaysWhenItsWindowCannotBeReleased) {
  Identify(1, 2, 2);
  sim::LoadMemory(0x20010010, "\x07", 1);
  sim::SetReadOnly(0x20010010, 1);
  sim::FailCall(Op::VirtualFree, 1);  // the release after the first multiplier write
  ExpectLeftBehind(1);
  EXPECT_EQ(KVL_SetCPUSpeed(60, 2), 1);
  EXPECT_EQ(sim::MessageTexts(),
            (std::vector<std::u16string>{u"vmemory free error",
                                         u"WritePhysMem() control error.\n(PLL-adr = 0x20010010, 7/60)"}));
  EXPECT_EQ(sim::PeekByte(0x20010010), 7);
}

}  // namespace
