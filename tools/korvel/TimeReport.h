// What a process did over simulated time (sim::Time()): its load samples,
// one row per speed change, and a summary; as text, as JSON and as an SVG
// picture.
//
// A sample is a read of the tick counter after the first: the load of the
// period since the read before, as KVL_GetCPULoad computes it from the two
// counters. A speed change is what the clock registers went through between
// two reads (the short stop on PLL1 / 2 of a speed setting included): from
// the clock before the first change to the clock after the last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/SimPhone.h"

namespace korvel::cli {

struct ReportedSample {
  uint64_t AtMs;     // when the period ended
  int32_t Load;      // of the period, in percent
  int32_t ClockKHz;  // the clock at its end
};

struct ReportedChange {
  uint64_t AtMs;
  std::optional<int32_t> Load;  // of the period before it, when there was one
  int32_t FromKHz, ToKHz;
};

struct TimeReport {
  uint64_t EndMs = 0;
  std::vector<sim::DemandStep> Load;  // as the phone had it
  bool HasLoad = false;
  int32_t StartKHz = 0;
  std::vector<sim::ClockChange> ClockChanges;
  std::vector<ReportedSample> Samples;
  std::vector<ReportedChange> Changes;
  std::vector<std::pair<int32_t, uint64_t>> MsAtClock;  // by ascending kHz
  double MeanLoad = 0;  // of the samples (0 without any)
  double UnservedMHzSeconds = 0;
};

// The load of the period between two reads of the counters, as
// KVL_GetCPULoad computes it.
int32_t PeriodLoad(const sim::TickRead& before, const sim::TickRead& after);

// From the simulated phone's records, now.
TimeReport BuildTimeReport();

nlohmann::json TimeReportJson(const TimeReport& report);
// The timeline and the summary, for people; every line ends with '\n'.
std::string TimeReportText(const TimeReport& report);
// Demand and CPU speed in MHz over simulated time, and the load below them.
std::string TimeReportSvg(const TimeReport& report, const std::string& title);

// "518.4 MHz" for 518400 kHz.
std::string MHzText(int32_t kHz);
// The multiplier of a speed: kHz / 19200, as a whole number when it is one.
std::string MultiplierText(int32_t kHz);

}  // namespace korvel::cli
