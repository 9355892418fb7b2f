// One governor on the phone: KorvelCtl -x stops the running governor (it
// sets its start speed again and ends within one period), a second -g
// replaces the first, and nothing a governor leaves behind when it has ended
// makes a later stop, start or status wrong; the status box with and
// without a governor. Each case is one korvel run --exe with
// the other programs started beside it by --at, on the lab phone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KorvelRun.h"

namespace {

using korvel::test::RunKorvel;

std::string Built(const std::string& name) { return std::string(KORVEL_DLL_DIR) + "/" + name; }
std::string TracePath(const std::string& name) { return std::string(KORVEL_TRACES_DIR) + "/" + name; }

constexpr int kStart = 27;  // the lab phone's multiplier at start
const std::string kStopped = "The governor stopped.\nCPU speed: 518.4 MHz";
const std::string kNone = "No governor is running.";

struct Later {
  std::string AtS;
  std::string Arguments;  // KorvelCtl's
};

// KorvelCtl.exe with `args` from 0 s, and each of `later` beside it, on the
// burst trace (idle, 2000 MHz from 10 to 20 s, idle) until `untilS`.
nlohmann::json Together(const std::vector<std::string>& args, const std::vector<Later>& later,
                        const std::string& untilS = "40") {
  std::vector<std::string> command = {"--json", "run", "--exe", Built("KorvelCtl.exe"), "--dll",
                                      Built("Korvel-lab.dll"), "--load", TracePath("burst.txt"), "--until", untilS};
  for (const Later& l : later) command.insert(command.end(), {"--at", l.AtS, Built("KorvelCtl.exe") + " " + l.Arguments});
  command.push_back("--");
  command.insert(command.end(), args.begin(), args.end());
  const auto r = RunKorvel(command);
  EXPECT_EQ(r.Status, 0) << r.Err << r.Out;
  return nlohmann::json::parse(r.Out);
}

// The texts of the boxes a process's WinMain showed.
std::vector<std::string> Boxes(const nlohmann::json& process) {
  std::vector<std::string> texts;
  for (const auto& call : process["calls"]) {
    if (call["entry"] != "WinMain") continue;
    for (const auto& box : call["message_boxes"]) texts.push_back(box["text"]);
  }
  return texts;
}

double Seconds(const nlohmann::json& s) { return std::stod(s.get<std::string>()); }

TEST(GovernorStop, EndsWithinAPeriodAtTheStartSpeedAndTheStopperSaysSo) {
  struct Case {
    const char* Name;
    std::vector<std::string> Governor;
    std::string Stop;
    const char* At;
    double PeriodS;
    std::vector<std::string> Boxes;  // the stopper's
  } const cases[] = {
      {"at MAX in the burst", {"-g", "10", "55"}, "-x", "15", 0.5, {kStopped}},
      {"idle at MIN, quietly", {"-g", "10", "55"}, "-q -x", "5", 0.5, {}},
      {"a long period: at once, not at its next sample", {"-g", "-t", "5000", "10", "55"}, "-x", "27", 5,
       {kStopped}},
      {"a count of samples not yet reached", {"-g", "-t", "200", "-n", "1000", "10", "55"}, "-x", "15", 0.2, {kStopped}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const double atS = std::stod(c.At);
    const auto doc = Together(c.Governor, {{c.At, c.Stop}});
    ASSERT_EQ(doc["processes"].size(), 1u);
    const auto& stopper = doc["processes"][0];
    // The governor: its own normal end, long before --until.
    EXPECT_EQ(doc["exited"], true);
    EXPECT_EQ(doc["ended_by_until"], false);
    EXPECT_EQ(doc["process_exit_code"], 0);
    EXPECT_EQ(Boxes(doc), std::vector<std::string>{});
    const double governorEnd = Seconds(doc["end_s"]);
    EXPECT_GE(governorEnd, atS);
    EXPECT_LT(governorEnd, atS + 0.1) << "the wait on its stop signal ends at once";
    // The stopper: after the governor, within the period and a second.
    EXPECT_EQ(stopper["process_exit_code"], 0);
    EXPECT_GE(Seconds(stopper["end_s"]), governorEnd);
    EXPECT_LE(Seconds(stopper["end_s"]), atS + c.PeriodS + 1);
    EXPECT_EQ(Boxes(stopper), c.Boxes);
    // The start speed set again, and nothing changed after.
    const auto& timeline = doc["simulated_time"]["timeline"];
    ASSERT_FALSE(timeline.empty());
    EXPECT_EQ(timeline.back()["to"]["multiplier"], kStart) << timeline.dump();
    EXPECT_LE(timeline.back()["seconds"].get<double>(), governorEnd);
    // One sample per period up to the stop (each setting's 10 ms puts the
    // later ones off), none after.
    const double samples = doc["simulated_time"]["summary"]["samples"].get<double>();
    EXPECT_LE(samples, atS / c.PeriodS);
    EXPECT_GT(samples, atS / c.PeriodS - 2);
  }
}

TEST(GovernorStop, WithNoGovernorRunningOneBoxAndExitCode1) {
  struct Case {
    const char* Name;
    std::vector<std::string> First;  // KorvelCtl from 0 s
    std::vector<Later> Then;         // the last is the stop checked
  } const cases[] = {
      {"never one", {"40", "1"}, {{"1", "-x"}}},
      {"never one, quietly: the box all the same", {"40", "1"}, {{"1", "-q -x"}}},
      {"one that ended after its samples", {"-g", "-n", "10", "10", "55"}, {{"20", "-x"}}},
      {"one already stopped", {"-g", "10", "55"}, {{"5", "-x"}, {"6", "-x"}}},
      {"one that did not start (the multipliers refused)", {"-g", "30", "20"}, {{"1", "-x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto doc = Together(c.First, c.Then);
    ASSERT_EQ(doc["processes"].size(), c.Then.size());
    const auto& last = doc["processes"][c.Then.size() - 1];
    EXPECT_EQ(last["exited"], true);
    EXPECT_EQ(last["process_exit_code"], 1);
    EXPECT_EQ(Boxes(last), std::vector<std::string>{kNone});
    EXPECT_EQ(last["end_s"], last["start_s"]) << "it waits for nothing";
  }
}

// A second governor stops the first, which sets its start speed again, and
// then governs alone with its own bounds and period.
TEST(GovernorReplace, TheSecondStopsTheFirstThenGovernsWithItsOwnSettings) {
  const auto doc = Together({"-g", "10", "55"}, {{"15", "-g -t 200 20 30"}}, "30");
  ASSERT_EQ(doc["processes"].size(), 1u);
  const auto& second = doc["processes"][0];
  EXPECT_EQ(doc["process_exit_code"], 0);
  const double firstEnd = Seconds(doc["end_s"]);
  EXPECT_GE(firstEnd, 15.0);
  EXPECT_LT(firstEnd, 15.1);
  EXPECT_EQ(second["ended_by_until"], true) << "the second governs on";
  EXPECT_EQ(Boxes(second), std::vector<std::string>{});

  // Up to 15 s the first at MIN then MAX; its start speed again at its end;
  // then only the second's bounds: MAX 30 in the burst, MIN 20 after it.
  const auto& timeline = doc["simulated_time"]["timeline"];
  bool restored = false;
  std::vector<int> afterwards;
  for (const auto& change : timeline) {
    const double at = change["seconds"].get<double>();
    const int to = change["to"]["multiplier"];
    if (at < 15) {
      EXPECT_TRUE(to == 10 || to == 55) << change.dump();
    } else if (!restored) {
      EXPECT_EQ(to, kStart) << change.dump();
      EXPECT_LE(at, firstEnd);
      restored = true;
    } else {
      EXPECT_GT(at, firstEnd) << "two governors at once";
      afterwards.push_back(to);
    }
  }
  EXPECT_TRUE(restored) << timeline.dump();
  EXPECT_EQ(afterwards, (std::vector<int>{30, 20})) << timeline.dump();
  // The first's 30 samples, then the second's every 200 ms (and 10 ms per
  // setting) from just after 15 s: 74 before 30 s.
  EXPECT_EQ(doc["simulated_time"]["summary"]["samples"], 30 + 74);
}

}  // namespace

namespace {

// The governor's lines of a status box: "  192.0 MHz: 13.520 s" as MHz x 10
// and seconds, in their order, and the "N other speeds: S s" line if any.
struct StatusSpeeds {
  std::vector<std::pair<int, double>> Lines;
  int Others = 0;
  double OthersS = 0;
  double ForS = -1;
};

StatusSpeeds ReadStatusSpeeds(const std::string& box) {
  StatusSpeeds s;
  std::istringstream in(box);
  std::string line;
  while (std::getline(in, line)) {
    unsigned mhz = 0, tenth = 0, count = 0;
    double seconds = 0;
    if (std::sscanf(line.c_str(), "  %u.%u MHz: %lf s", &mhz, &tenth, &seconds) == 3) {
      s.Lines.emplace_back(static_cast<int>(mhz * 10 + tenth), seconds);
    } else if (std::sscanf(line.c_str(), "  %u other speeds: %lf s", &count, &seconds) == 2) {
      s.Others = static_cast<int>(count);
      s.OthersS = seconds;
    } else if (std::sscanf(line.c_str(), "for %lf s up to its last sample", &seconds) == 1) {
      s.ForS = seconds;
    }
  }
  return s;
}

}  // namespace

// The status box says whether a governor runs; when one does, its settings
// and figures, which the run's own time report bears out.
TEST(GovernorStatus, SaysWhetherOneRunsAndItsFiguresMatchTheRunsReport) {
  struct Case {
    const char* Name;
    std::vector<std::string> First;
    std::vector<Later> Then;  // the status box is the first's, the last stops the governor, if any
    std::string Settings;     // the governor's line, empty when none runs
    double PeriodS = 0;
  } const cases[] = {
      {"none ever", {"40", "1"}, {{"1", ""}}, ""},
      {"one that ended after its samples", {"-g", "-n", "10", "10", "55"}, {{"20", ""}}, ""},
      {"one stopped", {"-g", "10", "55"}, {{"5", "-q -x"}, {"6", ""}}, ""},
      {"one that was replaced, then stopped", {"-g", "10", "55"}, {{"5", "-g 20 30"}, {"6", "-q -x"}, {"7", ""}},
       ""},
      {"one running", {"-g", "10", "55"}, {{"25", ""}, {"25", "-q -x"}},
       "Governor: running, multipliers 10 to 55, every 500 ms", 0.5},
      {"one running with its own period", {"-g", "-t", "200", "12", "40"}, {{"25", ""}, {"25", "-q -x"}},
       "Governor: running, multipliers 12 to 40, every 200 ms", 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto doc = Together(c.First, c.Then);
    const bool running = !c.Settings.empty();
    const auto& status = doc["processes"][running ? 0 : c.Then.size() - 1];
    ASSERT_EQ(status["command_line"], "");
    EXPECT_EQ(status["process_exit_code"], 0);
    const auto boxes = Boxes(status);
    ASSERT_EQ(boxes.size(), 1u);
    const std::string& box = boxes[0];
    if (!running) {
      EXPECT_EQ(box.substr(box.rfind('\n') + 1), "Governor: not running") << box;
      continue;
    }
    EXPECT_NE(box.find("\n" + c.Settings + "\n"), std::string::npos) << box;
    // Up to the stop just after the box: the changes but the last setting
    // (the start speed again), the same speeds, each for as long up to the
    // governor's last sample (10 ms a setting apart, where the report counts
    // the stop on PLL1 / 2 at its own speed).
    const auto& summary = doc["simulated_time"]["summary"];
    const int changes = summary["changes"].get<int>() - 1;
    EXPECT_NE(box.find("\nspeed changes: " + std::to_string(changes) + "\n"), std::string::npos) << box;
    const StatusSpeeds shown = ReadStatusSpeeds(box);
    EXPECT_EQ(shown.Others, 0);
    double reported = 0, sum = 0;
    // (the report's 192 MHz of the stops alone is no speed the governor set)
    const double parks = 0.01 * (changes + 1) + 1e-9;
    size_t set = 0;
    for (const auto& at : summary["time_at_speed"]) set += at["seconds"].get<double>() > parks ? 1u : 0u;
    EXPECT_EQ(shown.Lines.size(), set) << box << summary.dump();
    for (size_t i = 0; i < shown.Lines.size(); ++i) {
      if (i > 0) {
        EXPECT_GE(shown.Lines[i - 1].second, shown.Lines[i].second) << "longest first";
      }
      sum += shown.Lines[i].second;
    }
    for (const auto& at : summary["time_at_speed"]) {
      const int mhz10 = at["khz"].get<int>() / 100;
      const auto line = std::find_if(shown.Lines.begin(), shown.Lines.end(),
                                     [&](const auto& l) { return l.first == mhz10; });
      reported += at["seconds"].get<double>();
      if (at["seconds"].get<double>() <= parks) continue;
      ASSERT_NE(line, shown.Lines.end()) << mhz10;
      EXPECT_NEAR(line->second, at["seconds"].get<double>(), c.PeriodS + parks) << mhz10;
    }
    EXPECT_NEAR(shown.ForS, sum, 1e-6);
    EXPECT_LE(reported - sum, c.PeriodS + 0.02 + 1e-9) << "the box counts up to the last sample";
    EXPECT_GE(reported - sum, 0.0);
  }
}

// A load that visits many speeds: at most eight lines, longest first, the rest
// summed on one line, and all of them together the governor's whole time.
TEST(GovernorStatus, AtMostEightSpeedsAndTheRestSummed) {
  korvel::test::ScratchDir dir;
  std::string trace;
  for (int i = 0; i < 24; ++i) trace += std::to_string(i * 2) + " " + std::to_string(100 + (i * 397) % 1000) + "\n";
  korvel::test::WriteText(dir.File("steps.txt"), trace);
  const auto r = RunKorvel({"--json", "run", "--exe", Built("KorvelCtl.exe"), "--dll", Built("Korvel-lab.dll"),
                            "--load", dir.File("steps.txt"), "--until", "60", "--at", "48", Built("KorvelCtl.exe"),
                            "--", "-g", "-t", "200", "1", "63"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  const auto doc = nlohmann::json::parse(r.Out);
  const auto boxes = Boxes(doc["processes"][0]);
  ASSERT_EQ(boxes.size(), 1u);
  const StatusSpeeds shown = ReadStatusSpeeds(boxes[0]);
  ASSERT_EQ(shown.Lines.size(), 8u) << boxes[0];
  EXPECT_GT(shown.Others, 0) << boxes[0];
  double sum = shown.OthersS;
  for (size_t i = 0; i < shown.Lines.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(shown.Lines[i - 1].second, shown.Lines[i].second);
    }
    sum += shown.Lines[i].second;
  }
  EXPECT_LE(shown.OthersS, shown.Lines.back().second * shown.Others + 1e-9) << "each other speed is shorter";
  EXPECT_NEAR(shown.ForS, sum, 1e-6);
  EXPECT_GT(shown.ForS, 47.0);
  EXPECT_LE(shown.ForS, 48.0);
}

// A governor that faulted while it ran (its mutex owned, its stop event set,
// its shared memory written): the system frees what it held, and then the
// status box, -x and -g are as if none had run; a governor started after it
// governs for all its samples and is seen and stopped as any other.
TEST(GovernorFault, AGovernorThatFaultedLeavesNothingThatMisleads) {
  const std::string ctl = Built("KorvelCtl.exe");
  const auto r = RunKorvel({"--json", "run", "--exe", KORVEL_FAULTED_GOVERNOR_EXE, "--dll", Built("Korvel-lab.dll"),
                            "--load", TracePath("burst.txt"), "--until", "40", "--at", "2", ctl, "--at", "3",
                            ctl + " -x", "--at", "4", ctl + " -g -n 6 10 55", "--at", "5", ctl, "--at", "8",
                            ctl + " -x", "--at", "9", ctl + " -g 10 55", "--at", "12", ctl + " -x"});
  ASSERT_EQ(r.Status, 1) << r.Err << "the fixture's fault fails the run";
  const auto doc = nlohmann::json::parse(r.Out);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_NE(doc["failure"].get<std::string>().find("store to unmapped memory"), std::string::npos) << doc["failure"];
  const auto& p = doc["processes"];
  ASSERT_EQ(p.size(), 7u);
  const auto lastLine = [](const std::string& box) { return box.substr(box.rfind('\n') + 1); };
  // 2 s: no governor in the status box; 3 s: none to stop.
  ASSERT_EQ(Boxes(p[0]).size(), 1u);
  EXPECT_EQ(lastLine(Boxes(p[0])[0]), "Governor: not running");
  EXPECT_EQ(p[1]["process_exit_code"], 1);
  EXPECT_EQ(Boxes(p[1]), std::vector<std::string>{kNone});
  // 4 s: governs at once and for all its 6 samples, the stale stop not taken for its own.
  EXPECT_EQ(p[2]["process_exit_code"], 0);
  EXPECT_EQ(Boxes(p[2]), std::vector<std::string>{});
  EXPECT_GE(Seconds(p[2]["end_s"]), 7.0);
  EXPECT_LE(Seconds(p[2]["end_s"]), 7.05);
  // 5 s: seen running with its settings.
  ASSERT_EQ(Boxes(p[3]).size(), 1u);
  EXPECT_NE(Boxes(p[3])[0].find("\nGovernor: running, multipliers 10 to 55, every 500 ms\n"), std::string::npos)
      << Boxes(p[3])[0];
  // 8 s: it has ended: none to stop; 9 s a governor that 12 s stops.
  EXPECT_EQ(p[4]["process_exit_code"], 1);
  EXPECT_EQ(Boxes(p[4]), std::vector<std::string>{kNone});
  EXPECT_EQ(p[5]["process_exit_code"], 0);
  EXPECT_EQ(Boxes(p[5]), std::vector<std::string>{});
  EXPECT_LT(Seconds(p[5]["end_s"]), 12.1);
  EXPECT_EQ(p[6]["process_exit_code"], 0);
  EXPECT_EQ(Boxes(p[6]), std::vector<std::string>{kStopped});
  EXPECT_EQ(doc["simulated_time"]["timeline"].back()["to"]["multiplier"], kStart);
}
