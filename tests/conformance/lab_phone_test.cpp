// The built-in lab phone with the lab catalog: identified, its clock read,
// set and read again, and its load, alike on the host build and on
// Korvel-lab.dll in the emulator.
#include "Conformance.h"
#include "LabPhone.h"

namespace {

using conformance::Scenario;
namespace emu = korvel::emu;

const std::vector<Scenario>& Scenarios() {
  // The tests below pick these sessions and their steps by number: 0 is the known phone, 1 the
  // unknown one, and steps 1 to 3 give the OEM XIP, radio and PLL texts.
  static const std::vector<Scenario> scenarios = {
      {"LabPhoneSession",
       emu::SetUpLabPhone,
       {{"KVL_Init", {}, 1},
        {"KVL_OEMXIPVersion", {}, 1},
        {"KVL_RadioVersion", {}, 1},
        {"KVL_PLL", {}, 1},
        {"KVL_GetCPUSpeed", {}, emu::kLabLValue * 19200},
        {"KVL_SetCPUSpeed", {30, 0}, 1},
        {"KVL_GetCPUSpeed", {}, 30 * 19200},
        {"KVL_GetCPULoad", {}, 26},  // 100 - 100 * 2700000 / 3600010 (the 10 ms of the switch)
        {"KVL_DeInit"}}},
      {"UnknownPhoneSession",
       emu::SetUpUnknownPhone,
       {{"KVL_Init", {}, 1},
        {"KVL_OEMXIPVersion", {}, 1},
        {"KVL_RadioVersion", {}, 1},
        {"KVL_GetCPUSpeed", {}, emu::kLabLValue * 19200},
        {"KVL_SetCPUSpeed", {30, 0}, 0},
        {"KVL_DeInit"}}},
  };
  return scenarios;
}

std::string Utf16Text(const std::vector<uint8_t>& buffer) {
  std::string text;
  // The text starts at byte 1 and ends at a zero pair or at the buffer's end: {x, 'L', 0, 'a', 0,
  // 0, 0} gives "La". A buffer shorter than three bytes gives an empty string.
  for (size_t i = 1; i + 1 < buffer.size() && (buffer[i] | buffer[i + 1]) != 0; i += 2) {
    // The high byte is dropped, which is enough for the ASCII texts compared here.
    text += static_cast<char>(buffer[i]);
  }
  return text;
}

class LabPhoneTest : public ::testing::TestWithParam<size_t> {};

TEST_P(LabPhoneTest, HostAndEmulatedDllAgree) {
  const Scenario& scenario = Scenarios()[GetParam()];
  const auto image = conformance::ReadFile(std::string(KORVEL_DLL_DIR) + "/Korvel-lab.dll");
  ASSERT_FALSE(image.empty());
  conformance::HostTarget host;
  const auto hostRun = conformance::RunScenario(scenario, host);
  conformance::EmulatedTarget emulated(image);
  const auto emulatedRun = conformance::RunScenario(scenario, emulated);
  conformance::ExpectSameRuns(scenario, hostRun, emulatedRun);
}

INSTANTIATE_TEST_SUITE_P(Lab, LabPhoneTest, ::testing::Range<size_t>(0, Scenarios().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return Scenarios()[info.param].Name; });

TEST(LabPhone, IsLab002WithRadio34325) {
  // The host build is enough here, since LabPhoneTest holds the DLL to the same run.
  conformance::HostTarget host;
  const auto run = conformance::RunScenario(Scenarios()[0], host);
  EXPECT_EQ(Utf16Text(run.Steps[1].Text), "Lab002");
  EXPECT_EQ(Utf16Text(run.Steps[2].Text), "3.43.25.19");
  EXPECT_EQ(Utf16Text(run.Steps[3].Text), "PLL2");
  EXPECT_EQ(run.Steps[0].Messages, std::vector<std::string>{});
  // The new multiplier and divider are patched into the images.
  for (uint32_t a : emu::kLabMultiplierAddr) EXPECT_EQ(sim::PeekByte(a), 30);
  // The patched bytes outlast KVL_DeInit, so they can be read after the run. Divider 0 means
  // division by 1, in line with the 30 * 19200 the session expects.
  EXPECT_EQ(sim::PeekByte(emu::kLabDividerAddr), 0);
}

TEST(LabPhone, UnknownPhoneIsUnidentified) {
  conformance::HostTarget host;
  const auto run = conformance::RunScenario(Scenarios()[1], host);
  // The version calls return 1 for an unknown phone too, so only the text tells the two apart.
  EXPECT_EQ(Utf16Text(run.Steps[1].Text), "unidentified");
  EXPECT_EQ(Utf16Text(run.Steps[2].Text), "unidentified");
}

}  // namespace
