#include "platform/wince/Division.h"

namespace {

// Leading zero bits of a non-zero value (the clz instruction on ARMv5T).
uint32_t LeadingZeros(uint32_t x) { return static_cast<uint32_t>(__builtin_clz(x)); }

// Signed division as the unsigned one of the magnitudes, the signs put back
// modulo 2^N (so the most negative value by -1 gives itself).
template <typename Signed, typename Unsigned, Unsigned (*DivideUnsigned)(Unsigned, Unsigned, Unsigned*)>
Signed DivideSigned(Signed dividend, Signed divisor, Signed* remainder, Signed largest, Signed smallest) {
  if (divisor == 0) {
    if (remainder != nullptr) *remainder = dividend;
    return dividend > 0 ? largest : dividend < 0 ? smallest : 0;
  }
  const auto magnitude = [](Signed x) {
    const auto u = static_cast<Unsigned>(x);
    return x < 0 ? static_cast<Unsigned>(Unsigned{0} - u) : u;
  };
  const auto negated = [](Unsigned x, bool negate) { return static_cast<Signed>(negate ? Unsigned{0} - x : x); };
  Unsigned rest = 0;
  const Unsigned quotient = DivideUnsigned(magnitude(dividend), magnitude(divisor), &rest);
  if (remainder != nullptr) *remainder = negated(rest, dividend < 0);
  return negated(quotient, (dividend < 0) != (divisor < 0));
}

// Bit by bit: the 64-bit case, which the library meets only with a dividend
// or divisor of 2^32 or more. Only shifts by constants, which the compiler
// writes inline. After k steps the partial remainder is below 2^k (it is at
// most the dividend's top k bits), so shifting it never loses a bit.
uint64_t LongDivide(uint64_t dividend, uint64_t divisor, uint64_t* remainder) {
  uint64_t quotient = 0;
  uint64_t partial = 0;
  for (int bit = 0; bit < 64; ++bit) {
    partial = (partial << 1) | (dividend >> 63);
    dividend <<= 1;
    quotient <<= 1;
    if (partial >= divisor) {
      partial -= divisor;
      quotient |= 1;
    }
  }
  *remainder = partial;
  return quotient;
}

}  // namespace

extern "C" uint32_t DivideU32(uint32_t dividend, uint32_t divisor, uint32_t* remainder) {
  uint32_t quotient = 0;
  uint32_t rest = dividend;
  if (divisor == 0) {
    quotient = dividend == 0 ? 0 : ~0u;
  } else if ((divisor & (divisor - 1)) == 0) {  // a power of two: a shift
    quotient = dividend >> (31 - LeadingZeros(divisor));
    rest = dividend & (divisor - 1);
  } else if (dividend >= divisor) {
    // Align the divisor's top bit with the dividend's, then one quotient bit per step.
    uint32_t steps = LeadingZeros(divisor) - LeadingZeros(dividend);
    uint32_t shifted = divisor << steps;
    for (;;) {
      quotient <<= 1;
      if (rest >= shifted) {
        rest -= shifted;
        quotient |= 1;
      }
      if (steps == 0) break;
      --steps;
      shifted >>= 1;
    }
  }
  if (remainder != nullptr) *remainder = rest;
  return quotient;
}

extern "C" int32_t DivideS32(int32_t dividend, int32_t divisor, int32_t* remainder) {
  return DivideSigned<int32_t, uint32_t, DivideU32>(dividend, divisor, remainder, INT32_MAX, INT32_MIN);
}

extern "C" uint64_t DivideU64(uint64_t dividend, uint64_t divisor, uint64_t* remainder) {
  uint64_t quotient = 0;
  uint64_t rest = dividend;
  if (divisor == 0) {
    quotient = dividend == 0 ? 0 : ~uint64_t{0};
  } else if ((dividend >> 32) == 0 && (divisor >> 32) == 0) {
    uint32_t rest32 = 0;
    quotient = DivideU32(static_cast<uint32_t>(dividend), static_cast<uint32_t>(divisor), &rest32);
    rest = rest32;
  } else if (dividend >= divisor) {
    quotient = LongDivide(dividend, divisor, &rest);
  }
  if (remainder != nullptr) *remainder = rest;
  return quotient;
}

extern "C" int64_t DivideS64(int64_t dividend, int64_t divisor, int64_t* remainder) {
  return DivideSigned<int64_t, uint64_t, DivideU64>(dividend, divisor, remainder, INT64_MAX, INT64_MIN);
}

#if defined(__arm__)
// The run-time ABI's 32-bit routines. Those with both results return the
// quotient in r0 and the remainder in r1, as a 64-bit value is returned.
extern "C" {
int32_t __aeabi_idiv(int32_t dividend, int32_t divisor) { return DivideS32(dividend, divisor, nullptr); }

uint32_t __aeabi_uidiv(uint32_t dividend, uint32_t divisor) { return DivideU32(dividend, divisor, nullptr); }

uint64_t __aeabi_idivmod(int32_t dividend, int32_t divisor) {
  int32_t rest = 0;
  const int32_t quotient = DivideS32(dividend, divisor, &rest);
  return static_cast<uint32_t>(quotient) | uint64_t{static_cast<uint32_t>(rest)} << 32;
}

uint64_t __aeabi_uidivmod(uint32_t dividend, uint32_t divisor) {
  uint32_t rest = 0;
  const uint32_t quotient = DivideU32(dividend, divisor, &rest);
  return quotient | uint64_t{rest} << 32;
}
}
#endif
