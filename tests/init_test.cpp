// KVL_Init and KVL_DeInit: the whole road, every state of the mappings and
// every failure.
#include <gtest/gtest.h>

#include "api/Korvel.h"
#include "support/TestCatalogPhone.h"

namespace {

using sim::Op;
using test::PhoneTest;

std::u16string Query(int (*query)(KVL_WCHAR*)) {
  char16_t text[13] = {};
  EXPECT_EQ(query(reinterpret_cast<KVL_WCHAR*>(text)), 1);
  return text;
}

// Only the I/O mapping calls, in order.
std::vector<std::string> IoCalls() {
  std::vector<std::string> calls;
  for (const auto& c : sim::Calls()) {
    if (c.op == Op::MmMapIoSpace || c.op == Op::MmUnmapIoSpace) calls.push_back(c.text);
  }
  return calls;
}

struct CtlStore {
  uint32_t address, value;
  bool operator==(const CtlStore&) const = default;
};
std::vector<CtlStore> ControlWordStores() {
  std::vector<CtlStore> stores;
  for (const auto& a : sim::RegisterLog()) {
    if (a.write && (a.address == test::kCtlWordAAddr || a.address == test::kCtlWordBAddr)) {
      stores.push_back({a.address, a.value});
    }
  }
  return stores;
}

class InitTest : public PhoneTest {
 protected:
  void LoadLabPhone() {
    test::LoadOEMXIP(2, 2);
    test::LoadRadio(0x20000200, "3.43.25.19DE");
  }
};

TEST_F(InitTest, RoadOfInitOnAKnownPhone) {
  LoadLabPhone();
  EXPECT_EQ(KVL_Init(), 1);
  EXPECT_EQ(State.OEMXIPIndex, 2u);
  EXPECT_EQ(State.PLLIndex, 2u);
  EXPECT_EQ(State.RadioIndex, 2u);
  EXPECT_NE(State.ClkSwitchRegs, nullptr);
  EXPECT_NE(State.PLLRegs, nullptr);

  // Control words first, then identification, then the blocks.
  const auto calls = sim::CallTexts();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{"MmMapIoSpace(0xa8240800, 0x4, 0) -> io1", "MmUnmapIoSpace(io1, 0x4)",
                                      "MmMapIoSpace(0xa8250800, 0x4, 0) -> io2", "MmUnmapIoSpace(io2, 0x4)"}));
  EXPECT_EQ(calls[4], "Malloc(8292) -> h1");
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"MmMapIoSpace(0xc0100100, 0x30, 0) -> io3",
                                      "MmMapIoSpace(0xa8600300, 0x100, 0) -> io4"}));
  EXPECT_EQ(ControlWordStores(), (std::vector<CtlStore>{{test::kCtlWordAAddr, 0}, {test::kCtlWordBAddr, 0}}));
  EXPECT_TRUE(sim::MessageBoxes().empty());
  EXPECT_EQ(Query(KVL_OEMXIPVersion), u"Test002");
  EXPECT_EQ(Query(KVL_RadioVersion), u"3.43.25.19");
  EXPECT_EQ(Query(KVL_PLL), u"PLL2");
  KVL_DeInit();
}

TEST_F(InitTest, RepeatedInitMapsNothingNewButClearsAndIdentifiesAgain) {
  LoadLabPhone();
  ASSERT_EQ(KVL_Init(), 1);
  sim::ClearRecords();
  EXPECT_EQ(KVL_Init(), 1);
  EXPECT_EQ(IoCalls(), (std::vector<std::string>{"MmMapIoSpace(0xa8240800, 0x4, 0) -> io5", "MmUnmapIoSpace(io5, 0x4)",
                                                 "MmMapIoSpace(0xa8250800, 0x4, 0) -> io6", "MmUnmapIoSpace(io6, 0x4)"}));
  EXPECT_EQ(ControlWordStores(), (std::vector<CtlStore>{{test::kCtlWordAAddr, 0}, {test::kCtlWordBAddr, 0}}));
  EXPECT_EQ(sim::CallCount(Op::Malloc), 2u);  // both walks ran again
  EXPECT_EQ(State.RadioIndex, 2u);
  KVL_DeInit();
}

TEST_F(InitTest, DeInitFromEveryStateReleasesWhatIsMappedAndSetsTheControlWords) {
  // Released (nothing mapped yet), twice.
  for (int i = 0; i < 2; ++i) {
    sim::ClearRecords();
    KVL_DeInit();
    EXPECT_EQ(sim::CallCount(Op::MmUnmapIoSpace), 2u) << "only the control words' mappings";
    EXPECT_EQ(ControlWordStores(), (std::vector<CtlStore>{{test::kCtlWordAAddr, 1}, {test::kCtlWordBAddr, 1}}));
  }
  // Mapped.
  LoadLabPhone();
  ASSERT_EQ(KVL_Init(), 1);
  sim::ClearRecords();
  KVL_DeInit();
  const auto io = IoCalls();
  ASSERT_EQ(io.size(), 6u);
  EXPECT_EQ(io[0], "MmUnmapIoSpace(io7, 0x30)");  // after the two earlier tear-downs' io1 to io4
  EXPECT_EQ(io[1], "MmUnmapIoSpace(io8, 0x100)");
  EXPECT_EQ(ControlWordStores(), (std::vector<CtlStore>{{test::kCtlWordAAddr, 1}, {test::kCtlWordBAddr, 1}}));
  EXPECT_TRUE(sim::LiveIoMappings().empty());
  // The identification survives.
  EXPECT_EQ(Query(KVL_OEMXIPVersion), u"Test002");
  EXPECT_EQ(Query(KVL_RadioVersion), u"3.43.25.19");
  EXPECT_EQ(Query(KVL_PLL), u"PLL2");
}

TEST_F(InitTest, PLLBlockFailureLeavesClockSwitchMappedAndTheNextInitMapsOnlyWhatIsMissing) {
  LoadLabPhone();
  sim::FailCall(Op::MmMapIoSpace, 4);  // control words are the first two, then the clock-switch block
  EXPECT_EQ(KVL_Init(), 0);
  EXPECT_NE(State.ClkSwitchRegs, nullptr);
  EXPECT_EQ(State.PLLRegs, nullptr);
  EXPECT_EQ(State.OEMXIPIndex, 2u) << "the identification stays set";
  EXPECT_EQ(State.RadioIndex, 2u);
  EXPECT_TRUE(sim::MessageBoxes().empty());
  // The crystal needs no PLL block; a PLL source does, and its L value is not read.
  EXPECT_EQ(KVL_GetCPUSpeed(), 19200);
  sim::SetRegister(test::kSrcDivWordAddr, 0x2100);  // bank 1 active: PLL2
  sim::ClearRecords();
  EXPECT_EQ(KVL_GetCPUSpeed(), 0);
  EXPECT_EQ(sim::RegisterLog().size(), 2u);
  sim::ClearRecords();

  EXPECT_EQ(KVL_Init(), 1);
  const auto io = IoCalls();
  ASSERT_EQ(io.size(), 5u);
  EXPECT_EQ(io[4], "MmMapIoSpace(0xa8600300, 0x100, 0) -> io6");
  sim::ClearRecords();
  KVL_DeInit();
  EXPECT_EQ(sim::CallCount(Op::MmUnmapIoSpace), 4u);
  EXPECT_TRUE(sim::LiveIoMappings().empty());
}

TEST_F(InitTest, ClockSwitchFailureDoesNotTryThePLLBlock) {
  LoadLabPhone();
  sim::FailCall(Op::MmMapIoSpace, 3);
  EXPECT_EQ(KVL_Init(), 0);
  EXPECT_EQ(sim::CallCount(Op::MmMapIoSpace), 3u);
  EXPECT_EQ(State.ClkSwitchRegs, nullptr);
  EXPECT_EQ(State.PLLRegs, nullptr);
  EXPECT_EQ(KVL_SetCPUSpeed(60, 0), 0) << "refused while the blocks are not mapped";
}

TEST_F(InitTest, ControlWordMappingFailuresChangeNothingElse) {
  LoadLabPhone();
  sim::FailCall(Op::MmMapIoSpace, 1);
  EXPECT_EQ(KVL_Init(), 1);
  EXPECT_EQ(ControlWordStores(), (std::vector<CtlStore>{{test::kCtlWordBAddr, 0}}));
  EXPECT_TRUE(sim::MessageBoxes().empty());
  KVL_DeInit();
}

TEST_F(InitTest, UnknownPhoneStillMapsAndReturnsOne) {
  test::LoadOEMXIP(0, 0);
  test::LoadRadio(0x20000100, "1.11.30F");
  EXPECT_EQ(KVL_Init(), 1);
  EXPECT_EQ(State.OEMXIPIndex, 0u);
  EXPECT_EQ(State.RadioIndex, 0u);
  EXPECT_EQ(Query(KVL_OEMXIPVersion), u"unidentified");
  EXPECT_EQ(Query(KVL_RadioVersion), u"unidentified");
  EXPECT_EQ(Query(KVL_PLL), u"PLL0");
  EXPECT_TRUE(sim::MessageBoxes().empty());
  EXPECT_EQ(KVL_SetCPUSpeed(60, 0), 0);
  KVL_DeInit();
}

TEST_F(InitTest, LaterInitWithoutAnOEMXIPMatchKeepsThePLLFoundBefore) {
  test::LoadOEMXIP(1, 3);
  test::LoadRadio(0x20000500, "0.24.30.24");
  ASSERT_EQ(KVL_Init(), 1);
  EXPECT_EQ(State.OEMXIPIndex, 1u);
  EXPECT_EQ(State.PLLIndex, 3u);
  EXPECT_EQ(State.RadioIndex, 8u);

  test::LoadOEMXIP(0, 0);  // the OS image no longer matches any row
  ASSERT_EQ(KVL_Init(), 1);
  EXPECT_EQ(State.OEMXIPIndex, 0u);
  EXPECT_EQ(State.PLLIndex, 3u);
  EXPECT_EQ(State.RadioIndex, 8u) << "the radio walk filters on the PLL found before";
  EXPECT_EQ(Query(KVL_PLL), u"PLL3");
  EXPECT_EQ(Query(KVL_OEMXIPVersion), u"unidentified");
  EXPECT_EQ(KVL_SetCPUSpeed(60, 0), 0);
  KVL_DeInit();
}

TEST_F(InitTest, IdentificationFailuresNeverEndInitEarly) {
  // The OS walk cannot get its buffer; the radio walk and the mapping still run.
  sim::FailCall(Op::Malloc, 1);
  EXPECT_EQ(KVL_Init(), 1);
  EXPECT_EQ(sim::MessageTexts(), std::vector<std::u16string>{u"buffer allocation error"});
  EXPECT_EQ(State.OEMXIPIndex, 0u);
  EXPECT_EQ(sim::CallCount(Op::Malloc), 2u);
  EXPECT_NE(State.PLLRegs, nullptr);
  KVL_DeInit();
}

}  // namespace
