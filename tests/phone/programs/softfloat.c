/* A harness for the soft-float routines: its entry point applies one
 * operation to arrays of operands that the test writes into its memory, as
 * C operators on float and double, which the compiler turns into calls of
 * the run-time ABI's routines. Operands and results are bit patterns in
 * 64-bit words (a float in the low half). */
#include "SoftFloatOps.h"

typedef unsigned long long U64;

unsigned SoftFloatBatch(unsigned op, unsigned count);

static U64 buffers[3 * SOFT_FLOAT_BATCH];

static double D(U64 bits) {
  union { U64 u; double d; } v;
  v.u = bits;
  return v.d;
}
static float F(U64 bits) {
  union { unsigned u; float f; } v;
  v.u = (unsigned)bits;
  return v.f;
}
static U64 DBits(double d) {
  union { U64 u; double d; } v;
  v.d = d;
  return v.u;
}
static U64 FBits(float f) {
  union { unsigned u; float f; } v;
  v.f = f;
  return v.u;
}

/* One kind of operation on T, whose operands VALUE(bits) reads and whose results BITS(value) writes. */
#define SOFT_FLOAT_APPLY(NAME, T, VALUE, BITS)                      \
  static U64 NAME(unsigned kind, U64 x, U64 y) {                    \
    switch (kind) {                                                 \
      case kSfAdd: return BITS(VALUE(x) + VALUE(y));                \
      case kSfSub: return BITS(VALUE(x) - VALUE(y));                \
      case kSfMul: return BITS(VALUE(x) * VALUE(y));                \
      case kSfDiv: return BITS(VALUE(x) / VALUE(y));                \
      case kSfNeg: return BITS(-VALUE(x));                          \
      case kSfCmpEq: return VALUE(x) == VALUE(y);                   \
      case kSfCmpLt: return VALUE(x) < VALUE(y);                    \
      case kSfCmpLe: return VALUE(x) <= VALUE(y);                   \
      case kSfCmpGe: return VALUE(x) >= VALUE(y);                   \
      case kSfCmpGt: return VALUE(x) > VALUE(y);                    \
      case kSfCmpUn: return (U64)__builtin_isunordered(VALUE(x), VALUE(y)); \
      case kSfToInt: return (unsigned)(int)VALUE(x);                \
      case kSfToUnsigned: return (unsigned)VALUE(x);                \
      case kSfToLong: return (U64)(long long)VALUE(x);              \
      case kSfToUnsignedLong: return (U64)VALUE(x);                 \
      case kSfFromInt: return BITS((T)(int)(unsigned)x);            \
      case kSfFromUnsigned: return BITS((T)(unsigned)x);            \
      case kSfFromLong: return BITS((T)(long long)x);               \
      case kSfFromUnsignedLong: return BITS((T)x);                  \
      default: return 0;                                            \
    }                                                               \
  }

SOFT_FLOAT_APPLY(ApplyDouble, double, D, DBits)
SOFT_FLOAT_APPLY(ApplyFloat, float, F, FBits)

static U64 Apply(unsigned op, U64 x, U64 y) {
  if (op == kSfF2D) return DBits((double)F(x));
  if (op == kSfD2F) return FBits((float)D(x));
  if (op >= kSfFloat) return ApplyFloat(op - kSfFloat, x, y);
  return ApplyDouble(op - kSfDouble, x, y);
}

unsigned SoftFloatBatch(unsigned op, unsigned count) {
  if (op == kSfBuffers) return (unsigned)buffers;
  if (op >= kSfOpCount || count > SOFT_FLOAT_BATCH) return 0;
  for (unsigned i = 0; i < count; ++i) {
    buffers[2 * SOFT_FLOAT_BATCH + i] = Apply(op, buffers[i], buffers[SOFT_FLOAT_BATCH + i]);
  }
  return count;
}
