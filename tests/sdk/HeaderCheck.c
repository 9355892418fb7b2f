/* Korvel.h on its own, compiled as C89 and as C++ for the host and for the
 * phone: it needs nothing before it, may be included twice, and declares
 * every export with the types the DLL has. */
#include "Korvel.h"
#include "Korvel.h"

/* A negative array size fails the compilation. */
typedef char WideTextUnitsAreTwoBytes[sizeof(KVL_WCHAR) == 2 ? 1 : -1];
typedef char TextBufferHoldsTheLongestName[KVL_TEXT_UNITS >= 13 ? 1 : -1];

#if !defined(__cplusplus) && defined(__SIZEOF_WCHAR_T__) && __SIZEOF_WCHAR_T__ == 2
/* With the phone's 16-bit wchar_t, wide literals are KVL_WCHAR text in C. */
static const KVL_WCHAR kWide[] = L"PLL2";
const KVL_WCHAR* WideLiteral(void);
const KVL_WCHAR* WideLiteral(void) { return kWide; }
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
