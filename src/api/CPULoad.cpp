#include "api/Korvel.h"
#include "api/LibraryState.h"
#include "platform/Platform.h"

namespace {

// The difference of two counter readings, modulo 2^32, taken as a signed value
// (the conversion is modular), so that a counter wrap between them is harmless.
int32_t CounterDelta(uint32_t now, uint32_t before) { return static_cast<int32_t>(now - before); }

}  // namespace

extern "C" int KVL_GetCPULoad(void) {
  const uint32_t idle = PlatGetIdleTime();
  const uint32_t tick = PlatGetTickCount();

  const int32_t ticks = CounterDelta(tick, State.LoadSample.LastTick);
  int32_t load = 100;
  if (ticks > 0) {
    const int64_t idleTime = CounterDelta(idle, State.LoadSample.LastIdle);
    // The product is formed in 64 bits (|100 * idle| < 2^39), so it cannot
    // overflow; the division truncates toward zero. Only an idle time far
    // beyond the ticks gives a quotient outside 32 bits, and the 32-bit result
    // then takes it modulo 2^32.
    const int64_t idlePercent = (100 * idleTime) / ticks;
    load = static_cast<int32_t>(100 - idlePercent);
  }

  State.LoadSample.LastIdle = idle;
  State.LoadSample.LastTick = tick;
  return load;
}
