// The phone backend of the platform seam: every operation of
// platform/Platform.h calls the system routine through its import slot
// (ImportSlots.S), which the loader fills in when it loads the library.
// PlatWsprintf, which has variable arguments, is forwarded in Forwarders.S.
//
// For 32-bit arguments and results the compiler's calling convention is the
// system's. The one 64-bit argument, the physical address of MmMapIoSpace,
// comes first and so travels in r0 (low word) and r1 (high word), where the
// system expects its 8-byte physical address.
#include "platform/Platform.h"

extern "C" {
// COREDLL.dll
extern void (*ImpSleep)(uint32_t milliseconds);
extern void* (*ImpVirtualAlloc)(void* address, uint32_t size, uint32_t allocationType,
                                uint32_t protect);
extern int32_t (*ImpVirtualFree)(void* address, uint32_t size, uint32_t freeType);
extern uint32_t (*ImpGetTickCount)();
extern int32_t (*ImpVirtualCopy)(void* dest, uint32_t source, uint32_t size, uint32_t protect);
extern uint32_t (*ImpGetIdleTime)();
extern int32_t (*ImpMessageBoxW)(void* ownerWindow, const char16_t* text, const char16_t* caption,
                                 uint32_t style);
extern void (*ImpFree)(void* block);
extern void* (*ImpMalloc)(uint32_t bytes);
// CEDDK.dll
extern void* (*ImpMmMapIoSpace)(uint64_t physical, uint32_t bytes, int32_t cacheEnable);
extern void (*ImpMmUnmapIoSpace)(void* mapped, uint32_t bytes);
}

void* PlatVirtualAlloc(void* address, uint32_t size, uint32_t allocationType, uint32_t protect) {
  return ImpVirtualAlloc(address, size, allocationType, protect);
}

int32_t PlatVirtualCopy(void* dest, uint32_t source, uint32_t size, uint32_t protect) {
  return ImpVirtualCopy(dest, source, size, protect);
}

int32_t PlatVirtualFree(void* address, uint32_t size, uint32_t freeType) {
  return ImpVirtualFree(address, size, freeType);
}

volatile void* PlatMmMapIoSpace(uint64_t physical, uint32_t bytes, int32_t cacheEnable) {
  return ImpMmMapIoSpace(physical, bytes, cacheEnable);
}

void PlatMmUnmapIoSpace(volatile void* mapped, uint32_t bytes) {
  // The system routine takes a plain pointer; the mapping is only released.
  ImpMmUnmapIoSpace(const_cast<void*>(mapped), bytes);
}

int32_t PlatMessageBox(void* ownerWindow, const char16_t* text, const char16_t* caption,
                       uint32_t style) {
  return ImpMessageBoxW(ownerWindow, text, caption, style);
}

void PlatSleep(uint32_t milliseconds) { ImpSleep(milliseconds); }

uint32_t PlatGetTickCount() { return ImpGetTickCount(); }

uint32_t PlatGetIdleTime() { return ImpGetIdleTime(); }

void* PlatMalloc(uint32_t bytes) { return ImpMalloc(bytes); }

void PlatFree(void* block) { ImpFree(block); }
