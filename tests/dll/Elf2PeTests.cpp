// The converter on small linked fixtures (fixtures/gate.S): the clean one
// converts into the image it describes, and each fault is refused with its
// own message and no image.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Elf2Pe.h"
#include "ExceptionData.h"
#include "Input.h"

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
  options.AllowedImports["COREDLL.dll"] = {535, 496};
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

  // One exception entry per function, and two for Tested, whose prolog
  // follows its test of the argument; lengths in instructions, literals included.
  const uint32_t base = image.Nt.Optional.ImageBase;
  const auto at = [&](const char* name, uint32_t offset = 0) {
    return elf.FindSymbol(name)->Raw.st_value - base + offset;
  };
  const std::vector<pe::RuntimeFunction> table = pe::ReadExceptionData(image);
  const std::vector<pe::RuntimeFunction> entries = {
      {at("DllEntry"), 0, 2}, {at("Exported"), 0, 3}, {at("Framed"), 2, 5}, {at("Returns"), 1, 7},
      {at("Tested"), 0, 2},   {at("Tested", 8), 1, 3}};
  EXPECT_EQ(table, entries);
  // A zero word of alignment padding before Framed, in no entry.
  EXPECT_EQ(at("Framed"), table[1].EndRva() + 4);
  EXPECT_EQ(image.ReadWord(table[1].EndRva()), 0u);
  EXPECT_EQ(image.SectionAt(image.Nt.Optional.Directory[pe::kDirException].VirtualAddress)->Name, ".pdata");
  EXPECT_EQ(result.FunctionCount, entries.size());

  // The two address words, the import slot's in .text and the export's in
  // .rdata, then each entry's Begin Address.
  ASSERT_EQ(image.HighLowRelocations.size(), 2u + table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const uint32_t word = image.HighLowRelocations[2 + i];
    EXPECT_EQ(word, image.Nt.Optional.Directory[pe::kDirException].VirtualAddress + 8 * i);
    EXPECT_EQ(image.ReadWord(word), base + table[i].Rva);
  }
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
                    GateCase{"WCHAR_SIZE", "wchar_t is 4 bytes"},
                    GateCase{"PUSH_STR", "Framed+0x0 (E52DE004): takes stack or sets sp outside the prolog"},
                    GateCase{"LATE_ALLOC", "Framed+0xC (E24DD008): takes stack or sets sp outside the prolog"},
                    GateCase{"BRANCH_PAST_PROLOG", "Tested+0x8 (CA000000): branches to Tested+0x10"},
                    GateCase{"BACK_BEFORE_PROLOG", "Tested+0x10 (0AFFFFFA): branches to Tested+0x0"},
                    GateCase{"UNLISTED_CODE", "belongs to no function"},
                    GateCase{"UNUSED_IMPORT", "import of COREDLL.dll ordinal 496 (slot 0x"},
                    GateCase{"NOT_A_SLOT", "(Table+0x4) points into .idata at 0x1000"},
                    GateCase{"ALLOC_BEFORE_PUSH", "Framed+0x4 (E92D4010): a prolog not of the system's form"},
                    GateCase{"PUSH_SP", "Framed+0x0 (E92D6000): a prolog not of the system's form"},
                    GateCase{"UNSAVED_REGISTER", "Exported+0xC (E1A04000): writes r4, which the prolog does not save"},
                    GateCase{"CALL_WITHOUT_FRAME", "Exported+0xC (EBFFFFF9): writes lr, which the prolog does not save"},
                    GateCase{"SYSTEM_WRITES", "Exported+0x28 (EC554F02): writes r4, which the prolog does not save"},
                    GateCase{"FRAMELESS_RELEASE", "Exported+0xC (E28DD008): gives back stack in code without a frame"},
                    GateCase{"RETURN_IN_FRAME", "Framed+0xC (012FFF1E): returns with its frame in place"},
                    GateCase{"JUMP_IN_FRAME",
                             "Framed+0xC (0AFFFFF5): jumps to another routine with its frame in place"},
                    GateCase{"INTO_EPILOG", "Framed+0xC (0A000001): branches into the middle of the epilog"},
                    GateCase{"SHORT_UNLINK",
                             "Framed+0xC (E28DD004): an epilog that the system's unwinder does not read: "
                             "it releases 4 bytes, the prolog allocates 8"},
                    GateCase{"CONDITIONAL_EPILOG",
                             "Framed+0xC (028DD008): an epilog that the system's unwinder does not read: "
                             "a conditional stack unlink"},
                    GateCase{"OTHER_RESTORE",
                             "Framed+0xC (E28DD008): an epilog that the system's unwinder does not read: "
                             "it restores other registers"},
                    GateCase{"TAIL_CALL",
                             "Framed+0xC (E28DD008): an epilog that the system's unwinder does not read: "
                             "the restore is not followed at once by the return"},
                    GateCase{"AFTER_RESTORE",
                             "Framed+0xC (E28DD008): an epilog that the system's unwinder does not read: "
                             "the restore is not followed at once"},
                    GateCase{"SINGLE_POPS",
                             "Framed+0xC (E28DD008): an epilog that the system's unwinder does not read: "
                             "the registers are not restored by one ldmia"}),
    [](const testing::TestParamInfo<GateCase>& param) { return std::string(param.param.Variant); });

// The exception directory's reader on the clean fixture's image with one
// field broken: each is refused with its own message.
TEST(ExceptionData, ReaderRefusesBrokenDirectories) {
  const pe::Conversion clean = pe::Convert(elf::File::Read(Fixture("good")), Options());
  ASSERT_TRUE(clean.Errors.empty()) << Joined(clean.Errors);
  const pe::Image image = pe::ParseImage(clean.File);
  const pe::DataDirectory dir = image.Nt.Optional.Directory[pe::kDirException];
  const uint32_t table = image.FileOffset(dir.VirtualAddress, dir.Size);
  const uint32_t text = image.SectionAt(image.Nt.Optional.AddressOfEntryPoint)->Header.VirtualAddress;
  const uint32_t base = image.Nt.Optional.ImageBase;
  const auto put = [](std::vector<uint8_t>& file, size_t at, uint32_t value) {
    std::memcpy(file.data() + at, &value, 4);
  };
  const auto word = [&](size_t at) {
    uint32_t value;
    std::memcpy(&value, clean.File.data() + at, 4);
    return value;
  };
  const size_t sizeField = image.NtOffset + offsetof(pe::NtHeaders32, Optional) +
                           offsetof(pe::OptionalHeader32, Directory) + 8 * pe::kDirException + 4;
  struct Case {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Break;
    const char* Message;
  };
  const std::vector<Case> cases = {
      {"size not whole entries", [&](auto& f) { put(f, sizeField, dir.Size - 4); }, "not a whole, non-zero number"},
      {"out of order", [&](auto& f) { put(f, table, word(table + 8)); put(f, table + 8, word(table)); },
       "is not above the end of the function before it"},
      {"no length", [&](auto& f) { put(f, table + 4, 0x40000000); }, "do not describe a function"},
      {"prolog past the end", [&](auto& f) { put(f, table + 4, 0x40000203); }, "do not describe a function"},
      {"outside the image", [&](auto& f) { put(f, table, base - 0x1000); }, "lies outside the image"},
      {"in data", [&](auto& f) { put(f, table, base + dir.VirtualAddress); }, "in one executable section"},
      {"past the code", [&](auto& f) { put(f, table + 4, 0x7FFFFF00); }, "in one executable section"},
      {"not relocated",
       [&](auto& f) {
         // The .reloc entry of the first Begin Address becomes padding.
         const pe::DataDirectory relocs = image.Nt.Optional.Directory[pe::kDirBaseReloc];
         const uint32_t at = image.FileOffset(relocs.VirtualAddress, relocs.Size);
         for (uint32_t block = 0; block < relocs.Size;) {
           const uint32_t page = word(at + block), bytes = word(at + block + 4);
           for (uint32_t e = 8; e < bytes; e += 2) {
             uint16_t entry;
             std::memcpy(&entry, clean.File.data() + at + block + e, 2);
             if (page + (entry & 0xFFF) == dir.VirtualAddress) std::memset(f.data() + at + block + e, 0, 2);
           }
           block += bytes;
         }
       },
       "has no base relocation"},
  };
  EXPECT_EQ(pe::ReadExceptionData(image).front().Rva, text);
  for (const Case& c : cases) {
    std::vector<uint8_t> file = clean.File;
    c.Break(file);
    const pe::Image broken = pe::ParseImage(file);
    try {
      pe::ReadExceptionData(broken);
      ADD_FAILURE() << c.What << ": read";
    } catch (const pe::FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << c.What << ": " << e.what();
    }
  }
}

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

namespace {

// A symbol that names a section the file does not have is refused by the
// reader, not left for the converter to follow.
TEST(ElfReader, RefusesASymbolInASectionThatDoesNotExist) {
  std::string why;
  std::optional<std::vector<uint8_t>> bytes = korvel::files::ReadInputBytes(Fixture("good"), 1 << 24, why);
  ASSERT_TRUE(bytes) << why;
  const elf::File clean{std::vector<uint8_t>(*bytes)};
  // Every in-section symbol's section index, set past the section table.
  size_t changed = 0;
  for (const elf::Section& s : clean.Sections()) {
    if (s.Header.sh_type != SHT_SYMTAB) continue;
    for (size_t off = 0; off + sizeof(Elf32_Sym) <= s.Data.size(); off += sizeof(Elf32_Sym)) {
      Elf32_Sym sym;
      std::memcpy(&sym, bytes->data() + s.Header.sh_offset + off, sizeof sym);
      if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= SHN_LORESERVE) continue;
      sym.st_shndx = static_cast<Elf32_Half>(clean.Sections().size() + 3);
      std::memcpy(bytes->data() + s.Header.sh_offset + off, &sym, sizeof sym);
      ++changed;
    }
  }
  ASSERT_GT(changed, 0u);
  try {
    const elf::File broken(std::move(*bytes));
    ADD_FAILURE() << "read";
  } catch (const elf::FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("which the file does not have"), std::string::npos) << e.what();
  }
}

// A section too large for any image is refused before it is sized: a .bss
// of 2 GiB is an error, not 2 GiB of zeros.
TEST(ElfReader, ConversionRefusesASectionLargerThanAnImage) {
  std::string why;
  std::optional<std::vector<uint8_t>> bytes = korvel::files::ReadInputBytes(Fixture("good"), 1 << 24, why);
  ASSERT_TRUE(bytes) << why;
  Elf32_Ehdr header;
  std::memcpy(&header, bytes->data(), sizeof header);
  size_t grown = 0;
  {
    const elf::File clean{std::vector<uint8_t>(*bytes)};
    for (const elf::Section& s : clean.Sections()) {
      if (!s.Loaded() || s.Name == ".text" || s.Header.sh_size == 0 || grown != 0) continue;
      Elf32_Shdr h = s.Header;  // one loaded section made a .bss-like one of 2 GiB
      h.sh_type = SHT_NOBITS;
      h.sh_size = 0x7FFFFFF0;
      std::memcpy(bytes->data() + header.e_shoff + s.Index * sizeof(Elf32_Shdr), &h, sizeof h);
      ++grown;
    }
  }
  ASSERT_GT(grown, 0u);
  const pe::Conversion result = pe::Convert(elf::File(std::move(*bytes)), Options());
  ASSERT_FALSE(result.Errors.empty());
  EXPECT_NE(result.Errors.front().find("does not fit in an image of at most"), std::string::npos)
      << result.Errors.front();
}

}  // namespace

namespace {

// Each field of an ELF file that a broken or hostile file can get wrong is
// refused with its own message: the clean fixture with one thing changed.
TEST(ElfReader, RefusesEachBrokenField) {
  std::string why;
  const std::optional<std::vector<uint8_t>> good = korvel::files::ReadInputBytes(Fixture("good"), 1 << 24, why);
  ASSERT_TRUE(good) << why;
  const elf::File clean{std::vector<uint8_t>(*good)};
  const Elf32_Ehdr header = clean.Header();
  auto section = [&](uint32_t type) -> const elf::Section& {
    for (const elf::Section& s : clean.Sections())
      if (s.Header.sh_type == type) return s;
    ADD_FAILURE() << "the fixture has no section of type " << type;
    return clean.Sections().front();
  };
  // A section header of the copy, changed by `edit`.
  auto edit_section = [&](std::vector<uint8_t>& b, const elf::Section& s, const std::function<void(Elf32_Shdr&)>& edit) {
    Elf32_Shdr h = s.Header;
    edit(h);
    std::memcpy(b.data() + header.e_shoff + s.Index * sizeof h, &h, sizeof h);
  };
  auto edit_header = [&](std::vector<uint8_t>& b, const std::function<void(Elf32_Ehdr&)>& edit) {
    Elf32_Ehdr h = header;
    edit(h);
    std::memcpy(b.data(), &h, sizeof h);
  };
  const struct {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Break;
    const char* Message;
  } cases[] = {
      {"cut inside its header", [](std::vector<uint8_t>& b) { b.resize(20); }, "ELF header lies outside the file"},
      {"magic", [](std::vector<uint8_t>& b) { b[1] = 'X'; }, "not an ELF file"},
      {"64-bit", [](std::vector<uint8_t>& b) { b[EI_CLASS] = ELFCLASS64; }, "not a 32-bit little-endian ELF file"},
      {"big-endian", [](std::vector<uint8_t>& b) { b[EI_DATA] = ELFDATA2MSB; }, "not a 32-bit little-endian"},
      {"machine", [&](std::vector<uint8_t>& b) { edit_header(b, [](Elf32_Ehdr& h) { h.e_machine = EM_386; }); },
       "not an ARM ELF file"},
      {"section header size",
       [&](std::vector<uint8_t>& b) { edit_header(b, [](Elf32_Ehdr& h) { h.e_shentsize = 64; }); },
       "unexpected section header size"},
      {"section table past the end",
       [&](std::vector<uint8_t>& b) { edit_header(b, [&](Elf32_Ehdr& h) { h.e_shoff = uint32_t(b.size()) - 8; }); },
       "section header lies outside the file"},
      {"section data past the end",
       [&](std::vector<uint8_t>& b) {
         edit_section(b, section(SHT_SYMTAB), [&](Elf32_Shdr& h) { h.sh_offset = uint32_t(b.size()) - 4; });
       },
       "lies outside the file"},
      {"no section name table",
       [&](std::vector<uint8_t>& b) { edit_header(b, [](Elf32_Ehdr& h) { h.e_shstrndx = h.e_shnum; }); },
       "no section name table"},
      {"a section's name past its table",
       [&](std::vector<uint8_t>& b) { edit_section(b, section(SHT_SYMTAB), [](Elf32_Shdr& h) { h.sh_name = 0xFFFFFF; }); },
       "string offset outside its table"},
      {"symbol table's strings missing",
       [&](std::vector<uint8_t>& b) { edit_section(b, section(SHT_SYMTAB), [](Elf32_Shdr& h) { h.sh_link = 0xFFFF; }); },
       "symbol table without string table"},
      {"RELA relocations",
       [&](std::vector<uint8_t>& b) { edit_section(b, section(SHT_REL), [](Elf32_Shdr& h) { h.sh_type = SHT_RELA; }); },
       "RELA relocations are not used"},
      {"relocations of no section",
       [&](std::vector<uint8_t>& b) { edit_section(b, section(SHT_REL), [](Elf32_Shdr& h) { h.sh_info = 0xFFFF; }); },
       "without target"},
      {"a relocation's symbol",
       [&](std::vector<uint8_t>& b) {
         Elf32_Rel rel;
         std::memcpy(&rel, b.data() + section(SHT_REL).Header.sh_offset, sizeof rel);
         rel.r_info = (uint32_t{0xFFFFFF} << 8) | (rel.r_info & 0xFF);  // symbol 0xFFFFFF, the same type
         std::memcpy(b.data() + section(SHT_REL).Header.sh_offset, &rel, sizeof rel);
       },
       "names a symbol that does not exist"},
      {"attributes' format",
       [&](std::vector<uint8_t>& b) { b[section(SHT_ARM_ATTRIBUTES).Header.sh_offset] = 'B'; },
       "attributes section has no format 'A'"},
      {"attributes' subsection length",
       [&](std::vector<uint8_t>& b) { b[section(SHT_ARM_ATTRIBUTES).Header.sh_offset + 4] = 0x7F; },
       "bad attribute subsection length"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = *good;
    c.Break(bytes);
    try {
      const elf::File broken(std::move(bytes));
      ADD_FAILURE() << c.What << ": read";
    } catch (const elf::FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << c.What << ": " << e.what();
    }
  }
}

}  // namespace

namespace {

// The clean fixture with one field of its ELF file, or one option, changed:
// each is refused with its own message and no image.
TEST(Elf2Pe, RefusesEachBrokenLinkOrOption) {
  std::string why;
  const std::optional<std::vector<uint8_t>> good = korvel::files::ReadInputBytes(Fixture("good"), 1 << 24, why);
  ASSERT_TRUE(good) << why;
  const elf::File clean{std::vector<uint8_t>(*good)};
  const Elf32_Ehdr header = clean.Header();
  const auto section = [&](const std::string& name) -> const elf::Section& {
    const elf::Section* s = clean.FindSection(name);
    if (s == nullptr) ADD_FAILURE() << "the fixture has no section " << name;
    return s != nullptr ? *s : clean.Sections().front();
  };
  const auto edit_section = [&](std::vector<uint8_t>& b, const std::string& name,
                                const std::function<void(Elf32_Shdr&)>& edit) {
    Elf32_Shdr h = section(name).Header;
    edit(h);
    std::memcpy(b.data() + header.e_shoff + section(name).Index * sizeof h, &h, sizeof h);
  };
  // Every symbol of that name, by its place in the symbol table.
  const auto edit_symbol = [&](std::vector<uint8_t>& b, const std::string& name,
                               const std::function<void(Elf32_Sym&)>& edit) {
    bool found = false;
    for (size_t i = 0; i < clean.Symbols().size(); ++i) {
      if (clean.Symbols()[i].Name != name) continue;
      const size_t at = section(".symtab").Header.sh_offset + i * sizeof(Elf32_Sym);
      Elf32_Sym sym;
      std::memcpy(&sym, b.data() + at, sizeof sym);
      edit(sym);
      std::memcpy(b.data() + at, &sym, sizeof sym);
      found = true;
    }
    if (!found) ADD_FAILURE() << "the fixture has no symbol " << name;
  };
  const auto symbol_index = [&](const std::string& name) {
    for (size_t i = 0; i < clean.Symbols().size(); ++i)
      if (clean.Symbols()[i].Name == name) return static_cast<uint32_t>(i);
    ADD_FAILURE() << "the fixture has no symbol " << name;
    return 0u;
  };
  // Relocation `n` of a relocation section.
  const auto edit_rel = [&](std::vector<uint8_t>& b, const std::string& name, size_t n,
                            const std::function<void(Elf32_Rel&)>& edit) {
    const size_t at = section(name).Header.sh_offset + n * sizeof(Elf32_Rel);
    Elf32_Rel rel;
    std::memcpy(&rel, b.data() + at, sizeof rel);
    edit(rel);
    std::memcpy(b.data() + at, &rel, sizeof rel);
  };
  // A section renamed to another name the section name table holds.
  const auto rename = [&](std::vector<uint8_t>& b, const std::string& name, const std::string& to) {
    const auto names = section(".shstrtab").Data;
    const std::string text(names.begin(), names.end());
    const size_t at = text.find(to + std::string(1, '\0'));
    ASSERT_NE(at, std::string::npos) << to;
    edit_section(b, name, [&](Elf32_Shdr& h) { h.sh_name = static_cast<Elf32_Word>(at); });
  };
  using Bytes = std::vector<uint8_t>;
  const struct {
    const char* What;
    std::function<void(Bytes&, pe::ConvertOptions&)> Break;
    const char* Message;
  } cases[] = {
      {"not linked", [&](Bytes& b, auto&) { b[offsetof(Elf32_Ehdr, e_type)] = ET_REL; }, "not a linked image"},
      {"another ABI",
       [&](Bytes& b, auto&) { std::memset(b.data() + offsetof(Elf32_Ehdr, e_flags), 0, 4); },
       "not an ARM EABI version 5 image"},
      {"base symbol not absolute",
       [&](Bytes& b, auto&) { edit_symbol(b, "KORVEL_IMAGE_BASE", [](Elf32_Sym& s) { s.st_shndx = 1; }); },
       "no absolute symbol KORVEL_IMAGE_BASE giving the image base"},
      {"base not on 64 KiB",
       [&](Bytes& b, auto&) { edit_symbol(b, "KORVEL_IMAGE_BASE", [](Elf32_Sym& s) { s.st_value += 0x1000; }); },
       "is not a non-zero multiple of 64 KiB"},
      {"export not a function", [](Bytes&, auto& o) { o.Exports = {"Table"}; }, "export Table is not a function in .text"},
      {"export local",
       [&](Bytes& b, auto&) {
         edit_symbol(b, "Exported", [](Elf32_Sym& s) { s.st_info = ELF32_ST_INFO(STB_LOCAL, STT_FUNC); });
       },
       "export Exported is not a global symbol"},
      {"export twice", [](Bytes&, auto& o) { o.Exports = {"Exported", "Exported"}; }, "an export is listed twice"},
      {"entry not the ELF entry", [](Bytes&, auto& o) { o.EntrySymbol = "Exported"; },
       "the image's ELF entry is not Exported"},
      {"entry in Thumb code",
       [&](Bytes& b, auto&) { edit_symbol(b, "DllEntry", [](Elf32_Sym& s) { s.st_value |= 1; }); },
       "entry point DllEntry is Thumb code"},
      {"import library not allowed", [](Bytes&, auto& o) { o.AllowedImports = {{"OTHER.dll", {1}}}; },
       "import from COREDLL.dll, which the library may not import from"},
      {"unexpected section", [&](Bytes& b, auto&) { rename(b, ".rdata", ".symtab"); },
       "unexpected loaded section .symtab"},
      {"section off its page",
       [&](Bytes& b, auto&) { edit_section(b, ".rdata", [](Elf32_Shdr& h) { h.sh_addr += 4; }); },
       "is not on a free page above the image base"},
      {"no .text",
       [&](Bytes& b, auto&) { edit_section(b, ".text", [](Elf32_Shdr& h) { h.sh_flags &= ~Elf32_Word{SHF_ALLOC}; }); },
       "no .text section"},
      {"no .idata",
       [&](Bytes& b, auto&) { edit_section(b, ".idata", [](Elf32_Shdr& h) { h.sh_flags &= ~Elf32_Word{SHF_ALLOC}; }); },
       "no .idata section with import slots"},
      {".idata not last",
       [&](Bytes& b, auto&) {
         edit_section(b, ".rdata", [&](Elf32_Shdr& h) { h.sh_addr = section(".idata").Header.sh_addr + 0x1000; });
       },
       ".idata must be the last loaded section"},
      {"no library names", [&](Bytes& b, auto&) { rename(b, ".kvl.dllnames", ".strtab"); },
       "no non-loaded section .kvl.dllnames naming the import libraries"},
      {"library names unterminated",
       [&](Bytes& b, auto&) {
         const elf::Section& s = section(".kvl.dllnames");
         b[s.Header.sh_offset + s.Header.sh_size - 1] = 'X';
       },
       ".kvl.dllnames does not end with a zero byte"},
      {"no build attributes",
       [&](Bytes& b, auto&) {
         edit_section(b, ".ARM.attributes", [](Elf32_Shdr& h) { h.sh_type = SHT_PROGBITS; });
       },
       "no build attributes, so enum and wchar_t sizes are unknown"},
      {"no mapping symbols",
       [&](Bytes& b, auto&) {
         for (const char* mark : {"$a", "$d"}) edit_symbol(b, mark, [](Elf32_Sym& s) { s.st_name = 0; });
       },
       "has no mapping symbols: code and data cannot be told apart"},
      {"code without data",
       [&](Bytes& b, auto&) { edit_section(b, ".text", [](Elf32_Shdr& h) { h.sh_type = SHT_NOBITS; }); },
       "section .text: executable but holds no data"},
      {"a function of part of an instruction",
       [&](Bytes& b, auto&) { edit_symbol(b, "Framed", [](Elf32_Sym& s) { s.st_size = 18; }); },
       "Framed at 0x10001018 of 18 bytes is not whole ARM instructions within .text"},
      {"functions overlapping",
       [&](Bytes& b, auto&) { edit_symbol(b, "Framed", [](Elf32_Sym& s) { s.st_size = 24; }); },
       "Framed at 0x10001018 overlaps Returns at 0x1000102C"},
      {"a function starting in data",
       [&](Bytes& b, auto&) {
         edit_symbol(b, "Exported", [](Elf32_Sym& s) { s.st_value += 8; s.st_size = 4; });
       },
       "Exported at 0x10001010 does not start with ARM code"},
      {"relocation without a symbol",
       [&](Bytes& b, auto&) { edit_rel(b, ".rel.rdata", 0, [](Elf32_Rel& r) { r.r_info = R_ARM_ABS32; }); },
       "relocation of type 2 without a symbol in .rdata"},
      {"relocation outside its section",
       [&](Bytes& b, auto&) { edit_rel(b, ".rel.rdata", 0, [](Elf32_Rel& r) { r.r_offset += 4; }); },
       "relocation outside its section in .rdata"},
      {"unaligned address word",
       [&](Bytes& b, auto&) { edit_rel(b, ".rel.text", 0, [](Elf32_Rel& r) { r.r_offset += 1; }); },
       "unaligned 32-bit address word in .text"},
      {"relocation in uninitialised data",
       [&](Bytes& b, auto&) { edit_section(b, ".rdata", [](Elf32_Shdr& h) { h.sh_type = SHT_NOBITS; }); },
       "relocation in uninitialised data in .rdata"},
      {"two relocations of one word",
       [&](Bytes& b, auto&) {
         Elf32_Rel first;
         std::memcpy(&first, b.data() + section(".rel.text").Header.sh_offset, sizeof first);
         edit_rel(b, ".rel.text", 1, [&](Elf32_Rel& r) { r = first; });
       },
       "two relocations of the word at"},
      {"PC-relative to a fixed value",
       [&](Bytes& b, auto&) {
         const uint32_t sym = symbol_index("KORVEL_IMAGE_BASE");
         edit_rel(b, ".rel.text", 1, [&](Elf32_Rel& r) { r.r_info = ELF32_R_INFO(sym, ELF32_R_TYPE(r.r_info)); });
       },
       "PC-relative reference to KORVEL_IMAGE_BASE (absolute), which is not in the image"},
      {"absolute to a section not loaded",
       [&](Bytes& b, auto&) {
         const uint32_t sym = symbol_index("__kvl_ctors_end");
         edit_rel(b, ".rel.rdata", 0, [&](Elf32_Rel& r) { r.r_info = ELF32_R_INFO(sym, R_ARM_ABS32); });
       },
       "absolute reference to __kvl_ctors_end (.ARM.attributes), which is not in the image"},
      {"address word outside the image",
       [&](Bytes& b, auto&) {
         const uint32_t far = 0x70000000;
         std::memcpy(b.data() + section(".rdata").Header.sh_offset, &far, 4);
       },
       "holds 0x70000000, which is outside the image"},
  };
  for (const auto& c : cases) {
    Bytes bytes = *good;
    pe::ConvertOptions options = Options();
    c.Break(bytes, options);
    try {
      const pe::Conversion result = pe::Convert(elf::File(std::move(bytes)), options);
      EXPECT_TRUE(result.File.empty()) << c.What;
      EXPECT_NE(Joined(result.Errors).find(c.Message), std::string::npos) << c.What << ":\n" << Joined(result.Errors);
    } catch (const elf::FormatError& e) {
      ADD_FAILURE() << c.What << ": not read: " << e.what();
    }
  }
}

}  // namespace

namespace {

// The two-base check on the clean fixture's two links, the second's image
// file changed: each difference that loading would get wrong is named.
TEST(Elf2Pe, TwoBaseCheckNamesEachDifference) {
  const elf::File first = elf::File::Read(Fixture("good"));
  const pe::Conversion a = pe::Convert(first, Options());
  const pe::Conversion b = pe::Convert(elf::File::Read(Fixture("good", KORVEL_IMAGE_BASE_B)), Options());
  ASSERT_TRUE(a.Errors.empty()) << Joined(a.Errors);
  ASSERT_TRUE(b.Errors.empty()) << Joined(b.Errors);
  const pe::Image imageA = pe::ParseImage(a.File);
  const pe::Image imageB = pe::ParseImage(b.File);
  ASSERT_TRUE(pe::CompareRebased(imageA, imageB, first).empty());
  // The export's address word in .rdata, and the .reloc entry that moves it.
  const uint32_t word = imageB.FileOffset(imageB.HighLowRelocations[1], 4);
  const pe::DataDirectory relocs = imageB.Nt.Optional.Directory[pe::kDirBaseReloc];
  const uint32_t firstEntry = imageB.FileOffset(relocs.VirtualAddress, relocs.Size) + 8;
  const struct {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Break;
    const char* Message;
  } cases[] = {
      {"same base", [&](std::vector<uint8_t>& f) { f = a.File; }, "the two links have the same image base"},
      {"longer", [](std::vector<uint8_t>& f) { f.resize(f.size() + 0x200); },
       "the two links give images of different sizes"},
      {"a word not relocated", [&](std::vector<uint8_t>& f) { f[firstEntry] = 0; f[firstEntry + 1] = 0; },
       "the two links relocate different words"},
      {"a word moved by more", [&](std::vector<uint8_t>& f) { f[word] = static_cast<uint8_t>(f[word] + 4); },
       "(Table) moves by 0x"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> file = b.File;
    c.Break(file);
    const std::vector<std::string> errors = pe::CompareRebased(imageA, pe::ParseImage(file), first);
    ASSERT_EQ(errors.size(), 1u) << c.What << ":\n" << Joined(errors);
    EXPECT_NE(errors[0].find(c.Message), std::string::npos) << c.What << ": " << errors[0];
  }
}

}  // namespace

namespace {

// Thumb code in the library: refused, as the exception data describe ARM
// code only, and its doubleword store named as ARM code's is.
TEST(Elf2Pe, RefusesThumbCodeAndItsDoublewordAccess) {
  const pe::Conversion result = pe::Convert(elf::File::Read(Fixture("THUMB")), Options());
  EXPECT_TRUE(result.File.empty());
  const std::string errors = Joined(result.Errors);
  EXPECT_NE(errors.find("the exception data describe ARM code only"), std::string::npos) << errors;
  EXPECT_NE(errors.find("strd at 0x"), std::string::npos) << errors;
  EXPECT_NE(errors.find("(InThumb+0x2): needs an 8-byte aligned address"), std::string::npos) << errors;
}

}  // namespace
