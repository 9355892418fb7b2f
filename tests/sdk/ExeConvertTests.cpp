// The converter writing an executable, on small linked fixtures
// (fixtures/exe.S): imports by name with their hints, by ordinal where
// allowed, no DLL flag and no exports; each fault is refused with its own
// message and no image.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "Elf2Pe.h"

namespace {

using namespace korvel;

std::string Fixture(const std::string& variant, const char* base = KORVEL_IMAGE_BASE_A) {
  return std::string(KORVEL_EXE_FIXTURES) + "/" + variant + "-" + base + ".elf";
}

pe::ConvertOptions Options() {
  pe::ConvertOptions options;
  options.Executable = true;
  options.EntrySymbol = "WinMain";
  options.ByNameImports["Lib.dll"] = {"Alpha", "Beta", "Gamma"};
  options.AllowedImports["COREDLL.dll"] = {858};
  options.AllowedImportNames["COREDLL.dll"] = {"GetLastError"};
  return options;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

uint16_t Hint(const pe::Image& image, uint32_t slotRva) {
  uint16_t hint = 0;
  std::memcpy(&hint, image.File.data() + image.FileOffset(image.ReadWord(slotRva), 2), 2);
  return hint;
}

TEST(Elf2PeExe, ImportsByNameWithHintsAndByOrdinal) {
  const elf::File elf = elf::File::Read(Fixture("good"));
  const pe::Conversion result = pe::Convert(elf, Options());
  ASSERT_TRUE(result.Errors.empty()) << Joined(result.Errors);
  const pe::Image image = pe::ParseImage(result.File);
  const uint32_t base = image.Nt.Optional.ImageBase;

  EXPECT_EQ(image.Nt.File.Characteristics & pe::kFileDll, 0);
  EXPECT_NE(image.Nt.File.Characteristics & pe::kFileExecutableImage, 0);
  EXPECT_EQ(image.Nt.Optional.Directory[pe::kDirExport].VirtualAddress, 0u);
  EXPECT_TRUE(image.Exports.empty());
  EXPECT_EQ(image.Nt.Optional.AddressOfEntryPoint, elf.FindSymbol("WinMain")->Raw.st_value - base);

  ASSERT_EQ(image.Imports.size(), 2u);
  const pe::ImportLibrary& lib = image.Imports[0];
  EXPECT_EQ(lib.Dll, "Lib.dll");
  ASSERT_EQ(lib.Entries.size(), 2u);
  EXPECT_EQ(lib.Entries[0].Name, "Beta");
  EXPECT_EQ(lib.Entries[1].Name, "Gamma");
  EXPECT_EQ(lib.Entries[0].SlotRva, elf.FindSymbol("__imp_Beta")->Raw.st_value - base);
  // The hints are the names' places in Lib.dll's name table; the entries lie
  // in .idata with the import directory, where readers such as objdump look.
  EXPECT_EQ(Hint(image, lib.Entries[0].SlotRva), 1);
  EXPECT_EQ(Hint(image, lib.Entries[1].SlotRva), 2);
  for (const pe::ImportEntry& entry : lib.Entries) {
    EXPECT_EQ(image.SectionAt(image.ReadWord(entry.SlotRva))->Name, ".idata") << entry.Name;
  }
  EXPECT_EQ(image.SectionAt(image.Nt.Optional.Directory[pe::kDirImport].VirtualAddress)->Name, ".idata");
  EXPECT_EQ(image.Imports[1].Dll, "COREDLL.dll");
  ASSERT_EQ(image.Imports[1].Entries.size(), 1u);
  EXPECT_EQ(image.Imports[1].Entries[0].Ordinal, 858u);

  // A slot imported by name holds an RVA: no base relocation for it (nor for
  // any word of .idata), while each forwarder's reference to its slot has one.
  size_t inText = 0;
  for (uint32_t rva : image.HighLowRelocations) {
    EXPECT_NE(image.SectionAt(rva)->Name, ".idata") << rva;
    inText += image.SectionAt(rva)->Name == ".text";
  }
  EXPECT_EQ(inText, 3u);

  // Linked at another base, the image differs only at the relocated words.
  const elf::File other = elf::File::Read(Fixture("good", KORVEL_IMAGE_BASE_B));
  const pe::Conversion second = pe::Convert(other, Options());
  ASSERT_TRUE(second.Errors.empty()) << Joined(second.Errors);
  EXPECT_TRUE(pe::CompareRebased(image, pe::ParseImage(second.File), elf).empty());
}

// A system library imported by ordinal and by name in one block: the name's
// hint is 0 (no export table is known for it) and its slot needs no relocation.
TEST(Elf2PeExe, SystemFunctionsByOrdinalAndByName) {
  const pe::Conversion result = pe::Convert(elf::File::Read(Fixture("SYSTEM_BY_NAME")), Options());
  ASSERT_TRUE(result.Errors.empty()) << Joined(result.Errors);
  const pe::Image image = pe::ParseImage(result.File);
  ASSERT_EQ(image.Imports.size(), 2u);
  const pe::ImportLibrary& system = image.Imports[1];
  EXPECT_EQ(system.Dll, "COREDLL.dll");
  ASSERT_EQ(system.Entries.size(), 2u);
  EXPECT_EQ(system.Entries[0].Ordinal, 858u);
  EXPECT_EQ(system.Entries[0].Name, "");
  EXPECT_EQ(system.Entries[1].Name, "GetLastError");
  EXPECT_EQ(Hint(image, system.Entries[1].SlotRva), 0);
  for (uint32_t rva : image.HighLowRelocations) EXPECT_NE(image.SectionAt(rva)->Name, ".idata") << rva;

  // Not allowed by name, the same image is refused.
  pe::ConvertOptions ordinalsOnly = Options();
  ordinalsOnly.AllowedImportNames.clear();
  const pe::Conversion refused = pe::Convert(elf::File::Read(Fixture("SYSTEM_BY_NAME")), ordinalsOnly);
  EXPECT_TRUE(refused.File.empty());
  EXPECT_NE(Joined(refused.Errors).find("is not an import by ordinal"), std::string::npos) << Joined(refused.Errors);
}

struct GateCase {
  const char* Variant;
  const char* Message;
};

void PrintTo(const GateCase& c, std::ostream* out) { *out << c.Variant; }

class Elf2PeExeGate : public testing::TestWithParam<GateCase> {};

TEST_P(Elf2PeExeGate, RefusesTheFault) {
  const pe::Conversion result = pe::Convert(elf::File::Read(Fixture(GetParam().Variant)), Options());
  EXPECT_TRUE(result.File.empty());
  ASSERT_EQ(result.Errors.size(), 1u) << Joined(result.Errors);
  EXPECT_NE(result.Errors[0].find(GetParam().Message), std::string::npos) << result.Errors[0];
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Elf2PeExeGate,
    testing::Values(GateCase{"UNKNOWN_NAME", "names \"Delta\", which Lib.dll does not export"},
                    GateCase{"BY_ORDINAL", "imports by ordinal, but Lib.dll is imported by name"},
                    GateCase{"NOT_HINTNAME", "not the address of a hint/name entry in .idata"},
                    GateCase{"HINTNAME_IN_RDATA", "not the address of a hint/name entry in .idata"},
                    GateCase{"UNRELOCATED_SLOT", "holds no linked address of a hint/name entry"},
                    GateCase{"EXTRA_BLOCK", "in .idata after the import slots is no hint/name entry"},
                    GateCase{"ORDINAL", "import of COREDLL.dll ordinal 1041, which is not in the allowed list"},
                    GateCase{"SYSTEM_NAME", "names \"CreateProcessW\", which may not be imported by name from COREDLL.dll"}),
    [](const testing::TestParamInfo<GateCase>& param) { return std::string(param.param.Variant); });

TEST(Elf2PeExe, ExecutableHasNoExports) {
  pe::ConvertOptions options = Options();
  options.Exports = {"WinMain"};
  const pe::Conversion result = pe::Convert(elf::File::Read(Fixture("good")), options);
  EXPECT_TRUE(result.File.empty());
  EXPECT_NE(Joined(result.Errors).find("an executable has no exports"), std::string::npos) << Joined(result.Errors);
}

TEST(Elf2PeExe, NamesAndHintsComeFromTheBuiltDll) {
  const auto [name, exports] = pe::ImportsFromDll(KORVEL_DLL);
  EXPECT_EQ(name, "Korvel.dll");
  const std::vector<std::string> wanted = {"KVL_DeInit",        "KVL_GetCPULoad", "KVL_GetCPUSpeed",
                                           "KVL_Init",          "KVL_OEMXIPVersion", "KVL_PLL",
                                           "KVL_RadioVersion", "KVL_SetCPUSpeed"};
  EXPECT_EQ(exports, wanted);
  // An executable is not a DLL to import from.
  EXPECT_THROW(pe::ImportsFromDll(KORVEL_CTL_EXE), pe::FormatError);
}

}  // namespace
