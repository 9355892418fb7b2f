/*
 * Opens and closes clock access: the control words are cleared before identification and mapping,
 * and set to 1 only after the blocks are released.
 */
#include "api/Korvel.h"
#include "api/LibraryState.h"
#include "hw/ClockRegs.h"
#include "ident/Identify.h"

namespace {
constexpr uint32_t kCtlWordsOpen = 0;
constexpr uint32_t kCtlWordsClosed = 1;
}  // namespace

extern "C" int KVL_Init(void) {
  WriteCtlWords(kCtlWordsOpen);
  State.OEMXIPIndex = IdentifyOEMXIP();
  State.RadioIndex = IdentifyRadio();  // filters on the PLLIndex just found
  return MapClockRegs();
}

extern "C" void KVL_DeInit(void) {
  UnmapClockRegs();
  WriteCtlWords(kCtlWordsClosed);
}
