#include "ident/MD5.h"

namespace {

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
#define MD5_BARRIER(x) __asm__("" : "+r"(x))

// On ARM, where registers are few and a 32-bit constant is no immediate:
// makes a pointer look changed, so that every message word is loaded where
// it is used (kept in registers, the 16 words spill to the stack) and every
// constant is one load from the table (not built from four immediates).
#if defined(__arm__)
#define MD5_FRESH(p) __asm__("" : "+r"(p))
#else
#define MD5_FRESH(p) ((void)0)
#endif

// One step: a = b + ((a + f(b, c, d) + x + t) <<< s). The word and constant
// are added to a first, since they do not depend on b, c or d; `addF` then
// adds the round function.
#define MD5_STEP(a, b, w, t, s, addF) \
  MD5_FRESH(x);                       \
  a += (w) + (t);                     \
  MD5_BARRIER(a);                     \
  addF;                               \
  a = RotateLeft(a, s) + (b)

#define MD5_STEP_F(a, b, c, d, w, t, s) MD5_STEP(a, b, w, t, s, a += (d) ^ ((b) & ((c) ^ (d))))
// G(b, c, d) = (b & d) | (c & ~d); the two terms are disjoint, so their sum is
// the same and the term without b is added first.
#define MD5_STEP_G(a, b, c, d, w, t, s) MD5_STEP(a, b, w, t, s, a += (c) & ~(d); a += (b) & (d))

// H(b, c, d) = b ^ c ^ d, and I(b, c, d) = c ^ (b | ~d), in two forms.
//
// On ARM (single issue: the instruction count is the cost), two H steps in a
// row take the same b ^ c (in the second it is c ^ d of its own names), so it
// is formed once per pair; and I = ~(c ^ (d & ~b)) is one bic and one eor,
// with a + ~z = a - z - 1, the 1 taken from the constant (kIBias).
//
// Elsewhere (several instructions a cycle: the chaining value's path is the
// cost), b, the newest value, comes in with the last operation of each step.
#if defined(__arm__)
#define MD5_H(b, c, d) (((b) ^ (c)) ^ (d))
#define MD5_H2(b, c, d) (((c) ^ (d)) ^ (b))
#define MD5_ADD_I(a, b, c, d) a -= (c) ^ ((d) & ~(b))
constexpr uint32_t kIBias = 1;
#else
#define MD5_H(b, c, d) (((c) ^ (d)) ^ (b))
#define MD5_H2(b, c, d) (((c) ^ (d)) ^ (b))
// I as it stands, and the constants unchanged: a 1 added with it would lie
// on the chaining value's path (clang adds it after the round function).
#define MD5_ADD_I(a, b, c, d) a += (c) ^ ((b) | ~(d))
constexpr uint32_t kIBias = 0;
#endif
#define MD5_STEP_H(a, b, c, d, w, t, s) MD5_STEP(a, b, w, t, s, a += MD5_H(b, c, d))
#define MD5_STEP_H2(a, b, c, d, w, t, s) MD5_STEP(a, b, w, t, s, a += MD5_H2(b, c, d))
// The table holds the constants of these steps less kIBias (see MD5_ADD_I).
#define MD5_STEP_I(a, b, c, d, w, t, s) MD5_STEP(a, b, w, t, s, MD5_ADD_I(a, b, c, d))

constexpr uint8_t kPadding[kMD5BlockBytes] = {0x80};

// The 64 step constants, floor(abs(sin(i + 1)) * 2^32), in step order; for
// the 16 steps of the last round less kIBias (see MD5_STEP_I).
constexpr uint32_t kStepConstants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244 - kIBias, 0x432aff97 - kIBias, 0xab9423a7 - kIBias, 0xfc93a039 - kIBias,
    0x655b59c3 - kIBias, 0x8f0ccc92 - kIBias, 0xffeff47d - kIBias, 0x85845dd1 - kIBias,
    0x6fa87e4f - kIBias, 0xfe2ce6e0 - kIBias, 0xa3014314 - kIBias, 0x4e0811a1 - kIBias,
    0xf7537e82 - kIBias, 0xbd3af235 - kIBias, 0x2ad7d2bb - kIBias, 0xeb86d391 - kIBias,
};


}  // namespace

void MD5Init(MD5Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count[0] = 0;
  context->count[1] = 0;
}

namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The message words are the block's bytes as they lie in memory: they are
// read in place, from blocks aligned to 4 bytes.
constexpr bool kWordsInPlace = true;
#else
constexpr bool kWordsInPlace = false;
#endif

inline bool WordAligned(const uint8_t* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

// Word `i` of the 16 at `p`, which is aligned to 4 bytes, in the machine's byte
// order. The bytes are copied into the word, which is defined whatever the
// type of the object they belong to; the copy is one aligned load.
inline uint32_t Word(const uint8_t* p, unsigned i) {
  uint32_t word;
  __builtin_memcpy(&word, static_cast<const uint8_t*>(__builtin_assume_aligned(p, 4)) + 4 * i, 4);
  return word;
}

// Folds `blocks` consecutive 64-byte blocks (at least one) into the chaining
// value, which stays in registers from one block to the next. Where words are
// read in place, `block` must be aligned to 4 bytes.
void MD5Transform(uint32_t state[4], const uint8_t* block, uint32_t blocks) {
  uint32_t s0 = state[0], s1 = state[1], s2 = state[2], s3 = state[3];
  uint32_t w[16];
  const uint8_t* x = kWordsInPlace ? block : reinterpret_cast<const uint8_t*>(w);
  do {
    if (!kWordsInPlace) {
      for (unsigned i = 0; i < 16; ++i) w[i] = LoadLE32(block + 4 * i);
      block += kMD5BlockBytes;
    }

    const uint32_t* k = kStepConstants;
    MD5_FRESH(k);

    uint32_t a = s0, b = s1, c = s2, d = s3;

    MD5_STEP_F(a, b, c, d, Word(x, 0), k[0], 7);
    MD5_STEP_F(d, a, b, c, Word(x, 1), k[1], 12);
    MD5_STEP_F(c, d, a, b, Word(x, 2), k[2], 17);
    MD5_STEP_F(b, c, d, a, Word(x, 3), k[3], 22);
    MD5_STEP_F(a, b, c, d, Word(x, 4), k[4], 7);
    MD5_STEP_F(d, a, b, c, Word(x, 5), k[5], 12);
    MD5_STEP_F(c, d, a, b, Word(x, 6), k[6], 17);
    MD5_STEP_F(b, c, d, a, Word(x, 7), k[7], 22);
    MD5_STEP_F(a, b, c, d, Word(x, 8), k[8], 7);
    MD5_STEP_F(d, a, b, c, Word(x, 9), k[9], 12);
    MD5_STEP_F(c, d, a, b, Word(x, 10), k[10], 17);
    MD5_STEP_F(b, c, d, a, Word(x, 11), k[11], 22);
    MD5_STEP_F(a, b, c, d, Word(x, 12), k[12], 7);
    MD5_STEP_F(d, a, b, c, Word(x, 13), k[13], 12);
    MD5_STEP_F(c, d, a, b, Word(x, 14), k[14], 17);
    MD5_STEP_F(b, c, d, a, Word(x, 15), k[15], 22);

    MD5_STEP_G(a, b, c, d, Word(x, 1), k[16], 5);
    MD5_STEP_G(d, a, b, c, Word(x, 6), k[17], 9);
    MD5_STEP_G(c, d, a, b, Word(x, 11), k[18], 14);
    MD5_STEP_G(b, c, d, a, Word(x, 0), k[19], 20);
    MD5_STEP_G(a, b, c, d, Word(x, 5), k[20], 5);
    MD5_STEP_G(d, a, b, c, Word(x, 10), k[21], 9);
    MD5_STEP_G(c, d, a, b, Word(x, 15), k[22], 14);
    MD5_STEP_G(b, c, d, a, Word(x, 4), k[23], 20);
    MD5_STEP_G(a, b, c, d, Word(x, 9), k[24], 5);
    MD5_STEP_G(d, a, b, c, Word(x, 14), k[25], 9);
    MD5_STEP_G(c, d, a, b, Word(x, 3), k[26], 14);
    MD5_STEP_G(b, c, d, a, Word(x, 8), k[27], 20);
    MD5_STEP_G(a, b, c, d, Word(x, 13), k[28], 5);
    MD5_STEP_G(d, a, b, c, Word(x, 2), k[29], 9);
    MD5_STEP_G(c, d, a, b, Word(x, 7), k[30], 14);
    MD5_STEP_G(b, c, d, a, Word(x, 12), k[31], 20);

    MD5_STEP_H(a, b, c, d, Word(x, 5), k[32], 4);
    MD5_STEP_H2(d, a, b, c, Word(x, 8), k[33], 11);
    MD5_STEP_H(c, d, a, b, Word(x, 11), k[34], 16);
    MD5_STEP_H2(b, c, d, a, Word(x, 14), k[35], 23);
    MD5_STEP_H(a, b, c, d, Word(x, 1), k[36], 4);
    MD5_STEP_H2(d, a, b, c, Word(x, 4), k[37], 11);
    MD5_STEP_H(c, d, a, b, Word(x, 7), k[38], 16);
    MD5_STEP_H2(b, c, d, a, Word(x, 10), k[39], 23);
    MD5_STEP_H(a, b, c, d, Word(x, 13), k[40], 4);
    MD5_STEP_H2(d, a, b, c, Word(x, 0), k[41], 11);
    MD5_STEP_H(c, d, a, b, Word(x, 3), k[42], 16);
    MD5_STEP_H2(b, c, d, a, Word(x, 6), k[43], 23);
    MD5_STEP_H(a, b, c, d, Word(x, 9), k[44], 4);
    MD5_STEP_H2(d, a, b, c, Word(x, 12), k[45], 11);
    MD5_STEP_H(c, d, a, b, Word(x, 15), k[46], 16);
    MD5_STEP_H2(b, c, d, a, Word(x, 2), k[47], 23);

    MD5_STEP_I(a, b, c, d, Word(x, 0), k[48], 6);
    MD5_STEP_I(d, a, b, c, Word(x, 7), k[49], 10);
    MD5_STEP_I(c, d, a, b, Word(x, 14), k[50], 15);
    MD5_STEP_I(b, c, d, a, Word(x, 5), k[51], 21);
    MD5_STEP_I(a, b, c, d, Word(x, 12), k[52], 6);
    MD5_STEP_I(d, a, b, c, Word(x, 3), k[53], 10);
    MD5_STEP_I(c, d, a, b, Word(x, 10), k[54], 15);
    MD5_STEP_I(b, c, d, a, Word(x, 1), k[55], 21);
    MD5_STEP_I(a, b, c, d, Word(x, 8), k[56], 6);
    MD5_STEP_I(d, a, b, c, Word(x, 15), k[57], 10);
    MD5_STEP_I(c, d, a, b, Word(x, 6), k[58], 15);
    MD5_STEP_I(b, c, d, a, Word(x, 13), k[59], 21);
    MD5_STEP_I(a, b, c, d, Word(x, 4), k[60], 6);
    MD5_STEP_I(d, a, b, c, Word(x, 11), k[61], 10);
    MD5_STEP_I(c, d, a, b, Word(x, 2), k[62], 15);
    MD5_STEP_I(b, c, d, a, Word(x, 9), k[63], 21);

    s0 += a;
    s1 += b;
    s2 += c;
    s3 += d;
    if (kWordsInPlace) x += kMD5BlockBytes;
  } while (--blocks != 0);
  state[0] = s0;
  state[1] = s1;
  state[2] = s2;
  state[3] = s3;
}

}  // namespace

void MD5Update(MD5Context* context, const uint8_t* data, uint32_t length) {
  // No bytes change nothing; `data` may then be null, and no copy may be given it.
  if (length == 0) return;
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
    MD5Transform(context->state, context->buffer, 1);
    data += room;
    length -= room;
  }
  if (kWordsInPlace && !WordAligned(data)) {
    // Unaligned input goes block by block through the (aligned) buffer.
    while (length >= kMD5BlockBytes) {
      __builtin_memcpy(context->buffer, data, kMD5BlockBytes);
      MD5Transform(context->state, context->buffer, 1);
      data += kMD5BlockBytes;
      length -= kMD5BlockBytes;
    }
  } else if (length >= kMD5BlockBytes) {
    const uint32_t blocks = length / kMD5BlockBytes;
    MD5Transform(context->state, data, blocks);
    data += blocks * kMD5BlockBytes;
    length -= blocks * kMD5BlockBytes;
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
