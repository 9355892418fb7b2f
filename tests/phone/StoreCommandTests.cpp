// korvel run --exe --files: the store a program runs on, and what the report
// says of it, in text and JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KorvelRun.h"
#include "StoreFixtures.h"

namespace korvel::emu {
namespace {

using test::RunKorvel;

const std::string kPrograms = KORVEL_TEST_PROGRAMS_DIR;

TEST(StoreCommandTests, TheReportNamesEachRefusal) {
  Scratch scratch;
  const fs::path store = MakeEscapeStore(scratch.Root);
  const auto before = Snapshot(scratch.Root);
  const test::RunResult json = RunKorvel({"--json", "run", "--exe", kPrograms + "/Escape.exe", "--files", store});
  ASSERT_EQ(json.Status, 0) << json.Err;
  const auto doc = nlohmann::json::parse(json.Out);
  EXPECT_EQ(doc["process_exit_code"], 0) << "the check that failed";
  EXPECT_EQ(doc["object_store"]["folder"], store.string());
  uint64_t times = 0;
  bool named = false;
  for (const auto& r : doc["object_store"]["refused"]) {
    times += r["times"].get<uint64_t>();
    named = named || r["access"] == "'\\LinkOut': is a symbolic link, which the store does not hold";
  }
  EXPECT_TRUE(named) << doc["object_store"].dump(1);
  EXPECT_EQ(doc["object_store"]["refused_count"], times);

  const test::RunResult text = RunKorvel({"run", "--exe", kPrograms + "/Escape.exe", "--files", store});
  ASSERT_EQ(text.Status, 0) << text.Err;
  EXPECT_NE(text.Out.find("the phone's store refused " + std::to_string(times) + " access(es)"), std::string::npos)
      << text.Out;
  EXPECT_NE(text.Out.find("  '\\..\\outside.txt': '..' is not followed: the store has no relative names (7 times)"),
            std::string::npos)
      << text.Out;
  EXPECT_EQ(Snapshot(scratch.Root), before);
}

TEST(StoreCommandTests, AProgramStartedFromTheStoreKnowsItsPathThere) {
  Scratch scratch;
  const fs::path store = MakeStore(scratch.Root);
  fs::create_directories(store / "Program Files" / "Tests");
  fs::copy_file(kPrograms + "/Files.exe", store / "Program Files" / "Tests" / "Files.exe");
  const test::RunResult r = RunKorvel({"--json", "run", "--exe", (store / "Program Files" / "Tests" / "Files.exe").string(),
                                       "--files", store.string(), "\\Program Files\\Tests\\Files.exe"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  const auto doc = nlohmann::json::parse(r.Out);
  EXPECT_EQ(doc["process_exit_code"], 0) << "the check that failed";
  EXPECT_EQ(doc["object_store"]["refused_count"], 0);
  EXPECT_EQ(Read(store / "Logs" / "Run.log"), "new");
}

TEST(StoreCommandTests, RefusedCommandLines) {
  Scratch scratch;
  Write(scratch.Root / "file", "x");
  fs::create_directories(scratch.Root / "Windows");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"run", "--exe", kPrograms + "/NoStore.exe", "--files", (scratch.Root / "missing").string()}, 3,
       "store folder '" + (scratch.Root / "missing").string() + "': no such file or folder"},
      {{"run", "--exe", kPrograms + "/NoStore.exe", "--files", (scratch.Root / "file").string()}, 3,
       "is a file, not a folder"},
      {{"run", "--files", scratch.Root.string(), "KVL_Init"}, 2, "--files is for a process (--exe)"},
      {{"run", "--exe", kPrograms + "/NoStore.exe", "--until", "1", "--plot", (scratch.Root / "Windows" / "run.svg").string(),
        "--files", scratch.Root.string()},
       2, "lies in the phone's store folder"},
  };
  for (const auto& c : cases) {
    const test::RunResult r = RunKorvel(c.args);
    EXPECT_EQ(r.Status, c.status) << c.says;
    EXPECT_NE(r.Err.find(c.says), std::string::npos) << r.Err;
  }
}

}  // namespace
}  // namespace korvel::emu
