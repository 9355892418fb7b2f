// Dump arguments: parsing, reading, refusals, and the phone built from them.
// Files that cannot be memory and dumps of any size: DumpLoadTests.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Dumps.h"
#include "KorvelRun.h"
#include "platform/sim/SimPhone.h"

namespace {

using korvel::cli::DumpError;
using korvel::cli::DumpSet;
using korvel::cli::ParseDumpArgument;
using korvel::cli::ParseNumber32;
using korvel::test::RunKorvel;
using korvel::test::ScratchDir;
using korvel::test::WriteBytes;

TEST(DumpsTest, NumbersAreDecimalOrHexWithin32Bits) {
  struct Case {
    const char* text;
    std::optional<uint32_t> value;
  };
  const Case cases[] = {
      {"0", 0u},           {"0010", 10u},        {"4294967295", 0xFFFFFFFFu}, {"0x1008E000", 0x1008E000u},
      {"0XffffFFFF", 0xFFFFFFFFu}, {"4294967296", std::nullopt}, {"0x100000000", std::nullopt},
      {"", std::nullopt},  {"0x", std::nullopt}, {"12a", std::nullopt},       {"-1", std::nullopt},
      {" 1", std::nullopt}, {"0x1G", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNumber32(c.text), c.value) << "'" << c.text << "'";
}

TEST(DumpsTest, BothFormsGiveAddressAndFile) {
  struct Case {
    const char* text;
    uint32_t address;
    const char* file;
  };
  const Case cases[] = {
      {"0x10000000=oem.bin", 0x10000000, "oem.bin"},
      {"oem.bin@0x10000000", 0x10000000, "oem.bin"},
      {"4096=a@b.bin", 4096, "a@b.bin"},             // a digit first: ADDRESS=FILE
      {"dir/x=y.bin@16", 16, "dir/x=y.bin"},          // otherwise FILE@ADDRESS at the last '@'
      {"a@b.bin@0x20", 0x20, "a@b.bin"},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseDumpArgument(c.text);
    EXPECT_EQ(parsed.Address, c.address) << c.text;
    EXPECT_EQ(parsed.File, c.file) << c.text;
  }
}

// Every refused dump input, with the message the user sees: a malformed
// argument is a bad command line (exit status 2), a file that cannot serve
// as a dump bad input (3).
TEST(DumpsTest, RefusedInputsNameTheProblem) {
  ScratchDir dir;
  WriteBytes(dir.File("a.bin"), std::vector<uint8_t>(0x100, 0xAA));
  WriteBytes(dir.File("b.bin"), std::vector<uint8_t>(0x100, 0xBB));
  WriteBytes(dir.File("empty.bin"), {});
  WriteBytes(dir.File("tail.bin"), std::vector<uint8_t>(32, 1));
  const std::string a = dir.File("a.bin");
  struct Case {
    std::vector<std::string> dumps;
    std::string message;
    int status = 3;
  };
  const std::vector<Case> cases = {
      {{a}, "dump '" + a + "': expected ADDRESS=FILE or FILE@ADDRESS", 2},
      {{"0x1G=" + a}, "dump '0x1G=" + a + "': malformed address '0x1G' (decimal (leading zeros", 2},
      {{a + "@0x100000000"}, "malformed address '0x100000000'", 2},
      {{a + "@-4"}, "malformed address '-4'", 2},
      {{"=" + a}, "dump '=" + a + "': no address given", 2},
      {{"0x1000="}, "dump '0x1000=': no file given", 2},
      {{"0x1000=" + dir.File("missing.bin"), "0x1G=" + a}, "malformed address '0x1G'", 2},
      {{"0x1000=" + dir.File("missing.bin")},
       "cannot read '" + dir.File("missing.bin") + "': no such file or folder"},
      {{"0x1000=" + dir.Path().string()}, "cannot read '" + dir.Path().string() + "': is a folder, not a file"},
      {{"0x1000=" + dir.File("empty.bin")}, "'" + dir.File("empty.bin") + "' is empty"},
      {{"0xFFFFFFF0=" + dir.File("tail.bin")},
       "its 32 bytes at 0xFFFFFFF0 run past the end of the 32-bit physical address space"},
      {{"0x2000=" + a, "0x20FF=" + dir.File("b.bin")},
       "dumps '0x2000=" + a + "' [0x00002000, 0x00002100) and '0x20FF=" + dir.File("b.bin") +
           "' [0x000020FF, 0x000021FF) overlap"},
      {{"0x3000=" + a, a + "@0x3000"}, "overlap"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"capture", "radio", "--version", "1.11.30F", "--version-addr", "0",
                                     "--pll-num", "2", "--catalog", KORVEL_TEST_CATALOG_DIR};
    args.insert(args.end(), c.dumps.begin(), c.dumps.end());
    const auto r = RunKorvel(args);
    EXPECT_EQ(r.Status, c.status) << c.message;
    EXPECT_NE(r.Err.find(c.message), std::string::npos) << "expected: " << c.message << "\nstderr: " << r.Err;
    EXPECT_EQ(r.Out, "") << c.message;
  }
}

TEST(DumpsTest, AdjacentDumpsReadAsOneRangeAndGapsAreFound) {
  ScratchDir dir;
  std::vector<uint8_t> low(0x1800), high(0x900);
  for (std::size_t i = 0; i < low.size(); ++i) low[i] = static_cast<uint8_t>(i * 7);
  for (std::size_t i = 0; i < high.size(); ++i) high[i] = static_cast<uint8_t>(i * 13 + 1);
  WriteBytes(dir.File("low.bin"), low);
  WriteBytes(dir.File("high.bin"), high);
  const DumpSet set = DumpSet::Load({dir.File("high.bin") + "@0x10001800", "0x10000000=" + dir.File("low.bin")});

  ASSERT_EQ(set.Dumps().size(), 2u);
  EXPECT_EQ(set.Dumps()[0].Address, 0x10000000u);  // sorted by address
  const auto across = set.Bytes(0x100017F0, 0x20);
  ASSERT_TRUE(across.has_value());
  std::vector<uint8_t> expected(low.end() - 0x10, low.end());
  expected.insert(expected.end(), high.begin(), high.begin() + 0x10);
  EXPECT_EQ(*across, expected);
  EXPECT_EQ(set.FirstGap(0x10000000, 0x2100), std::nullopt);
  EXPECT_EQ(set.FirstGap(0x10000000, 0x2101), std::optional<uint64_t>(0x10002100));
  EXPECT_EQ(set.FirstGap(0x0FFFFFFF, 2), std::optional<uint64_t>(0x0FFFFFFF));
  EXPECT_FALSE(set.Bytes(0x10002000, 0x200).has_value());

  // The phone holds the dumps' bytes; pages no dump touches stay unbacked.
  EXPECT_EQ(sim::PeekMemory(0x10000000, low.size()), low);
  EXPECT_EQ(sim::PeekMemory(0x10001800, high.size()), high);
  EXPECT_TRUE(sim::IsBacked(0x10002000));
  EXPECT_FALSE(sim::IsBacked(0x10003000));
  EXPECT_FALSE(sim::IsBacked(0x0FFFF000));
  EXPECT_EQ(sim::BackedPages(), (std::vector<uint32_t>{0x10000000, 0x10001000, 0x10002000}));

  // Bytes follow the phone's memory; AsLoaded gives the dumps' bytes again,
  // and 0 where no dump is.
  sim::LoadMemory(0x10000010, "\x5A", 1);
  EXPECT_EQ(set.Bytes(0x10000010, 1), std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{0x5A}));
  EXPECT_EQ(set.AsLoaded(0x10000010, 1), std::vector<uint8_t>{low[0x10]});
  std::vector<uint8_t> edge(high.end() - 4, high.end());
  edge.insert(edge.end(), 4, 0);
  EXPECT_EQ(set.AsLoaded(0x10001800 + 0x900 - 4, 8), edge);
  sim::Reset();
}

// The rest of a page that the dumps cover only in part holds bytes nobody
// knows; reads of them (as the emulator reports them) are recorded, merged
// and clipped to those bytes, and nothing else is.
TEST(DumpsTest, BytesOfPartlyDumpedPagesAreUnknownAndTheirReadsRecorded) {
  ScratchDir dir;
  WriteBytes(dir.File("a.bin"), std::vector<uint8_t>(0x1100, 1));  // [0x10000000, 0x10001100)
  WriteBytes(dir.File("b.bin"), std::vector<uint8_t>(0x100, 2));   // [0x10001200, 0x10001300)
  WriteBytes(dir.File("c.bin"), std::vector<uint8_t>(0x1000, 3));  // [0x20000000, 0x20001000): whole
  DumpSet::Load({"0x10000000=" + dir.File("a.bin"), "0x10001200=" + dir.File("b.bin"),
                 "0x20000000=" + dir.File("c.bin")});
  EXPECT_FALSE(sim::HasUnknownBytes(0x10000000));
  EXPECT_TRUE(sim::HasUnknownBytes(0x10001000));
  EXPECT_FALSE(sim::HasUnknownBytes(0x20000000));
  EXPECT_FALSE(sim::HasUnknownBytes(0x30000000));  // not backed at all: unreadable, not unknown

  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> reads;  // address, count
    std::vector<std::pair<uint32_t, uint64_t>> recorded;
  };
  const Case cases[] = {
      {{{0x10000000, 0x1100}, {0x10001200, 0x100}, {0x20000000, 0x1000}}, {}},
      {{{0x100010FC, 8}}, {{0x10001100, 0x10001104}}},
      {{{0x10001180, 0x100}}, {{0x10001180, 0x10001200}}},  // b.bin's bytes are known
      {{{0x10001000, 0x1000}}, {{0x10001100, 0x10001200}, {0x10001300, 0x10002000}}},
      {{{0x10001104, 4}, {0x10001100, 4}, {0x10001108, 2}, {0x10001FFF, 1}},
       {{0x10001100, 0x1000110A}, {0x10001FFF, 0x10002000}}},
  };
  for (const Case& c : cases) {
    sim::ClearRecords();
    for (const auto& [address, count] : c.reads) sim::NoteRead(address, count);
    std::vector<std::pair<uint32_t, uint64_t>> recorded;
    for (const sim::ByteRange& r : sim::UnknownReads()) recorded.emplace_back(r.begin, r.end);
    EXPECT_EQ(recorded, c.recorded) << std::hex << c.reads.front().first;
  }
  sim::Reset();
  EXPECT_FALSE(sim::HasUnknownBytes(0x10001000));
}

}  // namespace
