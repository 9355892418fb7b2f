#include "api/Korvel.h"
#include "api/LibraryState.h"
#include "clock/CPUSpeed.h"
#include "hw/ClockRegs.h"

extern "C" int KVL_GetCPUSpeed(void) {
  if (State.ClkSwitchRegs == nullptr) return 0;

  const BankSetting active = ReadActiveBank();

  uint32_t output = kReferenceKHz;
  if (active.Source != kSourceCrystal) {
    if (active.Source > kSourcePLL0) return 0;  // no clock that the library knows
    if (State.PLLRegs == nullptr) return 0;
    const uint32_t pll = active.Source == kSourcePLL0 ? 0 : active.Source;
    output = ReadLValue(pll) * kReferenceKHz;  // wraps modulo 2^32
  }
  // A signed division, truncating toward zero.
  return DivideByDividerField(static_cast<int32_t>(output), active.Divider);
}
