// The two build catalogs: every known OEM XIP build and every known radio
// build, as constant tables generated at build time from the catalog data
// files (see catalog/README.md).
//
// Each table has row 0 "unidentified" (address field 1), one row per known
// build, and a terminator row whose address field is 0. No row count is
// stored: a walk ends at the first row whose address field is 0.
//
// Rows whose addresses, sizes or digest are not known carry Known = 0: they
// keep their number and their text, are never a match and cost no memory read.
#pragma once

#include <stdint.h>

// Longest text in either catalog: 12 characters, plus the terminating zero.
inline constexpr uint32_t kCatalogTextMax = 12;

struct OEMXIPEntry {
  char Name[kCatalogTextMax + 1];
  uint32_t RegionAddr;   // physical address of the digested region; 0 ends the table
  uint32_t RegionSize;   // bytes in the region
  char MD5Hex[33];       // 32 lower-case hex digits, first digest byte first
  uint32_t DIVAddr1;     // divider byte; the PLL number byte lies at DIVAddr1 - 4
  uint32_t DIVAddr2;     // second divider byte, or 0
  uint32_t Known;        // 1 when every field above is known
};

struct RadioEntry {
  uint32_t PLLNum;       // the PLLIndex this row applies to
  uint32_t VersionAddr;  // physical address of the version text; 0 ends the table
  char Version[kCatalogTextMax + 1];
  uint32_t VersionLen;   // bytes of Version compared with radio memory
  uint32_t PLLAddr1;     // multiplier byte, or 0
  uint32_t PLLAddr2;     // second multiplier byte, or 0
  uint32_t Known;        // 1 when every field above is known
};

extern const OEMXIPEntry OEMXIPTable[];
extern const RadioEntry RadioTable[];
