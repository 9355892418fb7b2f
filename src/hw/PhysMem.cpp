#include "hw/PhysMem.h"

#include "api/ErrorMessage.h"
#include "platform/Platform.h"

namespace {

constexpr uint32_t kWindowProtect = kPagePhysical | kPageNoCache | kPageReadWrite;  // 0x604
constexpr uint32_t kPhysicalShift = 8;  // the mapping takes the page address in units of 256 bytes

enum class CopyDirection { FromPhysical, ToPhysical };

// One pass per page touched: reserve a window, map the physical page into it
// uncached, copy this page's chunk, release the window. Stops at the first failure.
int32_t CopyPhysMem(uint32_t address, uint8_t* buffer, uint32_t count, CopyDirection direction) {
  if (count == 0) return 1;

  uint32_t pageBase = address & ~kPageOffsetMask;
  uint32_t offset = address & kPageOffsetMask;
  uint32_t done = 0;
  uint32_t remaining = count;

  for (;;) {
    void* window = PlatVirtualAlloc(nullptr, kPageSize, kMemReserve, kPageNoAccess);
    if (window == nullptr) {
      ShowErrorMessage(u"vmemory allocation error", kStyleMemoryError);
      return 0;
    }
    if (PlatVirtualCopy(window, pageBase >> kPhysicalShift, kPageSize, kWindowProtect) == 0) {
      PlatVirtualFree(window, 0, kMemRelease);
      ShowErrorMessage(u"vmemory copy error", kStyleMemoryError);
      return 0;
    }

    uint32_t chunk = kPageSize - offset;
    if (remaining < chunk) chunk = remaining;
    uint8_t* page = static_cast<uint8_t*>(window) + offset;
    if (direction == CopyDirection::FromPhysical) {
      __builtin_memcpy(buffer + done, page, chunk);
    } else {
      __builtin_memcpy(page, buffer + done, chunk);
    }

    if (PlatVirtualFree(window, 0, kMemRelease) == 0) {
      ShowErrorMessage(u"vmemory free error", kStyleMemoryError);
      return 0;
    }

    done += chunk;
    remaining -= chunk;
    if (remaining == 0) return 1;
    pageBase += kPageSize;
    offset = 0;
  }
}

}  // namespace

int32_t ReadPhysMem(uint32_t address, void* buffer, uint32_t count) {
  return CopyPhysMem(address, static_cast<uint8_t*>(buffer), count, CopyDirection::FromPhysical);
}

int32_t WritePhysMem(uint32_t address, const void* buffer, uint32_t count) {
  // The buffer is only read in this direction.
  return CopyPhysMem(address, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), count,
                     CopyDirection::ToPhysical);
}
