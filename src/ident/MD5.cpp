#include "ident/MD5.h"

namespace {

// A 32-bit word that may alias bytes: used to load message words in place.
typedef uint32_t __attribute__((may_alias)) AliasedWord;

inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t RotateLeft(uint32_t x, unsigned s) { return (x << s) | (x >> (32 - s)); }

// Keeps the compiler from re-associating the sum that precedes it, so that
// the message word and constant are added off the chaining value's path.
#if defined(__GNUC__)
#define MD5_BARRIER(x) __asm__("" : "+r"(x))
#else
#define MD5_BARRIER(x) ((void)0)
#endif

// One step: a = b + ((a + f(b, c, d) + x + t) <<< s). The word and constant
// are added to a first, since they do not depend on b, c or d.
#define MD5_STEP_F(a, b, c, d, x, t, s) \
  a += (x) + (t);                       \
  MD5_BARRIER(a);                       \
  a += (d) ^ ((b) & ((c) ^ (d)));       \
  a = RotateLeft(a, s) + (b)
// G(b, c, d) = (b & d) | (c & ~d); the two terms are disjoint, so their sum is
// the same and the term without b is added first.
#define MD5_STEP_G(a, b, c, d, x, t, s) \
  a += (x) + (t);                       \
  MD5_BARRIER(a);                       \
  a += (c) & ~(d);                      \
  a += (b) & (d);                       \
  a = RotateLeft(a, s) + (b)
#define MD5_STEP_H(a, b, c, d, x, t, s) \
  a += (x) + (t);                       \
  MD5_BARRIER(a);                       \
  a += (b) ^ (c) ^ (d);                 \
  a = RotateLeft(a, s) + (b)
#define MD5_STEP_I(a, b, c, d, x, t, s) \
  a += (x) + (t);                       \
  MD5_BARRIER(a);                       \
  a += (c) ^ ((b) | ~(d));              \
  a = RotateLeft(a, s) + (b)

constexpr uint8_t kPadding[kMD5BlockBytes] = {0x80};

}  // namespace

void MD5Init(MD5Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count[0] = 0;
  context->count[1] = 0;
}

void MD5Transform(uint32_t state[4], const uint8_t block[kMD5BlockBytes]) {
  uint32_t w[16];
  const uint32_t* x;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if ((reinterpret_cast<uintptr_t>(block) & 3) == 0) {
    x = static_cast<const AliasedWord*>(static_cast<const void*>(block));
  } else
#endif
  {
    for (unsigned i = 0; i < 16; ++i) w[i] = LoadLE32(block + 4 * i);
    x = w;
  }

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  MD5_STEP_F(a, b, c, d, x[0], 0xd76aa478, 7);
  MD5_STEP_F(d, a, b, c, x[1], 0xe8c7b756, 12);
  MD5_STEP_F(c, d, a, b, x[2], 0x242070db, 17);
  MD5_STEP_F(b, c, d, a, x[3], 0xc1bdceee, 22);
  MD5_STEP_F(a, b, c, d, x[4], 0xf57c0faf, 7);
  MD5_STEP_F(d, a, b, c, x[5], 0x4787c62a, 12);
  MD5_STEP_F(c, d, a, b, x[6], 0xa8304613, 17);
  MD5_STEP_F(b, c, d, a, x[7], 0xfd469501, 22);
  MD5_STEP_F(a, b, c, d, x[8], 0x698098d8, 7);
  MD5_STEP_F(d, a, b, c, x[9], 0x8b44f7af, 12);
  MD5_STEP_F(c, d, a, b, x[10], 0xffff5bb1, 17);
  MD5_STEP_F(b, c, d, a, x[11], 0x895cd7be, 22);
  MD5_STEP_F(a, b, c, d, x[12], 0x6b901122, 7);
  MD5_STEP_F(d, a, b, c, x[13], 0xfd987193, 12);
  MD5_STEP_F(c, d, a, b, x[14], 0xa679438e, 17);
  MD5_STEP_F(b, c, d, a, x[15], 0x49b40821, 22);

  MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5);
  MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9);
  MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14);
  MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
  MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5);
  MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9);
  MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14);
  MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
  MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5);
  MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9);
  MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14);
  MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20);
  MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5);
  MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
  MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14);
  MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

  MD5_STEP_H(a, b, c, d, x[5], 0xfffa3942, 4);
  MD5_STEP_H(d, a, b, c, x[8], 0x8771f681, 11);
  MD5_STEP_H(c, d, a, b, x[11], 0x6d9d6122, 16);
  MD5_STEP_H(b, c, d, a, x[14], 0xfde5380c, 23);
  MD5_STEP_H(a, b, c, d, x[1], 0xa4beea44, 4);
  MD5_STEP_H(d, a, b, c, x[4], 0x4bdecfa9, 11);
  MD5_STEP_H(c, d, a, b, x[7], 0xf6bb4b60, 16);
  MD5_STEP_H(b, c, d, a, x[10], 0xbebfbc70, 23);
  MD5_STEP_H(a, b, c, d, x[13], 0x289b7ec6, 4);
  MD5_STEP_H(d, a, b, c, x[0], 0xeaa127fa, 11);
  MD5_STEP_H(c, d, a, b, x[3], 0xd4ef3085, 16);
  MD5_STEP_H(b, c, d, a, x[6], 0x04881d05, 23);
  MD5_STEP_H(a, b, c, d, x[9], 0xd9d4d039, 4);
  MD5_STEP_H(d, a, b, c, x[12], 0xe6db99e5, 11);
  MD5_STEP_H(c, d, a, b, x[15], 0x1fa27cf8, 16);
  MD5_STEP_H(b, c, d, a, x[2], 0xc4ac5665, 23);

  MD5_STEP_I(a, b, c, d, x[0], 0xf4292244, 6);
  MD5_STEP_I(d, a, b, c, x[7], 0x432aff97, 10);
  MD5_STEP_I(c, d, a, b, x[14], 0xab9423a7, 15);
  MD5_STEP_I(b, c, d, a, x[5], 0xfc93a039, 21);
  MD5_STEP_I(a, b, c, d, x[12], 0x655b59c3, 6);
  MD5_STEP_I(d, a, b, c, x[3], 0x8f0ccc92, 10);
  MD5_STEP_I(c, d, a, b, x[10], 0xffeff47d, 15);
  MD5_STEP_I(b, c, d, a, x[1], 0x85845dd1, 21);
  MD5_STEP_I(a, b, c, d, x[8], 0x6fa87e4f, 6);
  MD5_STEP_I(d, a, b, c, x[15], 0xfe2ce6e0, 10);
  MD5_STEP_I(c, d, a, b, x[6], 0xa3014314, 15);
  MD5_STEP_I(b, c, d, a, x[13], 0x4e0811a1, 21);
  MD5_STEP_I(a, b, c, d, x[4], 0xf7537e82, 6);
  MD5_STEP_I(d, a, b, c, x[11], 0xbd3af235, 10);
  MD5_STEP_I(c, d, a, b, x[2], 0x2ad7d2bb, 15);
  MD5_STEP_I(b, c, d, a, x[9], 0xeb86d391, 21);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD5Update(MD5Context* context, const uint8_t* data, uint32_t length) {
  uint32_t index = (context->count[0] >> 3) & (kMD5BlockBytes - 1);

  const uint32_t oldLow = context->count[0];
  context->count[0] += length << 3;
  if (context->count[0] < oldLow) context->count[1] += 1;
  context->count[1] += length >> 29;

  if (index > 0) {
    const uint32_t room = kMD5BlockBytes - index;
    if (length < room) {
      __builtin_memcpy(context->buffer + index, data, length);
      return;
    }
    __builtin_memcpy(context->buffer + index, data, room);
    MD5Transform(context->state, context->buffer);
    data += room;
    length -= room;
  }
  while (length >= kMD5BlockBytes) {
    MD5Transform(context->state, data);
    data += kMD5BlockBytes;
    length -= kMD5BlockBytes;
  }
  if (length > 0) __builtin_memcpy(context->buffer, data, length);
}

void MD5Final(uint8_t digest[kMD5DigestBytes], MD5Context* context) {
  uint8_t lengthBytes[8];
  StoreLE32(lengthBytes, context->count[0]);
  StoreLE32(lengthBytes + 4, context->count[1]);

  // Pad with 0x80 and zeros to 56 bytes modulo 64, then append the bit count.
  const uint32_t index = (context->count[0] >> 3) & (kMD5BlockBytes - 1);
  const uint32_t padLength = (index < 56) ? (56 - index) : (120 - index);
  MD5Update(context, kPadding, padLength);
  MD5Update(context, lengthBytes, 8);

  for (unsigned i = 0; i < 4; ++i) StoreLE32(digest + 4 * i, context->state[i]);

  volatile uint8_t* bytes = reinterpret_cast<volatile uint8_t*>(context);
  for (uint32_t i = 0; i < sizeof(MD5Context); ++i) bytes[i] = 0;
}
