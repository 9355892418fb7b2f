// Clock control: the current CPU clock, and moving the CPU onto a new one.
#pragma once

#include <stdint.h>

// Parks the CPU on PLL1 / 2, writes `multiplier` into the L value of PLL
// `pll` (3, otherwise 2), waits 10 ms and switches to PLL `pll` with `divider`.
void SwitchCPUClock(uint32_t multiplier, uint32_t divider, uint32_t pll);
