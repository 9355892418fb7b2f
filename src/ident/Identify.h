// Build identification: which OEM XIP build and radio build the phone runs,
// and from which PLL the OEM XIP build runs the CPU.
#pragma once

#include <stdint.h>

// Walks OEMXIPTable and returns the first row whose region digests to the
// row's digest, or 0. On a match it reads the PLL number byte into PLLIndex.
uint32_t IdentifyOEMXIP();
// Walks the RadioTable rows whose PLLNum equals PLLIndex and returns the first
// whose version text radio memory holds, or 0.
uint32_t IdentifyRadio();
