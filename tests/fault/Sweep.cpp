#include "fault/Sweep.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/TestCatalogPhone.h"

namespace fault {
namespace {

using sim::Op;

constexpr uint32_t kStyleError = 0x10000;
constexpr uint32_t kStyleMemoryError = 0x10004;

// The known OEM XIP rows of the test catalog (row 3's data is unknown).
struct OEMXIPRow {
  uint32_t row, regionAddr, regionSize;
};
// In the order the model tries them. Rows 1 and 2 name the same region, so a phone of row 2 has
// that region read twice before it matches.
constexpr OEMXIPRow kKnownOEMXIPRows[] = {
    {1, test::kSharedRegion, test::kSharedRegionSize},
    {2, test::kSharedRegion, test::kSharedRegionSize},
    {4, test::kRow4Region, test::kRow4RegionSize},
};
// Indexed by the state's OEM XIP index, 0 meaning no match. Text does not check the index, so a
// scenario's state must keep it within 0 to 4.
const char* const kOEMXIPNames[] = {"unidentified", "Test001", "Test002", "Test003", "Test004"};

// The registers whose values the sweep checks after every run.
const uint32_t kWatchedRegisters[] = {test::kSrcDivWordAddr, test::kBankSelWordAddr, test::LValueAddr(0),
                                      test::LValueAddr(1),   test::LValueAddr(2),      test::LValueAddr(3),
                                      test::kCtlWordAAddr,   test::kCtlWordBAddr};

// A message box reduced to what varies between messages; the caption and owner are constant and
// RunAndCheck checks them on their own.
struct Box {
  std::u16string text;
  uint32_t style;
  bool operator==(const Box&) const = default;
};
// googletest finds this by argument-dependent lookup when a comparison of boxes fails. The base is
// set back to decimal because std::hex stays in force on the stream.
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << '"' << sim::ToUtf8(b.text) << "\" style 0x" << std::hex << b.style << std::dec;
}

struct Store {
  uint32_t address, value;
  bool operator==(const Store&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Store& s) {
  return os << std::hex << "0x" << s.address << " <- 0x" << s.value << std::dec;
}

// Turns each char into one UTF-16 unit, which is right only for ASCII text.
std::u16string Wide(const std::string& text) { return {text.begin(), text.end()}; }

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// A platform call as the sweep compares it: the operation and the argument
// that says what it reaches.
std::string Key(const sim::Call& call) {
  // Stays 0 if the text does not match the pattern. The %*[^,] parts skip the first argument, so
  // it takes no part in the comparison. Sizes and times logged in decimal come out in hex like the
  // rest: a Sleep of 10 becomes "Sleep 0xa", the form the model records.
  unsigned value = 0;
  const char* text = call.text.c_str();
  switch (call.op) {
    case Op::VirtualCopy: std::sscanf(text, "VirtualCopy(%*[^,], 0x%x", &value); break;
    case Op::MmMapIoSpace: std::sscanf(text, "MmMapIoSpace(0x%x", &value); break;
    case Op::MmUnmapIoSpace: std::sscanf(text, "MmUnmapIoSpace(%*[^,], 0x%x", &value); break;
    case Op::Malloc: std::sscanf(text, "Malloc(%u", &value); break;
    case Op::Sleep: std::sscanf(text, "Sleep(%u", &value); break;
    default: return sim::OpName(call.op);
  }
  return std::string(sim::OpName(call.op)) + " " + Hex(value);
}

// These two calls only deliver a counter, and the model has no failure path for them, so the sweep
// never makes them fail. They are still compared as calls.
bool CanFail(Op op) { return op != Op::GetTickCount && op != Op::GetIdleTime; }

// ---------------------------------------------------------------------------
// The outcome the library's failure rules give for one scenario and fault,
// worked out from the state before the export and the phone's set-up.

class Expectation {
  // A reference, so the scenario's phone must outlive the model.
  const Phone& phone_;
  Fault fault_;
  // Calls made so far per operation, counted from the start of the export under test and not from
  // the preparation before it.
  std::map<Op, uint32_t> made_;

 public:
  Expectation(const Scenario& s, const StateView& before, const Fault& fault)
      : phone_(*s.phone), fault_(fault), state(before) {
    // Copied now because the target runs before the model does; by then the simulator's registers
    // already hold the target's stores.
    for (uint32_t a : kWatchedRegisters) registers[a] = sim::Register(a);
  }

  std::vector<std::string> calls;
  std::vector<Box> boxes;
  int result = 0;
  StateView state;
  // What a failed release leaves behind. These start at 0, so the preparation must not leave
  // anything behind itself.
  size_t reservationsLeft = 0, windowMappingsLeft = 0, heapBlocksLeft = 0;
  std::vector<uint32_t> ioLeft;        // I/O mappings whose release failed
  std::map<uint32_t, uint8_t> written;  // physical bytes written
  std::vector<Store> stores;           // register stores, in order
  std::map<uint32_t, uint32_t> registers;
  std::u16string queryText;            // of a text query

  // The order matters: IdentifyOEMXIP sets pllIndex, by which IdentifyRadio picks its rows. A
  // failed mapping makes the result 0 but leaves the indices found.
  void Init() {
    WriteCtlWords(0);
    state.oemxipIndex = IdentifyOEMXIP();
    state.radioIndex = IdentifyRadio();
    result = MapClockRegs();
  }

  // A block counts as unmapped even when its release fails; the mapping then shows up in ioLeft
  // instead. The indices and the load sample stay as they were.
  void DeInit() {
    if (state.clkSwitchMapped) Unmap(test::kSrcDivWordAddr, 0x30);
    state.clkSwitchMapped = false;
    if (state.pllMapped) Unmap(test::kPLLRegsAddr, 0x100);
    state.pllMapped = false;
    WriteCtlWords(1);
  }

  // Reads the active bank's byte: source in the high four bits, divisor less one in the low four.
  // With bank select 1, SrcDivWord 0x21 and L value 55 for PLL2, the source is 2 and the divisor
  // 2, giving 55 * 19200 / 2 = 528000. Unmapped blocks and sources above 4 give 0.
  void GetCPUSpeed() {
    result = 0;
    if (!state.clkSwitchMapped) return;
    const uint32_t bankSel = registers[test::kBankSelWordAddr];
    const uint32_t srcDiv = registers[test::kSrcDivWordAddr];
    const uint32_t active = (srcDiv >> ((bankSel & 1) ? 0 : 8)) & 0xFF;
    const uint32_t source = active >> 4, divisor = (active & 0xF) + 1;
    if (source == 0) {
      result = static_cast<int>(19200 / divisor);
    } else if (source <= 4 && state.pllMapped) {
      // Source 4 takes L value 0, the others their own. The product is cut to 32 bits and read as
      // signed before the division, so an L value of 111849 already gives a negative speed.
      const int64_t kHz = int64_t{registers[test::LValueAddr(source == 4 ? 0 : source)]} * 19200;
      result = static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(kHz)) / static_cast<int32_t>(divisor));
    }
  }

  void GetCPULoad(uint32_t idle, uint32_t tick) {
    Call(Op::GetIdleTime);
    Call(Op::GetTickCount);
    result = ReferenceLoad(state.lastIdle, state.lastTick, idle, tick);
    state.lastIdle = idle;
    state.lastTick = tick;
  }

  // Returns 0 without a call or a store unless all three indices are set, both register blocks are
  // mapped and the divider is 0 to 15. After that nothing stops it: a failed patch only shows
  // messages, and the result is still 1.
  void SetCPUSpeed(uint32_t multiplier, int32_t divider) {
    result = 0;
    if (state.radioIndex == 0 || state.oemxipIndex == 0 || state.pllIndex == 0) return;
    if (!state.clkSwitchMapped || !state.pllMapped || divider < 0 || divider > 15) return;
    // 0 selects the default of 55, and larger values are capped, so 100 becomes 63.
    const uint32_t m = multiplier == 0 ? 55 : std::min(multiplier, 63u);
    const auto& radio = test::kRadioRows[state.radioIndex];
    for (uint32_t a : {radio.pllAddr1, radio.pllAddr2}) {
      if (a != 0) Patch(a, m, "PLL");
    }
    for (uint32_t a : test::kDivAddr[state.oemxipIndex]) {
      if (a != 0) Patch(a, static_cast<uint32_t>(divider), "DIV");
    }
    const uint32_t p = state.pllIndex;
    // The clock moves to source 1 while the L value changes, then to the wanted source. From bank
    // select 1, SrcDivWord 0x21, PLL 2 and divider 0: 0x00C81121 is stored, the flip makes the
    // high byte active, the L value is written, 0x00C81120 is stored, and the second flip returns
    // to the low byte.
    LoadInactiveBank(1, 1);
    FlipBank();
    // Index 1 also goes to L value 2, so only L values 2 and 3 are ever stored, which
    // CheckRegisterStores relies on.
    RegStore(test::LValueAddr(p == 3 ? 3 : 2), m);
    Call(Op::Sleep, Hex(10));
    LoadInactiveBank(p, static_cast<uint32_t>(divider));
    FlipBank();
    result = 1;
  }

  void Text(TextQuery query) {
    result = 1;
    if (query == TextQuery::OEMXIPVersion) queryText = Wide(kOEMXIPNames[state.oemxipIndex]);
    if (query == TextQuery::RadioVersion) queryText = Wide(test::kRadioRows[state.radioIndex].version);
    if (query == TextQuery::PLL) queryText = Wide("PLL" + std::to_string(state.pllIndex));
  }

 private:
  // Records the call; false when the armed fault makes it fail.
  bool Call(Op op, const std::string& argument = "") {
    calls.push_back(argument.empty() ? sim::OpName(op) : std::string(sim::OpName(op)) + " " + argument);
    // Numbered from 1 per operation. With nth 2, call 2 alone fails; andLater makes calls 3, 4 and
    // so on fail too. A failing call is recorded like any other.
    const uint32_t n = ++made_[op];
    return !(fault_.armed && fault_.op == op && (n == fault_.nth || (fault_.andLater && n > fault_.nth)));
  }

  // A message box that fails is not shown; nothing else changes.
  void Show(const std::u16string& message, uint32_t style) {
    if (Call(Op::MessageBox)) boxes.push_back({message, style});
  }

  void RegStore(uint32_t address, uint32_t value) {
    stores.push_back({address, value});
    // Later steps of the same export work from this copy; the second LoadInactiveBank depends on
    // seeing the first flip.
    registers[address] = value;
  }

  void WriteCtlWords(uint32_t value) {
    for (uint32_t word : {test::kCtlWordAAddr, test::kCtlWordBAddr}) {
      if (!Call(Op::MmMapIoSpace, Hex(word))) continue;  // skipped, no message
      RegStore(word, value);
      Unmap(word, 4);
    }
  }

  void Unmap(uint32_t physical, uint32_t size) {
    if (!Call(Op::MmUnmapIoSpace, Hex(size))) ioLeft.push_back(physical);
  }

  // Maps only what is missing, so initialising again after a partial start maps just the PLL
  // block. If the clock-switch block fails, the PLL block is not tried.
  int MapClockRegs() {
    if (!state.clkSwitchMapped) {
      state.clkSwitchMapped = Call(Op::MmMapIoSpace, Hex(test::kSrcDivWordAddr));
      if (!state.clkSwitchMapped) return 0;
    }
    if (!state.pllMapped) {
      state.pllMapped = Call(Op::MmMapIoSpace, Hex(test::kPLLRegsAddr));
      if (!state.pllMapped) return 0;
    }
    return 1;
  }

  void LoadInactiveBank(uint32_t source, uint32_t divider) {
    // Bit 0 set means the low byte is active, so the inactive one is the high byte. GetCPUSpeed
    // uses the opposite shift.
    const uint32_t shift = (registers[test::kBankSelWordAddr] & 1) ? 8 : 0;
    const uint32_t kept = registers[test::kSrcDivWordAddr] & 0xFFFF & ~(0xFFu << shift);
    RegStore(test::kSrcDivWordAddr, kept | 0x00C80000 | (((source << 4) | divider) << shift));
  }

  void FlipBank() { RegStore(test::kBankSelWordAddr, registers[test::kBankSelWordAddr] ^ 1); }

  // One pass of the memory window over the page at `page`: calls `copy`
  // once the page is mapped. Returns whether the pass succeeded.
  template <typename Copy>
  bool Pass(uint32_t page, Copy copy) {
    if (!Call(Op::VirtualAlloc)) {
      Show(u"vmemory allocation error", kStyleMemoryError);
      return false;
    }
    // VirtualCopy takes a physical address divided by 256, so page 0x12345000 is passed as
    // 0x123450.
    if (!Call(Op::VirtualCopy, Hex(page >> 8))) {
      // No window was mapped yet, so a failed release here leaves a reservation but no mapping.
      if (!Call(Op::VirtualFree)) ++reservationsLeft;  // its result is not looked at
      Show(u"vmemory copy error", kStyleMemoryError);
      return false;
    }
    copy();
    const bool released = Call(Op::VirtualFree);
    // A ROM byte refuses what was written to it once its window is released,
    // also when the release fails.
    if (phone_.romPatchByte != 0 && page == (phone_.romPatchByte & ~0xFFFu)) written.erase(phone_.romPatchByte);
    // The copy has already happened, so a patch stays written although the pass counts as failed,
    // while a read is given up.
    if (!released) {
      ++reservationsLeft;
      ++windowMappingsLeft;
      Show(u"vmemory free error", kStyleMemoryError);
      return false;
    }
    return true;
  }

  // Reads [address, address + count); the pass of each page stops the read when it fails.
  template <typename Copy>
  bool Read(uint32_t address, uint32_t count, Copy copy) {
    // One pass per page touched: 4 bytes at 0x1FFE take two, for pages 0x1000 and 0x2000. The end
    // of the range must not overflow 32 bits, or the loop would not run.
    for (uint32_t page = address & ~0xFFFu; page < address + count; page += 0x1000) {
      if (!Pass(page, copy)) return false;
    }
    return true;
  }
  // For reads whose bytes the model does not need, only the platform calls they cause.
  bool Read(uint32_t address, uint32_t count) {
    return Read(address, count, [] {});
  }

  // The byte at `address` as the phone holds it now.
  uint8_t ByteNow(uint32_t address) {
    // The fallback looks at the phone after the target's run. It still gives the unpatched byte as
    // long as the target wrote only what `written` holds, and the memory comparison checks that.
    auto it = written.find(address);
    return it != written.end() ? it->second : sim::PeekByte(address);
  }

  void Patch(uint32_t address, uint32_t value, const char* kind) {
    const uint8_t byte = static_cast<uint8_t>(value);
    // The result is dropped on purpose: after a failed write pass the byte is still read back, and
    // the old value then leads to the control error message. A ROM byte holding 7 patched with 55
    // reports "7/55".
    Pass(address & ~0xFFFu, [&] { written[address] = byte; });
    uint32_t readBack = 0;
    if (!Read(address, 1, [&] { readBack = ByteNow(address); })) return;  // no comparison after a failed read-back
    if (readBack == value) return;
    char message[100];
    std::snprintf(message, sizeof message, "WritePhysMem() control error.\n(%s-adr = 0x%x, %d/%d)", kind, address,
                  static_cast<int32_t>(readBack), static_cast<int32_t>(value));
    // If formatting fails the box still appears, with empty text.
    Show(Call(Op::Wsprintf) ? Wide(message) : u"", kStyleError);
  }

  uint32_t IdentifyOEMXIP() {
    if (!Call(Op::Malloc, Hex(test::kOEMXIPBufferBytes))) {
      Show(u"buffer allocation error", kStyleError);
      return 0;
    }
    uint32_t match = 0;
    for (const OEMXIPRow& row : kKnownOEMXIPRows) {
      // A failed read shows two messages, the window's and this one, and moves on to the next row,
      // so the phone's own row can be missed and the result be 0.
      if (!Read(row.regionAddr, row.regionSize)) {
        Show(u"oemxip memory access error", kStyleError);
        continue;
      }
      // The phone's set-up decides the match, so the model need not look at the region's contents.
      if (row.row == phone_.oemxipRow) {
        match = row.row;
        break;
      }
    }
    if (match != 0) {
      const uint32_t address = test::PLLByteAddr(match);
      const uint8_t value = sim::PeekByte(address);
      // The read comes first, so its calls are made whatever the value is. A failed read or a
      // value above 3 gives 0. Without a match this is not reached, and pllIndex keeps what an
      // earlier initialisation found.
      state.pllIndex = Read(address, 1) && value <= 3 ? value : 0;
    }
    if (!Call(Op::Free)) ++heapBlocksLeft;
    return match;
  }

  uint32_t IdentifyRadio() {
    if (!Call(Op::Malloc, Hex(test::kRadioBufferBytes))) {
      Show(u"buffer allocation error", kStyleError);
      return 0;
    }
    uint32_t match = 0;
    // Starts at 1 because 0 is the result for no match.
    for (uint32_t r = 1; r < std::size(test::kRadioRows); ++r) {
      const auto& row = test::kRadioRows[r];
      // A skipped row costs no platform call, so a wrong pllIndex would show up as a difference in
      // the calls too.
      if (row.pllNum != state.pllIndex || row.versionAddr == 0) continue;  // other PLL, or data unknown
      const auto length = static_cast<uint32_t>(std::strlen(row.version));
      if (!Read(row.versionAddr, length)) {
        Show(u"radio memory access error", kStyleError);
        continue;
      }
      // Compared without the terminating null, over just the length that was read.
      if (sim::PeekMemory(row.versionAddr, length) == std::vector<uint8_t>(row.version, row.version + length)) {
        match = r;
        break;
      }
    }
    if (!Call(Op::Free)) ++heapBlocksLeft;
    return match;
  }
};

// ---------------------------------------------------------------------------

constexpr uint32_t kIdle = 1199, kTick = 5200;  // the counters every phone starts with

// The phone's memory for the test catalog, and its registers: bank 0 active
// with PLL2 / 2, PLL2 at 55, PLL3 at 40.
void LoadPhone(const Phone& phone) {
  sim::Reset();
  test::LoadOEMXIP(phone.oemxipRow, phone.pllByte);
  test::LoadRadio(phone.radioAddress, phone.radioText);
  if (phone.romPatchByte != 0) {
    sim::LoadMemory(phone.romPatchByte, "\x07", 1);
    sim::SetReadOnly(phone.romPatchByte, 1);
  }
  sim::SetRegister(test::kBankSelWordAddr, 1);
  sim::SetRegister(test::kSrcDivWordAddr, 0x21);
  sim::SetRegister(test::LValueAddr(2), 55);
  sim::SetRegister(test::LValueAddr(3), 40);
  sim::SetIdleTime(kIdle);
  sim::SetTickCount(kTick);
}

void Prepare(const Target& target, Before before) {
  switch (before) {
    case Before::Loaded: break;
    case Before::Initialised: target.init(); break;
    case Before::PartlyInitialised:
      // The number follows the order of mappings in Init and has to change with it. The fault is
      // cleared straight after, so that it cannot reach the measured export.
      sim::FailCall(Op::MmMapIoSpace, 4);  // the PLL block: after both control words and the clock-switch block
      target.init();
      sim::ClearFaultInjection();
      break;
    case Before::InitialisedAndDeInitialised:
      target.init();
      target.deInit();
      break;
  }
}

// Pages are joined in the order BackedPages lists them, so an offset divided by the page size is
// an index into that list.
std::vector<uint8_t> PhysicalSnapshot() {
  std::vector<uint8_t> bytes;
  for (uint32_t page : sim::BackedPages()) {
    const auto p = sim::PeekMemory(page, sim::kPageBytes);
    bytes.insert(bytes.end(), p.begin(), p.end());
  }
  return bytes;
}

// A guarded output buffer for the text queries: the text lands at `kOffset`
// (odd), and bytes outside what the query should write must stay as they were.
constexpr size_t kOffset = 3;
// Not zero, so that a missing terminating null is noticed.
constexpr uint8_t kGuard = 0xCC;

// Checks every register store of the run: control words only as initialising
// or tearing down sets them; SrcDivWord changes only in the inactive bank's
// byte (its high half written as 0x00C8); BankSelWord only in its bit 0; an
// L value only of PLL2 or PLL3.
void CheckRegisterStores() {
  uint32_t bankSel = 0, srcDiv = 0;
  bool bankSelRead = false, srcDivRead = false;
  for (const auto& a : sim::RegisterLog()) {
    // Only reads update these values. After its own bank flip the library must read the bank
    // select again, or its next store is judged by the old bank.
    if (!a.write) {
      if (a.address == test::kBankSelWordAddr) bankSel = a.value, bankSelRead = true;
      if (a.address == test::kSrcDivWordAddr) srcDiv = a.value, srcDivRead = true;
      continue;
    }
    if (a.address == test::kCtlWordAAddr || a.address == test::kCtlWordBAddr) {
      EXPECT_LE(a.value, 1u) << "control word store";
    } else if (a.address == test::kSrcDivWordAddr) {
      // A failed ASSERT leaves only this function; RunAndCheck goes on with its other comparisons.
      ASSERT_TRUE(bankSelRead && srcDivRead) << "SrcDivWord stored without reading it and the bank select first";
      const uint32_t inactive = 0xFFu << ((bankSel & 1) ? 8 : 0);
      // With bank select 1 and SrcDivWord 0x21 read, bits 8 to 15 are free and the rest must be
      // 0x00C80021.
      EXPECT_EQ(a.value & ~inactive, (srcDiv & 0xFFFF & ~inactive) | 0x00C80000) << "outside the inactive bank";
    } else if (a.address == test::kBankSelWordAddr) {
      ASSERT_TRUE(bankSelRead);
      EXPECT_EQ(a.value, bankSel ^ 1) << "BankSelWord store beyond its bit 0";
    } else {
      EXPECT_TRUE(a.address == test::LValueAddr(2) || a.address == test::LValueAddr(3))
          << "store to register " << Hex(a.address);
    }
  }
}

// Runs the scenario under `fault` and checks the outcome. Returns the calls made.
std::vector<sim::Call> RunAndCheck(const Target& target, const Scenario& s, const Fault& fault, Figures& figures) {
  SCOPED_TRACE(Describe(s) + ", " + Describe(fault));
  const int failuresBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();

  target.unload();
  LoadPhone(*s.phone);
  target.reload();
  Prepare(target, s.before);
  sim::ClearRecords();
  const StateView before = target.state();
  const auto memoryBefore = PhysicalSnapshot();
  std::map<uint32_t, uint32_t> registersBefore;
  for (uint32_t a : kWatchedRegisters) registersBefore[a] = sim::Register(a);

  Expectation expected(s, before, fault);
  if (fault.armed) sim::FailCall(fault.op, fault.nth, fault.andLater);

  int result = 0;
  uint8_t output[64];
  std::memset(output, kGuard, sizeof output);
  const auto text = [&](TextQuery query) {
    result = target.text(query, output, sizeof output, kOffset);
    expected.Text(query);
  };
  switch (s.call) {
    case Export::Init: result = target.init(), expected.Init(); break;
    case Export::DeInit: target.deInit(), expected.DeInit(); break;
    case Export::GetCPUSpeed: result = target.getCPUSpeed(), expected.GetCPUSpeed(); break;
    case Export::GetCPULoad: result = target.getCPULoad(), expected.GetCPULoad(kIdle, kTick); break;
    case Export::SetCPUSpeed:
      result = target.setCPUSpeed(s.multiplier, s.divider), expected.SetCPUSpeed(s.multiplier, s.divider);
      break;
    case Export::OEMXIPVersion: text(TextQuery::OEMXIPVersion); break;
    case Export::PLL: text(TextQuery::PLL); break;
    case Export::RadioVersion: text(TextQuery::RadioVersion); break;
  }
  const std::vector<sim::Call> calls(sim::Calls().begin(), sim::Calls().end());
  sim::ClearFaultInjection();

  EXPECT_EQ(result, expected.result);
  EXPECT_EQ(target.state(), expected.state);
  EXPECT_EQ(target.faults(), std::vector<std::string>{}) << "faults, or misuse of the platform";

  std::vector<std::string> keys;
  for (const auto& c : calls) keys.push_back(Key(c));
  EXPECT_EQ(keys, expected.calls) << "platform calls";

  std::vector<Box> boxes;
  for (const auto& m : sim::MessageBoxes()) {
    boxes.push_back({m.text, m.style});
    EXPECT_EQ(m.caption, u"Korvel: error message");
    EXPECT_EQ(m.owner, 0u);
  }
  EXPECT_EQ(boxes, expected.boxes) << "messages";

  EXPECT_EQ(sim::LiveReservations(), expected.reservationsLeft) << "window reservations left";
  EXPECT_EQ(sim::LiveWindowMappings(), expected.windowMappingsLeft) << "window mappings left";
  EXPECT_EQ(sim::LiveHeapBlocks(), expected.heapBlocksLeft) << "heap blocks left";

  // I/O mappings: the blocks the state holds, and those whose release failed.
  std::vector<uint32_t> io, expectedIo = expected.ioLeft;
  for (const auto& m : sim::LiveIoMappings()) io.push_back(m.physical);
  if (expected.state.clkSwitchMapped) expectedIo.push_back(test::kSrcDivWordAddr);
  if (expected.state.pllMapped) expectedIo.push_back(test::kPLLRegsAddr);
  std::sort(io.begin(), io.end());
  std::sort(expectedIo.begin(), expectedIo.end());
  EXPECT_EQ(io, expectedIo) << "live I/O mappings";

  // Physical memory: only the patch bytes written, with their values.
  auto memoryExpected = memoryBefore;
  const auto pages = sim::BackedPages();
  for (const auto& [address, value] : expected.written) {
    const auto page = std::find(pages.begin(), pages.end(), address & ~0xFFFu);
    if (page == pages.end()) {
      ADD_FAILURE() << "written byte " << Hex(address) << " lies in no backed page";
      continue;
    }
    memoryExpected[static_cast<size_t>(page - pages.begin()) * sim::kPageBytes + (address & 0xFFF)] = value;
  }
  const auto memoryAfter = PhysicalSnapshot();
  EXPECT_EQ(memoryAfter.size(), memoryExpected.size()) << "pages backed during the run";
  const auto diff = std::mismatch(memoryAfter.begin(), memoryAfter.end(), memoryExpected.begin(), memoryExpected.end());
  if (diff.first != memoryAfter.end() && diff.second != memoryExpected.end()) {
    const auto at = static_cast<size_t>(diff.first - memoryAfter.begin());
    ADD_FAILURE() << "physical byte " << Hex(pages[at / sim::kPageBytes] + static_cast<uint32_t>(at % sim::kPageBytes))
                  << " is " << int{*diff.first} << ", expected " << int{*diff.second};
  }

  // Registers: every store allowed, the stores as expected, the end values.
  CheckRegisterStores();
  std::vector<Store> stores;
  for (const auto& a : sim::RegisterLog()) {
    EXPECT_EQ(a.width, 4);
    if (a.write) stores.push_back({a.address, a.value});
  }
  EXPECT_EQ(stores, expected.stores) << "register stores";
  for (uint32_t a : kWatchedRegisters) EXPECT_EQ(sim::Register(a), expected.registers[a]) << "register " << Hex(a);

  if (s.call == Export::OEMXIPVersion || s.call == Export::PLL || s.call == Export::RadioVersion) {
    std::vector<uint8_t> want(sizeof output, kGuard);
    for (size_t i = 0; i <= expected.queryText.size(); ++i) {
      const char16_t unit = i < expected.queryText.size() ? expected.queryText[i] : 0;
      want[kOffset + 2 * i] = static_cast<uint8_t>(unit);
      want[kOffset + 2 * i + 1] = static_cast<uint8_t>(unit >> 8);
    }
    EXPECT_EQ(std::vector<uint8_t>(output, output + sizeof output), want) << "text written";
  }

  ++figures.runs;
  if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failuresBefore) {
    ++figures.failedRuns;
  }
  return calls;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const StateView& s) {
  return os << "{clk " << s.clkSwitchMapped << ", pll " << s.pllMapped << ", oemxip " << s.oemxipIndex << ", radio "
            << s.radioIndex << ", PLL " << s.pllIndex << ", load " << s.lastIdle << "/" << s.lastTick << "}";
}

std::string Describe(const Scenario& s) {
  // Both tables are indexed by enum value and must keep the order of Before and Export.
  static const char* const befores[] = {"loaded", "initialised", "partly initialised", "initialised and de-initialised"};
  static const char* const exports[] = {"KVL_Init",    "KVL_DeInit",        "KVL_GetCPUSpeed", "KVL_SetCPUSpeed",
                                        "KVL_GetCPULoad", "KVL_OEMXIPVersion", "KVL_PLL",         "KVL_RadioVersion"};
  std::ostringstream os;
  os << s.phone->name << ", " << befores[static_cast<int>(s.before)] << ": " << exports[static_cast<int>(s.call)];
  if (s.call == Export::SetCPUSpeed) os << "(" << s.multiplier << ", " << s.divider << ")";
  return os.str();
}

std::string Describe(const Fault& f) {
  if (!f.armed) return "no fault";
  return std::string(sim::OpName(f.op)) + " call " + std::to_string(f.nth) + (f.andLater ? " and later fail" : " fails");
}

// 100 less the idle share of the ticks since the last sample. From 0/0 to idle 1199 and tick 5200
// it is 100 - 119900 / 5200 = 100 - 23 = 77. No elapsed ticks, or a negative count, gives 100. The
// result is not clamped, so more idle time than ticks gives a negative load.
int32_t ReferenceLoad(uint32_t lastIdle, uint32_t lastTick, uint32_t idle, uint32_t tick) {
  // Differences modulo 2^32, brought into [-2^31, 2^31).
  auto delta = [](uint32_t now, uint32_t before) {
    // Handles a counter that wrapped: from 0xFFFFFFF0 to 0x10 the plain difference is -4294967264,
    // and adding 2^32 gives 32.
    int64_t d = int64_t{now} - int64_t{before};
    if (d >= (int64_t{1} << 31)) d -= int64_t{1} << 32;
    if (d < -(int64_t{1} << 31)) d += int64_t{1} << 32;
    return d;
  };
  const int64_t ticks = delta(tick, lastTick);
  if (ticks <= 0) return 100;
  const int64_t load = 100 - (100 * delta(idle, lastIdle)) / ticks;
  // The 32-bit result keeps the low 32 bits.
  int64_t low = load % (int64_t{1} << 32);
  // The remainder keeps the sign of the load, so it can lie beyond either end of the 32-bit range
  // and both corrections are needed.
  if (low >= (int64_t{1} << 31)) low -= int64_t{1} << 32;
  if (low < -(int64_t{1} << 31)) low += int64_t{1} << 32;
  return static_cast<int32_t>(low);
}

// An operation called n times without a fault gets 2n further runs: each call failing alone, and
// each failing with all later ones. The counts come from the fault-free run, so calls that appear
// only after a failure, such as an error box, get no runs of their own.
void Sweep(const Target& target, const Scenario& scenario, Figures& figures) {
  ++figures.scenarios;
  const auto baseline = RunAndCheck(target, scenario, Fault{}, figures);
  std::map<Op, uint32_t> count;
  for (const auto& c : baseline) {
    if (CanFail(c.op)) ++count[c.op];
  }
  for (const auto& [op, n] : count) {
    figures.injectionPoints += n;
    for (uint32_t nth = 1; nth <= n; ++nth) {
      for (bool andLater : {false, true}) RunAndCheck(target, scenario, Fault{true, op, nth, andLater}, figures);
    }
  }
}

// ---------------------------------------------------------------------------
// The host build of the library, linked in.

namespace {

// Pointers are reduced to whether they are set, so that the state compares alike for every target.
StateView HostState() {
  return StateView{State.ClkSwitchRegs != nullptr, State.PLLRegs != nullptr, State.OEMXIPIndex, State.RadioIndex,
                   State.PLLIndex, State.LoadSample.LastIdle, State.LoadSample.LastTick};
}

int HostQuery(TextQuery query, uint8_t* out) {
  auto* text = reinterpret_cast<KVL_WCHAR*>(out);
  switch (query) {
    case TextQuery::OEMXIPVersion: return KVL_OEMXIPVersion(text);
    case TextQuery::PLL: return KVL_PLL(text);
    case TextQuery::RadioVersion: return KVL_RadioVersion(text);
  }
  return 0;
}

int HostText(TextQuery query, uint8_t* buffer, size_t, size_t offset) { return HostQuery(query, buffer + offset); }

// A writable page followed by one that cannot be touched.
uint8_t* GuardedPageEnd() {
  // Mapped once and kept until the process ends. A write at or just past the returned address
  // faults at once instead of corrupting memory unnoticed.
  static uint8_t* const end = [] {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* base = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED || mprotect(static_cast<uint8_t*>(base) + page, page, PROT_NONE) != 0) std::abort();
    return static_cast<uint8_t*>(base) + page;
  }();
  return end;
}

int HostTextAtEnd(TextQuery query, uint8_t* buffer, size_t bytes, size_t offset) {
  // Ends the buffer at the last writable byte, so `bytes` may be at most one page. Copying in and
  // back carries the guard bytes along for the caller's comparison.
  uint8_t* at = GuardedPageEnd() - bytes;
  std::memcpy(at, buffer, bytes);
  const int result = HostQuery(query, at + offset);
  std::memcpy(buffer, at, bytes);
  return result;
}

}  // namespace

const Target& HostTarget() {
  static const Target target = {
      "host",
      [] {},
      [] { State = LibraryState{}; },
      HostState,
      [](uint32_t oemxip, uint32_t radio, uint32_t pll) {
        State.OEMXIPIndex = oemxip;
        State.RadioIndex = radio;
        State.PLLIndex = pll;
      },
      KVL_Init,
      KVL_DeInit,
      KVL_GetCPUSpeed,
      KVL_GetCPULoad,
      [](uint32_t m, int32_t d) { return KVL_SetCPUSpeed(m, d); },
      HostText,
      HostTextAtEnd,
      [] { return std::vector<std::string>(sim::Faults().begin(), sim::Faults().end()); },
  };
  return target;
}

std::string TargetName(const ::testing::TestParamInfo<const Target*>& info) {
  std::string name = info.param->name;
  // googletest allows only letters, digits and underscores in parameter names.
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

// The pointers refer to function-local statics and stay valid for the rest of the program.
std::vector<const Target*> Targets() {
#ifdef KORVEL_FAULT_EMULATED
  return {&HostTarget(), &EmulatedTarget()};
#else
  return {&HostTarget()};
#endif
}

}  // namespace fault
