// The built-in lab phone: a simulated phone whose OS and radio images,
// clock registers and counters are generated here, deterministically. Its
// builds are the rows of the lab catalog (lab/catalog), which the build
// compiles into Korvel-lab.dll.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::emu {

// The lab phone as it left the factory. Resets the simulated phone first.
//   OS image:    Lab002 (its PLL number byte says PLL2, divider byte 0)
//   radio image: "3.43.25.19", multiplier bytes 27
//   clock:       bank 0 active, PLL2 divided by 1; PLL2 L = 27 (518400 kHz)
//   counters:    one hour up, 45 minutes of it idle
void SetUpLabPhone();
// The same phone with OS and radio images of builds that no catalog knows.
void SetUpUnknownPhone();

// Values of the lab phone that tools and tests refer to.
inline constexpr uint32_t kLabOSImageBase = 0x10000000;
inline constexpr uint32_t kLabOSImageBytes = 0x000A0000;
inline constexpr uint32_t kLabDividerAddr = 0x10023574;
inline constexpr uint32_t kLabMultiplierAddr[2] = {0x00AEB3E0, 0x00AE3C2E};
inline constexpr uint32_t kLabRadioVersionAddr = 0x179665A8;
inline constexpr uint32_t kLabLValue = 27;
inline constexpr uint32_t kLabTickCount = 3600000;
inline constexpr uint32_t kLabIdleTime = 2700000;

// Byte of a lab OS image built with `seed` at physical `address`.
uint8_t LabImageByte(uint32_t seed, uint32_t address);

// The DLL that the build puts in its DLL folder under `fileName`.
std::string BuiltDllPath(const std::string& fileName);

}  // namespace korvel::emu
