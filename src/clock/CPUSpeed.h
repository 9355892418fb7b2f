// Clock control: the current CPU clock, and moving the CPU onto a new one.
#pragma once

#include <stdint.h>

#include "hw/ClockRegs.h"

// Parks the CPU on PLL1 / 2, writes `multiplier` into the L value of PLL
// `pll` (3, otherwise 2), waits 10 ms and switches to PLL `pll` with `divider`.
void SwitchCPUClock(uint32_t multiplier, uint32_t divider, uint32_t pll);

// Division by a divider field plus one (1 to 16) as a multiplication, with no
// division routine (the core has no divide instruction). For a magnitude u of
// at most 2^31 and d <= 2^s: floor(u / d) = floor(u * M / 2^(32 + s)) with
// M = ceil(2^(32 + s) / d), exact since M * d - 2^(32 + s) < d and so the
// error u * (M * d - 2^(32 + s)) stays below 2^(32 + s). M lies in
// [2^32, 2^33): a row holds M - 2^32, and u * M / 2^32 is u plus the high
// word of u * (M - 2^32), which stays below 2^32.
struct DividerReciprocal {
  uint32_t Low;    // M - 2^32
  uint32_t Shift;  // s
};

inline constexpr uint32_t kDividerFields = kBankDividerMask + 1;

struct DividerReciprocalTable {
  DividerReciprocal Row[kDividerFields];
};

constexpr DividerReciprocalTable MakeDividerReciprocals() {
  DividerReciprocalTable table{};
  for (uint32_t d = 1; d <= kDividerFields; ++d) {
    uint32_t s = 0;
    while ((1u << s) < d) ++s;
    const uint64_t m = ((uint64_t{1} << (32 + s)) + d - 1) / d;
    table.Row[d - 1] = {static_cast<uint32_t>(m - (uint64_t{1} << 32)), s};
  }
  return table;
}

inline constexpr DividerReciprocalTable kDividerReciprocals = MakeDividerReciprocals();

// dividend / (dividerField + 1) for a field of 0 to 15, truncated toward zero
// as a signed 32-bit division gives it.
inline int32_t DivideByDividerField(int32_t dividend, uint32_t dividerField) {
  const DividerReciprocal r = kDividerReciprocals.Row[dividerField & kBankDividerMask];
  const uint32_t magnitude = dividend < 0 ? 0u - static_cast<uint32_t>(dividend) : static_cast<uint32_t>(dividend);
  const uint32_t high = static_cast<uint32_t>((uint64_t{magnitude} * r.Low) >> 32);
  const uint32_t quotient = (magnitude + high) >> r.Shift;
  return static_cast<int32_t>(dividend < 0 ? 0u - quotient : quotient);
}
