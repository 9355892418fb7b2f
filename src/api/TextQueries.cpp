#include "api/Korvel.h"
#include "api/LibraryState.h"
#include "ident/Catalog.h"

namespace {

constexpr char kPLLNames[4][5] = {"PLL0", "PLL1", "PLL2", "PLL3"};

// Each byte becomes one little-endian 16-bit unit, then one zero unit. Written
// one byte at a time so that the caller's storage need not be aligned.
void WriteWideText(const char* text, KVL_WCHAR* outText) {
  uint8_t* out = reinterpret_cast<uint8_t*>(outText);
  for (; *text != '\0'; ++text) {
    *out++ = static_cast<uint8_t>(*text);
    *out++ = 0;
  }
  *out++ = 0;
  *out = 0;
}

}  // namespace

extern "C" int KVL_OEMXIPVersion(KVL_WCHAR* outText) {
  WriteWideText(OEMXIPTable[State.OEMXIPIndex].Name, outText);
  return 1;
}

extern "C" int KVL_RadioVersion(KVL_WCHAR* outText) {
  WriteWideText(RadioTable[State.RadioIndex].Version, outText);
  return 1;
}

extern "C" int KVL_PLL(KVL_WCHAR* outText) {
  WriteWideText(kPLLNames[State.PLLIndex], outText);  // 0..3: identification stores no other value
  return 1;
}
