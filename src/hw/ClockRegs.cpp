/*
 * Maps the clock blocks into the shared library state and reads and writes their registers through
 * those pointers. A clock change takes two steps: LoadInactiveBank prepares the bank the CPU is
 * not running from, then FlipBank makes it active, so the setting in use is not edited in place.
 * The register accessors do not check the pointers, so the block concerned must be mapped first.
 */
#include "hw/ClockRegs.h"

#include "api/LibraryState.h"
#include "platform/Platform.h"

namespace {

constexpr int32_t kUncached = 0;

volatile uint32_t* MapRegs(uint32_t physical, uint32_t bytes) {
  return static_cast<volatile uint32_t*>(PlatMmMapIoSpace(physical, bytes, kUncached));
}

void WriteCtlWord(uint32_t physical, uint32_t value) {
  volatile uint32_t* word = MapRegs(physical, kCtlWordBytes);
  if (word == nullptr) return;  // skipped: neither written nor released
  PlatRegWrite32(word, value);
  PlatMmUnmapIoSpace(word, kCtlWordBytes);
}

// Bit offset of a bank within SrcDivWord, from the BankSelWord value read.
uint32_t ActiveBankShift(uint32_t bankSel) { return (bankSel & kBankSelBit) ? 0 : kBank1Shift; }
uint32_t InactiveBankShift(uint32_t bankSel) { return (bankSel & kBankSelBit) ? kBank1Shift : 0; }

volatile uint32_t* LValueReg(uint32_t pll) {
  // Pointer arithmetic counts words, so the byte offset is divided by 4: for PLL 2, (28 * 2 + 4) /
  // 4 gives word 15.
  return State.PLLRegs + (kPLLStrideBytes * pll + kLValueOffsetBytes) / sizeof(uint32_t);
}

}  // namespace

int32_t MapClockRegs() {
  if (State.ClkSwitchRegs == nullptr) {
    State.ClkSwitchRegs = MapRegs(kClkSwitchRegsPhys, kClkSwitchRegsBytes);
    if (State.ClkSwitchRegs == nullptr) return 0;
  }
  if (State.PLLRegs == nullptr) {
    State.PLLRegs = MapRegs(kPLLRegsPhys, kPLLRegsBytes);
    if (State.PLLRegs == nullptr) return 0;
  }
  return 1;
}

void UnmapClockRegs() {
  if (State.ClkSwitchRegs != nullptr) PlatMmUnmapIoSpace(State.ClkSwitchRegs, kClkSwitchRegsBytes);
  // Clearing the pointer makes a repeated call do nothing and lets MapClockRegs map the block
  // again.
  State.ClkSwitchRegs = nullptr;
  if (State.PLLRegs != nullptr) PlatMmUnmapIoSpace(State.PLLRegs, kPLLRegsBytes);
  State.PLLRegs = nullptr;
}

void WriteCtlWords(uint32_t value) {
  WriteCtlWord(kCtlWordAPhys, value);
  WriteCtlWord(kCtlWordBPhys, value);
}

BankSetting ReadActiveBank() {
  const uint32_t bankSel = PlatRegRead32(State.ClkSwitchRegs + kBankSelWord);
  const uint32_t srcDiv = PlatRegRead32(State.ClkSwitchRegs + kSrcDivWord);
  const uint32_t shift = ActiveBankShift(bankSel);
  return BankSetting{(srcDiv >> (shift + kBankSourceShift)) & kBankSourceMask,
                     (srcDiv >> (shift + kBankDividerShift)) & kBankDividerMask};
}

void LoadInactiveBank(uint32_t source, uint32_t divider) {
  const uint32_t bankSel = PlatRegRead32(State.ClkSwitchRegs + kBankSelWord);
  const uint32_t srcDiv = PlatRegRead32(State.ClkSwitchRegs + kSrcDivWord);
  const uint32_t shift = InactiveBankShift(bankSel);
  // The active bank's byte is carried over unchanged. With bank 0 active and holding 0x42, source
  // 1 and divider 1 go in at shift 8, giving 0x00C81142.
  uint32_t word = (srcDiv & kBanksMask) | kSrcDivFixedBits;
  word &= ~(kBankMask << shift);
  word |= ((source & kBankSourceMask) << (shift + kBankSourceShift)) |
          ((divider & kBankDividerMask) << (shift + kBankDividerShift));
  PlatRegWrite32(State.ClkSwitchRegs + kSrcDivWord, word);
}

void FlipBank() {
  const uint32_t bankSel = PlatRegRead32(State.ClkSwitchRegs + kBankSelWord);
  // The XOR toggles bit 0 alone; the word's other bits are written back as read.
  PlatRegWrite32(State.ClkSwitchRegs + kBankSelWord, bankSel ^ kBankSelBit);
}

uint32_t ReadLValue(uint32_t pll) { return PlatRegRead32(LValueReg(pll)); }

void WriteLValue(uint32_t pll, uint32_t value) { PlatRegWrite32(LValueReg(pll), value); }
