// The catalog file parser, the catalog rules, the generated source and the
// generator's file handling, on small fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "CatalogFile.h"

namespace {

using namespace korvel::catalog;
using namespace std::literals;
namespace fs = std::filesystem;

// A valid catalog: two fully known build rows and one unknown row per table.
// OEM rows 1 and 2 share a region start; row 2's DIVAddr2 is the first byte
// after its region. Radio row 2's text lies in [0x20001000, 0x20001009).
constexpr const char* kOEMXIP = R"(# fixture
0 "unidentified" 0x00000001 0    ""                                 0          0
1 "Abcd001"      0x10010000 4096 "00000000000000000000000000000001" 0x10001004 0
2 "Abcd002"      0x10010000 8192 "0123456789abcdef0123456789abcdef" 0x10001008 0x10012000
3 "Abcd003"      ?          ?    ?                                  ?          ?
4 ""             0          0    ""                                 0          0
)";

// Row 1's text lies in [0x20000100, 0x20000104), and row 3 has a known VersionLen of 4 beside
// three unknown addresses. A build row may hold 0 in PLLAddr1 or PLLAddr2 and still count as
// known, as row 2 does, so 0 and ? are different states. The cases below rely on these exact
// addresses and lengths, so an edit here changes what they test.
constexpr const char* kRadio = R"(# fixture
0 0 0x00000001 "unidentified" 12 0x00000001 0x00000001
1 2 0x20000100 "1.00"         4  0x20000000 0
2 3 0x20001000 "2.00.00XX"    9  0          0
3 2 ?          "3.00"         4  ?          ?
4 0 0          ""             0  0          0
)";

// Parses both texts anew on each call, so a test may mutate its catalog without affecting another
// test. The checks are EXPECT because ASSERT can't be used in a function that returns a value; a
// parse error still fails the calling test.
Catalog Fixture() {
  auto oem = ParseOEMXIP(kOEMXIP, "oemxip.txt");
  auto radio = ParseRadio(kRadio, "radio.txt");
  EXPECT_TRUE(oem.Errors.empty());
  EXPECT_TRUE(radio.Errors.empty());
  return {std::move(oem.Rows), std::move(radio.Rows)};
}

// Each violation adds at least a newline, so the result is empty exactly when there are no
// violations. Comparing it with "" therefore makes a failing test print every violation.
std::string Joined(const std::vector<Violation>& violations) {
  std::string s;
  for (const auto& v : violations) s += v.ToString() + "\n";
  return s;
}

// This is the baseline for the mutation tests: they may blame a violation on their own change only
// because the untouched fixture has none. The size of 5 also matters, since the cases index
// positions 0 to 4.
TEST(CatalogChecker, FixturePasses) {
  const Catalog c = Fixture();
  ASSERT_EQ(c.OEMXIP.size(), 5u);
  ASSERT_EQ(c.Radio.size(), 5u);
  EXPECT_EQ(Joined(CheckCatalog(c)), "");
}

// ---------------------------------------------------------------------------
// Each case breaks one rule and expects exactly one violation, on that row.

struct ViolationCase {
  // Becomes the last part of the test's name, so it must be unique within its array and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* Name;
  // Runs on a fresh fixture. It must break one rule only, so some cases adjust a second field:
  // RadioVersionTooLong also clears VersionLen, because the old length 4 would add a mismatch with
  // the 13-character text.
  std::function<void(Catalog&)> Mutate;
  // A violation of a whole table, such as a missing terminator, has just the file name here. A
  // row's label carries the Name or Version in parentheses after the number, and no parentheses
  // when that text is empty.
  const char* Label;     // expected start of Violation::ToString()
  const char* Fragment;  // expected part of the message
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name. Without it
// a failure would show the raw bytes of the struct.
void PrintTo(const ViolationCase& c, std::ostream* os) { *os << c.Name; }

class CatalogViolation : public ::testing::TestWithParam<ViolationCase> {};

TEST_P(CatalogViolation, ReportsTheRowAndRule) {
  const ViolationCase& tc = GetParam();
  Catalog c = Fixture();
  tc.Mutate(c);
  const auto violations = CheckCatalog(c);
  // Must be an ASSERT, as the lines below read element 0. Requiring exactly one also proves that
  // related rules don't both fire: OEMShadowed repeats a digest as well, yet only the shadowing is
  // reported.
  ASSERT_EQ(violations.size(), 1u) << Joined(violations);
  const std::string text = violations[0].ToString();
  // rfind with position 0 matches only at the start of the text. The added ": " makes the label
  // complete, so "oemxip.txt row 4" doesn't accept "oemxip.txt row 4 (End): ...".
  EXPECT_EQ(text.rfind(std::string(tc.Label) + ": ", 0), 0u) << text;
  // Searches the message alone, so a fragment can't be satisfied by the label.
  EXPECT_NE(violations[0].Message.find(tc.Fragment), std::string::npos) << text;
}

// The index is the position in the vector, not the Row number, which some cases change. A wrong
// index throws from at() and fails the test instead of touching memory outside the vector.
OEMXIPRow& O(Catalog& c, std::size_t i) { return c.OEMXIP.at(i); }
RadioRow& R(Catalog& c, std::size_t i) { return c.Radio.at(i); }

// Worked numbers: in PLLByteInRegion, 0x10012002 is outside row 2's region, but 0x10012002 - 4 =
// 0x10011FFE is inside it, so only the PLL byte is reported. Div1InSharedRegion hits the regions
// of rows 1 and 2, hence "and 1 more". In OEMRegionPastEnd, 0xFFFFF000 + 8192 = 0x100001000
// exceeds 32 bits. OEMRowMissing leaves rows 0, 2, 3, 4: the first mismatch is reported and the
// other two are only counted. RadioShadowed differs from row 1 in PLLAddr1, which doesn't stop it
// from being shadowed.
const ViolationCase kViolations[] = {
    // Numbering
    {"OEMNumberGap", [](Catalog& c) { O(c, 4).Row = 7; }, "oemxip.txt row 7", "row number 7 where 4 was expected"},
    {"OEMNumberRepeated", [](Catalog& c) { O(c, 3).Row = 2; }, "oemxip.txt row 2 (Abcd003)", "where 3 was expected"},
    {"OEMRowMissing", [](Catalog& c) { c.OEMXIP.erase(c.OEMXIP.begin() + 1); }, "oemxip.txt row 2 (Abcd002)",
     "where 1 was expected: rows are numbered 0, 1, 2, ... in order (2 more rows misnumbered)"},
    {"RadioNumberGap", [](Catalog& c) { R(c, 2).Row = 9; }, "radio.txt row 9 (2.00.00XX)", "where 2 was expected"},

    // Row 0
    {"OEMRow0Name", [](Catalog& c) { O(c, 0).Name = "unknown"; }, "oemxip.txt row 0 (unknown)", "Name must be \"unidentified\""},
    {"OEMRow0AddrZero", [](Catalog& c) { O(c, 0).RegionAddr = 0; }, "oemxip.txt row 0 (unidentified)", "RegionAddr must be 0x00000001, found 0x00000000"},
    {"OEMRow0AddrUnknown", [](Catalog& c) { O(c, 0).RegionAddr.reset(); }, "oemxip.txt row 0 (unidentified)", "RegionAddr must be 0x00000001, found ?"},
    {"OEMRow0Size", [](Catalog& c) { O(c, 0).RegionSize = 4; }, "oemxip.txt row 0 (unidentified)", "RegionSize must be 0, found 4"},
    {"OEMRow0Digest", [](Catalog& c) { O(c, 0).MD5Hex.reset(); }, "oemxip.txt row 0 (unidentified)", "MD5Hex must be \"\", found ?"},
    {"OEMRow0Div1", [](Catalog& c) { O(c, 0).DIVAddr1 = 1; }, "oemxip.txt row 0 (unidentified)", "DIVAddr1 must be 0x00000000"},
    {"OEMRow0Div2", [](Catalog& c) { O(c, 0).DIVAddr2.reset(); }, "oemxip.txt row 0 (unidentified)", "DIVAddr2 must be 0x00000000, found ?"},
    {"RadioRow0PLLNum", [](Catalog& c) { R(c, 0).PLLNum = 2; }, "radio.txt row 0 (unidentified)", "PLLNum must be 0, found 2"},
    {"RadioRow0Addr", [](Catalog& c) { R(c, 0).VersionAddr = 0x20000000; }, "radio.txt row 0 (unidentified)", "VersionAddr must be 0x00000001"},
    {"RadioRow0Version", [](Catalog& c) { R(c, 0).Version = "unidentifie"; }, "radio.txt row 0 (unidentifie)", "Version must be \"unidentified\""},
    {"RadioRow0Len", [](Catalog& c) { R(c, 0).VersionLen = 0; }, "radio.txt row 0 (unidentified)", "VersionLen must be 12, found 0"},
    {"RadioRow0PLL1", [](Catalog& c) { R(c, 0).PLLAddr1 = 0; }, "radio.txt row 0 (unidentified)", "PLLAddr1 must be 0x00000001"},
    {"RadioRow0PLL2", [](Catalog& c) { R(c, 0).PLLAddr2.reset(); }, "radio.txt row 0 (unidentified)", "PLLAddr2 must be 0x00000001, found ?"},

    // Terminator
    {"OEMTerminatorName", [](Catalog& c) { O(c, 4).Name = "End"; }, "oemxip.txt row 4 (End)", "terminator: Name must be \"\""},
    {"OEMTerminatorSize", [](Catalog& c) { O(c, 4).RegionSize.reset(); }, "oemxip.txt row 4", "terminator: RegionSize must be 0, found ?"},
    {"OEMTerminatorDigest", [](Catalog& c) { O(c, 4).MD5Hex = "00"; }, "oemxip.txt row 4", "terminator: MD5Hex"},
    {"OEMTerminatorDiv2", [](Catalog& c) { O(c, 4).DIVAddr2 = 5; }, "oemxip.txt row 4", "terminator: DIVAddr2 must be 0x00000000, found 0x00000005"},
    {"OEMNoTerminator", [](Catalog& c) { c.OEMXIP.pop_back(); }, "oemxip.txt", "does not end with a terminator"},
    {"OEMOnlyRow0", [](Catalog& c) { c.OEMXIP.resize(1); }, "oemxip.txt", "does not end with a terminator"},
    {"OEMEmpty", [](Catalog& c) { c.OEMXIP.clear(); }, "oemxip.txt", "no rows"},
    {"RadioTerminatorPLLNum", [](Catalog& c) { R(c, 4).PLLNum = 2; }, "radio.txt row 4", "terminator: PLLNum must be 0, found 2"},
    {"RadioTerminatorVersion", [](Catalog& c) { R(c, 4).Version = "x"; }, "radio.txt row 4 (x)", "terminator: Version must be \"\""},
    {"RadioTerminatorLen", [](Catalog& c) { R(c, 4).VersionLen = 3; }, "radio.txt row 4", "terminator: VersionLen must be 0, found 3"},
    {"RadioTerminatorPLL1", [](Catalog& c) { R(c, 4).PLLAddr1 = 7; }, "radio.txt row 4", "terminator: PLLAddr1"},
    {"RadioNoTerminator", [](Catalog& c) { c.Radio.pop_back(); }, "radio.txt", "does not end with a terminator"},

    // Build rows
    {"OEMBuildAddrZero", [](Catalog& c) { O(c, 2).RegionAddr = 0; }, "oemxip.txt row 2 (Abcd002)", "RegionAddr 0 in a build row"},
    {"OEMUnalignedRegion", [](Catalog& c) { O(c, 1).RegionAddr = 0x10010010; }, "oemxip.txt row 1 (Abcd001)", "not a multiple of 4096"},
    {"OEMRegionSizeZero", [](Catalog& c) { O(c, 1).RegionSize = 0; }, "oemxip.txt row 1 (Abcd001)", "RegionSize must be above 0"},
    {"OEMRegionPastEnd", [](Catalog& c) { O(c, 1).RegionAddr = 0xFFFFF000; O(c, 1).RegionSize = 8192; }, "oemxip.txt row 1 (Abcd001)", "past the end of the 32-bit address space"},
    {"OEMNameRepeated", [](Catalog& c) { O(c, 2).Name = "Abcd001"; }, "oemxip.txt row 2 (Abcd001)", "Name repeats row 1"},
    {"OEMNameIsRow0Text", [](Catalog& c) { O(c, 3).Name = "unidentified"; }, "oemxip.txt row 3 (unidentified)", "Name repeats row 0"},
    {"OEMNameEmpty", [](Catalog& c) { O(c, 3).Name = ""; }, "oemxip.txt row 3", "Name is empty"},
    {"OEMNameTooLong", [](Catalog& c) { O(c, 3).Name = "Abcd003456789"; }, "oemxip.txt row 3 (Abcd003456789)", "13 characters, at most 12"},
    {"OEMNameNotPrintable", [](Catalog& c) { O(c, 3).Name = "Abcd\x7f"; }, "oemxip.txt row 3 (Abcd\\x7F)", "not printable ASCII"},
    {"OEMDigestUpperCase", [](Catalog& c) { O(c, 1).MD5Hex = "0000000000000000000000000000000A"; }, "oemxip.txt row 1 (Abcd001)", "32 lower-case hex digits"},
    {"OEMDigestShort", [](Catalog& c) { O(c, 1).MD5Hex = "0000000000000000000000000000001"; }, "oemxip.txt row 1 (Abcd001)", "32 lower-case hex digits"},
    {"OEMDigestNotHex", [](Catalog& c) { O(c, 1).MD5Hex = "g0000000000000000000000000000001"; }, "oemxip.txt row 1 (Abcd001)", "32 lower-case hex digits"},
    {"OEMDigestEmpty", [](Catalog& c) { O(c, 1).MD5Hex = ""; }, "oemxip.txt row 1 (Abcd001)", "32 lower-case hex digits"},
    {"OEMDigestRepeated", [](Catalog& c) { O(c, 2).MD5Hex = O(c, 1).MD5Hex; }, "oemxip.txt row 2 (Abcd002)", "MD5Hex repeats oemxip.txt row 1 (Abcd001)"},
    // A row that an earlier row always shadows: the walk stops at the earlier one.
    {"OEMShadowed", [](Catalog& c) { O(c, 2).RegionSize = 4096; O(c, 2).MD5Hex = O(c, 1).MD5Hex; }, "oemxip.txt row 2 (Abcd002)",
     "shadowed by oemxip.txt row 1 (Abcd001), which has the same region and MD5Hex: a walk always stops there first"},
    {"OEMShadowedPartlyKnown", [](Catalog& c) { O(c, 3).RegionAddr = 0x10010000; O(c, 3).RegionSize = 8192; O(c, 3).MD5Hex = O(c, 2).MD5Hex; },
     "oemxip.txt row 3 (Abcd003)", "shadowed by oemxip.txt row 2 (Abcd002), which has the same region and MD5Hex"},
    {"RadioShadowed", [](Catalog& c) { R(c, 3).Version = "1.00"; R(c, 3).VersionAddr = 0x20000100; R(c, 3).PLLAddr1 = 0x20000004; },
     "radio.txt row 3 (1.00)",
     "shadowed by radio.txt row 1 (1.00), which has the same Version at the same VersionAddr with the same PLLNum: a walk always stops there first"},
    {"RadioShadowedBothKnown", [](Catalog& c) { R(c, 2).PLLNum = 2; R(c, 2).Version = "1.00"; R(c, 2).VersionLen = 4; R(c, 2).VersionAddr = 0x20000100; },
     "radio.txt row 2 (1.00)", "shadowed by radio.txt row 1 (1.00)"},
    {"OEMDiv1Zero", [](Catalog& c) { O(c, 1).DIVAddr1 = 0; }, "oemxip.txt row 1 (Abcd001)", "DIVAddr1 must not be 0"},
    {"OEMDiv1NoPLLByte", [](Catalog& c) { O(c, 1).DIVAddr1 = 3; }, "oemxip.txt row 1 (Abcd001)", "no room for the PLL number byte"},
    {"RadioBuildAddrZero", [](Catalog& c) { R(c, 1).VersionAddr = 0; }, "radio.txt row 1 (1.00)", "VersionAddr 0 in a build row"},
    {"RadioPLLNum0", [](Catalog& c) { R(c, 1).PLLNum = 0; }, "radio.txt row 1 (1.00)", "PLLNum must be 2 or 3 in a build row, found 0"},
    {"RadioPLLNum1", [](Catalog& c) { R(c, 3).PLLNum = 1; }, "radio.txt row 3 (3.00)", "found 1"},
    {"RadioPLLNum4", [](Catalog& c) { R(c, 2).PLLNum = 4; }, "radio.txt row 2 (2.00.00XX)", "found 4"},
    {"RadioLenDiffers", [](Catalog& c) { R(c, 1).VersionLen = 5; }, "radio.txt row 1 (1.00)", "VersionLen 5 differs from the length 4"},
    {"RadioLenZero", [](Catalog& c) { R(c, 3).VersionLen = 0; }, "radio.txt row 3 (3.00)", "VersionLen 0 differs"},
    {"RadioVersionEmpty", [](Catalog& c) { R(c, 3).Version = ""; R(c, 3).VersionLen = 0; }, "radio.txt row 3", "Version is empty"},
    {"RadioVersionTooLong", [](Catalog& c) { R(c, 3).Version = "1.23.45.67890"; R(c, 3).VersionLen.reset(); }, "radio.txt row 3 (1.23.45.67890)", "13 characters, at most 12"},
    {"RadioVersionNotPrintable", [](Catalog& c) { R(c, 3).Version = "3.0\n"; }, "radio.txt row 3 (3.0\\x0A)", "not printable ASCII"},
    {"RadioTextPastEnd", [](Catalog& c) { R(c, 1).VersionAddr = 0xFFFFFFFE; }, "radio.txt row 1 (1.00)", "past the end of the 32-bit address space"},

    // Patched bytes inside memory that identification reads
    {"Div1InSharedRegion", [](Catalog& c) { O(c, 1).DIVAddr1 = 0x10010000; }, "oemxip.txt row 1 (Abcd001)",
     "DIVAddr1 0x10010000 lies inside the digested region [0x10010000, 0x10011000) of oemxip.txt row 1 (Abcd001) and 1 more"},
    {"PLLByteInRegion", [](Catalog& c) { O(c, 1).DIVAddr1 = 0x10012002; }, "oemxip.txt row 1 (Abcd001)",
     "PLL number byte (DIVAddr1 - 4) 0x10011FFE lies inside the digested region [0x10010000, 0x10012000) of oemxip.txt row 2 (Abcd002)"},
    {"Div2AtLastRegionByte", [](Catalog& c) { O(c, 2).DIVAddr2 = 0x10011FFF; }, "oemxip.txt row 2 (Abcd002)",
     "DIVAddr2 0x10011FFF lies inside the digested region [0x10010000, 0x10012000) of oemxip.txt row 2 (Abcd002)"},
    {"Div2InVersionText", [](Catalog& c) { O(c, 2).DIVAddr2 = 0x20001008; }, "oemxip.txt row 2 (Abcd002)",
     "DIVAddr2 0x20001008 lies inside the version text [0x20001000, 0x20001009) of radio.txt row 2 (2.00.00XX)"},
    {"PLL1InRegion", [](Catalog& c) { R(c, 1).PLLAddr1 = 0x10011000; }, "radio.txt row 1 (1.00)",
     "PLLAddr1 0x10011000 lies inside the digested region [0x10010000, 0x10012000) of oemxip.txt row 2 (Abcd002)"},
    {"PLL2InOwnVersionText", [](Catalog& c) { R(c, 1).PLLAddr2 = 0x20000100; }, "radio.txt row 1 (1.00)",
     "PLLAddr2 0x20000100 lies inside the version text [0x20000100, 0x20000104) of radio.txt row 1 (1.00)"},
};

// The lambda turns each case into a test of its own, such as
// Rules/CatalogViolation.ReportsTheRowAndRule/OEMNumberGap, which can be selected with a filter.
INSTANTIATE_TEST_SUITE_P(Rules, CatalogViolation, ::testing::ValuesIn(kViolations),
                         [](const auto& p) { return std::string(p.param.Name); });

// Changes that keep the catalog valid.
struct ValidCase {
  const char* Name;
  // May change several fields together, as long as the result obeys all the rules; a new Version
  // text, for instance, needs its VersionLen adjusted when the length changes.
  std::function<void(Catalog&)> Mutate;
};

void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.Name; }

class CatalogStillValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(CatalogStillValid, HasNoViolation) {
  Catalog c = Fixture();
  GetParam().Mutate(c);
  EXPECT_EQ(Joined(CheckCatalog(c)), "");
}

// The first three cases sit one step outside a forbidden range and pin its bounds as half-open.
// 0x20001009 is the first byte after row 2's text, 0x1000FFFF the last byte before the regions,
// and 0x10012004 - 4 = 0x10012000 the first byte after row 2's region. Their rejected neighbours
// are in kViolations, for example 0x20001008 and 0x10011FFF.
const ValidCase kValid[] = {
    {"PatchRightAfterVersionText", [](Catalog& c) { R(c, 1).PLLAddr1 = 0x20001009; }},
    {"PatchRightBeforeRegion", [](Catalog& c) { O(c, 2).DIVAddr2 = 0x1000FFFF; }},
    {"PLLByteRightAfterRegion", [](Catalog& c) { O(c, 1).DIVAddr1 = 0x10012004; }},
    // Row 0's placeholder PLL addresses (1) are no bytes that are written.
    {"Row0PlaceholderInsideVersionText", [](Catalog& c) { R(c, 1).VersionAddr = 1; }},
    {"PartlyKnownRow", [](Catalog& c) { O(c, 3).DIVAddr1 = 0x10001010; O(c, 3).DIVAddr2 = 0; R(c, 3).PLLAddr2 = 0; }},
    {"AllBuildFieldsUnknown", [](Catalog& c) {
       // Rows 1 and 2 are the ones with known values; row 3 is already unknown but for its radio
       // VersionLen. Row, Name, PLLNum and Version stay, because those fields can't be unknown.
       for (std::size_t i : {1u, 2u}) {
         O(c, i).RegionAddr.reset(); O(c, i).RegionSize.reset(); O(c, i).MD5Hex.reset();
         O(c, i).DIVAddr1.reset(); O(c, i).DIVAddr2.reset();
         R(c, i).VersionAddr.reset(); R(c, i).VersionLen.reset(); R(c, i).PLLAddr1.reset(); R(c, i).PLLAddr2.reset();
       }
     }},
    {"SameRegionOtherDigest", [](Catalog& c) { O(c, 2).RegionSize = 4096; }},
    {"SameVersionAndAddressOtherPLL", [](Catalog& c) {
       // Text and address now equal those of row 2, but PLLNum is 2 where row 2 has 3. Shadowing
       // needs all three to match, so the later row is valid.
       R(c, 3).Version = "2.00.00XX"; R(c, 3).VersionLen = 9; R(c, 3).VersionAddr = 0x20001000; R(c, 3).PLLNum = 2; }},
    {"VersionRepeatedWithOtherAddress", [](Catalog& c) { R(c, 3).Version = "1.00"; }},
    {"SharedVersionAddress", [](Catalog& c) { R(c, 3).VersionAddr = 0x20000100; R(c, 3).Version = "1.00.1"; R(c, 3).VersionLen = 6; }},
    {"Row0AndTerminatorOnly", [](Catalog& c) {
       // Removes everything between the first and the last element, which leaves row 0 and the
       // terminator: the smallest valid table.
       c.OEMXIP.erase(c.OEMXIP.begin() + 1, c.OEMXIP.end() - 1);
       c.Radio.erase(c.Radio.begin() + 1, c.Radio.end() - 1);
       // The terminator still carries number 4 but now stands at position 1, so without
       // renumbering the numbering rule would fire.
       c.OEMXIP.back().Row = 1;
       c.Radio.back().Row = 1;
     }},
};

INSTANTIATE_TEST_SUITE_P(Rules, CatalogStillValid, ::testing::ValuesIn(kValid),
                         [](const auto& p) { return std::string(p.param.Name); });

// Four faults on four different rows, to show that the checker goes on after the first one and
// doesn't report side effects of one fault as further violations.
TEST(CatalogChecker, ReportsEveryBrokenRule) {
  Catalog c = Fixture();
  O(c, 1).RegionSize = 0;
  O(c, 2).Name = "Abcd001";
  R(c, 1).PLLNum = 5;
  R(c, 4).VersionLen = 1;
  const auto v = CheckCatalog(c);
  ASSERT_EQ(v.size(), 4u) << Joined(v);
  // The order is part of the expectation: the OEM table comes before the radio table, and within a
  // table the terminator is checked before the build rows, which is why radio row 4 precedes row
  // 1.
  EXPECT_EQ(Joined(v),
            "oemxip.txt row 1 (Abcd001): RegionSize must be above 0\n"
            "oemxip.txt row 2 (Abcd001): Name repeats row 1\n"
            "radio.txt row 4: terminator: VersionLen must be 0, found 1\n"
            "radio.txt row 1 (1.00): PLLNum must be 2 or 3 in a build row, found 5\n");
}

// ---------------------------------------------------------------------------
// Parsing

TEST(CatalogParser, ReadsEveryFieldOfBothTables) {
  const Catalog c = Fixture();
  const OEMXIPRow& o = c.OEMXIP[2];
  EXPECT_EQ(o.Row, 2u);
  EXPECT_EQ(o.Name, "Abcd002");
  // Comparing an optional with a value is false when the optional is empty, so these lines check
  // both that the field is known and what it holds.
  EXPECT_EQ(o.RegionAddr, 0x10010000u);
  EXPECT_EQ(o.RegionSize, 8192u);
  EXPECT_EQ(o.MD5Hex, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(o.DIVAddr1, 0x10001008u);
  EXPECT_EQ(o.DIVAddr2, 0x10012000u);
  EXPECT_EQ(o.Line, 4u);
  EXPECT_TRUE(o.AllKnown());

  const OEMXIPRow& u = c.OEMXIP[3];
  EXPECT_EQ(u.Name, "Abcd003");
  // Each operand tests whether the optional has a value, not whether the value is nonzero, so a
  // field parsed as 0 would make this fail.
  EXPECT_FALSE(u.RegionAddr || u.RegionSize || u.MD5Hex || u.DIVAddr1 || u.DIVAddr2);
  EXPECT_FALSE(u.AllKnown());
  EXPECT_EQ(c.OEMXIP[4].Name, "");
  // The terminator's digest is a known empty text. An unknown digest would compare unequal to "".
  EXPECT_EQ(c.OEMXIP[4].MD5Hex, "");

  const RadioRow& r = c.Radio[2];
  EXPECT_EQ(r.Row, 2u);
  EXPECT_EQ(r.PLLNum, 3u);
  EXPECT_EQ(r.VersionAddr, 0x20001000u);
  EXPECT_EQ(r.Version, "2.00.00XX");
  EXPECT_EQ(r.VersionLen, 9u);
  EXPECT_EQ(r.PLLAddr1, 0u);
  EXPECT_EQ(r.PLLAddr2, 0u);
  EXPECT_TRUE(r.AllKnown());
  // One unknown field is enough to make a row not fully known: this row has its VersionLen but
  // none of its addresses.
  EXPECT_FALSE(c.Radio[3].AllKnown());
  EXPECT_EQ(c.Radio[3].PLLNum, 2u);
}

struct NumberCase {
  // Goes unquoted into the RegionAddr position of a row that is otherwise well formed.
  const char* Token;
  uint32_t Value;
};

// Leading zeros don't select octal, so "007" is 7, and the limit applies to the value and not to
// the digit count: "0x00000000012" has eleven hex digits but fits. 4294967295 is 2^32 - 1, the
// largest value accepted; kParseErrors holds the next one, 4294967296.
TEST(CatalogParser, NumbersInDecimalAndHex) {
  const NumberCase cases[] = {
      {"0", 0},          {"4294967295", 0xFFFFFFFFu}, {"007", 7},       {"0x0", 0},
      {"0X1f", 0x1F},    {"0xFFFFFFFF", 0xFFFFFFFFu}, {"0x00000000012", 0x12}, {"13816", 13816},
  };
  for (const auto& tc : cases) {
    // A table that starts at row 1 and has no terminator is fine here, since the parser checks
    // only the form of each line and leaves the relations between rows to CheckCatalog.
    const std::string line = std::string("1 \"A\" ") + tc.Token + " 0 \"\" 0 0\n";
    const auto p = ParseOEMXIP(line, "oemxip.txt");
    // The message is evaluated only when the assertion fails, so Errors[0] is read only if there
    // is an error.
    ASSERT_TRUE(p.Errors.empty()) << tc.Token << ": " << p.Errors[0].ToString();
    ASSERT_EQ(p.Rows.size(), 1u);
    EXPECT_EQ(p.Rows[0].RegionAddr, tc.Value) << tc.Token;
  }
}

TEST(CatalogParser, LayoutVariants) {
  // Tabs, CRLF, indented comments, blank lines, no final newline, a quoted "?"
  // (a text, not an unknown field), spaces and '#' inside texts.
  const std::string text =
      "  # comment\r\n"
      "\r\n"
      "\t0\t2\t?\t\"?\"\t1\t?\t0\r\n"
      "   \t \n"
      "1 3 0x10 \"a #b c\" 5 0 0";
  const auto p = ParseRadio(text, "radio.txt");
  ASSERT_TRUE(p.Errors.empty()) << p.Errors[0].ToString();
  ASSERT_EQ(p.Rows.size(), 2u);
  EXPECT_EQ(p.Rows[0].Line, 3u);
  EXPECT_EQ(p.Rows[0].Version, "?");
  EXPECT_FALSE(p.Rows[0].VersionAddr.has_value());
  EXPECT_FALSE(p.Rows[0].PLLAddr1.has_value());
  EXPECT_EQ(p.Rows[0].PLLAddr2, 0u);
  EXPECT_EQ(p.Rows[1].Line, 5u);
  EXPECT_EQ(p.Rows[1].Version, "a #b c");
  EXPECT_EQ(p.Rows[1].VersionAddr, 0x10u);
}

struct ParseErrorCase {
  const char* Name;
  // Selects the radio parser and its good row when true, and the OEM ones when false.
  bool Radio;
  // A view with an explicit length, because the NulByte case ends in a zero byte. A plain C string
  // would stop there, and the case would test a valid line.
  std::string_view BadLine;
  const char* Fragment;
};

void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.Name; }

class CatalogParseError : public ::testing::TestWithParam<ParseErrorCase> {};

// The bad line is line 4, after a comment, a blank line and a good row; the
// good row after it still parses.
TEST_P(CatalogParseError, NamesFileLineAndProblem) {
  const ParseErrorCase& tc = GetParam();
  // The same good row is used before and after the bad line, so its number repeats. The parser
  // accepts that, as repeated numbers are for CheckCatalog to report.
  const std::string good = tc.Radio ? "1 2 0x10 \"1.00\" 4 0 0\n" : "1 \"A\" 0x1000 4 ? 0 0\n";
  const std::string text = "# c\n\n" + good + std::string(tc.BadLine) + "\n" + good;
  // The folder prefix shows that a parse error carries the file name exactly as it was passed in,
  // unlike a violation, which prints just "oemxip.txt" or "radio.txt".
  const char* file = tc.Radio ? "dir/radio.txt" : "dir/oemxip.txt";
  std::vector<ParseError> errors;
  std::size_t rows = 0;
  // The two parsers return different row types, so the common parts are copied out and checked
  // once below.
  if (tc.Radio) {
    auto p = ParseRadio(text, file);
    errors = p.Errors;
    rows = p.Rows.size();
  } else {
    auto p = ParseOEMXIP(text, file);
    errors = p.Errors;
    rows = p.Rows.size();
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].File, file);
  EXPECT_EQ(errors[0].Line, 4u);
  const std::string s = errors[0].ToString();
  // The text must start with file, line and a colon, for example "dir/radio.txt:4: ".
  EXPECT_EQ(s.rfind(std::string(file) + ":4: ", 0), 0u) << s;
  EXPECT_NE(s.find(tc.Fragment), std::string::npos) << s;
  // Both good rows are returned and the bad line yields none, not even a partly filled one.
  EXPECT_EQ(rows, 2u);
}

// Columns count from 1 and include the quote: in the ControlChar line, 2 is column 1, the quote
// column 3, B column 4 and byte 0x01 column 5. TrailingComment finds 9 fields because # starts a
// comment only at the beginning of a line, so "#" and "note" are added to the 7 real fields.
// HugeNumber makes sure that a very long number is reported as too large and not wrapped to a
// small value.
const ParseErrorCase kParseErrors[] = {
    {"TooFewFields", false, "2 \"B\" 0x1000 4 ? 0", "expected 7 fields (Row Name RegionAddr RegionSize MD5Hex DIVAddr1 DIVAddr2), found 6"},
    {"TooManyFields", true, "2 2 0x10 \"1.00\" 4 0 0 0", "expected 7 fields (Row PLLNum VersionAddr Version VersionLen PLLAddr1 PLLAddr2), found 8"},
    {"TrailingComment", false, "2 \"B\" 0x1000 4 ? 0 0 # note", "found 9"},
    {"BadDecimal", false, "2 \"B\" 12x 4 ? 0 0", "RegionAddr is not a number: 12x"},
    {"HexPrefixOnly", false, "2 \"B\" 0x 4 ? 0 0", "RegionAddr is not a number"},
    {"BadHexDigit", true, "2 2 0xG1 \"1.00\" 4 0 0", "VersionAddr is not a number"},
    {"Negative", true, "2 2 0x10 \"1.00\" -4 0 0", "VersionLen is not a number"},
    {"Plus", true, "2 +2 0x10 \"1.00\" 4 0 0", "PLLNum is not a number"},
    {"DecimalOver32Bits", false, "2 \"B\" 4294967296 4 ? 0 0", "RegionAddr does not fit in 32 bits"},
    {"HexOver32Bits", true, "2 2 0x10 \"1.00\" 4 0x100000000 0", "PLLAddr1 does not fit in 32 bits"},
    {"HugeNumber", false, "2 \"B\" 0x1000 4 ? 0 99999999999999999999999999999999999999999999999999", "DIVAddr2 does not fit in 32 bits"},
    {"UnterminatedText", false, "2 \"B 0x1000 4 ? 0 0", "text starting at column 3 has no closing quote"},
    {"TextJoinedToNext", true, "2 2 0x10 \"1.00\"4 0 0", "must be followed by a space or tab"},
    {"QuoteInsideField", false, "2 B\"x\" 0x1000 4 ? 0 0", "quote inside the field at column 3"},
    {"ControlChar", false, "2 \"B\x01\" 0x1000 4 ? 0 0", "non-printable character 0x01 at column 5"},
    {"DeleteChar", true, "2 2 0x10 \"1.00\x7f\" 4 0 0", "non-printable character 0x7F"},
    {"NotUtf8InComment", false, "# caf\xe9", "a comment that is not UTF-8 text: '# caf\\xE9'"},
    {"ByteOrderMark", false, "\xef\xbb\xbf# Rows", "a byte-order mark (bytes EF BB BF) at column 1"},
    {"NulByte", true, "2 2 0x10 \"1.00\" 4 0 0\x00"sv, "non-printable character 0x00"},
    {"NameTooLong", false, "2 \"Abcdefghijklm\" 0x1000 4 ? 0 0", "Name has 13 characters, at most 12 allowed"},
    {"VersionTooLong", true, "2 2 0x10 \"1.23.45.67890\" 13 0 0", "Version has 13 characters, at most 12 allowed"},
    {"DigestTooLong", false, "2 \"B\" 0x1000 4 \"000000000000000000000000000000000\" 0 0", "MD5Hex has 33 characters, at most 32"},
    {"NumberForText", false, "2 B 0x1000 4 ? 0 0", "Name must be a quoted text, found B"},
    {"NumberForDigest", false, "2 \"B\" 0x1000 4 0 0 0", "MD5Hex must be a quoted text"},
    {"TextForNumber", true, "2 \"2\" 0x10 \"1.00\" 4 0 0", "PLLNum must be a number, found text \"2\""},
    {"UnknownRow", false, "? \"B\" 0x1000 4 ? 0 0", "Row must be known"},
    {"UnknownName", false, "2 ? 0x1000 4 ? 0 0", "Name must be known"},
    {"UnknownPLLNum", true, "2 ? 0x10 \"1.00\" 4 0 0", "PLLNum must be known"},
    {"UnknownVersion", true, "2 2 0x10 ? 4 0 0", "Version must be known"},
};

INSTANTIATE_TEST_SUITE_P(Malformed, CatalogParseError, ::testing::ValuesIn(kParseErrors),
                         [](const auto& p) { return std::string(p.param.Name); });

TEST(CatalogParser, OneErrorPerBadLine) {
  const std::string text =
      "0 \"unidentified\" 1 0 \"\" 0 0\n"
      "1 \"A\" x 0 \"\" 0 0\n"
      "# fine\n"
      "2 \"B\n"
      "3 \"C\" 1 2 3\n";
  const auto p = ParseOEMXIP(text, "o.txt");
  ASSERT_EQ(p.Errors.size(), 3u);
  EXPECT_EQ(p.Errors[0].Line, 2u);
  EXPECT_EQ(p.Errors[1].Line, 4u);
  EXPECT_EQ(p.Errors[2].Line, 5u);
  ASSERT_EQ(p.Rows.size(), 1u);
  EXPECT_EQ(p.Rows[0].Name, "unidentified");
}

// Arbitrary bytes never crash the parser; each error points at a real line,
// and every row that is returned obeys the field limits.
TEST(CatalogParser, SurvivesArbitraryInput) {
  // The fixed seed gives the same inputs on every run and platform, since the output of mt19937 is
  // set by the standard. Plain % is used below because the results of the standard distributions
  // may differ between libraries.
  std::mt19937 rng(12345);
  // Favours characters that mean something to the parser, such as digits, quotes, ?, # and line
  // ends, plus a few bytes it must reject, so that random text gets further than its first check.
  const std::string alphabet = "0123456789abcdefxX?\" \t\n\r#-+\x01\xff\x7fRh";
  std::size_t errors = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t len = rng() % 200;
    for (std::size_t i = 0; i < len; ++i) {
      // About one character in eight is an arbitrary byte from 0 to 255, which also brings in zero
      // bytes that the alphabet lacks.
      text += (rng() % 8 == 0) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    }
    // Half of the rounds start from a valid row so that field parsing is reached.
    if (round % 2 == 0) text = "1 2 0x10 \"1.00\" 4 0 0 " + text;
    // One more than the number of newlines, so that an error on a last line without a newline is
    // within bounds; "a\nb" gives 2.
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    const auto radio = ParseRadio(text, "r");
    const auto oem = ParseOEMXIP(text, "o");
    for (const auto& e : radio.Errors) ASSERT_TRUE(e.Line >= 1 && e.Line <= lines) << e.ToString();
    for (const auto& e : oem.Errors) ASSERT_TRUE(e.Line >= 1 && e.Line <= lines) << e.ToString();
    for (const auto& r : radio.Rows) ASSERT_LE(r.Version.size(), kTextMax);
    for (const auto& r : oem.Rows) {
      ASSERT_LE(r.Name.size(), kTextMax);
      // An unknown digest is allowed and has no size, so its presence is tested before it is read.
      if (r.MD5Hex) { ASSERT_LE(r.MD5Hex->size(), kDigestChars); }
    }
    // CheckCatalog's result is dropped below, because random rows may break many rules, or there
    // may be no rows at all; the call only has to return.
    errors += radio.Errors.size() + oem.Errors.size();
    (void)CheckCatalog({oem.Rows, radio.Rows});
  }
  // Guards the test itself: if the inputs never caused an error, the loops over the errors would
  // have checked nothing.
  EXPECT_GT(errors, 0u);
}

// ---------------------------------------------------------------------------
// Known rows and the generated source

TEST(CatalogRows, KnownAndUnknownBuildRows) {
  const Catalog c = Fixture();
  // Rows 0 and 4 have no unknown field either, but row 0 and the terminator are not build rows and
  // appear in neither list.
  EXPECT_EQ(KnownRows(c.OEMXIP), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(UnknownRows(c.OEMXIP), (std::vector<uint32_t>{3}));
  EXPECT_EQ(KnownRows(c.Radio), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(UnknownRows(c.Radio), (std::vector<uint32_t>{3}));
}

// The line ends are removed, and a newline at the end of the text doesn't add an empty last line.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, so the indentation and the trailing row comment must match too.
bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

TEST(CatalogEmit, OneRowPerLineWithPlaceholdersForUnknownFields) {
  Catalog c = Fixture();
  // The name itself is Ab\d003 with one backslash. The generated literal must hold two, as the raw
  // string for row 3 below shows; with one, the generated source would contain an invalid escape.
  O(c, 3).Name = "Ab\\d003";  // a backslash must be escaped in C++
  const std::string src = EmitCatalogSource(c);
  const auto lines = Lines(src);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Generated"), std::string::npos);
  // Takes only the text before the first #include, so the two input names must appear in the
  // header comment and not merely somewhere in the source.
  EXPECT_NE(src.substr(0, src.find("#include")).find("oemxip.txt and radio.txt"), std::string::npos);
  EXPECT_TRUE(HasLine(lines, "#include \"ident/Catalog.h\""));
  EXPECT_TRUE(HasLine(lines, "constinit const OEMXIPEntry OEMXIPTable[] = {"));
  EXPECT_TRUE(HasLine(lines, "constinit const RadioEntry RadioTable[] = {"));

  // An unknown RegionAddr or VersionAddr is written as 0x00000001, the address row 0 has; other
  // unknown fields become 0 or "". The last field is 1u only for a build row with every field
  // known: rows 0 and 4 get 0u although nothing in them is unknown. A known field of an incomplete
  // row is kept, such as the 4u of radio row 3.
  const char* want[] = {
      R"(    {"unidentified", 0x00000001u, 0u, "", 0x00000000u, 0x00000000u, 0u},  // row 0)",
      R"(    {"Abcd002", 0x10010000u, 8192u, "0123456789abcdef0123456789abcdef", 0x10001008u, 0x10012000u, 1u},  // row 2)",
      R"(    {"Ab\\d003", 0x00000001u, 0u, "", 0x00000000u, 0x00000000u, 0u},  // row 3)",
      R"(    {"", 0x00000000u, 0u, "", 0x00000000u, 0x00000000u, 0u},  // row 4)",
      R"(    {0u, 0x00000001u, "unidentified", 12u, 0x00000001u, 0x00000001u, 0u},  // row 0)",
      R"(    {3u, 0x20001000u, "2.00.00XX", 9u, 0x00000000u, 0x00000000u, 1u},  // row 2)",
      R"(    {2u, 0x00000001u, "3.00", 4u, 0x00000000u, 0x00000000u, 0u},  // row 3)",
      R"(    {0u, 0x00000000u, "", 0u, 0x00000000u, 0x00000000u, 0u},  // row 4)",
  };
  for (const char* w : want) EXPECT_TRUE(HasLine(lines, w)) << w << "\n--- in ---\n" << src;
  // Five rows in each of the two tables make 10, so a row written twice or an extra row would be
  // noticed.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("},  // row ") != std::string::npos; }),
            10);
}

// One unknown field turns the last field from 1u to 0u while the known address stays and is not
// replaced by the placeholder. For radio row 1 the last field is the only difference: its PLLAddr2
// was a known 0 before, and an unknown one is also written as 0.
TEST(CatalogEmit, PartlyKnownRowKeepsItsKnownFields) {
  Catalog c = Fixture();
  O(c, 2).MD5Hex.reset();
  R(c, 1).PLLAddr2.reset();
  const auto lines = Lines(EmitCatalogSource(c));
  EXPECT_TRUE(HasLine(lines, R"(    {"Abcd002", 0x10010000u, 8192u, "", 0x10001008u, 0x10012000u, 0u},  // row 2)"));
  EXPECT_TRUE(HasLine(lines, R"(    {2u, 0x20000100u, "1.00", 4u, 0x20000000u, 0x00000000u, 0u},  // row 1)"));
}

// ---------------------------------------------------------------------------
// The generator on catalog folders

std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to) {
  // Replaces the first occurrence only, so the searched text must be specific enough to hit the
  // intended row.
  const std::size_t at = text.find(from);
  if (at == std::string::npos) {
    // Without this failure, an edit of the fixture could turn the replacement into a no-op, and
    // the caller would test an unchanged catalog. ADD_FAILURE doesn't return, so it works in a
    // function with a result.
    ADD_FAILURE() << "fixture has no " << from;
    return text;
  }
  return text.replace(at, from.size(), to);
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name separates the tests of one run, and the clock count separates repeated runs,
    // so a folder left over from an earlier run isn't picked up.
    dir_ = fs::temp_directory_path() /
           ("kvl-catgen-" + std::string(info->name()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code doesn't throw, so a folder that can't be removed doesn't
    // fail the test.
    fs::remove_all(dir_, ec);
  }
  void Write(const std::string& name, const std::string& text) {
    // Binary mode keeps "\n" as one byte on Windows as well. The stream is a temporary that closes
    // at the end of the statement, so the text is written out before the generator reads it.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // Also reads in binary mode, so comparisons are byte for byte. A file that can't be opened gives
  // an empty string, not an error.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir_;
};

using CatalogGenerator = ScratchDir;

TEST_F(CatalogGenerator, WritesSourceAndLeavesUnchangedOutputAlone) {
  Write("oemxip.txt", kOEMXIP);
  Write("radio.txt", kRadio);
  // The folder "gen" doesn't exist yet, so the generator has to create it.
  const fs::path out = dir_ / "gen" / "Catalog.cpp";
  std::ostringstream diag;
  ASSERT_EQ(GenerateCatalogSource(dir_, out, diag), 0) << diag.str();
  EXPECT_EQ(diag.str(), "");
  EXPECT_EQ(Read(out), EmitCatalogSource(Fixture()));

  // Setting the time back a full day makes a rewrite visible even where file times are coarse; two
  // writes in quick succession could otherwise show the same time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(out, old);
  ASSERT_EQ(GenerateCatalogSource(dir_, out, diag), 0);
  EXPECT_EQ(fs::last_write_time(out), old);

  // The input now is newer than the output and has different text, but the generated source is the
  // same. The decision to write thus depends on the generated content, not on the times of the
  // inputs.
  Write("radio.txt", std::string(kRadio) + "\n# a comment changes nothing in the output\n");
  ASSERT_EQ(GenerateCatalogSource(dir_, out, diag), 0);
  EXPECT_EQ(fs::last_write_time(out), old);

  Write("radio.txt", ReplaceOnce(kRadio, "0x20000000", "0x20000004"));
  ASSERT_EQ(GenerateCatalogSource(dir_, out, diag), 0);
  // A real change of one address must replace the output, which gives it a new time.
  EXPECT_NE(fs::last_write_time(out), old);
  EXPECT_NE(Read(out).find("0x20000004u"), std::string::npos);
  EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
}

TEST_F(CatalogGenerator, BrokenCatalogPrintsEveryViolationAndWritesNothing) {
  const std::string oem = ReplaceOnce(kOEMXIP, "\"Abcd002\"", "\"Abcd001\"");
  // The search text includes the column spacing of the fixture, so realigning the columns of
  // kRadio means changing it here too.
  const std::string radio = ReplaceOnce(kRadio, "\"1.00\"         4 ", "\"1.00\"         5 ");
  Write("oemxip.txt", oem);
  Write("radio.txt", radio);
  const fs::path out = dir_ / "Catalog.cpp";
  std::ostringstream diag;
  EXPECT_EQ(GenerateCatalogSource(dir_, out, diag), 1);
  // A fault in each table shows that the radio table is still checked after the OEM table has
  // failed. The exact comparison also rules out any extra output.
  EXPECT_EQ(diag.str(),
            "oemxip.txt row 2 (Abcd001): Name repeats row 1\n"
            "radio.txt row 1 (1.00): VersionLen 5 differs from the length 4 of Version\n");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(CatalogGenerator, ParseErrorsNameFileAndLine) {
  Write("oemxip.txt", std::string(kOEMXIP) + "5 \"x\" 1 2\n");
  Write("radio.txt", "0 0 1 \"unidentified\" 12 1 1\n1 2 0x10 \"1.00 4 0 0\n");
  const fs::path out = dir_ / "Catalog.cpp";
  // Stands for the output of an earlier successful run, which a failed run must leave as it is.
  Write("Catalog.cpp", "previous");
  std::ostringstream diag;
  EXPECT_EQ(GenerateCatalogSource(dir_, out, diag), 1);
  const auto lines = Lines(diag.str());
  // Errors from both files are collected before the generator gives up. Exactly two lines also
  // means that the catalog rules aren't applied after a parse error: this radio.txt has no
  // terminator, yet nothing is said about it.
  ASSERT_EQ(lines.size(), 2u) << diag.str();
  EXPECT_EQ(lines[0].rfind((dir_ / "oemxip.txt").string() + ":7: expected 7 fields", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind((dir_ / "radio.txt").string() + ":2: text starting at column", 0), 0u) << lines[1];
  EXPECT_EQ(Read(out), "previous");
}

TEST_F(CatalogGenerator, MissingFilesAreReported) {
  Write("radio.txt", kRadio);
  std::ostringstream diag;
  EXPECT_EQ(GenerateCatalogSource(dir_, dir_ / "Catalog.cpp", diag), 1);
  // The missing file gives one message with its full path. The absent OEM rows don't lead to a
  // second complaint such as "no rows".
  EXPECT_EQ(diag.str(), (dir_ / "oemxip.txt").string() + ": cannot be read: no such file or folder\n");
}

// ---------------------------------------------------------------------------
// The library tests' catalog

#ifdef KORVEL_TEST_CATALOG_DIR
TEST(TestCatalog, PassesTheChecker) {
  // The folder comes from a macro set by the build; without it this test isn't compiled at all.
  const fs::path dir = KORVEL_TEST_CATALOG_DIR;
  ASSERT_TRUE(fs::exists(dir / "oemxip.txt") && fs::exists(dir / "radio.txt")) << "no test catalog in " << dir;
  const LoadedCatalog loaded = LoadCatalog(dir);
  // Each load error becomes a failure of its own and the test continues, so one run shows the load
  // errors and the rule violations together.
  for (const auto& e : loaded.Errors) ADD_FAILURE() << e.ToString();
  EXPECT_EQ(Joined(CheckCatalog(loaded.Data)), "");
  // Three is row 0, at least one build row and the terminator, so a valid table without any build
  // rows isn't enough here.
  EXPECT_GE(loaded.Data.OEMXIP.size(), 3u);
  EXPECT_GE(loaded.Data.Radio.size(), 3u);
}
#endif

}  // namespace
