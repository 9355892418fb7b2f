/* Korvel.dll: read and set the CPU clock of the phone, identify its ROM builds,
 * and meter CPU load.
 *
 * Call KVL_Init once before using the clock, then the queries and
 * KVL_SetCPUSpeed in any order, and KVL_DeInit when done. Every export runs on
 * the caller's thread; call them from one thread at a time.
 *
 * This header is for host applications in C or C++; it needs nothing but the
 * compiler. The exports have C linkage and plain names; their ordinals are
 * 1 to 8 in the order declared below (alphabetical). */
#ifndef KORVEL_H
#define KORVEL_H

/* Text leaves the library as 16-bit little-endian units, one per character,
 * followed by one zero unit. */
#if defined(_WIN32_WCE) || defined(_MSC_VER)
typedef wchar_t KVL_WCHAR;
#elif defined(__cplusplus) && __cplusplus >= 201103L
typedef char16_t KVL_WCHAR;
#else
typedef unsigned short KVL_WCHAR;
#endif

#if defined(KORVEL_BUILDING_LIBRARY)
#define KVL_API
#elif defined(_WIN32_WCE) || defined(_WIN32)
#define KVL_API __declspec(dllimport)
#else
#define KVL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 1: release the clock register blocks and set the two control words to 1.
 *    The identification results survive. */
KVL_API void KVL_DeInit(void);

/* 2: CPU load in percent since the previous call (first call: since start-up).
 *    Not clamped: below 0 or above 100 when the counters say so. */
KVL_API int KVL_GetCPULoad(void);

/* 3: the CPU clock in kHz; 0 while a register block that it needs is not
 *    mapped, or for a clock source that it does not know. */
KVL_API int KVL_GetCPUSpeed(void);

/* 4: clear the control words, identify the OEM XIP build, its PLL and the
 *    radio build, and map the clock register blocks. 1 when both blocks are
 *    mapped, 0 otherwise. May show message boxes while identifying. */
KVL_API int KVL_Init(void);

/* 5, 6, 7: write the identified OEM XIP build name, the PLL name ("PLL0" to
 *    "PLL3") or the radio version as wide text into outText; always 1.
 *    outText needs room for 13 units (26 bytes); any alignment is fine. */
KVL_API int KVL_OEMXIPVersion(KVL_WCHAR* outText);
KVL_API int KVL_PLL(KVL_WCHAR* outText);
KVL_API int KVL_RadioVersion(KVL_WCHAR* outText);

/* 8: set the CPU clock to multiplier x 19200 kHz / (divider + 1).
 *    multiplier 0 means 55, above 63 means 63. 0 when refused (builds not
 *    identified, register blocks not mapped, divider outside 0..15), else 1. */
KVL_API int KVL_SetCPUSpeed(unsigned int multiplier, int divider);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_H */
