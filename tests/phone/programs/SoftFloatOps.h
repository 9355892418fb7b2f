/* The operations of the soft-float harness (softfloat.c), shared with its
 * test: the same kinds for double and for float, then the conversions
 * between the two. */
#ifndef SOFT_FLOAT_OPS_H
#define SOFT_FLOAT_OPS_H

enum SoftFloatKind {
  kSfAdd, kSfSub, kSfMul, kSfDiv, kSfNeg,
  kSfCmpEq, kSfCmpLt, kSfCmpLe, kSfCmpGe, kSfCmpGt, kSfCmpUn,
  kSfToInt, kSfToUnsigned, kSfToLong, kSfToUnsignedLong,
  kSfFromInt, kSfFromUnsigned, kSfFromLong, kSfFromUnsignedLong,
  kSfKinds
};

enum SoftFloatOp {
  kSfBuffers = 0,                  /* the address of the operand and result arrays */
  kSfDouble = 1,                   /* kSfDouble + kind: on double */
  kSfFloat = kSfDouble + kSfKinds, /* kSfFloat + kind: on float */
  kSfF2D = kSfFloat + kSfKinds,
  kSfD2F,
  kSfOpCount
};

/* Operands and results per call: three arrays of this many 64-bit words. */
#define SOFT_FLOAT_BATCH 4096

#endif
