// The clock hardware registers: the clock-switch block, the PLL block and the
// two control words, with their fields as named masks and shifts.
//
// Every register access is one aligned 32-bit load or store through the
// uncached mapping, and every step reads what it needs afresh.
#pragma once

#include <stdint.h>

// Physical ranges and the bytes mapped for each.
inline constexpr uint32_t kClkSwitchRegsPhys = 0xC0100100;
inline constexpr uint32_t kClkSwitchRegsBytes = 48;
inline constexpr uint32_t kPLLRegsPhys = 0xA8600300;
inline constexpr uint32_t kPLLRegsBytes = 256;
inline constexpr uint32_t kCtlWordAPhys = 0xA8240800;
inline constexpr uint32_t kCtlWordBPhys = 0xA8250800;
inline constexpr uint32_t kCtlWordBytes = 4;

// ClkSwitchRegs, as word indices into the block.
inline constexpr uint32_t kSrcDivWord = 0;   // offset 0: source and divider of both banks
inline constexpr uint32_t kBankSelWord = 1;  // offset 4: bit 0 selects the active bank

// SrcDivWord fields. Each bank is one byte: divider field in its low nibble,
// source in its high nibble; bank 0 is bits 0-7, bank 1 bits 8-15.
inline constexpr uint32_t kBankDividerShift = 0;
inline constexpr uint32_t kBankDividerMask = 0xF;
inline constexpr uint32_t kBankSourceShift = 4;
inline constexpr uint32_t kBankSourceMask = 0xF;
inline constexpr uint32_t kBankMask = 0xFF;
inline constexpr uint32_t kBank1Shift = 8;
inline constexpr uint32_t kBanksMask = 0x0000FFFF;     // bits 0-15: both banks
inline constexpr uint32_t kSrcDivFixedBits = 0x00C80000;  // bits 16-31 on every write

// BankSelWord bit 0: 1 = bank 0 active, 0 = bank 1 active.
inline constexpr uint32_t kBankSelBit = 0x1;

// Source values of a bank: 1 to 3 name PLL1 to PLL3 by their number.
inline constexpr uint32_t kSourceCrystal = 0;
inline constexpr uint32_t kSourcePLL1 = 1;
inline constexpr uint32_t kSourcePLL0 = 4;

// PLLRegs: PLL n owns 28 bytes from offset 28 n; its LValue is the word at 28 n + 4.
inline constexpr uint32_t kPLLStrideBytes = 28;
inline constexpr uint32_t kLValueOffsetBytes = 4;
inline constexpr uint32_t kReferenceKHz = 19200;  // reference crystal

struct BankSetting {
  uint32_t Source;   // 0..15
  uint32_t Divider;  // divider field, 0..15
};

// Map each block whose pointer in the library state is null: the clock-switch
// block first, then the PLL block. 1 when both are mapped afterwards.
int32_t MapClockRegs();
// Release each mapped block; both pointers are null afterwards.
void UnmapClockRegs();
// Store `value` into CtlWordA, then CtlWordB, each mapped for its one store.
void WriteCtlWords(uint32_t value);

// These need the block concerned to be mapped.
BankSetting ReadActiveBank();
void LoadInactiveBank(uint32_t source, uint32_t divider);
void FlipBank();
uint32_t ReadLValue(uint32_t pll);
void WriteLValue(uint32_t pll, uint32_t value);
