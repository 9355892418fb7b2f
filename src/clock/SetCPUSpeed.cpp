#include "api/ErrorMessage.h"
#include "api/Korvel.h"
#include "api/LibraryState.h"
#include "clock/CPUSpeed.h"
#include "hw/ClockRegs.h"
#include "hw/PhysMem.h"
#include "ident/Catalog.h"
#include "platform/Platform.h"

namespace {

constexpr uint32_t kDefaultMultiplier = 55;  // what a multiplier of 0 stands for
constexpr uint32_t kMaxMultiplier = 63;
constexpr int32_t kMaxDivider = 15;          // the divider field holds 0..15
constexpr uint32_t kParkSource = kSourcePLL1;
constexpr uint32_t kParkDivider = 1;         // PLL1 divided by 2
constexpr uint32_t kSettleMilliseconds = 10;
constexpr uint32_t kMessageUnits = 100;

constexpr char16_t kPLLMismatchFormat[] = u"WritePhysMem() control error.\n(PLL-adr = 0x%x, %d/%d)";
constexpr char16_t kDIVMismatchFormat[] = u"WritePhysMem() control error.\n(DIV-adr = 0x%x, %d/%d)";

// Writes the low byte of `value` to `address`, reads it back into a cleared
// word, and shows a message when the word differs from the whole `value`.
// A failed write or read has shown its own message; a failed read is not compared.
void PatchByte(uint32_t address, uint32_t value, const char16_t* mismatchFormat) {
  const uint8_t byte = static_cast<uint8_t>(value);
  WritePhysMem(address, &byte, 1);

  uint8_t readBack = 0;
  if (ReadPhysMem(address, &readBack, 1) == 0) return;
  const uint32_t readBackWord = readBack;
  if (readBackWord == value) return;

  // A print that fails may leave the buffer as it was: show an empty text then.
  char16_t text[kMessageUnits];
  text[0] = 0;
  PlatWsprintf(text, mismatchFormat, address, readBackWord, value);
  ShowErrorMessage(text, kStyleError);
}

}  // namespace

void SwitchCPUClock(uint32_t multiplier, uint32_t divider, uint32_t pll) {
  LoadInactiveBank(kParkSource, kParkDivider);
  FlipBank();
  WriteLValue(pll == 3 ? 3 : 2, multiplier);
  PlatSleep(kSettleMilliseconds);
  LoadInactiveBank(pll, divider);
  FlipBank();
}

extern "C" int KVL_SetCPUSpeed(unsigned int multiplier, int divider) {
  if (State.RadioIndex == 0 || State.OEMXIPIndex == 0 || State.PLLIndex == 0) return 0;
  // Nothing is patched or switched unless both register blocks are mapped,
  // and a divider the field cannot hold is refused before anything is written.
  if (State.ClkSwitchRegs == nullptr || State.PLLRegs == nullptr) return 0;
  if (divider < 0 || divider > kMaxDivider) return 0;

  uint32_t m = multiplier;
  if (m == 0) {
    m = kDefaultMultiplier;
  } else if (m > kMaxMultiplier) {
    m = kMaxMultiplier;
  }
  const uint32_t dividerField = static_cast<uint32_t>(divider);

  const RadioEntry& radio = RadioTable[State.RadioIndex];
  if (radio.PLLAddr1 != 0) PatchByte(radio.PLLAddr1, m, kPLLMismatchFormat);
  if (radio.PLLAddr2 != 0) PatchByte(radio.PLLAddr2, m, kPLLMismatchFormat);

  // An identified row is fully known, and the catalog check refuses a known
  // row whose DIVAddr1 is 0: there is always a first divider byte.
  const OEMXIPEntry& oemxip = OEMXIPTable[State.OEMXIPIndex];
  PatchByte(oemxip.DIVAddr1, dividerField, kDIVMismatchFormat);
  if (oemxip.DIVAddr2 != 0) PatchByte(oemxip.DIVAddr2, dividerField, kDIVMismatchFormat);

  SwitchCPUClock(m, dividerField, State.PLLIndex);
  return 1;
}
