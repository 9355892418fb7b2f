// korvel run --exe over simulated time, as a user runs it: --load, --until
// and --plot refused where they do not belong, traces that cannot be read,
// the report in text and JSON, and the picture as well-formed SVG.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KorvelRun.h"

namespace {

using korvel::test::ReadText;
using korvel::test::RunKorvel;
using korvel::test::ScratchDir;
using korvel::test::ShellQuote;
using korvel::test::WriteText;

std::string Built(const std::string& name) { return std::string(KORVEL_DLL_DIR) + "/" + name; }
std::string TracePath(const std::string& name) { return std::string(KORVEL_TRACES_DIR) + "/" + name; }

// korvel run --exe KorvelCtl.exe with the lab DLL, these options, then the program's arguments.
std::vector<std::string> Exe(std::vector<std::string> options, const std::vector<std::string>& args = {}) {
  std::vector<std::string> command = {"run", "--exe", Built("KorvelCtl.exe"), "--dll", Built("Korvel-lab.dll")};
  command.insert(command.end(), options.begin(), options.end());
  command.push_back("--");
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

const std::vector<std::string> kGovern = {"-g", "10", "55"};

TEST(TimedRun, OptionsWhereTheyDoNotBelongAreABadCommandLine) {
  ScratchDir dir;
  const std::string burst = TracePath("burst.txt");
  struct Case {
    std::vector<std::string> Args;
    std::string Message;
  } const cases[] = {
      {Exe({"--until", "0"}), "'0' is not a number of seconds from 0.001 to 10000000 with at most three decimals"},
      {Exe({"--until", "-1"}), "is not a number of seconds"},
      {Exe({"--until", "1.0001"}), "is not a number of seconds"},
      {Exe({"--until", "0x10"}), "is not a number of seconds"},
      {Exe({"--until", "10000000.001"}), "is not a number of seconds"},
      {Exe({"--until", ""}), "is not a number of seconds"},
      {Exe({"--load", ""}), "must not be empty"},
      {Exe({"--plot", dir.File("p.svg")}), "--plot draws simulated time: it needs --load or --until"},
      {{"run", "--load", burst, "KVL_Init"}, "--load is for a process (--exe), not a DLL session"},
      {{"run", "--until", "5", "KVL_Init"}, "--until is for a process (--exe), not a DLL session"},
      {{"run", "--plot", dir.File("p.svg"), "KVL_Init"}, "--plot is for a process (--exe), not a DLL session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args[c.Args.size() - 3] + " " + c.Args[c.Args.size() - 2]);
    const auto r = RunKorvel(c.Args);
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    EXPECT_TRUE(r.Out.empty()) << r.Out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("p.svg")));
}

// The picture never replaces what the run reads: the trace, the program, the DLL, by any name.
TEST(TimedRun, ThePictureNeverNamesAnInput) {
  ScratchDir dir;
  const std::string trace = dir.File("trace.txt"), exe = dir.File("KorvelCtl.exe"), dll = dir.File("Korvel.dll");
  WriteText(trace, "0 100\n");
  std::filesystem::copy_file(Built("KorvelCtl.exe"), exe);
  std::filesystem::copy_file(Built("Korvel-lab.dll"), dll);
  std::filesystem::create_symlink(trace, dir.File("link.svg"));
  struct Case {
    std::string Plot;
    std::string Input;  // the file it names
  } const cases[] = {{trace, trace}, {dir.File("link.svg"), trace}, {exe, exe}, {dll, dll}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Plot);
    const auto r = RunKorvel({"run", "--exe", exe, "--dll", dll, "--load", trace, "--until", "1", "--plot", c.Plot,
                              "--", "-g", "10", "55"});
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_EQ(r.Err, "korvel: the output '" + c.Plot + "' is the input '" + c.Input + "'; nothing run\n");
  }
  EXPECT_EQ(ReadText(trace), "0 100\n");
  EXPECT_EQ(std::filesystem::file_size(exe), std::filesystem::file_size(Built("KorvelCtl.exe")));
  EXPECT_EQ(std::filesystem::file_size(dll), std::filesystem::file_size(Built("Korvel-lab.dll")));
}

TEST(TimedRun, ATraceThatCannotBeReadIsBadInputBeforeAnythingRuns) {
  ScratchDir dir;
  WriteText(dir.File("bad.txt"), "0 100\n# fine so far\n5 x\n");
  WriteText(dir.File("empty.txt"), "");
  struct Case {
    std::string Trace;
    std::string Message;
  } const cases[] = {
      {dir.File("missing.txt"), "load trace '" + dir.File("missing.txt") + "': no such file or folder"},
      {dir.Path().string(), "load trace '" + dir.Path().string() + "': is a folder, not a file"},
      {dir.File("bad.txt"),
       "load trace '" + dir.File("bad.txt") +
           "': line 3: the demand 'x' is not a number of MHz from 0 to 100000 with at most three decimals"},
      {dir.File("empty.txt"), "load trace '" + dir.File("empty.txt") + "': no SECONDS MHZ line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Trace);
    for (const bool json : {false, true}) {
      std::vector<std::string> args = Exe({"--load", c.Trace, "--plot", dir.File("p.svg")}, kGovern);
      if (json) args.insert(args.begin(), "--json");
      const auto r = RunKorvel(args);
      EXPECT_EQ(r.Status, 3) << r.Err;
      EXPECT_EQ(r.Err, "korvel: " + c.Message + "\n");
      if (json) {
        EXPECT_EQ(nlohmann::json::parse(r.Out), (nlohmann::json{{"error", c.Message}, {"exit_code", 3}}));
      } else {
        EXPECT_EQ(r.Out, "");
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("p.svg")));
}

// The governor without -n, ended by --until: a normal end, exit status 0.
TEST(TimedRun, UntilEndsTheProcessAndTheReportSaysSo) {
  const auto r = RunKorvel(Exe({"--load", TracePath("burst.txt"), "--until", "30"}, kGovern));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("KorvelCtl.exe  WinMain(0x10000, 0, \"-g 10 55\", 1) ended\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\nthe process was ended at 30 s of simulated time (--until)\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("exit code"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\nsimulated time: 30.000 s\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\nspeed changes:\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\nsummary:\n"), std::string::npos) << r.Out;

  const auto j = RunKorvel(Exe({"--json", "--load", TracePath("burst.txt"), "--until", "30"}, kGovern));
  ASSERT_EQ(j.Status, 0) << j.Err;
  const auto doc = nlohmann::json::parse(j.Out);
  EXPECT_EQ(doc["exit_code"], 0);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["ended_by_until"], true);
  EXPECT_EQ(doc["exited"], false);
  EXPECT_FALSE(doc.contains("process_exit_code"));
  EXPECT_EQ(doc["calls"][1]["ended"], true);
  const auto& time = doc["simulated_time"];
  EXPECT_EQ(time["seconds"], 30.0);
  EXPECT_EQ(time["start"], (nlohmann::json{{"khz", 518400}, {"multiplier", 27}}));
  const auto& summary = time["summary"];
  EXPECT_EQ(summary["changes"], time["timeline"].size());
  // Idle to MIN, the burst to MAX, idle to MIN again.
  ASSERT_EQ(time["timeline"].size(), 3u) << time.dump();
  const int from[] = {27, 10, 55}, to[] = {10, 55, 10};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(time["timeline"][i]["from"]["multiplier"], from[i]);
    EXPECT_EQ(time["timeline"][i]["to"]["multiplier"], to[i]);
    EXPECT_EQ(time["timeline"][i]["to"]["khz"], to[i] * 19200);
  }
  EXPECT_EQ(time["timeline"][1]["load"], 100);
  EXPECT_LT(time["timeline"][1]["seconds"].get<double>(), 11.0);
  double seconds = 0;
  for (const auto& s : summary["time_at_speed"]) seconds += s["seconds"].get<double>();
  EXPECT_DOUBLE_EQ(seconds, 30.0);
  // 2000 MHz for 10 s, of which the CPU served 1056 MHz once at MAX, and less before.
  EXPECT_GT(summary["unserved_mhz_seconds"].get<double>(), (2000 - 1056) * 10.0);
  EXPECT_LT(summary["unserved_mhz_seconds"].get<double>(), (2000 - 1056) * 10.0 + (2000 - 192) * 1.0);
  EXPECT_GT(summary["samples"].get<int>(), 55);
  EXPECT_GT(summary["mean_load"].get<double>(), 25.0);
  EXPECT_LT(summary["mean_load"].get<double>(), 40.0);
}

TEST(TimedRun, AProgramThatEndsFirstAndOneThatDoesNotSleep) {
  // -n ends it before --until: its own exit code, the start speed set again.
  const auto n = RunKorvel(Exe({"--json", "--load", TracePath("burst.txt"), "--until", "100"},
                               {"-g", "-n", "30", "10", "55"}));
  ASSERT_EQ(n.Status, 0) << n.Err;
  const auto doc = nlohmann::json::parse(n.Out);
  EXPECT_EQ(doc["ended_by_until"], false);
  EXPECT_EQ(doc["process_exit_code"], 0);
  EXPECT_EQ(doc["simulated_time"]["summary"]["samples"], 30);
  EXPECT_EQ(doc["simulated_time"]["timeline"].back()["to"]["multiplier"], 27);

  // The status box sleeps never: no time passes.
  const auto status = RunKorvel(Exe({"--json", "--until", "10"}));
  ASSERT_EQ(status.Status, 0) << status.Err;
  const auto statusDoc = nlohmann::json::parse(status.Out);
  EXPECT_EQ(statusDoc["ended_by_until"], false);
  EXPECT_EQ(statusDoc["simulated_time"]["seconds"], 0.0);
  EXPECT_EQ(statusDoc["simulated_time"]["load_trace"], false);

  // Without --load or --until the report is what it was: no simulated time.
  const auto plain = RunKorvel(Exe({"--json"}, {"40", "1"}));
  ASSERT_EQ(plain.Status, 0) << plain.Err;
  EXPECT_FALSE(nlohmann::json::parse(plain.Out).contains("simulated_time"));
}

// On a phone whose builds no catalog knows the governor does not start: one
// box, exit code 1, no sample, no speed changed, and the run ends with it.
TEST(TimedRun, TheUnknownPhoneIsNotGoverned) {
  const auto r = RunKorvel(Exe({"--json", "--phone", "unknown", "--load", TracePath("burst.txt"), "--until", "30"},
                               kGovern));
  ASSERT_EQ(r.Status, 0) << r.Err;
  const auto doc = nlohmann::json::parse(r.Out);
  EXPECT_EQ(doc["process_exit_code"], 1);
  EXPECT_EQ(doc["ended_by_until"], false);
  ASSERT_EQ(doc["calls"][1]["message_boxes"].size(), 1u);
  EXPECT_EQ(doc["calls"][1]["message_boxes"][0]["text"],
            "KorvelCtl cannot govern the CPU speed:\n- the OEM XIP build is not in Korvel.dll's catalog"
            "\n- the radio build is not in Korvel.dll's catalog\n- the PLL that drives the CPU is not identified");
  EXPECT_EQ(doc["simulated_time"]["seconds"], 0.0);
  EXPECT_EQ(doc["simulated_time"]["summary"]["samples"], 0);
  EXPECT_EQ(doc["simulated_time"]["timeline"], nlohmann::json::array());
}

// A phone built from the lab phone's dumps, as korvel run --exe --phone DUMP builds it: its
// registers read 0 (19.2 MHz on the crystal), below MIN, so the first sample goes to MAX.
TEST(TimedRun, APhoneOfDumpsIsGovernedToo) {
  ScratchDir dir;
  const auto saved = RunKorvel({"--json", "run", "--save-dumps", dir.File("dumps"), "KVL_Init"});
  ASSERT_EQ(saved.Status, 0) << saved.Err;
  std::vector<std::string> options = {"--json", "--load", TracePath("burst.txt"), "--until", "30"};
  const auto dumps = nlohmann::json::parse(saved.Out)["saved_dumps"].get<std::vector<std::string>>();
  ASSERT_FALSE(dumps.empty());
  for (const std::string& d : dumps) options.insert(options.end(), {"--phone", d});
  const auto r = RunKorvel(Exe(options, kGovern));
  ASSERT_EQ(r.Status, 0) << r.Err;
  const auto time = nlohmann::json::parse(r.Out)["simulated_time"];
  EXPECT_EQ(time["start"]["khz"], 19200);
  std::vector<int> to;
  for (const auto& row : time["timeline"]) to.push_back(row["to"]["multiplier"].get<int>());
  EXPECT_EQ(to, (std::vector<int>{55, 10, 55, 10})) << time.dump();
}

TEST(TimedRun, ThePictureIsWellFormedSvgWithASeriesPerQuantity) {
  ScratchDir dir;
  for (const char* trace : {"burst.txt", "staircase.txt"}) {
    SCOPED_TRACE(trace);
    const std::string svg = dir.File(std::string(trace) + ".svg");
    const auto r = RunKorvel(Exe({"--load", TracePath(trace), "--until", "100", "--plot", svg}, kGovern));
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(r.Out.find("picture written to " + svg + "\n"), std::string::npos) << r.Out;
    const std::string check = ShellQuote(KORVEL_PYTHON) + " " + ShellQuote(KORVEL_CHECK_PLOT) + " " + ShellQuote(svg);
    EXPECT_EQ(std::system(check.c_str()), 0) << ReadText(svg).substr(0, 400);
  }
  // The title names the trace: a name with markup characters and a byte that
  // is not UTF-8 still gives well-formed SVG.
  const std::string odd = dir.File("b\xff<&.txt");
  WriteText(odd, ReadText(TracePath("burst.txt")));
  const std::string oddSvg = dir.File("odd.svg");
  const auto oddRun = RunKorvel(Exe({"--load", odd, "--until", "5", "--plot", oddSvg}, kGovern));
  ASSERT_EQ(oddRun.Status, 0) << oddRun.Err;
  const std::string oddCheck =
      ShellQuote(KORVEL_PYTHON) + " " + ShellQuote(KORVEL_CHECK_PLOT) + " " + ShellQuote(oddSvg);
  EXPECT_EQ(std::system(oddCheck.c_str()), 0) << ReadText(oddSvg).substr(0, 400);
  // The checker itself refuses what is not such a picture: not SVG, no
  // series, a curve past the run's end, a legend over the curves.
  const std::string thin = "<svg xmlns=\"http://www.w3.org/2000/svg\"><path id=\"demand\" d=\"M0 0 H1\"/>";
  WriteText(dir.File("broken.svg"), thin);
  WriteText(dir.File("thin.svg"), thin + "</svg>");
  std::string beyond = ReadText(dir.File("burst.txt.svg"));
  beyond.replace(beyond.find(" H900\""), 5, " H950");
  WriteText(dir.File("beyond.svg"), beyond);
  std::string covered = ReadText(dir.File("burst.txt.svg"));
  const size_t legend = covered.find("<g class=\"legend\"");
  covered.replace(covered.find("y=\"", covered.find("<text", legend)) + 3, 2, "99");
  WriteText(dir.File("covered.svg"), covered);
  for (const char* name : {"broken.svg", "thin.svg", "beyond.svg", "covered.svg"}) {
    const std::string check = ShellQuote(KORVEL_PYTHON) + " " + ShellQuote(KORVEL_CHECK_PLOT) + " " +
                              ShellQuote(dir.File(name)) + " >/dev/null";
    EXPECT_NE(std::system(check.c_str()), 0) << name;
  }
}

// The picture shows the run's own window: a trace that goes on past the
// run's end is drawn to the end only, and a run shorter than a second is
// labelled in milliseconds.
TEST(TimedRun, ThePictureShowsTheRunsOwnTimeWindow) {
  ScratchDir dir;
  struct Case {
    const char* Until;
    const char* Unit;
    const char* LastTick;  // the last label of the time axis
  } const cases[] = {{"5", "simulated time (s)", ">5</text>"}, {"0.6", "simulated time (ms)", ">600</text>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Until);
    const std::string svg = dir.File(std::string(c.Until) + ".svg");
    const auto r = RunKorvel(Exe({"--load", TracePath("burst.txt"), "--until", c.Until, "--plot", svg}, kGovern));
    ASSERT_EQ(r.Status, 0) << r.Err;
    const std::string text = ReadText(svg);
    EXPECT_NE(text.find(std::string(">") + c.Unit + "</text>"), std::string::npos);
    EXPECT_NE(text.find(c.LastTick), std::string::npos);
    // burst.txt goes to 2000 MHz at 10 s: not within this window.
    EXPECT_EQ(text.find(">2000</text>"), std::string::npos) << "the scale holds demand the run never reached";
    const std::string check = ShellQuote(KORVEL_PYTHON) + " " + ShellQuote(KORVEL_CHECK_PLOT) + " " + ShellQuote(svg);
    EXPECT_EQ(std::system(check.c_str()), 0);
  }
}

// --trace shows each event as it happens: a call's line, its events, then its
// result; with --json each call's events are in its "trace", in order.
TEST(TimedRun, TheTraceComesAsItHappens) {
  const std::string speed = "2  KVL_GetCPUSpeed()\n"
                            "       load32 ClkSwitchRegs+0x4 (0xc0100104) -> 0x1\n"
                            "       load32 ClkSwitchRegs (0xc0100100) -> 0xc81120\n"
                            "       load32 PLLRegs+0x3c (0xa860033c) -> 0x1b\n"
                            "   -> 518400  (518400 kHz = 518.4 MHz)\n";
  const auto text = RunKorvel({"run", "--dll", Built("Korvel-lab.dll"), "--trace", "KVL_Init", "KVL_GetCPUSpeed"});
  ASSERT_EQ(text.Status, 0) << text.Err;
  EXPECT_NE(text.Out.find("\n1  KVL_Init()\n       MmMapIoSpace(0xa8240800, 0x4, 0) -> io1\n"), std::string::npos)
      << text.Out;
  EXPECT_NE(text.Out.find(speed), std::string::npos) << text.Out;

  const auto json = RunKorvel({"--json", "run", "--dll", Built("Korvel-lab.dll"), "--trace", "KVL_Init",
                               "KVL_GetCPUSpeed"});
  ASSERT_EQ(json.Status, 0) << json.Err;
  const auto calls = nlohmann::json::parse(json.Out)["calls"];
  EXPECT_EQ(calls[0]["trace"][0], (nlohmann::json{{"platform", "MmMapIoSpace(0xa8240800, 0x4, 0) -> io1"}}));
  EXPECT_EQ(calls[0]["trace"].back(), (nlohmann::json{{"platform", "MmMapIoSpace(0xa8600300, 0x100, 0) -> io4"}}));
  ASSERT_EQ(calls[1]["trace"].size(), 3u);
  EXPECT_EQ(calls[1]["trace"][2], (nlohmann::json{{"register", "PLLRegs+0x3c"}, {"address", 0xa860033c},
                                                  {"width", 4}, {"write", false}, {"value", 27}}));

  // A process: the governor's samples, WinMain's line before them.
  const auto governed = RunKorvel(Exe({"--trace", "--until", "1"}, kGovern));
  ASSERT_EQ(governed.Status, 0) << governed.Err;
  const size_t main = governed.Out.find("2  KorvelCtl.exe  WinMain(0x10000, 0, \"-g 10 55\", 1)\n");
  ASSERT_NE(main, std::string::npos) << governed.Out;
  // The wait for the period between two samples: 500 ms of ticks and none idle.
  EXPECT_NE(governed.Out.find("       GetTickCount() -> 3600000\n       GetIdleTime() -> 2700000\n"
                              "       GetTickCount() -> 3600500\n",
                              main),
            std::string::npos)
      << governed.Out;
  EXPECT_NE(governed.Out.find("\n   ended\n", main), std::string::npos) << governed.Out;
  const auto governedJson = RunKorvel(Exe({"--json", "--trace", "--until", "1"}, kGovern));
  ASSERT_EQ(governedJson.Status, 0) << governedJson.Err;
  const auto process = nlohmann::json::parse(governedJson.Out)["calls"];
  ASSERT_EQ(process.size(), 2u);
  EXPECT_TRUE(process[0]["trace"].empty()) << "the DLL's process attach calls nothing";
  const auto& events = process[1]["trace"];
  const auto lastCall = std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.contains("platform"); });
  ASSERT_NE(lastCall, events.rend());
  // The setting after the sample at 0.5 s, then the wait that --until ends.
  EXPECT_EQ(*lastCall, (nlohmann::json{{"platform", "Sleep(10)"}}));
}

}  // namespace
