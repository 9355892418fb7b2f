// Integer division for the phone build. The ARMv5T core has no divide
// instruction, so the compiler calls the run-time ABI's division routines
// (__aeabi_idiv and the rest) for / and %; the phone build links these, which
// Division.cpp and DivisionAbi.S define over the routines below, so that
// every routine in the image has a prolog and an epilog of the forms the
// system's unwinder reads. The routines use shifts, subtraction and the
// clz instruction only, and so never call themselves.
//
// Each returns the quotient, truncated toward zero, and stores the remainder
// (with the dividend's sign) where `remainder` points, if it is not null:
// dividend == quotient * divisor + remainder, computed modulo 2^32 or 2^64.
// The most negative dividend divided by -1 gives itself, remainder 0 (the
// quotient modulo 2^N). Division by zero, which the library never does,
// gives the saturated quotient that the run-time ABI recommends (the type's
// largest value for a positive dividend, its smallest for a negative one,
// 0 for 0; unsigned: all ones unless the dividend is 0) and the dividend as
// the remainder.
#pragma once

#include <stdint.h>

extern "C" {
uint32_t DivideU32(uint32_t dividend, uint32_t divisor, uint32_t* remainder);
int32_t DivideS32(int32_t dividend, int32_t divisor, int32_t* remainder);
uint64_t DivideU64(uint64_t dividend, uint64_t divisor, uint64_t* remainder);
int64_t DivideS64(int64_t dividend, int64_t divisor, int64_t* remainder);
}
