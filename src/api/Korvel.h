/* Korvel.dll: read and set the CPU clock of the phone, identify its ROM builds,
 * and meter CPU load.
 *
 * Call KVL_Init once before using the clock, then the queries and
 * KVL_SetCPUSpeed in any order, and KVL_DeInit when done. KVL_GetCPULoad
 * needs none of them.
 *
 * Threads: the library starts no thread and takes no lock. Every export runs
 * on the caller's thread and all of them share one state per process, so a
 * host calls them from one thread at a time.
 *
 * Messages: a failure that the user is to see is shown at once in a modal
 * message box (no owner window, caption "Korvel: error message") and blocks
 * the export until the user closes it; the answer is not used. Only KVL_Init
 * and KVL_SetCPUSpeed show any, as listed with each.
 *
 * This header is for host applications in C (C89 or later) or C++; it needs
 * nothing but the compiler. The exports have C linkage and plain names; their
 * ordinals are 1 to 8 in the order declared below (alphabetical), as
 * Korvel.def lists them. */
#ifndef KORVEL_H
#define KORVEL_H

/* Text leaves the library as 16-bit little-endian units, one per character,
 * followed by one zero unit. In C++ with the system's compilers, whose
 * wchar_t is 16-bit, that is wchar_t, so WCHAR text and L"" literals pass as
 * they are; elsewhere a 16-bit type of the language. In C the type is
 * unsigned short, which is the system's wchar_t in C (and gcc's with
 * -fshort-wchar), so WCHAR text passes there too. */
#if defined(__cplusplus) && (defined(_WIN32_WCE) || defined(_MSC_VER)) && \
    (defined(_MSC_VER) || (defined(__SIZEOF_WCHAR_T__) && __SIZEOF_WCHAR_T__ == 2))
typedef wchar_t KVL_WCHAR;
#elif defined(__cplusplus) && __cplusplus >= 201103L
typedef char16_t KVL_WCHAR;
#else
typedef unsigned short KVL_WCHAR;
#endif

/* Units a text query may write, its zero unit included: the longest name in
 * the catalogs has 12 characters. */
#define KVL_TEXT_UNITS 13

/* The system's compilers (and any compiler for a Windows target) call the
 * exports through the import address table. */
#if defined(_WIN32) || defined(_MSC_VER)
#define KVL_API __declspec(dllimport)
#else
#define KVL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 1: release the clock register blocks that KVL_Init mapped and set the two
 *    control words to 1. The identified builds survive: the text queries
 *    still report them. Shows no message; may be called at any time. */
KVL_API void KVL_DeInit(void);

/* 2: CPU load in percent since the previous call in this process, from the
 *    system's idle and tick counters; the first call gives the average since
 *    the system started. Poll it at a steady interval to get the load of each
 *    interval. 100 when no millisecond has passed. Not clamped: below 0 or
 *    above 100 when the counters say so. Needs no KVL_Init; shows nothing. */
KVL_API int KVL_GetCPULoad(void);

/* 3: the CPU clock in kHz, from the active bank of the clock-switch
 *    registers: 19200 / (divider + 1) when the CPU runs from the crystal,
 *    multiplier x 19200 / (divider + 1) when it runs from a PLL (the PLL's
 *    multiplier word as it stands; the product taken modulo 2^32, the
 *    quotient truncated toward zero). 0 while the clock-switch block is not
 *    mapped (before KVL_Init, after KVL_DeInit, or when KVL_Init could not
 *    map it), when the CPU runs from a PLL while the PLL block is not mapped,
 *    and for a clock source it does not know. A KVL_Init that mapped only the
 *    clock-switch block returned 0, yet the crystal's clock is still read.
 *    Reads at most three registers; changes nothing; shows nothing. */
KVL_API int KVL_GetCPUSpeed(void);

/* 4: clear the two control words, identify the OEM XIP build, its PLL and
 *    the radio build from the phone's memory, and map the clock register
 *    blocks. Returns 1 when both blocks are mapped, 0 otherwise (no message
 *    then). A phone whose builds are not in the catalogs still gives 1; the
 *    text queries then say "unidentified" and KVL_SetCPUSpeed refuses.
 *    May be repeated: it identifies again and maps only what is missing.
 *    May show "vmemory allocation error", "vmemory copy error" or
 *    "vmemory free error" (Yes and No buttons), and "buffer allocation error",
 *    "oemxip memory access error" or "radio memory access error" (OK). */
KVL_API int KVL_Init(void);

/* 5, 6, 7: write the identified OEM XIP build name ("unidentified" if none),
 *    the PLL name ("PLL0" to "PLL3"; "PLL0" until a build is identified) or
 *    the identified radio version ("unidentified" if none) as wide text into
 *    outText; always 1. No length is passed: outText needs room for
 *    KVL_TEXT_UNITS units (26 bytes); any alignment is fine. Shows nothing. */
KVL_API int KVL_OEMXIPVersion(KVL_WCHAR* outText);
KVL_API int KVL_PLL(KVL_WCHAR* outText);
KVL_API int KVL_RadioVersion(KVL_WCHAR* outText);

/* 8: set the CPU clock to multiplier x 19200 kHz / (divider + 1): patch the
 *    multiplier into the radio image and the divider into the OEM XIP image,
 *    reading each byte back, then switch the CPU over through PLL1 / 2 with a
 *    10 ms wait. multiplier 0 means 55, above 63 means 63; divider 0 to 15.
 *    Returns 0, having done nothing, when refused: the OEM XIP build, the
 *    radio build or the PLL not identified, the register blocks not mapped,
 *    or divider outside 0..15. Else 1, also after a byte read back wrong.
 *    May show "WritePhysMem() control error.\n(PLL-adr = 0x%x, %d/%d)" or
 *    "WritePhysMem() control error.\n(DIV-adr = 0x%x, %d/%d)" (address, byte
 *    read back, value written) and the three "vmemory" messages. */
KVL_API int KVL_SetCPUSpeed(unsigned int multiplier, int divider);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_H */
