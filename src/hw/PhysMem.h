// The physical memory window: byte-exact copies between a buffer and physical
// memory through one-page mappings that live only while their bytes are copied.
#pragma once

#include <stdint.h>

inline constexpr uint32_t kPageSize = 4096;
inline constexpr uint32_t kPageOffsetMask = kPageSize - 1;

// Copy `count` bytes at physical `address` into `buffer`. 1 when every byte
// was copied (also for a count of 0), 0 after showing the failure's message.
int32_t ReadPhysMem(uint32_t address, void* buffer, uint32_t count);
// Copy `count` bytes from `buffer` to physical `address`. Results as ReadPhysMem.
int32_t WritePhysMem(uint32_t address, const void* buffer, uint32_t count);
