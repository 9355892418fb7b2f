// The library's single record of changing state, one per process, all zero
// when the library is loaded.
#pragma once

#include <stdint.h>

struct LoadCounters {
  uint32_t LastIdle;  // idle-time counter at the previous load query
  uint32_t LastTick;  // tick counter at the previous load query
};

struct LibraryState {
  volatile uint32_t* ClkSwitchRegs;  // clock-switch block mapping, null while not mapped
  volatile uint32_t* PLLRegs;        // PLL block mapping, null while not mapped
  LoadCounters LoadSample;  // counters at the previous load query
  uint32_t OEMXIPIndex;  // matched OEMXIPTable row, 0 = unidentified
  uint32_t RadioIndex;   // matched RadioTable row, 0 = unidentified
  uint32_t PLLIndex;     // PLL the identified ROM runs the CPU from, 0..3
};

extern LibraryState State;
