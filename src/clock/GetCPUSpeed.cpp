#include "api/Korvel.h"
#include "api/LibraryState.h"
#include "hw/ClockRegs.h"

extern "C" int KVL_GetCPUSpeed(void) {
  if (State.ClkSwitchRegs == nullptr) return 0;

  const BankSetting active = ReadActiveBank();
  const int32_t divisor = static_cast<int32_t>(active.Divider) + 1;

  if (active.Source == kSourceCrystal) return static_cast<int32_t>(kReferenceKHz) / divisor;
  if (active.Source > kSourcePLL0) return 0;  // no clock that the library knows
  if (State.PLLRegs == nullptr) return 0;

  const uint32_t pll = active.Source == kSourcePLL0 ? 0 : active.Source;
  // The product wraps modulo 2^32; the division is signed, truncating toward zero.
  const uint32_t output = ReadLValue(pll) * kReferenceKHz;
  return static_cast<int32_t>(output) / divisor;
}
