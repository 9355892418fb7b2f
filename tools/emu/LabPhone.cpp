/*
 * Fills the simulated phone with generated memory, then plants the few bytes, registers and
 * counters that identify a build and its clock. Both public set-ups run the same steps and differ
 * only in the OS seed and the radio version text. The order matters: a reset comes first, and each
 * planted value must follow the fill that covers its address.
 */
#include "LabPhone.h"

#include <vector>

#include "hw/ClockRegs.h"
#include "platform/sim/SimPhone.h"

namespace korvel::emu {
namespace {

constexpr uint32_t kSrcDivWordPhys = kClkSwitchRegsPhys + 4 * kSrcDivWord;
constexpr uint32_t kBankSelWordPhys = kClkSwitchRegsPhys + 4 * kBankSelWord;
constexpr uint32_t LValuePhys(uint32_t pll) { return kPLLRegsPhys + kPLLStrideBytes * pll + kLValueOffsetBytes; }

constexpr uint32_t kLabSeed = 2;
constexpr uint32_t kUnknownSeed = 7;
constexpr uint32_t kRadioSeed = 3;
constexpr uint8_t kLabPLLNumber = 2;
constexpr uint8_t kLabDivider = 0;
constexpr uint8_t kLabMultiplier = 27;
// Radio memory around the version texts the lab catalog names and the multiplier bytes.
constexpr uint32_t kRadioPages[][2] = {
    {0x16C2F000, 0x1000}, {0x17966000, 0x1000}, {0x06E37000, 0x1000}, {0x00AE2000, 0xA000}};

void LoadGenerated(uint32_t seed, uint32_t address, uint32_t bytes) {
  std::vector<uint8_t> image(bytes);
  for (uint32_t i = 0; i < bytes; ++i) image[i] = LabImageByte(seed, address + i);
  sim::LoadMemory(address, image.data(), image.size());
}

void SetUp(uint32_t osSeed, const char* radioVersion) {
  sim::Reset();
  LoadGenerated(osSeed, kLabOSImageBase, kLabOSImageBytes);
  sim::LoadMemory(kLabDividerAddr - 4, &kLabPLLNumber, 1);
  sim::LoadMemory(kLabDividerAddr, &kLabDivider, 1);

  for (const auto& [address, bytes] : kRadioPages) LoadGenerated(kRadioSeed, address, bytes);
  const std::string version = radioVersion;
  // Written without a terminating zero, so the byte after the text is still generated fill.
  sim::LoadMemory(kLabRadioVersionAddr, version.data(), version.size());
  for (uint32_t a : kLabMultiplierAddr) sim::LoadMemory(a, &kLabMultiplier, 1);

  // Bank 0 (active): PLL2, divider field 0. Bank 1: PLL1, divider field 1.
  sim::SetRegister(kSrcDivWordPhys, 0x00C80000 | (0x11u << 8) | 0x20u);
  sim::SetRegister(kBankSelWordPhys, 1);
  sim::SetRegister(LValuePhys(1), 20);
  // The same 27 as the multiplier bytes planted in radio memory.
  sim::SetRegister(LValuePhys(2), kLabLValue);
  sim::SetRegister(LValuePhys(3), 36);
  sim::SetTickCount(kLabTickCount);
  sim::SetIdleTime(kLabIdleTime);
}

}  // namespace

uint8_t LabImageByte(uint32_t seed, uint32_t address) {
  // The sum is cut to its low byte: seed 2 at 0x10000000 gives 0x10 + 0xB6 + 0x00 = 0xC6. The seed
  // adds a constant, so seeds 2 and 7 differ at each address, by 0xC7 modulo 256.
  return static_cast<uint8_t>(((address * 0x9E3779B1u) >> 24) + seed * 0x5Bu + (address >> 9));
}

void SetUpLabPhone() { SetUp(kLabSeed, "3.43.25.19"); }

// The radio fill, divider, multipliers and clock registers stay those of the lab phone.
void SetUpUnknownPhone() { SetUp(kUnknownSeed, "9.99.99.99"); }

std::string BuiltDllPath(const std::string& fileName) {
  return std::string(KORVEL_BUILD_DLL_DIR) + "/" + fileName;
}

}  // namespace korvel::emu
