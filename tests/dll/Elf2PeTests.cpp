// The converter on small linked fixtures (fixtures/gate.S): the clean one
// converts into the image it describes, and each fault is refused with its
// own message and no image.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Elf2Pe.h"

namespace {

using namespace korvel;

std::string Fixture(const std::string& variant, const char* base = KORVEL_IMAGE_BASE_A) {
  return std::string(KORVEL_PE_FIXTURES) + "/" + variant + "-" + base + ".elf";
}

pe::ConvertOptions Options() {
  pe::ConvertOptions options;
  options.DllName = "Gate.dll";
  options.EntrySymbol = "DllEntry";
  options.Exports = {"Exported"};
  options.AllowedImports["COREDLL.dll"] = {535};
  return options;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

TEST(Elf2Pe, CleanFixtureConvertsIntoTheImageItDescribes) {
  const elf::File elf = elf::File::Read(Fixture("good"));
  const pe::Conversion result = pe::Convert(elf, Options());
  ASSERT_TRUE(result.Errors.empty()) << Joined(result.Errors);

  const pe::Image image = pe::ParseImage(result.File);
  EXPECT_EQ(image.Nt.File.Machine, pe::kMachineArmThumb);
  EXPECT_EQ(image.ExportDllName, "Gate.dll");
  ASSERT_EQ(image.Exports.size(), 1u);
  EXPECT_EQ(image.Exports[0].Name, "Exported");
  EXPECT_EQ(image.Exports[0].Ordinal, 1u);
  EXPECT_EQ(image.Exports[0].Rva, elf.FindSymbol("Exported")->Raw.st_value - image.Nt.Optional.ImageBase);
  EXPECT_EQ(image.Nt.Optional.AddressOfEntryPoint,
            elf.FindSymbol("DllEntry")->Raw.st_value - image.Nt.Optional.ImageBase);
  ASSERT_EQ(image.Imports.size(), 1u);
  EXPECT_EQ(image.Imports[0].Dll, "COREDLL.dll");
  ASSERT_EQ(image.Imports[0].Entries.size(), 1u);
  EXPECT_EQ(image.Imports[0].Entries[0].Ordinal, 535u);

  // The two address words: the import slot's in .text and the export's in .rdata.
  const uint32_t base = image.Nt.Optional.ImageBase;
  ASSERT_EQ(image.HighLowRelocations.size(), 2u);
  EXPECT_EQ(image.ReadWord(image.HighLowRelocations[0]), elf.FindSymbol("ImpTick")->Raw.st_value);
  EXPECT_EQ(image.ReadWord(image.HighLowRelocations[1]), elf.FindSymbol("Exported")->Raw.st_value);
  EXPECT_EQ(image.SectionAt(image.HighLowRelocations[0])->Name, ".text");
  EXPECT_EQ(image.SectionAt(image.HighLowRelocations[1])->Name, ".rdata");
  EXPECT_LT(image.ReadWord(image.HighLowRelocations[1]) - base, image.Nt.Optional.SizeOfImage);

  // Loading at the second base, as the loader does, gives the second link.
  const elf::File other = elf::File::Read(Fixture("good", KORVEL_IMAGE_BASE_B));
  const pe::Conversion second = pe::Convert(other, Options());
  ASSERT_TRUE(second.Errors.empty()) << Joined(second.Errors);
  const pe::Image secondImage = pe::ParseImage(second.File);
  EXPECT_TRUE(pe::CompareRebased(image, secondImage, elf).empty());
  std::vector<uint8_t> mapped = pe::MapImage(image);
  pe::Relocate(image, mapped, secondImage.Nt.Optional.ImageBase - base);
  const std::vector<uint8_t> wanted = pe::MapImage(secondImage);
  const uint32_t headers = image.Nt.Optional.SizeOfHeaders;
  EXPECT_TRUE(std::equal(mapped.begin() + headers, mapped.end(), wanted.begin() + headers));
}

struct GateCase {
  const char* Variant;
  const char* Message;
};

void PrintTo(const GateCase& c, std::ostream* out) { *out << c.Variant; }

class Elf2PeGate : public testing::TestWithParam<GateCase> {};

TEST_P(Elf2PeGate, RefusesTheFault) {
  const pe::Conversion result = pe::Convert(elf::File::Read(Fixture(GetParam().Variant)), Options());
  EXPECT_TRUE(result.File.empty());
  ASSERT_EQ(result.Errors.size(), 1u) << Joined(result.Errors);
  EXPECT_NE(result.Errors[0].find(GetParam().Message), std::string::npos) << result.Errors[0];
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Elf2PeGate,
    testing::Values(GateCase{"IMPORT", "import of COREDLL.dll ordinal 1234, which is not in the allowed list"},
                    GateCase{"RELOC_TYPE", "relocation of unknown type 43"},  // R_ARM_MOVW_ABS_NC
                    GateCase{"LDRD", "ldrd at"},
                    GateCase{"ENUM_SIZE", "enums are not 32-bit"},
                    GateCase{"WCHAR_SIZE", "wchar_t is 4 bytes"}),
    [](const testing::TestParamInfo<GateCase>& param) { return std::string(param.param.Variant); });

TEST(Elf2Pe, AttributeCheckReadsObjectFiles) {
  const std::string dir = KORVEL_PE_FIXTURES;
  EXPECT_TRUE(pe::CheckAbiAttributes(elf::File::Read(dir + "/good.o"), "good.o").empty());
  const std::vector<std::string> errors = pe::CheckAbiAttributes(elf::File::Read(dir + "/ENUM_SIZE.o"), "o");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("enums are not 32-bit"), std::string::npos);
}

TEST(Elf2Pe, TwoBaseCheckFindsAnAddressWordWithoutRelocation) {
  const elf::File first = elf::File::Read(Fixture("UNRELOCATED"));
  const elf::File second = elf::File::Read(Fixture("UNRELOCATED", KORVEL_IMAGE_BASE_B));
  const pe::Conversion a = pe::Convert(first, Options());
  const pe::Conversion b = pe::Convert(second, Options());
  // Each link on its own looks fine: only the comparison shows the fault.
  ASSERT_TRUE(a.Errors.empty()) << Joined(a.Errors);
  ASSERT_TRUE(b.Errors.empty()) << Joined(b.Errors);
  const std::vector<std::string> errors = pe::CompareRebased(pe::ParseImage(a.File), pe::ParseImage(b.File), first);
  ASSERT_EQ(errors.size(), 1u) << Joined(errors);
  EXPECT_NE(errors[0].find(".rdata at"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("(Table+0x4)"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("has no relocation"), std::string::npos) << errors[0];
}

}  // namespace
