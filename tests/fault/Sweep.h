// The fault sweep: run an export on a simulated phone, once without faults to
// count its platform calls, then once per call with that call failing (and
// with it and every later call of its operation failing), and check each run
// against the outcome that the library's failure rules give for that fault.
//
// The library is reached through a Target, so that the same sweep can run
// over another build of it (the emulated DLL) on the same simulated phone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/Korvel.h"
#include "platform/sim/SimPhone.h"

namespace fault {

// What the sweep sees of the library's state record.
struct StateView {
  bool clkSwitchMapped = false;
  bool pllMapped = false;
  uint32_t oemxipIndex = 0, radioIndex = 0, pllIndex = 0;
  uint32_t lastIdle = 0, lastTick = 0;
  bool operator==(const StateView&) const = default;
};
std::ostream& operator<<(std::ostream& os, const StateView& s);

enum class TextQuery { OEMXIPVersion, PLL, RadioVersion };

// One build of the library running over the simulated phone.
struct Target {
  const char* name;
  void (*unload)();  // drops the library before the phone is reset
  void (*reload)();  // a freshly loaded library: its state all zero
  StateView (*state)();
  // Sets the identification the text queries report, as a successful initialisation leaves it.
  void (*setIdentity)(uint32_t oemxipIndex, uint32_t radioIndex, uint32_t pllIndex);
  int (*init)();
  void (*deInit)();
  int (*getCPUSpeed)();
  int (*getCPULoad)();
  int (*setCPUSpeed)(uint32_t multiplier, int32_t divider);
  // Runs the query with its output at buffer + offset (any alignment) in the
  // build's own memory, which holds the buffer's bytes before the call; the
  // buffer gets that memory's bytes after it. Returns the query's result.
  int (*text)(TextQuery query, uint8_t* buffer, size_t bytes, size_t offset);
  // The same with the buffer's last byte the last writable byte of the
  // build's memory, so that any write past the buffer faults.
  int (*textAtEnd)(TextQuery query, uint8_t* buffer, size_t bytes, size_t offset);
  // Misuse seen since the records were last cleared: the simulation's, and
  // for an emulated build every fault of its calls since the reload.
  std::vector<std::string> (*faults)();
};
const Target& HostTarget();
// The builds the sweep runs on: the host build, and the emulated
// Korvel-testcat.dll when the tests are built with the emulator.
std::vector<const Target*> Targets();
// A test name part for a target: "host", "emulated_DLL".
std::string TargetName(const ::testing::TestParamInfo<const Target*>& info);
#ifdef KORVEL_FAULT_EMULATED
const Target& EmulatedTarget();
#endif

// A phone laid out for the test catalog.
struct Phone {
  const char* name;
  uint32_t oemxipRow;  // the OEM XIP row whose region bytes the phone holds (0: none)
  uint8_t pllByte;     // the byte at that row's PLL number address
  uint32_t radioAddress;
  const char* radioText;
  uint32_t romPatchByte;  // a patch byte that ignores writes and holds 7, or 0
};

// The library's life before the export under test, run without faults.
enum class Before { Loaded, Initialised, PartlyInitialised, InitialisedAndDeInitialised };

enum class Export { Init, DeInit, GetCPUSpeed, SetCPUSpeed, GetCPULoad, OEMXIPVersion, PLL, RadioVersion };

struct Scenario {
  const Phone* phone;
  Before before;
  Export call;
  uint32_t multiplier = 60;  // for SetCPUSpeed
  int32_t divider = 2;
};
std::string Describe(const Scenario& s);

// The fault armed just before the export: none, or the nth call of `op`
// (counted from the export's start), with every later one when andLater.
struct Fault {
  bool armed = false;
  sim::Op op = sim::Op::VirtualAlloc;
  uint32_t nth = 0;
  bool andLater = false;
};
std::string Describe(const Fault& f);

// The figures of one sweep.
struct Figures {
  size_t scenarios = 0;
  size_t injectionPoints = 0;  // platform calls that can fail, summed over the scenarios
  size_t runs = 0;
  size_t failedRuns = 0;       // runs with at least one failed check
};

// Runs `scenario` without faults, then with each of its calls failing in
// turn, alone and with every later call of its operation. Checks every run.
void Sweep(const Target& target, const Scenario& scenario, Figures& figures);

// The load in percent over an interval, by the load meter's rules, computed
// with 64-bit arithmetic throughout.
int32_t ReferenceLoad(uint32_t lastIdle, uint32_t lastTick, uint32_t idle, uint32_t tick);

}  // namespace fault
