// The project catalog, as compiled into the library and as written in
// catalog/, against the list of known builds typed in below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CatalogFile.h"
#include "ident/Catalog.h"

namespace {

using namespace korvel::catalog;

// Name of every OEM XIP row, by row number: row 0, then the 145 builds.
constexpr const char* kOEMNames[] = {
    "unidentified", "Rhod001", "Rhod002", "Rhod003", "Rhod004", "Rhod005", "Rhod006", "Rhod007",
    "Rhod009", "Rhod010", "Rhod011", "Rhod012", "Rhod013", "Rhod014", "Rhod015", "Rhod016",
    "Rhod017", "Rhod018", "Rhod019", "Rhod020", "Rhod021", "Rhod101", "Rhod102", "Rhod103",
    "Rhod104", "Rhod105", "Rhod106", "Rhod107", "Rhod108", "Rhod109", "Rhod110", "Topa001",
    "Topa002", "Topa003", "Topa004", "Topa005", "Topa006", "Topa007", "Topa008", "Topa009",
    "Topa010", "Topa011", "Topa012", "Topa013", "Topa014", "Topa015", "Topa016", "Topa017",
    "Topa018", "Topa019", "Topa020", "Blac001", "Blac002", "Blac003", "Blac004", "Blac005",
    "Blac006", "Blac007", "Blac008", "Blac009", "Blac010", "Blac011", "Blac012", "Blac013",
    "Blac014", "Blac015", "Blac016", "Blac017", "Blac018", "Whit001", "Whit002", "Whit003",
    "Raph001", "Raph002", "Raph003", "Raph004", "Raph005", "Raph006", "Raph007", "Raph008",
    "Raph009", "Raph010", "Raph011", "Raph012", "Raph013", "Raph014", "Raph015", "Raph016",
    "Raph017", "Diam001", "Diam002", "Diam003", "Diam004", "Diam005", "Diam006", "Diam007",
    "Diam008", "Diam009", "Diam010", "Diam011", "Diam012", "Diam013", "Diam014", "Diam015",
    "Diam016", "Diam017", "Diam018", "Diam019", "Diam020", "Diam021", "Diam022", "Diam023",
    "Diam024", "Diam025", "Kovs001", "Kovs002", "Kovs003", "Kovs004", "Kovs005", "Quar001",
    "Quar002", "Quar003", "Pure001", "Jade001", "Jade002", "Jade003", "Jade004", "Jade005",
    "Jade006", "Jade007", "Mega001", "Mega002", "Mega003", "Mega004", "Mega005", "Mega006",
    "Mega007", "Mega008", "Mega009", "Mega010", "Mega011", "Pant001", "Rose001", "Rose002",
    "Rose003", "Rose004",
};

// Version of every radio row, by row number: row 0, rows 1-83, then the
// twelve pairs 84/85 to 106/107.
constexpr const char* kRadioVersions[] = {
    "unidentified", "0.93.25.NS16", "1.00.25.03", "1.00.25.05", "1.00.25.07", "1.00.25.08",
    "1.00.25.16", "1.02.25.11", "1.02.25.19", "1.02.25.28", "1.02.25.31", "1.02.25.32",
    "1.06.25.29", "1.08.25.08", "1.08.25.20", "1.09.25.07", "1.09.25.08", "1.09.25.14",
    "1.09.25.23", "1.09.25.23M", "1.09.25.35", "1.10.25.18", "1.10.25.25", "1.11.25.01",
    "1.11.25.71", "1.11.25.76", "1.11.30F", "1.12.25.16", "1.12.25.16D3", "1.12.25.16DE",
    "1.12.25.19", "1.13.25.24", "1.13.25.55", "1.14.25.05", "1.14.25.24", "1.14.25.35",
    "1.14.25.55", "1.15.25.55", "1.15.25.14", "1.16.25.48", "1.17.25.09", "1.20.Brelok",
    "1.40.00WF", "1.87.00WV", "1.88.07WV", "1.92.00WV", "1.96.00WF", "1.96.10WU",
    "2.05.00WV", "2.05.75WVL", "2.15.00WVL", "2.18.00WV", "2.18.02WV", "2.21.00WV",
    "2.23.00WV", "2.25.00WVL", "2.25.02WVL", "2.30.00WV", "2.32.00WF", "2.32.00WU",
    "2.35.00WV", "2.37.00WV", "2.49.25.204", "3.43.25.19", "3.43.25.19DE", "3.44.25.27",
    "3.45.25.14", "3.45.25.21", "3.46.25.18", "3.46.25.30", "4.46.25.24", "4.47.25.24",
    "4.48.25.20", "4.49.25.05", "4.49.25.17", "4.49.25.57", "4.49.25.77", "4.49.25.88",
    "4.49.25.91", "4.49.25.94", "4.49.25.95", "1.96.10WU", "2.23.00WU", "2.32.00WU",
    "0.24.30.24", "0.24.30.24", "0.24.30.24DE", "0.24.30.24DE", "0.27.30.09", "0.27.30.09",
    "0.41.30.12", "0.41.30.12", "0.41.30.12M", "0.41.30.12M", "0.41.30.12DE", "0.41.30.12DE",
    "1.65.17.56", "1.65.17.56", "3.48.25.27", "3.48.25.27", "3.49.25.05", "3.49.25.05",
    "3.50.25.15", "3.50.25.15", "3.53.25.20", "3.53.25.20", "3.54.25.25", "3.54.25.25",
};

constexpr uint32_t kOEMBuilds = 145;
constexpr uint32_t kRadioBuilds = 107;

// Rows 1-83 are PLLNum 2; from row 84 on, even rows are PLLNum 2, odd rows 3.
uint32_t ListedPLLNum(uint32_t row) {
  if (row == 0) return 0;
  if (row <= 83) return 2;
  return row % 2 == 0 ? 2 : 3;
}

struct OEMRow {
  uint32_t Row;
  const char* Name;
  uint32_t RegionAddr, RegionSize;
  const char* MD5Hex;
  uint32_t DIVAddr1, DIVAddr2;
};

// The rows given in full.
const OEMRow kOEMTelling[] = {
    {0, "unidentified", 0x00000001, 0, "", 0, 0},
    {1, "Rhod001", 0x1008E000, 13816, "3fadf3e798ed81400b3ada05435cded3", 0x10018FCC, 0},
    {2, "Rhod002", 0x1008E000, 13816, "6245c2cce71fc2db47fd129914e2e59c", 0x10018FCC, 0},
    {17, "Rhod018", 0x1009C000, 14472, "ca5622c04207a214fa151590e82f0aa7", 0x10023574, 0},
    {35, "Topa005", 0x10011000, 12048, "16be80649733e577970e7de6b92d9348", 0x10018AB4, 0},
    {51, "Blac001", 0x10070000, 11256, "a1506bb456e8729714848231f50e5886", 0x10016C6C, 0x10055140},
    {52, "Blac002", 0x10070000, 11264, "a5d13a21cba3e8a346c27818eeba3246", 0x10016C6C, 0x100551D8},
    {110, "Diam022", 0x10072000, 11224, "a83a8ecfb824b9618eec6d3edc05f4fe", 0x10017ECC, 0},
    {145, "Rose004", 0x1006F000, 11256, "67f8c6c4329f44ad6a222fdc8e3b954a", 0x1001649C, 0},
    {146, "", 0, 0, "", 0, 0},
};

struct RadioRowData {
  uint32_t Row;
  uint32_t PLLNum;
  uint32_t VersionAddr;
  const char* Version;
  uint32_t VersionLen;
  uint32_t PLLAddr1, PLLAddr2;
};

const RadioRowData kRadioTelling[] = {
    {0, 0, 0x00000001, "unidentified", 12, 0x00000001, 0x00000001},
    {1, 2, 0x17B13FD8, "0.93.25.NS16", 12, 0x00B2A6BE, 0},
    {26, 2, 0x012E0B68, "1.11.30F", 8, 0x00A615FE, 0},
    {42, 2, 0x16F37BE0, "1.40.00WF", 9, 0x00AE9A18, 0x00AE237E},
    {47, 2, 0x16C2F31C, "1.96.10WU", 9, 0x00AEA574, 0x00AE2EDA},
    {63, 2, 0x179665A8, "3.43.25.19", 10, 0x00AEB3E0, 0x00AE3C2E},
    {64, 2, 0x179665A8, "3.43.25.19DE", 12, 0x00AEB3E0, 0x00AE3C2E},
    {81, 2, 0x1770E63B, "1.96.10WU", 9, 0x00AEA574, 0x00AE3322},
    {84, 2, 0x06E37D34, "0.24.30.24", 10, 0x06353708, 0},
    {85, 3, 0x06E37D34, "0.24.30.24", 10, 0, 0},
    {96, 2, 0x13BE12D8, "1.65.17.56", 10, 0, 0},
    {97, 3, 0x13BE12D8, "1.65.17.56", 10, 0, 0},
    {106, 2, 0x06CAED2C, "3.54.25.25", 10, 0x063243CC, 0x0632BCC8},
    {107, 3, 0x06CAED2C, "3.54.25.25", 10, 0, 0},
    {108, 0, 0, "", 0, 0, 0},
};

// The builds with a second divider byte.
struct NameRange {
  const char* Family;
  int First, Last;
};
const NameRange kTwoDividerBytes[] = {
    {"Blac", 1, 18}, {"Raph", 1, 17}, {"Diam", 1, 1}, {"Diam", 4, 20}, {"Diam", 23, 25},
    {"Jade", 1, 1},  {"Jade", 3, 5},  {"Jade", 7, 7}, {"Mega", 1, 11},
};

std::set<std::string> TwoDividerNames() {
  std::set<std::string> names;
  for (const auto& r : kTwoDividerBytes) {
    for (int n = r.First; n <= r.Last; ++n) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%s%03d", r.Family, n);
      names.insert(buf);
    }
  }
  return names;
}

class ProjectCatalog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    loaded_ = new LoadedCatalog(LoadCatalog(KORVEL_PROJECT_CATALOG_DIR));
  }
  static void TearDownTestSuite() {
    delete loaded_;
    loaded_ = nullptr;
  }
  static const std::vector<OEMXIPRow>& Oem() { return loaded_->Data.OEMXIP; }
  static const std::vector<RadioRow>& Radio() { return loaded_->Data.Radio; }
  static LoadedCatalog* loaded_;
};

LoadedCatalog* ProjectCatalog::loaded_ = nullptr;

// ---------------------------------------------------------------------------
// The compiled tables

TEST(CompiledCatalog, WalksVisitEveryBuildAndStopAtTheTerminator) {
  uint32_t oem = 1;
  while (OEMXIPTable[oem].RegionAddr != 0) ++oem;
  EXPECT_EQ(oem - 1, kOEMBuilds);
  EXPECT_EQ(oem + 1, 147u) << "rows with the terminator";

  uint32_t radio = 1;
  while (RadioTable[radio].VersionAddr != 0) ++radio;
  EXPECT_EQ(radio - 1, kRadioBuilds);
  EXPECT_EQ(radio + 1, 109u);

  // A walk from row 0 passes over it: its address is not 0.
  EXPECT_NE(OEMXIPTable[0].RegionAddr, 0u);
  EXPECT_NE(RadioTable[0].VersionAddr, 0u);
}

TEST(CompiledCatalog, NamesInListedOrder) {
  static_assert(std::size(kOEMNames) == kOEMBuilds + 1);
  for (uint32_t r = 0; r <= kOEMBuilds; ++r) EXPECT_STREQ(OEMXIPTable[r].Name, kOEMNames[r]) << "row " << r;
  EXPECT_STREQ(OEMXIPTable[kOEMBuilds + 1].Name, "");
}

TEST(CompiledCatalog, VersionsAndPLLNumsInListedOrder) {
  static_assert(std::size(kRadioVersions) == kRadioBuilds + 1);
  uint32_t pll2 = 0, pll3 = 0;
  for (uint32_t r = 0; r <= kRadioBuilds; ++r) {
    EXPECT_STREQ(RadioTable[r].Version, kRadioVersions[r]) << "row " << r;
    EXPECT_EQ(RadioTable[r].PLLNum, ListedPLLNum(r)) << "row " << r;
    EXPECT_EQ(RadioTable[r].VersionLen, std::strlen(kRadioVersions[r])) << "row " << r;
    pll2 += RadioTable[r].PLLNum == 2;
    pll3 += RadioTable[r].PLLNum == 3;
  }
  EXPECT_EQ(pll2, 95u);
  EXPECT_EQ(pll3, 12u);
  EXPECT_STREQ(RadioTable[kRadioBuilds + 1].Version, "");
}

TEST(CompiledCatalog, TellingRowsInFull) {
  for (const OEMRow& want : kOEMTelling) {
    const OEMXIPEntry& e = OEMXIPTable[want.Row];
    SCOPED_TRACE("oemxip row " + std::to_string(want.Row));
    EXPECT_STREQ(e.Name, want.Name);
    EXPECT_EQ(e.RegionAddr, want.RegionAddr);
    EXPECT_EQ(e.RegionSize, want.RegionSize);
    EXPECT_STREQ(e.MD5Hex, want.MD5Hex);
    EXPECT_EQ(e.DIVAddr1, want.DIVAddr1);
    EXPECT_EQ(e.DIVAddr2, want.DIVAddr2);
    const bool build = want.Row != 0 && want.Row != kOEMBuilds + 1;
    EXPECT_EQ(e.Known, build ? 1u : 0u);
  }
  for (const RadioRowData& want : kRadioTelling) {
    const RadioEntry& e = RadioTable[want.Row];
    SCOPED_TRACE("radio row " + std::to_string(want.Row));
    EXPECT_EQ(e.PLLNum, want.PLLNum);
    EXPECT_EQ(e.VersionAddr, want.VersionAddr);
    EXPECT_STREQ(e.Version, want.Version);
    EXPECT_EQ(e.VersionLen, want.VersionLen);
    EXPECT_EQ(e.PLLAddr1, want.PLLAddr1);
    EXPECT_EQ(e.PLLAddr2, want.PLLAddr2);
    const bool build = want.Row != 0 && want.Row != kRadioBuilds + 1;
    EXPECT_EQ(e.Known, build ? 1u : 0u);
  }
}

// Buffer sizing walks from row 0 and takes the largest size field.
TEST(CompiledCatalog, LargestSizesAreThoseOfTheKnownBuilds) {
  uint32_t maxSize = 0, maxRow = 0;
  for (uint32_t r = 0; OEMXIPTable[r].RegionAddr != 0; ++r) {
    if (OEMXIPTable[r].RegionSize > maxSize) {
      maxSize = OEMXIPTable[r].RegionSize;
      maxRow = r;
    }
  }
  EXPECT_EQ(maxSize, 14472u);
  EXPECT_EQ(maxRow, 17u);
  uint32_t maxLen = 0;
  for (uint32_t r = 0; RadioTable[r].VersionAddr != 0; ++r) maxLen = std::max(maxLen, RadioTable[r].VersionLen);
  EXPECT_EQ(maxLen, 12u);
}

TEST(CompiledCatalog, SecondDividerByte) {
  const std::set<std::string> two = TwoDividerNames();
  ASSERT_EQ(two.size(), 72u);
  uint32_t listed = 0;
  for (uint32_t r = 1; r <= kOEMBuilds; ++r) {
    const OEMXIPEntry& e = OEMXIPTable[r];
    const bool hasTwo = two.count(e.Name) != 0;
    listed += hasTwo;
    if (!hasTwo) { EXPECT_EQ(e.DIVAddr2, 0u) << e.Name; }
    if (hasTwo && e.Known) { EXPECT_NE(e.DIVAddr2, 0u) << e.Name; }
  }
  EXPECT_EQ(listed, 72u);
}

TEST(CompiledCatalog, VersionTextSharedByRows63And64) {
  const RadioEntry& a = RadioTable[63];
  const RadioEntry& b = RadioTable[64];
  EXPECT_EQ(a.VersionAddr, b.VersionAddr);
  EXPECT_EQ(a.PLLAddr1, b.PLLAddr1);
  EXPECT_EQ(a.PLLAddr2, b.PLLAddr2);
  EXPECT_EQ(a.PLLNum, b.PLLNum);
  EXPECT_LT(a.VersionLen, b.VersionLen);
  EXPECT_EQ(std::strncmp(a.Version, b.Version, a.VersionLen), 0) << "row 63's text is a prefix of row 64's";
}

// ---------------------------------------------------------------------------
// The catalog files and how they compile

TEST_F(ProjectCatalog, ParsesAndPassesTheChecker) {
  for (const auto& e : loaded_->Errors) ADD_FAILURE() << e.ToString();
  for (const auto& v : CheckCatalog(loaded_->Data)) ADD_FAILURE() << v.ToString();
  EXPECT_EQ(Oem().size(), 147u);
  EXPECT_EQ(Radio().size(), 109u);
}

TEST_F(ProjectCatalog, EveryTellingRowIsKnown) {
  const auto oemKnown = KnownRows(Oem());
  const auto radioKnown = KnownRows(Radio());
  for (const OEMRow& t : kOEMTelling) {
    if (t.Row == 0 || t.Row == kOEMBuilds + 1) continue;
    EXPECT_TRUE(std::binary_search(oemKnown.begin(), oemKnown.end(), t.Row)) << "oemxip row " << t.Row;
  }
  for (const RadioRowData& t : kRadioTelling) {
    if (t.Row == 0 || t.Row == kRadioBuilds + 1) continue;
    EXPECT_TRUE(std::binary_search(radioKnown.begin(), radioKnown.end(), t.Row)) << "radio row " << t.Row;
  }
  EXPECT_EQ(oemKnown.size() + UnknownRows(Oem()).size(), kOEMBuilds);
  EXPECT_EQ(radioKnown.size() + UnknownRows(Radio()).size(), kRadioBuilds);
}

// Known fields compile to their values; unknown ones to placeholders that keep
// the walk going, read nothing and write nothing.
TEST_F(ProjectCatalog, CompiledRowsMatchTheFiles) {
  ASSERT_EQ(Oem().size(), kOEMBuilds + 2);
  ASSERT_EQ(Radio().size(), kRadioBuilds + 2);
  for (uint32_t r = 0; r < Oem().size(); ++r) {
    const OEMXIPRow& f = Oem()[r];
    const OEMXIPEntry& e = OEMXIPTable[r];
    SCOPED_TRACE("oemxip row " + std::to_string(r));
    EXPECT_EQ(f.Row, r);
    EXPECT_STREQ(e.Name, f.Name.c_str());
    EXPECT_EQ(e.RegionAddr, f.RegionAddr.value_or(1u));
    EXPECT_EQ(e.RegionSize, f.RegionSize.value_or(0u));
    EXPECT_STREQ(e.MD5Hex, f.MD5Hex.value_or("").c_str());
    EXPECT_EQ(e.DIVAddr1, f.DIVAddr1.value_or(0u));
    EXPECT_EQ(e.DIVAddr2, f.DIVAddr2.value_or(0u));
    const bool build = r != 0 && r + 1 != Oem().size();
    EXPECT_EQ(e.Known, build && f.AllKnown() ? 1u : 0u);
  }
  for (uint32_t r = 0; r < Radio().size(); ++r) {
    const RadioRow& f = Radio()[r];
    const RadioEntry& e = RadioTable[r];
    SCOPED_TRACE("radio row " + std::to_string(r));
    EXPECT_EQ(f.Row, r);
    EXPECT_EQ(e.PLLNum, f.PLLNum);
    EXPECT_EQ(e.VersionAddr, f.VersionAddr.value_or(1u));
    EXPECT_STREQ(e.Version, f.Version.c_str());
    EXPECT_EQ(e.VersionLen, f.VersionLen.value_or(0u));
    EXPECT_EQ(e.PLLAddr1, f.PLLAddr1.value_or(0u));
    EXPECT_EQ(e.PLLAddr2, f.PLLAddr2.value_or(0u));
    const bool build = r != 0 && r + 1 != Radio().size();
    EXPECT_EQ(e.Known, build && f.AllKnown() ? 1u : 0u);
  }
}

// What is known about rows that are not given in full is written
// in the files, not left unknown.
TEST_F(ProjectCatalog, ListedRegularitiesOfTheOEMRows) {
  const std::set<std::string> two = TwoDividerNames();
  for (uint32_t r = 1; r <= kOEMBuilds; ++r) {
    const OEMXIPRow& f = Oem()[r];
    SCOPED_TRACE(f.Name);
    if (two.count(f.Name) != 0) {
      if (f.DIVAddr2) { EXPECT_NE(*f.DIVAddr2, 0u); }
    } else {
      EXPECT_EQ(f.DIVAddr2, std::optional<uint32_t>(0u));
    }
    if (f.DIVAddr1) { EXPECT_NE(*f.DIVAddr1, 0u); }
    if (f.RegionSize) {
      EXPECT_GE(*f.RegionSize, 11224u);
      EXPECT_LE(*f.RegionSize, 14472u);
    }
    EXPECT_EQ(f.Name.size(), 7u);
  }
}

TEST_F(ProjectCatalog, ListedRegularitiesOfTheRadioRows) {
  const std::optional<uint32_t> zero(0u);
  for (uint32_t r = 1; r <= kRadioBuilds; ++r) {
    const RadioRow& f = Radio()[r];
    SCOPED_TRACE("radio row " + std::to_string(r));
    EXPECT_EQ(f.VersionLen, std::optional<uint32_t>(static_cast<uint32_t>(f.Version.size())));
    if (f.PLLNum == 3) {
      EXPECT_EQ(f.PLLAddr1, zero);
      EXPECT_EQ(f.PLLAddr2, zero);
    }
    if (r <= 83) {
      if (f.PLLAddr1) { EXPECT_NE(*f.PLLAddr1, 0u); }
      if (r <= 41) { EXPECT_EQ(f.PLLAddr2, zero); }
      if (r >= 42 && f.PLLAddr2) { EXPECT_NE(*f.PLLAddr2, 0u); }
    }
  }
  // The pairs: the same text at the same address, for PLLNum 2 and then 3.
  for (uint32_t even = 84; even <= 106; even += 2) {
    const RadioRow& a = Radio()[even];
    const RadioRow& b = Radio()[even + 1];
    SCOPED_TRACE("radio rows " + std::to_string(even) + "/" + std::to_string(even + 1));
    EXPECT_EQ(a.PLLNum, 2u);
    EXPECT_EQ(b.PLLNum, 3u);
    EXPECT_EQ(a.Version, b.Version);
    EXPECT_EQ(a.VersionAddr, b.VersionAddr);
    EXPECT_EQ(a.VersionLen, b.VersionLen);
    if (even == 96) {
      EXPECT_EQ(a.PLLAddr1, zero);
      EXPECT_EQ(a.PLLAddr2, zero);
    } else if (even >= 98) {
      if (a.PLLAddr1) { EXPECT_NE(*a.PLLAddr1, 0u); }
      if (a.PLLAddr2) { EXPECT_NE(*a.PLLAddr2, 0u); }
    } else {
      if (a.PLLAddr1) { EXPECT_NE(*a.PLLAddr1, 0u); }
      EXPECT_EQ(a.PLLAddr2, zero);
    }
  }
  EXPECT_EQ(Radio()[63].VersionAddr, Radio()[64].VersionAddr);
  EXPECT_EQ(Radio()[63].PLLAddr1, Radio()[64].PLLAddr1);
  EXPECT_EQ(Radio()[63].PLLAddr2, Radio()[64].PLLAddr2);
}

}  // namespace
