/* Korvel.h on its own, compiled as C89 and as C++ for the host, the phone
 * and a Windows target, with and without the system compilers' macros: it
 * needs nothing before it, may be included twice, and declares every export
 * with the types the DLL has. */
#include "Korvel.h"
#include "Korvel.h"

/* A negative array size fails the compilation. */
typedef char WideTextUnitsAreTwoBytes[sizeof(KVL_WCHAR) == 2 ? 1 : -1];
typedef char TextBufferHoldsTheLongestName[KVL_TEXT_UNITS >= 13 ? 1 : -1];

#ifdef KVL_CHECK_WCHAR_TEXT
/* Where wchar_t is 16-bit and the header is to take it (in C always; in C++
 * with the system's macros), the system's wide text and literals pass to the
 * text queries as they are. */
#include <stddef.h>
static const wchar_t kWide[] = L"PLL2";
const KVL_WCHAR* WideLiteral(void);
const KVL_WCHAR* WideLiteral(void) { return kWide; }
int WideBuffer(void);
int WideBuffer(void) {
  wchar_t text[KVL_TEXT_UNITS];
  return KVL_PLL(text);
}
#endif

/* Each export, through a pointer of its exact type: a declaration that
 * differs in a parameter or result does not convert. */
static void (*const kDeInit)(void) = KVL_DeInit;
static int (*const kGetCPULoad)(void) = KVL_GetCPULoad;
static int (*const kGetCPUSpeed)(void) = KVL_GetCPUSpeed;
static int (*const kInit)(void) = KVL_Init;
static int (*const kOEMXIPVersion)(KVL_WCHAR*) = KVL_OEMXIPVersion;
static int (*const kPLL)(KVL_WCHAR*) = KVL_PLL;
static int (*const kRadioVersion)(KVL_WCHAR*) = KVL_RadioVersion;
static int (*const kSetCPUSpeed)(unsigned int, int) = KVL_SetCPUSpeed;

int CallEveryExport(void);
int CallEveryExport(void) {
  KVL_WCHAR text[KVL_TEXT_UNITS];
  int sum = kInit() + kGetCPUSpeed() + kGetCPULoad() + kSetCPUSpeed(40u, 1);
  sum += kOEMXIPVersion(text) + kPLL(text) + kRadioVersion(text);
  kDeInit();
  return sum;
}
