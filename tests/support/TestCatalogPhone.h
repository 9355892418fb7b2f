// A simulated phone laid out for the test catalog (tests/data/catalog).
#pragma once

#include "support/TestPhone.h"

namespace test {

// OEM XIP rows of the test catalog.
inline constexpr uint32_t kSharedRegion = 0x10010000;  // rows 1 and 2
inline constexpr uint32_t kSharedRegionSize = 8292;    // three pages
inline constexpr uint32_t kRow4Region = 0x10020000;
inline constexpr uint32_t kRow4RegionSize = 5000;      // two pages
inline constexpr uint32_t kRow5Region = 0x10060000;    // row 5: its divider byte is unknown
inline constexpr uint32_t kRow5RegionSize = 4096;
inline constexpr uint32_t kDivAddr[5][2] = {{0, 0}, {0x10001000, 0}, {0x10001010, 0x10001020}, {0, 0},
                                            {0x10001030, 0}};
inline uint32_t PLLByteAddr(uint32_t row) { return kDivAddr[row][0] - 4; }
inline constexpr uint32_t kOEMXIPBufferBytes = 8292;

// Radio rows of the test catalog.
inline constexpr uint32_t kRadioPage = 0x20000000;
inline constexpr uint32_t kPatchPage = 0x20010000;
inline constexpr uint32_t kRadioBufferBytes = 12;
struct RadioRow {
  uint32_t pllNum;
  uint32_t versionAddr;
  const char* version;
  uint32_t pllAddr1, pllAddr2;
};
inline constexpr RadioRow kRadioRows[9] = {
    {0, 1, "unidentified", 1, 1},
    {2, 0x20000100, "1.11.30F", 0x20010000, 0},
    {2, 0x20000200, "3.43.25.19", 0x20010010, 0x20010014},
    {2, 0x20000200, "3.43.25.19DE", 0x20010010, 0x20010014},
    {2, 0x20000300, "1.96.10WU", 0x20010020, 0x20010024},
    {2, 0, "2.00.00XX", 0, 0},  // data unknown
    {2, 0x20000401, "1.96.10WU", 0x20010030, 0x20010034},
    {2, 0x20000500, "0.24.30.24", 0x20010040, 0},
    {3, 0x20000500, "0.24.30.24", 0, 0},
};

// Lays out an OS image whose shared region holds the bytes of row
// `oemxipRow` (1, 2 or 4; 0 for bytes that match no row) and whose PLL byte
// holds `pllByte`; the divider bytes and the radio page are backed too.
inline void LoadOEMXIP(uint32_t oemxipRow, uint8_t pllByte) {
  const uint32_t seed = oemxipRow == 0 ? 99 : oemxipRow;
  LoadBytes(kSharedRegion, RegionBytes(kSharedRegionSize, oemxipRow == 4 ? 99 : seed));
  LoadBytes(kRow4Region, RegionBytes(kRow4RegionSize, oemxipRow == 4 ? 4 : 99));
  sim::BackMemory(0x10001000 - 4, 0x40);
  if (oemxipRow != 0) sim::LoadMemory(PLLByteAddr(oemxipRow), &pllByte, 1);
}

// Backs radio memory (zeros) and the multiplier bytes, then puts `text` at `address`.
inline void LoadRadio(uint32_t address, const std::string& text) {
  sim::BackMemory(kRadioPage, 0x1000);
  sim::BackMemory(kPatchPage, 0x100);
  if (!text.empty()) LoadText(address, text);
}

// The platform calls of one read or write through the window of `pages`
// pages, windows numbered from `firstWindow`.
inline std::vector<std::string> WindowPasses(uint32_t address, uint32_t count, int firstWindow) {
  std::vector<std::string> calls;
  uint32_t page = address & ~0xFFFu;
  const uint32_t end = address + count;
  for (int w = firstWindow; page < end; ++w, page += 0x1000) {
    char text[80];
    calls.push_back("VirtualAlloc(0, 0x1000, 0x2000, 0x1) -> w" + std::to_string(w));
    std::snprintf(text, sizeof text, "VirtualCopy(w%d, 0x%x, 0x1000, 0x604) -> 1", w, page >> 8);
    calls.push_back(text);
    calls.push_back("VirtualFree(w" + std::to_string(w) + ", 0, 0x8000) -> 1");
  }
  return calls;
}

}  // namespace test
