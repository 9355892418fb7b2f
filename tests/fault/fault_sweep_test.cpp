// Every export on every phone set-up, with each of its platform calls failing
// in turn: the messages, result, state, resources, memory and registers of
// every run are what the failure rules give for the call that failed.
#include <gtest/gtest.h>

#include "fault/Sweep.h"
#include "support/TestCatalogPhone.h"

namespace {

using fault::Before;
using fault::Export;

// Phone set-ups of the test catalog.
const fault::Phone kPhones[] = {
    // OS row 2 (two divider bytes), PLL2, radio rows 2 and 3 both match: row 2 wins, row 3 when 2 cannot be read.
    {"known PLL2 phone", 2, 2, 0x20000200, "3.43.25.19DE", 0},
    // OS row 1, PLL3: radio row 8, which names no multiplier byte.
    {"known PLL3 phone", 1, 3, 0x20000500, "0.24.30.24", 0},
    // OS row 4 (one divider byte, region of its own), radio row 1 (one multiplier byte).
    {"known phone with one patch byte each", 4, 2, 0x20000100, "1.11.30F", 0},
    // No OS row matches: every known row is read; no radio row has PLLNum 0.
    {"unknown phone", 0, 0, 0x20000100, "1.11.30F", 0},
    // The OS build is known, the radio build is not.
    {"known OS, unknown radio", 1, 2, 0x20000100, "9.99.99", 0},
    // The OS build is known, its PLL byte is no PLL number.
    {"known OS, PLL byte 4", 1, 4, 0x20000100, "1.11.30F", 0},
    // Radio row 2's first multiplier byte is ROM: every read-back of it shows 7.
    {"known phone with a ROM multiplier byte", 2, 2, 0x20000200, "3.43.25.19", 0x20010010},
};

class FaultSweep : public ::testing::TestWithParam<const fault::Target*> {};

TEST_P(FaultSweep, EveryExportEveryPhoneEveryCallFailing) {
  std::vector<fault::Scenario> scenarios;
  for (const fault::Phone& phone : kPhones) {
    for (Before before : {Before::Loaded, Before::Initialised, Before::PartlyInitialised}) {
      scenarios.push_back({&phone, before, Export::Init});
      scenarios.push_back({&phone, before, Export::DeInit});
      scenarios.push_back({&phone, before, Export::GetCPUSpeed});
    }
    for (Before before : {Before::Initialised, Before::PartlyInitialised, Before::InitialisedAndDeInitialised}) {
      scenarios.push_back({&phone, before, Export::SetCPUSpeed, 60, 2});
    }
    for (Export query : {Export::OEMXIPVersion, Export::PLL, Export::RadioVersion}) {
      scenarios.push_back({&phone, Before::Initialised, query});
    }
    scenarios.push_back({&phone, Before::Loaded, Export::GetCPULoad});
  }

  const fault::Target& target = *GetParam();
  fault::Figures figures;
  for (const auto& s : scenarios) fault::Sweep(target, s, figures);
  target.unload();
  std::printf("fault sweep on %s: %zu scenarios, %zu injection points, %zu runs, %zu runs failing\n", target.name,
              figures.scenarios, figures.injectionPoints, figures.runs, figures.failedRuns);
}

INSTANTIATE_TEST_SUITE_P(Builds, FaultSweep, ::testing::ValuesIn(fault::Targets()), fault::TargetName);

}  // namespace
