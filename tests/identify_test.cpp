// Build identification over the test catalog: digests, the PLL byte, radio
// rows filtered by PLL, first match, unknown rows and every failure.
#include <gtest/gtest.h>

#include "ident/Identify.h"
#include "support/TestCatalogPhone.h"

namespace {

using sim::Op;
using test::PhoneTest;
using Texts = std::vector<std::u16string>;

const std::u16string kCopyError = u"vmemory copy error";
const std::u16string kOEMXIPError = u"oemxip memory access error";
const std::u16string kRadioError = u"radio memory access error";
const std::u16string kBufferError = u"buffer allocation error";

class IdentifyTest : public PhoneTest {};

// The regions read, in order, as (address, bytes): taken from the mappings made.
std::vector<uint32_t> MappedPages() {
  std::vector<uint32_t> pages;
  for (const auto& call : sim::Calls()) {
    if (call.op != Op::VirtualCopy) continue;
    unsigned w = 0, source = 0;
    std::sscanf(call.text.c_str(), "VirtualCopy(w%u, 0x%x", &w, &source);
    pages.push_back(source << 8);
  }
  return pages;
}

TEST_F(IdentifyTest, UnknownBuildReadsAndDigestsEveryKnownRowWithoutMessages) {
  test::LoadOEMXIP(0, 0);
  // The phone also holds row 5's region, which digests to row 5's digest; but
  // row 5's divider byte is unknown, so the build is not one the library knows.
  test::LoadBytes(test::kRow5Region, test::RegionBytes(test::kRow5RegionSize, 5));
  State.PLLIndex = 0;
  EXPECT_EQ(IdentifyOEMXIP(), 0u);
  EXPECT_EQ(State.PLLIndex, 0u);
  EXPECT_TRUE(sim::MessageBoxes().empty());

  // Rows 1, 2 and 4 are read (three, three and two pages); rows 3 and 5 have
  // unknown fields (row 3 all of them, row 5 only its divider byte), so they
  // are passed without a read.
  std::vector<std::string> expected = {"Malloc(8292) -> h1"};
  int window = 1;
  for (auto [address, size] : {std::pair{test::kSharedRegion, test::kSharedRegionSize},
                               {test::kSharedRegion, test::kSharedRegionSize},
                               {test::kRow4Region, test::kRow4RegionSize}}) {
    auto passes = test::WindowPasses(address, size, window);
    window += static_cast<int>(passes.size() / 3);
    expected.insert(expected.end(), passes.begin(), passes.end());
  }
  expected.push_back("Free(h1)");
  EXPECT_EQ(sim::CallTexts(), expected);

  sim::ClearRecords();
  EXPECT_EQ(IdentifyRadio(), 0u);  // no radio row has PLLNum 0: nothing is read
  EXPECT_EQ(sim::CallTexts(), (std::vector<std::string>{"Malloc(12) -> h2", "Free(h2)"}));
}

TEST_F(IdentifyTest, MatchStopsTheWalkAndSharedRegionsAreToldApartByDigest) {
  struct Case {
    uint32_t row;
    std::vector<uint32_t> pages;  // every page mapped, in order
  } const cases[] = {
      {1, {0x10010000, 0x10011000, 0x10012000, 0x10000000}},
      {2, {0x10010000, 0x10011000, 0x10012000, 0x10010000, 0x10011000, 0x10012000, 0x10001000}},
      {4, {0x10010000, 0x10011000, 0x10012000, 0x10010000, 0x10011000, 0x10012000, 0x10020000,
           0x10021000, 0x10001000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    sim::Reset();
    test::LoadOEMXIP(c.row, 3);
    EXPECT_EQ(IdentifyOEMXIP(), c.row);
    EXPECT_EQ(State.PLLIndex, 3u);
    EXPECT_EQ(MappedPages(), c.pages);  // the last page is the PLL byte's
    EXPECT_TRUE(sim::MessageBoxes().empty());
  }
}

TEST_F(IdentifyTest, PLLByteDecidesPLLIndexAndTheRadioRowsConsidered) {
  struct Case {
    int pllByte;  // -1: the byte cannot be read
    uint32_t pllIndex;
    Texts messages;
    std::vector<uint32_t> radioRowsRead;
  } const cases[] = {
      {0, 0, {}, {}},
      {1, 1, {}, {}},
      {2, 2, {}, {1, 2, 3, 4, 6, 7}},  // row 5's data is unknown
      {3, 3, {}, {8}},
      {4, 0, {}, {}},
      {0xFF, 0, {}, {}},
      {-1, 0, {kCopyError}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pllByte);
    sim::Reset();
    State = LibraryState{};
    State.PLLIndex = 2;  // from an earlier run: a match overwrites it
    test::LoadOEMXIP(1, static_cast<uint8_t>(c.pllByte));
    test::LoadRadio(0, "");
    if (c.pllByte < 0) sim::FailCall(Op::VirtualCopy, 4);  // the PLL byte's mapping
    EXPECT_EQ(IdentifyOEMXIP(), 1u);
    EXPECT_EQ(State.PLLIndex, c.pllIndex);
    EXPECT_EQ(sim::MessageTexts(), c.messages);

    sim::ClearRecords();
    EXPECT_EQ(IdentifyRadio(), 0u);
    std::vector<uint32_t> expectedPages;
    for (uint32_t row : c.radioRowsRead) expectedPages.push_back(test::kRadioRows[row].versionAddr & ~0xFFFu);
    EXPECT_EQ(MappedPages(), expectedPages);
    EXPECT_TRUE(sim::MessageBoxes().empty());
  }
}

TEST_F(IdentifyTest, RadioFirstMatchRules) {
  struct Case {
    const char* name;
    uint32_t pll;
    std::vector<std::pair<uint32_t, std::string>> texts;
    uint32_t row;
  } const cases[] = {
      {"exact text", 2, {{0x20000100, "1.11.30F"}}, 1},
      {"longer text whose prefix is an earlier row", 2, {{0x20000200, "3.43.25.19DE"}}, 2},
      {"same version at an odd address after a failed compare", 2, {{0x20000401, "1.96.10WU"}}, 6},
      {"case differs", 2, {{0x20000100, "1.11.30f"}}, 0},
      {"same text and address: PLL 2 row", 2, {{0x20000500, "0.24.30.24"}}, 7},
      {"same text and address: PLL 3 row", 3, {{0x20000500, "0.24.30.24"}}, 8},
      {"PLL 3 sees only its rows", 3, {{0x20000100, "1.11.30F"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Reset();
    State.PLLIndex = c.pll;
    test::LoadRadio(0, "");
    for (const auto& [address, text] : c.texts) test::LoadText(address, text);
    EXPECT_EQ(IdentifyRadio(), c.row);
    EXPECT_TRUE(sim::MessageBoxes().empty());
  }
}

TEST_F(IdentifyTest, UnreadableRegionsGiveBothMessagesForEveryRowThatNamesThem) {
  // Only row 4's region is readable; rows 1 and 2 share the unreadable one.
  test::LoadBytes(test::kRow4Region, test::RegionBytes(test::kRow4RegionSize, 4));
  sim::BackMemory(test::PLLByteAddr(4), 1);
  EXPECT_EQ(IdentifyOEMXIP(), 4u);
  EXPECT_EQ(sim::MessageTexts(), (Texts{kCopyError, kOEMXIPError, kCopyError, kOEMXIPError}));
  for (const auto& m : sim::MessageBoxes()) {
    EXPECT_EQ(m.caption, test::kCaption);
    EXPECT_EQ(m.style, m.text == kCopyError ? 0x10004u : 0x10000u);
  }
}

TEST_F(IdentifyTest, UnreadableVersionTextsGiveBothMessagesAndTheWalkGoesOn) {
  State.PLLIndex = 2;
  test::LoadRadio(0x20000500, "0.24.30.24");
  for (uint32_t nth = 1; nth <= 4; ++nth) sim::FailCall(Op::VirtualCopy, nth);  // rows 1 to 4
  EXPECT_EQ(IdentifyRadio(), 7u);
  // Rows 1 to 4 cannot be read; row 6 reads and does not match.
  EXPECT_EQ(sim::MessageTexts(), (Texts{kCopyError, kRadioError, kCopyError, kRadioError, kCopyError,
                                        kRadioError, kCopyError, kRadioError}));
}

TEST_F(IdentifyTest, BufferAllocationFailures) {
  test::LoadOEMXIP(1, 2);
  test::LoadRadio(0x20000100, "1.11.30F");
  State.PLLIndex = 3;

  sim::FailCall(Op::Malloc, 1);
  EXPECT_EQ(IdentifyOEMXIP(), 0u);
  EXPECT_EQ(State.PLLIndex, 3u) << "PLLIndex is not touched";
  EXPECT_EQ(sim::MessageTexts(), Texts{kBufferError});
  EXPECT_EQ(sim::MessageBoxes()[0].style, 0x10000u);
  EXPECT_EQ(sim::CallCount(Op::VirtualAlloc), 0u);

  sim::ClearRecords();
  State.PLLIndex = 2;
  sim::FailCall(Op::Malloc, 1);
  EXPECT_EQ(IdentifyRadio(), 0u);
  EXPECT_EQ(sim::MessageTexts(), Texts{kBufferError});
  EXPECT_EQ(sim::CallCount(Op::VirtualAlloc), 0u);
}

}  // namespace
