// The one seam between the library and the operating system.
//
// Every operating-system operation that the library uses is declared here, and
// nothing else of the system is called. Exactly one backend is linked in:
//   - on the phone, the binding to COREDLL.dll and CEDDK.dll (imports by ordinal);
//   - on the host, the simulated phone (src/platform/sim).
// Arguments are passed in the order and with the meaning that the system gives
// them; the comment on each names the system library and ordinal.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Virtual memory (COREDLL.dll). Values the library passes:
inline constexpr uint32_t kMemReserve = 0x2000;      // allocation type: reserve only
inline constexpr uint32_t kMemRelease = 0x8000;      // free type: whole reservation
inline constexpr uint32_t kPageNoAccess = 0x01;
inline constexpr uint32_t kPageReadWrite = 0x04;
inline constexpr uint32_t kPageNoCache = 0x200;
inline constexpr uint32_t kPagePhysical = 0x400;     // source given as physical address >> 8

// Message box styles (COREDLL.dll #858).
inline constexpr uint32_t kMbYesNo = 0x00000004;
inline constexpr uint32_t kMbSetForeground = 0x00010000;

// #524: reserve (or commit) virtual address space. Returns the base or null.
void* PlatVirtualAlloc(void* address, uint32_t size, uint32_t allocationType, uint32_t protect);
// #560: map physical memory into reserved space. `source` is the physical
// address shifted right by 8 when `protect` has kPagePhysical. Non-zero on success.
int32_t PlatVirtualCopy(void* dest, uint32_t source, uint32_t size, uint32_t protect);
// #525: free virtual address space. Non-zero on success.
int32_t PlatVirtualFree(void* address, uint32_t size, uint32_t freeType);

// CEDDK.dll #8: map a physical I/O range; `physical` is a 64-bit physical
// address. Returns a pointer for uncached 32-bit access, or null.
volatile void* PlatMmMapIoSpace(uint64_t physical, uint32_t bytes, int32_t cacheEnable);
// CEDDK.dll #9: release a mapping made by PlatMmMapIoSpace, with the same byte count.
void PlatMmUnmapIoSpace(volatile void* mapped, uint32_t bytes);

// #858: modal message box. Blocks until the user closes it.
int32_t PlatMessageBox(void* ownerWindow, const char16_t* text, const char16_t* caption,
                       uint32_t style);
// #56: formatted print into 16-bit characters; the library uses %x and %d with
// 32-bit values only. Writes a terminating zero; returns the units written.
int32_t PlatWsprintf(char16_t* buffer, const char16_t* format, ...);

// #496: suspend the calling thread for at least `milliseconds`.
void PlatSleep(uint32_t milliseconds);
// #535: milliseconds since the system started (wraps at 2^32).
uint32_t PlatGetTickCount();
// #608: milliseconds spent idle since the system started (wraps at 2^32).
uint32_t PlatGetIdleTime();

// #1041, #1018: heap allocation and release.
void* PlatMalloc(uint32_t bytes);
void PlatFree(void* block);

// Register access. Not an operating-system call: on the phone a single aligned
// 32-bit volatile load or store; on the host the simulated phone performs and
// records it. Every access to a clock register goes through these two.
#if defined(KORVEL_PLATFORM_WINCE)
// On the phone, inline: the volatile access through the uncached mapping
// keeps the compiler from merging, splitting or dropping it.
inline uint32_t PlatRegRead32(const volatile uint32_t* reg) { return *reg; }
inline void PlatRegWrite32(volatile uint32_t* reg, uint32_t value) { *reg = value; }
#else
uint32_t PlatRegRead32(const volatile uint32_t* reg);
void PlatRegWrite32(volatile uint32_t* reg, uint32_t value);
#endif
