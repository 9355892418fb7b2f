// korvel identify: the lab phone, as dump files, identified by the lab DLL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KorvelRun.h"
#include "LabPhone.h"
#include "platform/sim/SimPhone.h"

namespace {

using korvel::test::ReadText;
using korvel::test::RunKorvel;
using korvel::test::ShellQuote;
using korvel::test::ScratchDir;
using korvel::test::WriteBytes;
using korvel::test::WriteText;

const std::string kLabCatalog = KORVEL_LAB_CATALOG_DIR;

// The simulated phone's memory as dump files, one per run of backed pages,
// leaving out runs that start in [skipBegin, skipEnd). The phone is reset.
std::vector<std::string> DumpPhone(const ScratchDir& dir, uint32_t skipBegin = 0, uint32_t skipEnd = 0) {
  std::vector<std::string> args;
  const auto pages = sim::BackedPages();
  for (std::size_t i = 0; i < pages.size();) {
    std::size_t j = i;
    while (j + 1 < pages.size() && pages[j + 1] == pages[j] + sim::kPageBytes) ++j;
    const uint32_t begin = pages[i];
    const uint32_t bytes = static_cast<uint32_t>(j - i + 1) * sim::kPageBytes;
    if (begin < skipBegin || begin >= skipEnd) {
      const std::string file = dir.File("dump-" + std::to_string(begin) + ".bin");
      WriteBytes(file, sim::PeekMemory(begin, bytes));
      args.push_back(std::to_string(begin) + "=" + file);
    }
    i = j + 1;
  }
  sim::Reset();
  return args;
}

const std::string kLabDll = korvel::emu::BuiltDllPath("Korvel-lab.dll");

nlohmann::json Identify(const std::string& dll, const std::vector<std::string>& dumps,
                        const std::vector<std::string>& extra, int status = 0) {
  std::vector<std::string> args = {"identify", "--dll", dll, "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), dumps.begin(), dumps.end());
  const auto r = RunKorvel(args);
  EXPECT_EQ(r.Status, status) << r.Out << r.Err;
  return nlohmann::json::parse(r.Out);
}

TEST(IdentifyCommandTest, LabPhoneFromDumpsIsIdentifiedAndItsClockSet) {
  ScratchDir dir;
  korvel::emu::SetUpLabPhone();
  const auto dumps = DumpPhone(dir);
  const auto doc = Identify(kLabDll, dumps, {"--catalog", kLabCatalog, "--multiplier", "40", "--divider", "1"});

  EXPECT_EQ(doc["init"]["result"], 1);
  EXPECT_EQ(doc["oemxip_version"], "Lab002");
  EXPECT_EQ(doc["radio_version"], "3.43.25.19");
  EXPECT_EQ(doc["pll"], "PLL2");
  EXPECT_TRUE(doc["messages"].empty());
  EXPECT_EQ(doc["oemxip_rows"]["match"], 2);
  EXPECT_EQ(doc["oemxip_rows"]["read"], (std::vector<uint32_t>{1}));
  EXPECT_TRUE(doc["oemxip_rows"]["passed_unknown"].empty());  // the walk stops at the match, before row 3
  EXPECT_EQ(doc["radio_rows"]["match"], 2);
  EXPECT_EQ(doc["radio_rows"]["read"], (std::vector<uint32_t>{1}));
  EXPECT_TRUE(doc["radio_rows"]["other_pll"].empty());
  EXPECT_EQ(doc["catalog_agrees"], true);

  // Radio multiplier bytes first, then the divider byte, with what they hold now.
  const nlohmann::json patches = {
      {{"slot", "PLLAddr1"}, {"row", 2}, {"address", 0x00AEB3E0}, {"now", 27}},
      {{"slot", "PLLAddr2"}, {"row", 2}, {"address", 0x00AE3C2E}, {"now", 27}},
      {{"slot", "DIVAddr1"}, {"row", 2}, {"address", 0x10023574}, {"now", 0}},
  };
  EXPECT_EQ(doc["patches"], patches);

  const auto& set = doc["set_speed"];
  EXPECT_EQ(set["result"], 1);
  const nlohmann::json changed = {
      {{"address", 0x00AE3C2E}, {"before", 27}, {"after", 40}},
      {{"address", 0x00AEB3E0}, {"before", 27}, {"after", 40}},
      {{"address", 0x10023574}, {"before", 0}, {"after", 1}},
  };
  EXPECT_EQ(set["bytes_changed"], changed);
  EXPECT_TRUE(set["messages"].empty());
  EXPECT_EQ(set["cpu_speed_khz"], 40 * 19200 / 2);
  EXPECT_EQ(doc["ok"], true);
}

TEST(IdentifyCommandTest, UnknownBuildsReadEveryKnownRowAndRefuseTheSpeed) {
  ScratchDir dir;
  korvel::emu::SetUpUnknownPhone();
  const auto doc = Identify(kLabDll, DumpPhone(dir), {"--catalog", kLabCatalog});
  EXPECT_EQ(doc["oemxip_version"], "unidentified");
  EXPECT_EQ(doc["radio_version"], "unidentified");
  EXPECT_EQ(doc["pll"], "PLL0");
  EXPECT_TRUE(doc["oemxip_rows"]["match"].is_null());
  EXPECT_EQ(doc["oemxip_rows"]["read"], (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(doc["oemxip_rows"]["passed_unknown"], (std::vector<uint32_t>{3}));  // Lab003: no data
  EXPECT_EQ(doc["radio_rows"]["other_pll"], (std::vector<uint32_t>{1, 2, 3}));  // no row has PLLNum 0
  EXPECT_EQ(doc["catalog_agrees"], true);
  EXPECT_EQ(doc["set_speed_refused"], true);
  EXPECT_TRUE(doc["patches"].empty());
  EXPECT_TRUE(doc["messages"].empty());
}

TEST(IdentifyCommandTest, MemoryMissingFromTheDumpsIsUnreadable) {
  ScratchDir dir;
  korvel::emu::SetUpLabPhone();
  // Without the OS image: both OEM XIP regions fail to map.
  const auto doc = Identify(kLabDll, DumpPhone(dir, korvel::emu::kLabOSImageBase,
                                      korvel::emu::kLabOSImageBase + korvel::emu::kLabOSImageBytes),
                            {"--catalog", kLabCatalog});
  EXPECT_EQ(doc["oemxip_rows"]["unreadable"], (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(doc["oemxip_version"], "unidentified");
  std::vector<std::string> texts;
  for (const auto& m : doc["messages"]) texts.push_back(m["text"]);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[1], "oemxip memory access error");
  EXPECT_EQ(texts[3], "oemxip memory access error");
  EXPECT_EQ(doc["messages"][1]["caption"], "Korvel: error message");
  EXPECT_EQ(doc["catalog_agrees"], true);
}

TEST(IdentifyCommandTest, ACatalogThatIsNotTheDllsIsNoticed) {
  ScratchDir dir;
  korvel::emu::SetUpLabPhone();
  const auto doc = Identify(kLabDll, DumpPhone(dir), {"--catalog", KORVEL_TEST_CATALOG_DIR});
  EXPECT_EQ(doc["oemxip_version"], "Lab002");
  EXPECT_EQ(doc["catalog_agrees"], false);
  EXPECT_EQ(doc["warnings"].size(), 1u);
  EXPECT_TRUE(doc["patches"].empty());
}

TEST(IdentifyCommandTest, AFileThatIsNoDllIsBadInput) {
  ScratchDir dir;
  WriteBytes(dir.File("not.dll"), std::vector<uint8_t>(512, 0x4D));
  WriteBytes(dir.File("mem.bin"), std::vector<uint8_t>(16, 0));
  const auto r = RunKorvel({"identify", "--dll", dir.File("not.dll"), "--catalog", kLabCatalog,
                            "0x10000000=" + dir.File("mem.bin")});
  EXPECT_EQ(r.Status, 3) << r.Out << r.Err;
  EXPECT_NE(r.Err.find(dir.File("not.dll") + ": "), std::string::npos) << r.Err;
}

// A user's session: dumps of the lab phone, whose OS build the project catalog
// does not know; capture its rows, build a DLL with the extended catalog,
// identify the phone with it and set its clock.
TEST(IdentifyCommandTest, CapturedRowsMakeADllThatRecognisesThePhone) {
  ScratchDir dir;
  korvel::emu::SetUpLabPhone();
  const auto dumps = DumpPhone(dir);
  const std::string project = KORVEL_PROJECT_CATALOG_DIR;

  const auto before = Identify(korvel::emu::BuiltDllPath("Korvel.dll"), dumps, {"--catalog", project});
  ASSERT_EQ(before["oemxip_version"], "unidentified");

  auto capture = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "capture");
    args.insert(args.end(), {"--catalog", project, "--json"});
    args.insert(args.end(), dumps.begin(), dumps.end());
    const auto r = RunKorvel(args);
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    return nlohmann::json::parse(r.Out);
  };
  const auto oem = capture({"oemxip", "--name", "Lab002", "--region", "0x1009C000", "--size", "14472", "--div1",
                            "0x10023574"});
  ASSERT_EQ(oem["status"], "new");
  const auto radio = capture({"radio", "--version", "3.43.25.19", "--version-addr", "0x179665A8", "--pll-num",
                              "2", "--pll1", "0x00AEB3E0", "--pll2", "0x00AE3C2E"});
  ASSERT_EQ(radio["status"], "listed");

  // The extended catalog: the new row before the terminator, renumbered.
  const std::string extended = dir.File("catalog");
  std::filesystem::create_directories(extended);
  std::string text = ReadText(project + "/oemxip.txt");
  const std::string row = std::to_string(oem["row_number"].get<uint32_t>());
  const auto at = text.find("\n" + row + " ");
  ASSERT_NE(at, std::string::npos);
  const auto terminator = text.find_first_not_of("0123456789", at + 1);
  text.replace(at + 1, terminator - at - 1, oem["line"].get<std::string>() + "\n" + std::to_string(std::stoul(row) + 1));
  WriteText(extended + "/oemxip.txt", text);
  WriteText(extended + "/radio.txt", ReadText(project + "/radio.txt"));
  ASSERT_EQ(RunKorvel({"catalog", extended}).Status, 0);

  // Korvel.dll built with it, as a user builds it.
  const std::string build = dir.File("build");
  const std::string cmake = ShellQuote(KORVEL_CMAKE);
  ASSERT_EQ(std::system((cmake + " -S " + ShellQuote(KORVEL_SOURCE_DIR) + " -B " + ShellQuote(build) +
                         " -G Ninja -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCHMARKS=OFF -DKORVEL_CATALOG_DIR=" +
                         ShellQuote(extended) + " >" + ShellQuote(dir.File("configure.log")) + " 2>&1")
                            .c_str()),
            0)
      << ReadText(dir.File("configure.log"));
  ASSERT_EQ(std::system((cmake + " --build " + ShellQuote(build) + " --target Korvel_dll -j2 >" +
                         ShellQuote(dir.File("build.log")) + " 2>&1")
                            .c_str()),
            0)
      << ReadText(dir.File("build.log"));

  const auto after = Identify(build + "/dll/Korvel.dll", dumps,
                              {"--catalog", extended, "--multiplier", "40", "--divider", "1"});
  EXPECT_EQ(after["oemxip_version"], "Lab002");
  EXPECT_EQ(after["oemxip_rows"]["match"], oem["row_number"]);
  EXPECT_EQ(after["radio_version"], "3.43.25.19");
  EXPECT_EQ(after["radio_rows"]["match"], radio["row_number"]);
  EXPECT_EQ(after["pll"], "PLL2");
  EXPECT_EQ(after["catalog_agrees"], true);
  EXPECT_EQ(after["set_speed"]["result"], 1);
  EXPECT_EQ(after["set_speed"]["bytes_changed"].size(), 3u);
  EXPECT_EQ(after["set_speed"]["cpu_speed_khz"], 40 * 19200 / 2);
}

}  // namespace
