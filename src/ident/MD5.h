// MD5 message digest (RFC 1321), computed incrementally over byte ranges.
// The context is owned by the caller and holds no pointers.
#pragma once

#include <stdint.h>

inline constexpr uint32_t kMD5DigestBytes = 16;
inline constexpr uint32_t kMD5BlockBytes = 64;

struct MD5Context {
  uint32_t state[4];  // chaining value A, B, C, D
  uint32_t count[2];  // message bits taken in, low word first (modulo 2^64)
  uint8_t buffer[kMD5BlockBytes];  // the block being filled
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const uint8_t* data, uint32_t length);
// Writes the 16-byte digest, then clears the whole context.
void MD5Final(uint8_t digest[kMD5DigestBytes], MD5Context* context);
