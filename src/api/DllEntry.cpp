#include <stdint.h>

// The load/unload notification handler: accepts every notification and does
// no work. In particular unloading does not release the register blocks.
extern "C" int32_t DllEntry(void* /*module*/, uint32_t /*reason*/, void* /*reserved*/) {
  return 1;
}
