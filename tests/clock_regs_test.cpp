// The clock registers: mapping lifetimes, control words, and the bank and
// L value operations, each access one aligned 32-bit load or store.
#include <gtest/gtest.h>

#include "hw/ClockRegs.h"
#include "support/TestPhone.h"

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

// Every register access so far; each must have been one 32-bit access.
std::vector<Access> Accesses() {
  std::vector<Access> accesses;
  for (const auto& a : sim::RegisterLog()) {
    EXPECT_EQ(a.width, 4) << "register access of another width";
    accesses.push_back({a.address, a.write, a.value});
  }
  return accesses;
}

class ClockRegsTest : public PhoneTest {
 protected:
  void MapBoth() {
    ASSERT_EQ(MapClockRegs(), 1);
    sim::ClearRecords();
  }
};

TEST_F(ClockRegsTest, MapsEachBlockOnceAndOnlyWhatIsMissing) {
  EXPECT_EQ(MapClockRegs(), 1);
  EXPECT_EQ(sim::CallTexts(), (std::vector<std::string>{"MmMapIoSpace(0xc0100100, 0x30, 0) -> io1",
                                                        "MmMapIoSpace(0xa8600300, 0x100, 0) -> io2"}));
  sim::ClearRecords();
  EXPECT_EQ(MapClockRegs(), 1);
  EXPECT_TRUE(sim::Calls().empty());
  UnmapClockRegs();
  EXPECT_EQ(sim::CallTexts(),
            (std::vector<std::string>{"MmUnmapIoSpace(io1, 0x30)", "MmUnmapIoSpace(io2, 0x100)"}));
  EXPECT_EQ(State.ClkSwitchRegs, nullptr);
  EXPECT_EQ(State.PLLRegs, nullptr);
  sim::ClearRecords();
  UnmapClockRegs();
  EXPECT_TRUE(sim::Calls().empty());
}

TEST_F(ClockRegsTest, FirstMappingFailureStopsBeforeThePLLBlock) {
  sim::FailCall(Op::MmMapIoSpace, 1);
  EXPECT_EQ(MapClockRegs(), 0);
  EXPECT_EQ(sim::CallCount(Op::MmMapIoSpace), 1u);
  EXPECT_EQ(State.ClkSwitchRegs, nullptr);
  EXPECT_EQ(State.PLLRegs, nullptr);
}

TEST_F(ClockRegsTest, SecondMappingFailureKeepsTheFirstAndTheNextCallMapsOnlyThePLLBlock) {
  sim::FailCall(Op::MmMapIoSpace, 2);
  EXPECT_EQ(MapClockRegs(), 0);
  EXPECT_NE(State.ClkSwitchRegs, nullptr);
  EXPECT_EQ(State.PLLRegs, nullptr);
  sim::ClearRecords();
  EXPECT_EQ(MapClockRegs(), 1);
  EXPECT_EQ(sim::CallTexts(), std::vector<std::string>{"MmMapIoSpace(0xa8600300, 0x100, 0) -> io2"});
  UnmapClockRegs();
  EXPECT_TRUE(sim::LiveIoMappings().empty());
}

TEST_F(ClockRegsTest, ControlWordsAreMappedForOneStoreEach) {
  WriteCtlWords(7);
  EXPECT_EQ(sim::CallTexts(),
            (std::vector<std::string>{"MmMapIoSpace(0xa8240800, 0x4, 0) -> io1", "MmUnmapIoSpace(io1, 0x4)",
                                      "MmMapIoSpace(0xa8250800, 0x4, 0) -> io2", "MmUnmapIoSpace(io2, 0x4)"}));
  EXPECT_EQ(Accesses(), (std::vector<Access>{{test::kCtlWordAAddr, true, 7}, {test::kCtlWordBAddr, true, 7}}));
  EXPECT_TRUE(sim::LiveIoMappings().empty());
}

TEST_F(ClockRegsTest, AControlWordThatCannotBeMappedIsSkipped) {
  for (uint32_t failing : {1u, 2u}) {
    sim::Reset();
    sim::FailCall(Op::MmMapIoSpace, failing);
    WriteCtlWords(1);
    const uint32_t written = failing == 1 ? test::kCtlWordBAddr : test::kCtlWordAAddr;
    EXPECT_EQ(Accesses(), (std::vector<Access>{{written, true, 1}}));
    EXPECT_EQ(sim::CallCount(Op::MmUnmapIoSpace), 1u);
    EXPECT_TRUE(sim::MessageBoxes().empty());
  }
}

struct BankCase {
  uint32_t bankSel;
  uint32_t srcDiv;
  uint32_t activeSource, activeDivider;
  uint32_t loaded;  // SrcDivWord stored by LoadInactiveBank(1, 1)
};

TEST_F(ClockRegsTest, BankCases) {
  const BankCase cases[] = {
      {0x00000001, 0xABCD5621, 2, 1, 0x00C81121},  // bank 0 active
      {0x00000000, 0xABCD5621, 5, 6, 0x00C85611},  // bank 1 active
      {0xFFFFFFFF, 0x00005621, 2, 1, 0x00C81121},  // other bank-select bits are not interpreted
      {0xFFFFFFFE, 0xFFFF0000, 0, 0, 0x00C80011},
  };
  MapBoth();
  for (const BankCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bankSel << " " << c.srcDiv);
    sim::SetRegister(kBankSelWordAddr, c.bankSel);
    sim::SetRegister(kSrcDivWordAddr, c.srcDiv);
    sim::ClearRecords();
    const BankSetting active = ReadActiveBank();
    EXPECT_EQ(active.Source, c.activeSource);
    EXPECT_EQ(active.Divider, c.activeDivider);
    EXPECT_EQ(Accesses(), (std::vector<Access>{{kBankSelWordAddr, false, c.bankSel},
                                                {kSrcDivWordAddr, false, c.srcDiv}}));
    sim::ClearRecords();
    LoadInactiveBank(1, 1);
    EXPECT_EQ(Accesses(), (std::vector<Access>{{kBankSelWordAddr, false, c.bankSel},
                                                {kSrcDivWordAddr, false, c.srcDiv},
                                                {kSrcDivWordAddr, true, c.loaded}}));
    EXPECT_EQ(sim::Register(kBankSelWordAddr), c.bankSel);
  }
  UnmapClockRegs();
}

TEST_F(ClockRegsTest, FlipBankTogglesOnlyBitZero) {
  MapBoth();
  for (auto [before, after] : {std::pair{0x3u, 0x2u}, {0x2u, 0x3u}, {0xFFFFFFFFu, 0xFFFFFFFEu}}) {
    sim::SetRegister(kBankSelWordAddr, before);
    sim::ClearRecords();
    FlipBank();
    EXPECT_EQ(Accesses(), (std::vector<Access>{{kBankSelWordAddr, false, before}, {kBankSelWordAddr, true, after}}));
  }
  UnmapClockRegs();
}

TEST_F(ClockRegsTest, LValuesOfEachPLL) {
  MapBoth();
  for (uint32_t pll = 0; pll < 4; ++pll) sim::SetRegister(test::LValueAddr(pll), 0xF0000000u + pll);
  for (uint32_t pll = 0; pll < 4; ++pll) EXPECT_EQ(ReadLValue(pll), 0xF0000000u + pll);  // unmasked
  sim::ClearRecords();
  WriteLValue(2, 60);
  WriteLValue(3, 63);
  EXPECT_EQ(Accesses(), (std::vector<Access>{{0xA860033C, true, 60}, {0xA8600358, true, 63}}));
  UnmapClockRegs();
}

// The simulated phone takes only aligned 32-bit accesses to its registers:
// any other is recorded as a fault and changes nothing (a load gives 0), so
// that a library that reached a register by halves or bytes is caught.
TEST_F(ClockRegsTest, TheSimulatedPhoneRefusesAllButAlignedWordAccesses) {
  const uint32_t lvalue2 = test::LValueAddr(2);
  struct Case {
    const char* Name;
    uint32_t Address;
    uint8_t Width;
    bool Write;
  } const cases[] = {
      {"halfword store to a clock register", kSrcDivWordAddr, 2, true},
      {"halfword store to its upper half", kSrcDivWordAddr + 2, 2, true},
      {"halfword store to an L value", lvalue2, 2, true},
      {"byte store", kBankSelWordAddr, 1, true},
      {"unaligned word store", lvalue2 + 1, 4, true},
      {"word store outside every register range", kSrcDivWordAddr - 4, 4, true},
      {"halfword load", kSrcDivWordAddr, 2, false},
      {"byte load", lvalue2 + 3, 1, false},
      {"unaligned word load", kBankSelWordAddr + 2, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    sim::SetRegister(kSrcDivWordAddr, 0x00C81121);
    sim::SetRegister(kBankSelWordAddr, 0x00000001);
    sim::SetRegister(lvalue2, 0x0000001B);
    sim::ClearRecords();
    EXPECT_EQ(sim::AccessRegister(c.Address, c.Width, c.Write, 0xFFFF), c.Write ? 0xFFFFu : 0u);
    EXPECT_EQ(sim::Register(kSrcDivWordAddr), 0x00C81121u);
    EXPECT_EQ(sim::Register(kBankSelWordAddr), 0x00000001u);
    EXPECT_EQ(sim::Register(lvalue2), 0x0000001Bu);
    ASSERT_EQ(sim::Faults().size(), 1u);
    EXPECT_NE(sim::Faults()[0].find("only aligned 32-bit accesses"), std::string::npos) << sim::Faults()[0];
    ASSERT_EQ(sim::RegisterLog().size(), 1u);
    EXPECT_EQ(sim::RegisterLog()[0].width, c.Width);
  }
  sim::ClearRecords();
  // The aligned word access that the others are refused beside.
  EXPECT_EQ(sim::AccessRegister(kSrcDivWordAddr, 4, true, 0x00C81120), 0x00C81120u);
  EXPECT_EQ(sim::Register(kSrcDivWordAddr), 0x00C81120u);
  EXPECT_EQ(sim::AccessRegister(lvalue2, 4, false, 0), 0x0000001Bu);
}

}  // namespace
