/*
 * Turns a linked 32-bit ARM ELF image into a PE file and refuses input that the PE could not
 * represent faithfully. Convert drives the work: the Take... functions read sections, imports and
 * relocations from the ELF image into one shared Layout, the Append/Add... functions then put the
 * PE's own tables behind them, and WriteFile serialises the result. Problems are collected as
 * messages rather than stopping at the first, and bytes are handed out only when the list is still
 * empty after the written file has been parsed again and compared with the Layout. The order of
 * the steps matters, because imports need the sections, dropping relocations needs both, and
 * .reloc needs every address word known. The remaining functions are separate checks on ELF files
 * or finished images, and a reader that gathers the export names of a DLL.
 */
#include "Elf2Pe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include "ExceptionData.h"
#include "FunctionTable.h"
#include "Hex.h"

namespace korvel::pe {
namespace {

// --- Naming places in the ELF image, for messages ----------------------------------

// "function+0x10" for the named symbol that precedes address most closely,
// not counting the linker script's markers (__kvl_...), which name no code or data.
std::string PlaceName(const elf::File& elf, uint32_t address) {
  // A linear search over all symbols, run for each place named. Mapping symbols are passed over
  // because they mark code and data ranges and would otherwise hide the function around them.
  const elf::Symbol* best = nullptr;
  for (const elf::Symbol& sym : elf.Symbols()) {
    if (!sym.InSection() || sym.Name.empty() || elf::IsMappingSymbol(sym.Name)) continue;
    if (sym.Type() != STT_FUNC && sym.Type() != STT_OBJECT && sym.Type() != STT_NOTYPE) continue;
    if (sym.Name.starts_with("__kvl_")) continue;
    // Bit 0 of a Thumb function's value is a state flag, not part of its address. A function with
    // st_value 0x10001 therefore starts at 0x10000, and address 0x10010 is shown as that name with
    // +0x10.
    const uint32_t value = sym.Raw.st_value & ~1u;
    // The comparison is strict, so of several symbols at one address the first in the table gives
    // the name.
    if (value <= address && (best == nullptr || value > (best->Raw.st_value & ~1u))) best = &sym;
  }
  std::ostringstream out;
  out << Hex(address);
  if (best != nullptr) {
    out << " (" << best->Name;
    if (address != (best->Raw.st_value & ~1u)) out << "+0x" << std::hex << address - (best->Raw.st_value & ~1u);
    out << ")";
  }
  return out.str();
}

// The returned pointer is a literal or borrowed from the section's own name, so it must be used
// while the ELF file object is alive. An index that belongs to no section gives "?" instead of
// failing, since the text is for messages.
const char* SymbolSectionName(const elf::File& elf, const elf::Symbol& sym) {
  if (sym.Raw.st_shndx == SHN_UNDEF) return "undefined";
  if (sym.Raw.st_shndx == SHN_ABS) return "absolute";
  const elf::Section* s = elf.SectionByIndex(sym.Raw.st_shndx);
  return s != nullptr ? s->Name.c_str() : "?";
}

// --- Relocations -------------------------------------------------------------------

enum class RelocKind { None, PcRelative, Absolute32 };

// Sorts a relocation type by what a move of the whole image does to the word. No value at all
// differs from None: TakeRelocations skips None silently but reports an unlisted type as an error.
// A new type therefore has to be classified here on purpose before an image that uses it converts.
std::optional<RelocKind> KindOf(uint32_t type) {
  switch (type) {
    case R_ARM_NONE:
    case R_ARM_V4BX:  // marks a "bx" for ARMv4 linking; changes nothing here
      return RelocKind::None;
    case R_ARM_PC24:
    case R_ARM_REL32:
    case R_ARM_THM_PC22:  // R_ARM_THM_CALL
    case R_ARM_CALL:
    case R_ARM_JUMP24:
    case R_ARM_THM_JUMP24:
    case R_ARM_PREL31:
    case R_ARM_THM_PC11:  // Thumb B
    case R_ARM_THM_PC9:   // Thumb B<cond>
      return RelocKind::PcRelative;
    case R_ARM_ABS32:
    case R_ARM_TARGET1:  // an absolute 32-bit address on this target
      return RelocKind::Absolute32;
    default:
      return std::nullopt;
  }
}

// --- The pieces of the image -----------------------------------------------------

struct OutSection {
  // Copied into the 8-byte name field of the section header by WriteFile, and compared by name in
  // the import steps.
  std::string Name;
  uint32_t Rva = 0;
  // The size of this vector is also the section's virtual size, so appending to it moves
  // SectionEnd and with it the place of the section added next.
  std::vector<uint8_t> Data;  // initialised content (zeros for NOBITS)
  uint32_t Characteristics = 0;
};

// One library's run of 32-bit slots in .idata, closed by a zero word. Slots and Names have the
// same length and are indexed together. A slot starts as the word the linker wrote; for an import
// by name TakeByNameSlot replaces it with the RVA of the hint/name entry, so later steps can copy
// Slots directly into the lookup table.
struct ImportBlock {
  std::string Dll;
  uint32_t Rva = 0;  // of the first slot
  std::vector<uint32_t> Slots;  // without the terminator
  std::vector<std::string> Names;  // per slot: the name imported by name, else empty
};

// The image under construction. Addresses in it are RVAs, that is, linked addresses minus Base.
// Sections stay in ascending RVA order, because each added section is placed after the last one
// and SizeOfImage is taken from the last one.
struct Layout {
  uint32_t Base = 0;
  std::vector<OutSection> Sections;
  std::vector<ImportBlock> Imports;
  // The ascending order is relied on by the binary search in DropByNameSlotRelocations, by the
  // grouping into pages in AddRelocationSection and by the comparison in VerifyWritten.
  std::vector<uint32_t> Relocations;  // RVAs, ascending
  uint32_t EntryRva = 0;
  std::vector<std::pair<std::string, uint32_t>> Exports;  // sorted by name
  DataDirectory ImportDir{}, IatDir{}, ExportDir{}, RelocDir{};
  std::vector<RuntimeFunction> Functions;  // the exception directory's entries
  DataDirectory ExceptionDir{};
  // When set, the file gets no .edata section and no DLL flag in its header.
  bool Executable = false;
  std::set<uint32_t> ByNameSlots;  // RVAs of the slots imported by name
};

// The complete list of loaded sections that an input may have, with the access rights each gets in
// the PE file. The rights come from this table and not from the ELF flags. A non-empty loaded
// section with another name is an error, so that no content is dropped silently.
const std::vector<std::pair<std::string, uint32_t>> kLoadedSections = {
    {".text", kScnCode | kScnMemExecute | kScnMemRead},
    {".rdata", kScnInitializedData | kScnMemRead},
    {".data", kScnInitializedData | kScnMemRead | kScnMemWrite},
    {".idata", kScnInitializedData | kScnMemRead | kScnMemWrite},  // the loader fills the slots
};

// Looked up before kLoadedSections, so that these sections get a message explaining the cause
// instead of the general one about an unexpected section. Empty ones pass, since TakeSections
// skips sections of size zero first.
const std::set<std::string> kStaticConstructorSections = {
    ".init_array", ".preinit_array", ".fini_array", ".ctors", ".dtors", ".ctors.check"};

// Appends the value in the byte order of the host. PE fields are little-endian, so this and the
// other Put functions rely on a little-endian host.
void Put32(std::vector<uint8_t>& out, uint32_t value) {
  const size_t at = out.size();
  out.resize(at + 4);
  std::memcpy(out.data() + at, &value, 4);
}

void Put16(std::vector<uint8_t>& out, uint16_t value) {
  const size_t at = out.size();
  out.resize(at + 2);
  std::memcpy(out.data() + at, &value, 2);
}

// Appends the text, its zero byte and, if needed, one more zero to make the total size even.
// Starting from an even size, "ab" takes 3 bytes plus 1 of padding, while "abc" takes exactly 4.
// What is appended next therefore starts at an even offset.
void PutString(std::vector<uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  if (out.size() % 2 != 0) out.push_back(0);
}

// Writes the bytes of a plain structure at a fixed offset, growing the buffer with zeros when it
// is too short. The table builders reserve room first and use this to fill it in later, once the
// RVAs that the structure holds are known. T must be trivially copyable.
template <typename T>
void PutStruct(std::vector<uint8_t>& out, size_t at, const T& value) {
  if (out.size() < at + sizeof(T)) out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// The first RVA after the content, not rounded up to a page. Callers that place a new section
// apply AlignUp themselves.
uint32_t SectionEnd(const OutSection& s) { return s.Rva + static_cast<uint32_t>(s.Data.size()); }

// Collects the loaded sections; checks names, alignment and order.
void TakeSections(const elf::File& elf, Layout& layout, std::vector<std::string>& errors,
                  std::map<uint32_t, size_t>& elfToOut) {
  std::vector<const elf::Section*> loaded;
  for (const elf::Section& s : elf.Sections()) {
    // An empty section gets no entry in elfToOut either; TakeRelocations allows for that when it
    // meets a relocation group for one.
    if (!s.Loaded() || s.Header.sh_size == 0) continue;
    if (kStaticConstructorSections.contains(s.Name)) {
      errors.push_back("section " + s.Name +
                       ": static constructors or destructors; nothing runs them when the library loads");
      continue;
    }
    const auto known = std::find_if(kLoadedSections.begin(), kLoadedSections.end(),
                                    [&](const auto& k) { return k.first == s.Name; });
    if (known == kLoadedSections.end()) {
      errors.push_back("unexpected loaded section " + s.Name);
      continue;
    }
    loaded.push_back(&s);
  }
  // The order of the ELF section table need not be the order of addresses. The overlap check
  // below, and the later use of the last element as the highest section, both need ascending
  // addresses.
  std::sort(loaded.begin(), loaded.end(),
            [](const elf::Section* a, const elf::Section* b) { return a->Header.sh_addr < b->Header.sh_addr; });
  uint32_t nextFree = kSectionAlignment;  // the first page holds the headers
  for (const elf::Section* s : loaded) {
    const uint32_t rva = s->Header.sh_addr - layout.Base;
    // The first test covers an address below the base, for which the unsigned subtraction above
    // wraps to a large number. The second finds overlap with the headers or with the section
    // before, and the third requires a page start, as the PE section alignment demands.
    if (s->Header.sh_addr < layout.Base || rva < nextFree || rva % kSectionAlignment != 0) {
      errors.push_back("section " + s->Name + " at " + Hex(s->Header.sh_addr) +
                       " is not on a free page above the image base " + Hex(layout.Base));
      continue;
    }
    // The size is compared first so that the subtraction after it cannot wrap below zero.
    if (s->Header.sh_size > kMaxImageSize || rva > kMaxImageSize - s->Header.sh_size) {
      // Checked before the section is sized: a .bss of any size is otherwise zeros to allocate.
      errors.push_back("section " + s->Name + " of " + std::to_string(s->Header.sh_size) + " bytes at " +
                       Hex(s->Header.sh_addr) + " does not fit in an image of at most " +
                       std::to_string(kMaxImageSize) + " bytes");
      continue;
    }
    OutSection out;
    out.Name = s->Name;
    out.Rva = rva;
    if (s->Header.sh_type == SHT_NOBITS) {
      out.Data.assign(s->Header.sh_size, 0);  // written out as zeros: no loader guesswork
    } else {
      out.Data.assign(s->Data.begin(), s->Data.end());
    }
    out.Characteristics =
        std::find_if(kLoadedSections.begin(), kLoadedSections.end(),
                     [&](const auto& k) { return k.first == s->Name; })->second;
    // Maps the ELF section index to the position in layout.Sections. The positions stay valid
    // because later steps append sections but do not insert or remove any. A section rejected
    // above has no entry.
    elfToOut[s->Index] = layout.Sections.size();
    layout.Sections.push_back(std::move(out));
    // With pages of 0x1000 bytes, a section at RVA 0x1000 holding 0x1234 bytes ends at 0x2234, so
    // the next one may start at 0x3000 or later.
    nextFree = AlignUp(rva + s->Header.sh_size, kSectionAlignment);
  }
  const auto has = [&](const char* name) {
    return std::any_of(layout.Sections.begin(), layout.Sections.end(),
                       [&](const OutSection& s) { return s.Name == name; });
  };
  if (!has(".text")) errors.push_back("no .text section");
  if (!has(".idata")) errors.push_back("no .idata section with import slots");
  // AppendImportDirectory makes .idata longer after the other addresses are fixed. A section
  // behind it could then be overlapped, and its linked addresses could not be moved out of the
  // way.
  if (!layout.Sections.empty() && layout.Sections.back().Name != ".idata" && has(".idata")) {
    errors.push_back(".idata must be the last loaded section: the import directory is appended to it");
  }
}

// The slots of a library imported by name (Elf2Pe.h): each holds the address
// of its hint/name entry in .idata, at or after hintNames (the offset in
// .idata where the slot blocks end). Writes the entry's hint, turns the slot
// into the entry's RVA, and adds the entry's bytes (offset -> end) to entries.
// Slot j of a block, imported by name: its hint/name entry must lie after
// the slot blocks and name one of `names`. The hint written is the name's
// index in `names` when that is the library's export name table
// (`namesAreExports`), else 0 (the loader then finds the name by search).
void TakeByNameSlot(ImportBlock& block, size_t j, const std::vector<std::string>& names, bool namesAreExports,
                    OutSection& idata, size_t hintNames, std::map<size_t, size_t>& entries, Layout& layout,
                    std::set<std::string>& seen, std::vector<std::string>& errors) {
  // The linker left the absolute address of the hint/name entry here, while a PE slot needs its
  // RVA. The function validates the entry, then updates the slot in block.Slots and in the section
  // bytes, so that the two copies agree.
  const uint32_t slot = block.Slots[j];
  const std::string what = "import slot " + std::to_string(j + 1) + " of " + block.Dll;
  const uint32_t rva = slot - layout.Base;
  // The hint and at least the name's zero byte lie after the slot blocks.
  std::vector<uint8_t>& data = idata.Data;
  // An entry takes at least 3 bytes: 2 for the hint and 1 for the zero that ends the name. The
  // size test comes before the subtraction of 3 to keep it from wrapping. An entry must also begin
  // at an even RVA.
  if (slot < layout.Base || rva < idata.Rva + hintNames || rva % 2 != 0 || data.size() < 3 ||
      rva - idata.Rva > data.size() - 3) {
    errors.push_back(what + " holds " + Hex(slot) + ", not the address of a hint/name entry in .idata");
    return;
  }
  const size_t at = rva - idata.Rva;
  const auto nameBegin = data.begin() + static_cast<std::ptrdiff_t>(at + 2);
  const auto nameEnd = std::find(nameBegin, data.end(), uint8_t{0});
  const std::string name(nameBegin, nameEnd);
  // Recorded before the name is judged, so a name that is refused gives one message here and not a
  // second one from CheckHintNameArea about unexplained data.
  if (nameEnd != data.end()) entries[at] = static_cast<size_t>(nameEnd - data.begin()) + 1;
  const auto known = std::find(names.begin(), names.end(), name);
  if (nameEnd == data.end() || known == names.end()) {
    // The name is cut to 64 characters because without a zero byte it runs to the end of the
    // section.
    errors.push_back(what + " names \"" + name.substr(0, 64) + "\", which " +
                     (namesAreExports ? block.Dll + " does not export" : "may not be imported by name from " + block.Dll));
    return;
  }
  if (!seen.insert(name).second) errors.push_back("import of " + block.Dll + " " + name + " twice");
  // The hint is the zero-based position in the library's sorted name table: the third name gets
  // hint 2. It lets the loader try that position before it searches.
  const size_t hint = namesAreExports ? static_cast<size_t>(known - names.begin()) : 0;
  if (hint > 0xFFFF) {
    errors.push_back(what + ": " + name + " has no 16-bit hint");
    return;
  }
  data[at] = static_cast<uint8_t>(hint);
  data[at + 1] = static_cast<uint8_t>(hint >> 8);
  // With an image base of 0x10000000, a slot holding 0x10012340 becomes 0x12340. This value no
  // longer depends on the base, which is why the slot is noted in ByNameSlots for
  // DropByNameSlotRelocations.
  block.Slots[j] = rva;
  block.Names[j] = name;
  const uint32_t slotRva = block.Rva + 4 * static_cast<uint32_t>(j);
  std::memcpy(data.data() + (slotRva - idata.Rva), &rva, 4);
  layout.ByNameSlots.insert(slotRva);
}

void TakeByNameSlots(ImportBlock& block, const std::vector<std::string>& exports, OutSection& idata,
                     size_t hintNames, std::map<size_t, size_t>& entries, Layout& layout,
                     std::vector<std::string>& errors) {
  // Kept per library, so two libraries may each supply a function of the same name.
  std::set<std::string> seen;
  for (size_t j = 0; j < block.Slots.size(); ++j) {
    // The hints and names of this library come from its export list, so an ordinal slot could not
    // be checked against anything here. It is an error instead of being let through.
    if ((block.Slots[j] & kImportByOrdinal) != 0) {
      errors.push_back("import slot " + std::to_string(j + 1) + " of " + block.Dll + " imports by ordinal, but " +
                       block.Dll + " is imported by name");
      continue;
    }
    TakeByNameSlot(block, j, exports, true, idata, hintNames, entries, layout, seen, errors);
  }
}

// What follows the slot blocks in .idata is exactly the hint/name entries
// that the slots point at, each padded with a zero byte to an even offset:
// nothing else (a stray slot block, other data) is taken along unread.
void CheckHintNameArea(const OutSection& idata, size_t hintNames, const std::map<size_t, size_t>& entries,
                       std::vector<std::string>& errors) {
  // Walks the entries in order of offset and requires each to start where the one before ended.
  // From offset 0x20, an entry for "Ab" takes 2 + 3 bytes and ends at 0x25; one zero byte of
  // padding leads to 0x26, where the next must begin. The first gap stops the walk, and its
  // position is the one reported. Without entries, the section must end right after the slot
  // blocks.
  size_t at = hintNames;
  for (const auto& [begin, end] : entries) {
    if (begin != at) break;
    at = end;
    if (at % 2 != 0 && at < idata.Data.size() && idata.Data[at] == 0) ++at;
  }
  if (at != idata.Data.size()) {
    errors.push_back("the data at " + Hex(idata.Rva + static_cast<uint32_t>(at)) +
                     " in .idata after the import slots is no hint/name entry of an import slot");
  }
}

// A slot imported by name holds an RVA in the PE image, which does not move
// with the base: its relocation goes. Each such slot must have had one, so
// that it held a linked address and not a constant.
void DropByNameSlotRelocations(Layout& layout, std::vector<std::string>& errors) {
  // Needs the sorted list that TakeRelocations leaves; erasing single elements keeps it sorted. If
  // such a relocation stayed, a loader that moves the image would add the distance to an RVA, and
  // the slot would no longer lead to its name.
  for (const uint32_t slot : layout.ByNameSlots) {
    const auto at = std::lower_bound(layout.Relocations.begin(), layout.Relocations.end(), slot);
    if (at == layout.Relocations.end() || *at != slot) {
      errors.push_back("import slot at RVA " + Hex(slot) + " holds no linked address of a hint/name entry");
      continue;
    }
    layout.Relocations.erase(at);
  }
}

// Pairs the library names in the kDllNamesSection section with the slot blocks in .idata purely by
// position: the first name belongs to the first block, and so on. Each slot is then checked
// against the options, by name or by ordinal, and the accepted blocks go to layout.Imports.
void TakeImports(const elf::File& elf, const ConvertOptions& options, Layout& layout,
                 std::vector<std::string>& errors) {
  auto idata = std::find_if(layout.Sections.begin(), layout.Sections.end(),
                            [](const OutSection& s) { return s.Name == ".idata"; });
  if (idata == layout.Sections.end()) return;
  const elf::Section* names = elf.FindSection(kDllNamesSection);
  // The name list is input for this conversion only. Were it loaded, it would take up room in the
  // image, so a loaded one is refused as if it were absent.
  if (names == nullptr || names->Loaded()) {
    errors.push_back("no non-loaded section " + std::string(kDllNamesSection) + " naming the import libraries");
    return;
  }
  std::vector<std::string> dlls;
  std::string current;
  for (uint8_t c : names->Data) {
    if (c == 0) {
      dlls.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  // Text left over means the last name has no zero byte. It is not added to dlls, so the count of
  // blocks may disagree as well.
  if (!current.empty()) errors.push_back(std::string(kDllNamesSection) + " does not end with a zero byte");

  // One zero-terminated block of slots per library name; the hint/name
  // entries after the last.
  const std::vector<uint8_t>& data = idata->Data;
  std::vector<ImportBlock> blocks;
  ImportBlock block;
  block.Rva = idata->Rva;
  size_t off = 0;
  // Stops once there are as many blocks as names, which leaves off at the first byte after the
  // last terminator. With two names and the words 0x80000005, 0, 0x8000000A, 0 it yields two
  // blocks of one slot each and off = 16. The count has to end the loop, because the hint/name
  // text behind the blocks would otherwise be read as slots.
  for (; blocks.size() < dlls.size() && off + 4 <= data.size(); off += 4) {
    uint32_t word;
    std::memcpy(&word, data.data() + off, 4);
    if (word == 0) {
      blocks.push_back(block);
      block = ImportBlock{};
      // The next block begins with the word after the terminator. Two terminators in a row give an
      // empty block, which is valid and stands for a library that is not used.
      block.Rva = idata->Rva + static_cast<uint32_t>(off) + 4;
    } else {
      block.Slots.push_back(word);
    }
  }
  if (!block.Slots.empty()) errors.push_back("the last import slot block has no zero terminator");
  // Fewer than 4 bytes remain here, too few for another slot.
  if (blocks.size() < dlls.size() && off < data.size()) {
    errors.push_back(".idata is not a whole number of 32-bit slots");
  }
  // With unequal counts the pairing by position would credit slots to the wrong library, so none
  // of them is examined further.
  if (blocks.size() != dlls.size()) {
    errors.push_back(std::to_string(blocks.size()) + " import slot blocks but " + std::to_string(dlls.size()) +
                     " library names");
    return;
  }
  const size_t hintNames = off;
  std::map<size_t, size_t> entries;  // the hint/name entries: offset in .idata -> end
  std::set<std::string> seenDlls;
  for (size_t i = 0; i < blocks.size(); ++i) {
    blocks[i].Dll = dlls[i];
    blocks[i].Names.assign(blocks[i].Slots.size(), std::string());
    if (!seenDlls.insert(dlls[i]).second) errors.push_back("library " + dlls[i] + " has two slot blocks");
    // A library listed in ByNameImports is handled entirely by its export list. AllowedImports and
    // AllowedImportNames are not consulted for it.
    if (const auto byName = options.ByNameImports.find(dlls[i]); byName != options.ByNameImports.end()) {
      TakeByNameSlots(blocks[i], byName->second, *idata, hintNames, entries, layout, errors);
      continue;
    }
    const auto allowed = options.AllowedImports.find(dlls[i]);
    if (allowed == options.AllowedImports.end()) {
      errors.push_back("import from " + dlls[i] + ", which the library may not import from");
      continue;
    }
    std::set<uint32_t> seen;
    std::set<std::string> seenNames;
    const auto allowedNames = options.AllowedImportNames.find(dlls[i]);
    for (size_t j = 0; j < blocks[i].Slots.size(); ++j) {
      const uint32_t slot = blocks[i].Slots[j];
      // For a library in AllowedImports, slots by ordinal and by name may be mixed, but names are
      // accepted only if AllowedImportNames has an entry for it. Without one, a slot by name falls
      // through to the error below.
      if ((slot & kImportByOrdinal) == 0 && allowedNames != options.AllowedImportNames.end()) {
        TakeByNameSlot(blocks[i], j, allowedNames->second, false, *idata, hintNames, entries, layout, seenNames, errors);
        continue;
      }
      // An ordinal slot has the top bit set and the ordinal in the low 16 bits. Bits 16 to 30 must
      // be zero, so a stray address with the top bit set is not mistaken for an ordinal.
      if ((slot & kImportByOrdinal) == 0 || (slot & 0x7FFF0000) != 0) {
        errors.push_back("import slot " + Hex(slot) + " of " + dlls[i] + " is not an import by ordinal");
        continue;
      }
      const uint32_t ordinal = slot & 0xFFFF;
      if (!allowed->second.contains(ordinal)) {
        errors.push_back("import of " + dlls[i] + " ordinal " + std::to_string(ordinal) +
                         ", which is not in the allowed list");
      }
      if (!seen.insert(ordinal).second) {
        errors.push_back("import of " + dlls[i] + " ordinal " + std::to_string(ordinal) + " twice");
      }
    }
  }
  // Must wait until the slots of all libraries are processed, since the libraries share one area
  // of hint/name entries.
  CheckHintNameArea(*idata, hintNames, entries, errors);
  // A library of which the code uses nothing: its block is only the terminator.
  std::erase_if(blocks, [](const ImportBlock& b) { return b.Slots.empty(); });
  // Removing empty blocks from the list changes no address: their terminators stay in the section
  // bytes, and each remaining block keeps its own Rva.
  layout.Imports = std::move(blocks);
}

// The import table is what the linked code uses: every slot is referred to
// by an address word (relocated) that holds the slot's address, and every
// address word that points into the slots points at one.
void CheckImportReferences(const elf::File& elf, const Layout& layout, std::vector<std::string>& errors) {
  const auto idata = std::find_if(layout.Sections.begin(), layout.Sections.end(),
                                  [](const OutSection& s) { return s.Name == ".idata"; });
  if (idata == layout.Sections.end()) return;
  // Terminators are left out, so an address word that points at the end of a block counts as an
  // error and not as a use.
  std::map<uint32_t, std::string> slots;  // RVA -> what it imports
  for (const ImportBlock& block : layout.Imports) {
    for (size_t j = 0; j < block.Slots.size(); ++j) {
      slots[block.Rva + 4 * static_cast<uint32_t>(j)] =
          block.Dll + " " + (block.Names[j].empty() ? "ordinal " + std::to_string(block.Slots[j] & 0xFFFF)
                                                    : block.Names[j]);
    }
  }
  std::set<uint32_t> used;
  for (const uint32_t rva : layout.Relocations) {
    const auto holder = std::find_if(layout.Sections.begin(), layout.Sections.end(), [&](const OutSection& s) {
      return rva >= s.Rva && rva - s.Rva + 4 <= s.Data.size();
    });
    if (holder == layout.Sections.end() || holder == idata) continue;  // a slot's own content
    uint32_t word;
    std::memcpy(&word, holder->Data.data() + (rva - holder->Rva), 4);
    // Unsigned arithmetic turns a word below the image base into a very large target, which the
    // range test on the next line discards along with the addresses of other sections.
    const uint32_t target = word - layout.Base;
    if (target < idata->Rva || target >= SectionEnd(*idata)) continue;
    if (slots.contains(target)) {
      used.insert(target);
    } else {
      errors.push_back("address word at " + PlaceName(elf, layout.Base + rva) + " points into .idata at " +
                       Hex(word) + ", which is no import slot");
    }
  }
  for (const auto& [rva, what] : slots) {
    // An unused slot would still make the loader resolve the function and fail if it is missing,
    // so it is refused instead of being tolerated.
    if (!used.contains(rva)) {
      errors.push_back("import of " + what + " (slot " + PlaceName(elf, layout.Base + rva) +
                       ") is not used by the code");
    }
  }
}

// Collects the words the loader must adjust when the image is not loaded at its linked base. The
// linker has already resolved the values; each relocation is used here to learn where an address
// lies and whether it moves with the image. Only absolute 32-bit words that refer to a loaded
// section end up in layout.Relocations.
void TakeRelocations(const elf::File& elf, const std::map<uint32_t, size_t>& elfToOut, Layout& layout,
                     std::vector<std::string>& errors) {
  for (const elf::RelocationSection& group : elf.Relocations()) {
    if (!group.Target->Loaded()) continue;  // debug information and the like
    const auto out = elfToOut.find(group.Target->Index);
    if (out == elfToOut.end()) {
      // Reached for sections that TakeSections skipped or refused. An empty section or an empty
      // group loses nothing and passes without a message.
      if (group.Target->Header.sh_size != 0 && !group.Entries.empty()) {
        errors.push_back("relocations for " + group.Target->Name + ", which is not in the image");
      }
      continue;
    }
    const elf::Section& target = *group.Target;
    for (const elf::Relocation& r : group.Entries) {
      const std::optional<RelocKind> kind = KindOf(r.Type);
      const std::string where = target.Name + " at " + PlaceName(elf, r.Offset);
      if (!kind) {
        errors.push_back("relocation of unknown type " + std::to_string(r.Type) + " in " + where);
        continue;
      }
      if (*kind == RelocKind::None) continue;
      // Index 0 is ELF's reserved null symbol. Without a real symbol there is no way to tell
      // whether the value moves with the image.
      if (r.SymbolIndex == 0) {
        errors.push_back("relocation of type " + std::to_string(r.Type) + " without a symbol in " + where);
        continue;
      }
      const elf::Symbol& sym = elf.Symbols()[r.SymbolIndex];
      // r.Offset is a linked address here, not an offset into the section. The size is tested for
      // at least 4 first so that the subtraction of 4 cannot wrap; the last valid place is 4 bytes
      // before the end.
      if (target.Header.sh_size < 4 || r.Offset < target.Header.sh_addr ||
          r.Offset - target.Header.sh_addr > target.Header.sh_size - 4) {
        errors.push_back("relocation outside its section in " + where);
        continue;
      }
      const elf::Section* symbolSection = sym.InSection() ? elf.SectionByIndex(sym.Raw.st_shndx) : nullptr;
      const bool symbolLoaded = symbolSection != nullptr && symbolSection->Loaded();
      if (*kind == RelocKind::PcRelative) {
        // The distance to a place in the image stays the same wherever the
        // image is loaded; to anything else it does not.
        if (!symbolLoaded) {
          errors.push_back("PC-relative reference to " + sym.Name + " (" + SymbolSectionName(elf, sym) +
                           "), which is not in the image, in " + where);
        }
        continue;
      }
      if (!symbolLoaded) {
        // A fixed value (an absolute or undefined weak symbol) moves with nothing.
        if (sym.Raw.st_shndx == SHN_ABS || (sym.Raw.st_shndx == SHN_UNDEF && sym.Binding() == STB_WEAK)) continue;
        errors.push_back("absolute reference to " + sym.Name + " (" + SymbolSectionName(elf, sym) +
                         "), which is not in the image, in " + where);
        continue;
      }
      if (target.Header.sh_type == SHT_NOBITS) {
        errors.push_back("relocation in uninitialised data in " + where);
        continue;
      }
      if (r.Offset % 4 != 0) {
        errors.push_back("unaligned 32-bit address word in " + where);
        continue;
      }
      // Base relocations are stored relative to the image: a word at 0x10003004 with base
      // 0x10000000 is listed as 0x3004.
      layout.Relocations.push_back(r.Offset - layout.Base);
    }
  }
  // The groups arrive section by section and in no guaranteed order. Sorting also brings equal
  // entries next to each other for the check that follows, which matters because a loader would
  // add the distance twice to a word listed twice.
  std::sort(layout.Relocations.begin(), layout.Relocations.end());
  const auto dup = std::adjacent_find(layout.Relocations.begin(), layout.Relocations.end());
  if (dup != layout.Relocations.end()) {
    errors.push_back("two relocations of the word at " + PlaceName(elf, *dup + layout.Base));
  }
}

// A defined function symbol in .text; its RVA, with bit 0 set for Thumb code.
std::optional<uint32_t> FunctionRva(const elf::File& elf, const Layout& layout, const std::string& name,
                                    const char* role, std::vector<std::string>& errors) {
  // Used for the entry point and for each export. Every failure adds a message with the given role
  // and returns no value, so the caller can go on with the next name and report all bad names in
  // one run.
  const elf::Symbol* sym = elf.FindSymbol(name);
  if (sym == nullptr || !sym->InSection()) {
    errors.push_back(std::string(role) + " " + name + " is not defined");
    return std::nullopt;
  }
  const elf::Section* section = elf.SectionByIndex(sym->Raw.st_shndx);
  if (sym->Type() != STT_FUNC || section->Name != ".text") {
    errors.push_back(std::string(role) + " " + name + " is not a function in .text");
    return std::nullopt;
  }
  if (sym->Binding() != STB_GLOBAL) {
    errors.push_back(std::string(role) + " " + name + " is not a global symbol");
    return std::nullopt;
  }
  // The Thumb bit is deliberately kept, as callers need it: an export passes it on to whoever
  // calls the function, and Convert tests it to refuse a Thumb entry point.
  return sym->Raw.st_value - layout.Base;
}

// Extends .idata with the descriptors, then one lookup table per library, then the library names.
// Sections.back() has to be .idata, which TakeSections has ensured, so this must run before any
// section is added.
void AppendImportDirectory(Layout& layout) {
  OutSection& idata = layout.Sections.back();
  std::vector<uint8_t>& data = idata.Data;
  while (data.size() % 4 != 0) data.push_back(0);
  const uint32_t descriptors = idata.Rva + static_cast<uint32_t>(data.size());
  // One more descriptor than there are libraries; the extra one stays zero and ends the list. With
  // 20-byte descriptors, two libraries take 60 bytes.
  const size_t descriptorBytes = (layout.Imports.size() + 1) * sizeof(ImportDescriptor);
  data.resize(data.size() + descriptorBytes, 0);
  // The lookup tables repeat the slot blocks; they stay as they are when the
  // loader fills in the slots.
  std::vector<uint32_t> lookupRvas;
  for (const ImportBlock& block : layout.Imports) {
    lookupRvas.push_back(idata.Rva + static_cast<uint32_t>(data.size()));
    for (uint32_t slot : block.Slots) Put32(data, slot);
    Put32(data, 0);
  }
  for (size_t i = 0; i < layout.Imports.size(); ++i) {
    ImportDescriptor d{};
    d.OriginalFirstThunk = lookupRvas[i];
    d.Name = idata.Rva + static_cast<uint32_t>(data.size());
    d.FirstThunk = layout.Imports[i].Rva;
    PutString(data, layout.Imports[i].Dll);
    // The descriptor goes into the room reserved above, after the name has been appended. The
    // offset is computed from RVAs because data may have been reallocated by the growth in
    // between.
    PutStruct(data, descriptors - idata.Rva + i * sizeof(ImportDescriptor), d);
  }
  layout.ImportDir = {descriptors, static_cast<uint32_t>(descriptorBytes)};
  // The address table reaches from the start of .idata through the terminator of the last
  // remaining block. The + 1 counts that terminator: a last block of 3 slots at RVA 0x5010 gives
  // an end of 0x5020.
  const uint32_t iatEnd = layout.Imports.empty()
                              ? idata.Rva
                              : layout.Imports.back().Rva + 4 * static_cast<uint32_t>(layout.Imports.back().Slots.size() + 1);
  layout.IatDir = {idata.Rva, iatEnd - idata.Rva};
}

// Lays out the section as directory, function RVAs, name RVAs, ordinals and then the strings. The
// first four have sizes known from the count, so their RVAs are computed up front, while the name
// RVAs are filled in as the strings are appended. The order of writing below must match these
// computed positions.
void AddExportSection(Layout& layout, const std::string& dllName) {
  OutSection s;
  s.Name = ".edata";
  s.Rva = AlignUp(SectionEnd(layout.Sections.back()), kSectionAlignment);
  s.Characteristics = kScnInitializedData | kScnMemRead;
  const uint32_t count = static_cast<uint32_t>(layout.Exports.size());
  const uint32_t functions = s.Rva + sizeof(ExportDirectory);
  const uint32_t names = functions + 4 * count;
  const uint32_t ordinals = names + 4 * count;
  std::vector<uint8_t>& data = s.Data;
  data.resize(sizeof(ExportDirectory), 0);
  for (const auto& e : layout.Exports) Put32(data, e.second);
  const size_t namesAt = data.size();
  data.resize(data.size() + 4 * count, 0);
  // Entry i of the name table leads to entry i of the function table. The stored number is
  // zero-based, and the directory's Base of 1 is added to it, so the first name in sorted order
  // has ordinal 1. Adding an export can therefore change the ordinals of those sorted after it.
  for (uint32_t i = 0; i < count; ++i) Put16(data, static_cast<uint16_t>(i));
  const uint32_t dllNameRva = s.Rva + static_cast<uint32_t>(data.size());
  PutString(data, dllName);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t rva = s.Rva + static_cast<uint32_t>(data.size());
    PutString(data, layout.Exports[i].first);
    PutStruct(data, namesAt + 4 * i, rva);
  }
  ExportDirectory ed{};
  ed.Name = dllNameRva;
  ed.Base = 1;
  ed.NumberOfFunctions = count;
  ed.NumberOfNames = count;
  ed.AddressOfFunctions = functions;
  ed.AddressOfNames = names;
  ed.AddressOfNameOrdinals = ordinals;
  PutStruct(data, 0, ed);
  // The directory covers the whole section, strings included. Loaders take a function RVA inside
  // this range for a forwarder; the exports here lie in .text and so are outside it.
  layout.ExportDir = {s.Rva, static_cast<uint32_t>(data.size())};
  layout.Sections.push_back(std::move(s));
}

// .pdata: the function table (ExceptionData.h). Each Begin Address is an
// address in the image and gets a base relocation.
void AddExceptionSection(Layout& layout) {
  OutSection s;
  s.Name = ".pdata";
  s.Rva = AlignUp(SectionEnd(layout.Sections.back()), kSectionAlignment);
  s.Characteristics = kScnInitializedData | kScnMemRead;
  for (const RuntimeFunction& f : layout.Functions) {
    // Each entry is two words, and only the first is an address. The entries of a table at RVA
    // 0x7000 thus add relocations at 0x7000, 0x7008 and so on. The RVA must be taken before Put32
    // makes the data longer.
    layout.Relocations.push_back(s.Rva + static_cast<uint32_t>(s.Data.size()));
    Put32(s.Data, layout.Base + f.Rva);
    Put32(s.Data, EncodeLengthsWord(f));
  }
  std::sort(layout.Relocations.begin(), layout.Relocations.end());
  layout.ExceptionDir = {s.Rva, static_cast<uint32_t>(s.Data.size())};
  layout.Sections.push_back(std::move(s));
}

// Has to be the last section built, since AddExceptionSection still adds to the list of
// relocations. It writes one block per page that holds at least one relocated word, each made of a
// header and 16-bit entries with the offset in the page.
void AddRelocationSection(Layout& layout) {
  OutSection s;
  s.Name = ".reloc";
  s.Rva = AlignUp(SectionEnd(layout.Sections.back()), kSectionAlignment);
  s.Characteristics = kScnInitializedData | kScnMemDiscardable | kScnMemRead;
  std::vector<uint8_t>& data = s.Data;
  size_t i = 0;
  while (i < layout.Relocations.size()) {
    const uint32_t page = layout.Relocations[i] & ~(kSectionAlignment - 1);
    const size_t blockAt = data.size();
    data.resize(data.size() + sizeof(BaseRelocationBlock), 0);
    // Relies on the ascending order: a page that turned up again later would get a second block.
    // With 0x1000-byte pages, words at 0x1004, 0x1010 and 0x2008 give a block with two entries and
    // a block with one.
    for (; i < layout.Relocations.size() && (layout.Relocations[i] & ~(kSectionAlignment - 1)) == page; ++i) {
      Put16(data, RelocationEntry(kRelBasedHighLow, layout.Relocations[i] - page));
    }
    // Blocks must start on a 4-byte boundary. After the 8-byte header an odd number of entries
    // leaves 2 bytes over, so an entry of the absolute type, which loaders ignore, fills them and
    // is counted in the block size.
    if (data.size() % 4 != 0) Put16(data, RelocationEntry(kRelBasedAbsolute, 0));
    const BaseRelocationBlock block{page, static_cast<uint32_t>(data.size() - blockAt)};
    PutStruct(data, blockAt, block);
  }
  layout.RelocDir = {s.Rva, static_cast<uint32_t>(data.size())};
  // Without relocations no section is added, and the directory entry is left with size 0.
  if (!data.empty()) layout.Sections.push_back(std::move(s));
}

// Turns the finished Layout into file bytes: DOS header, NT headers, section headers, then each
// section's content at a file-aligned offset. It does no checking of its own and needs at least
// one section, because the image size comes from the last one.
std::vector<uint8_t> WriteFile(const Layout& layout) {
  const uint32_t headerBytes = static_cast<uint32_t>(
      sizeof(DosHeader) + sizeof(NtHeaders32) + layout.Sections.size() * sizeof(SectionHeader));
  const uint32_t sizeOfHeaders = AlignUp(headerBytes, kFileAlignment);

  NtHeaders32 nt{};
  nt.Signature = kPeSignature;
  nt.File.Machine = kMachineArmThumb;
  nt.File.NumberOfSections = static_cast<uint16_t>(layout.Sections.size());
  nt.File.SizeOfOptionalHeader = sizeof(OptionalHeader32);
  nt.File.Characteristics = kFileExecutableImage | kFile32BitMachine;
  if (!layout.Executable) nt.File.Characteristics |= kFileDll;
  OptionalHeader32& opt = nt.Optional;
  opt.Magic = kOptionalMagicPe32;
  opt.MajorLinkerVersion = 1;
  opt.AddressOfEntryPoint = layout.EntryRva;
  opt.ImageBase = layout.Base;
  opt.SectionAlignment = kSectionAlignment;
  opt.FileAlignment = kFileAlignment;
  opt.MajorOperatingSystemVersion = kOsMajor;
  opt.MinorOperatingSystemVersion = kOsMinor;
  opt.MajorSubsystemVersion = kOsMajor;
  opt.MinorSubsystemVersion = kOsMinor;
  // Takes the last section as the highest in memory, which holds because every added section is
  // placed above the one before it.
  opt.SizeOfImage = AlignUp(SectionEnd(layout.Sections.back()), kSectionAlignment);
  opt.SizeOfHeaders = sizeOfHeaders;
  opt.Subsystem = kSubsystemWindowsCeGui;
  opt.DllCharacteristics = 0;
  opt.SizeOfStackReserve = 0x10000;
  opt.SizeOfStackCommit = 0x1000;
  opt.SizeOfHeapReserve = 0x100000;
  opt.SizeOfHeapCommit = 0x1000;
  opt.NumberOfRvaAndSizes = kDirectoryCount;
  opt.Directory[kDirExport] = layout.ExportDir;
  opt.Directory[kDirImport] = layout.ImportDir;
  opt.Directory[kDirException] = layout.ExceptionDir;
  opt.Directory[kDirBaseReloc] = layout.RelocDir;
  opt.Directory[kDirIat] = layout.IatDir;

  std::vector<SectionHeader> headers;
  uint32_t fileOffset = sizeOfHeaders;
  for (const OutSection& s : layout.Sections) {
    SectionHeader h{};
    // The header starts out zeroed, so a shorter name is padded with zeros. A name that fills the
    // field has no terminating zero, as the format allows.
    std::memcpy(h.Name, s.Name.data(), std::min(s.Name.size(), kSectionNameSize));
    h.VirtualSize = static_cast<uint32_t>(s.Data.size());
    h.VirtualAddress = s.Rva;
    // The size on disk is rounded up while the size in memory is exact. With a file alignment of
    // 0x200, 0x234 bytes take 0x400 in the file, and the next section starts that much later.
    h.SizeOfRawData = AlignUp(h.VirtualSize, kFileAlignment);
    h.PointerToRawData = fileOffset;
    h.Characteristics = s.Characteristics;
    fileOffset += h.SizeOfRawData;
    if ((s.Characteristics & kScnCode) != 0) {
      opt.SizeOfCode += h.SizeOfRawData;
      // Zero can stand for "not set yet" because the headers occupy the first page, so no section
      // has RVA 0.
      if (opt.BaseOfCode == 0) opt.BaseOfCode = s.Rva;
    } else {
      opt.SizeOfInitializedData += h.SizeOfRawData;
      if (opt.BaseOfData == 0) opt.BaseOfData = s.Rva;
    }
    headers.push_back(h);
  }

  // fileOffset has grown to the total size by now. Starting from zeros gives the padding between
  // sections a fixed content, so two conversions can be compared byte by byte.
  std::vector<uint8_t> file(fileOffset, 0);
  DosHeader dos{};
  dos.e_magic = kDosMagic;
  dos.e_lfanew = sizeof(DosHeader);
  PutStruct(file, 0, dos);
  for (size_t i = 0; i < headers.size(); ++i) {
    PutStruct(file, sizeof(DosHeader) + sizeof(NtHeaders32) + i * sizeof(SectionHeader), headers[i]);
    std::copy(layout.Sections[i].Data.begin(), layout.Sections[i].Data.end(),
              file.begin() + headers[i].PointerToRawData);
  }
  // The NT headers are written after the section loop because that loop adds up the code and data
  // sizes in them.
  PutStruct(file, sizeof(DosHeader), nt);
  // Computed last, as it covers the whole file. Any change to the bytes after this point would
  // make the stored sum wrong.
  const uint32_t checkSum = ComputeCheckSum(file, sizeof(DosHeader) + kCheckSumOffsetInNt);
  PutStruct(file, sizeof(DosHeader) + kCheckSumOffsetInNt, checkSum);
  return file;
}

// What the written image must say, read back with the reader that the
// emulator and the tests use.
void VerifyWritten(const Image& image, const Layout& layout, const ConvertOptions& options,
                   std::vector<std::string>& errors) {
  // An executable is written without an export directory, so its DllName has to match what the
  // reader reports when there is none.
  if (image.ExportDllName != options.DllName) errors.push_back("export directory names the wrong library");
  if (image.Exports.size() != layout.Exports.size()) errors.push_back("export count differs after writing");
  for (size_t i = 0; i < image.Exports.size() && i < layout.Exports.size(); ++i) {
    // The ordinal test confirms the numbering that AddExportSection sets up: the first export in
    // sorted order must read back as 1.
    if (image.Exports[i].Name != layout.Exports[i].first || image.Exports[i].Rva != layout.Exports[i].second ||
        image.Exports[i].Ordinal != i + 1) {
      errors.push_back("export " + layout.Exports[i].first + " reads back wrong");
    }
  }
  if (image.Imports.size() != layout.Imports.size()) errors.push_back("import library count differs after writing");
  for (size_t i = 0; i < image.Imports.size() && i < layout.Imports.size(); ++i) {
    const ImportLibrary& lib = image.Imports[i];
    bool same = lib.Dll == layout.Imports[i].Dll && lib.Entries.size() == layout.Imports[i].Slots.size();
    for (size_t j = 0; same && j < lib.Entries.size(); ++j) {
      const std::string& name = layout.Imports[i].Names[j];
      // An import by name has no ordinal, so the value expected from the reader is 0 in that case.
      const uint32_t ordinal = name.empty() ? layout.Imports[i].Slots[j] & 0xFFFF : 0;
      // The address slot repeats the lookup entry, as the system's linkers write it.
      same = lib.Entries[j].Name == name && lib.Entries[j].Ordinal == ordinal &&
             lib.Entries[j].SlotRva == layout.Imports[i].Rva + 4 * j &&
             image.ReadWord(lib.Entries[j].SlotRva) == layout.Imports[i].Slots[j];
      if (same && !name.empty()) {
        // The hint: the name's index in the library's name table.
        // The hint: the name's index in the library's name table, or 0 where that is not known.
        const auto exports = options.ByNameImports.find(lib.Dll);
        same = exports == options.ByNameImports.end()
                   ? lib.Entries[j].Hint == 0
                   : lib.Entries[j].Hint < exports->second.size() && exports->second[lib.Entries[j].Hint] == name;
      }
    }
    if (!same) errors.push_back("imports of " + layout.Imports[i].Dll + " read back wrong");
  }
  // The exact comparison of both lists includes the relocations that AddExceptionSection added for
  // .pdata.
  if (image.HighLowRelocations != layout.Relocations) errors.push_back("base relocations read back wrong");
  if (ReadExceptionData(image) != layout.Functions) errors.push_back("exception directory reads back wrong");
}

}  // namespace

// Runs the whole conversion. Errors from the reading phase are gathered together, so one run
// reports as many problems as possible; nothing is written if there are any. result.File, the
// section list and the counts are filled only on success, whereas ImageBase is set as soon as it
// is known. A caller must look at Errors before using File.
Conversion Convert(const elf::File& elf, const ConvertOptions& options) {
  Conversion result;
  std::vector<std::string>& errors = result.Errors;
  if (elf.Header().e_type != ET_EXEC) errors.push_back("not a linked image");
  if ((elf.Header().e_flags & EF_ARM_EABIMASK) != EF_ARM_EABI_VER5) {
    errors.push_back("not an ARM EABI version 5 image");
  }
  Layout layout;
  const elf::Symbol* base = elf.FindSymbol(kImageBaseSymbol);
  // Every RVA is computed from the base, so without it no later check would mean anything and the
  // function gives up at once. The symbol must be absolute, because one tied to a section would
  // name a place in the image instead of a plain value.
  if (base == nullptr || base->Raw.st_shndx != SHN_ABS) {
    errors.push_back(std::string("no absolute symbol ") + kImageBaseSymbol + " giving the image base");
    return result;
  }
  layout.Base = base->Raw.st_value;
  result.ImageBase = layout.Base;
  if (layout.Base % kImageBaseAlignment != 0 || layout.Base == 0) {
    errors.push_back("image base " + Hex(layout.Base) + " is not a non-zero multiple of 64 KiB");
  }

  layout.Executable = options.Executable;
  if (options.Executable && !options.Exports.empty()) errors.push_back("an executable has no exports");
  std::map<uint32_t, size_t> elfToOut;
  // These four calls depend on each other in this order: imports look up .idata among the
  // sections, relocations use the section map, and the last step needs the by-name slots from the
  // imports and the sorted relocations.
  TakeSections(elf, layout, errors, elfToOut);
  TakeImports(elf, options, layout, errors);
  TakeRelocations(elf, elfToOut, layout, errors);
  DropByNameSlotRelocations(layout, errors);
  // Skipped after earlier errors, since incomplete imports or relocations would produce further
  // messages about references that are in fact fine.
  if (errors.empty()) CheckImportReferences(elf, layout, errors);  // of imports that read well
  for (const std::string& e : CheckAbiAttributes(elf, "image")) errors.push_back(e);
  for (const std::string& e : CheckNoDoublewordAccess(elf)) errors.push_back(e);
  FunctionTable functions = BuildFunctionTable(elf, layout.Base);
  for (std::string& e : functions.Errors) errors.push_back(std::move(e));
  layout.Functions = std::move(functions.Entries);

  if (const auto entry = FunctionRva(elf, layout, options.EntrySymbol, "entry point", errors)) {
    layout.EntryRva = *entry;
    if ((*entry & 1) != 0) errors.push_back("entry point " + options.EntrySymbol + " is Thumb code");
    // The linker's idea of the entry must agree with the option; otherwise the PE file would start
    // somewhere else than the ELF image does.
    if (elf.Header().e_entry != *entry + layout.Base) {
      errors.push_back("the image's ELF entry is not " + options.EntrySymbol);
    }
  }
  std::vector<std::string> names = options.Exports;
  std::sort(names.begin(), names.end());  // byte order, as the loader's name search expects
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) errors.push_back("an export is listed twice");
  for (const std::string& name : names) {
    if (const auto rva = FunctionRva(elf, layout, name, "export", errors)) layout.Exports.emplace_back(name, *rva);
  }
  // The point of no return for the input: the steps below assume a valid Layout, for example that
  // .idata exists and is last.
  if (!errors.empty()) return result;

  // Each call places its section after the one added before, so this order is also the order in
  // memory and in the file.
  AppendImportDirectory(layout);
  if (!options.Executable) AddExportSection(layout, options.DllName);
  AddExceptionSection(layout);
  AddRelocationSection(layout);
  std::vector<uint8_t> file = WriteFile(layout);

  try {
    // ParseImage throws FormatError on a malformed file. It is turned into an ordinary message
    // here, so that a failed read-back is reported to the caller like the other errors.
    const Image image = ParseImage(file);
    VerifyWritten(image, layout, options, errors);
    for (const std::string& e : CheckRelocationTargets(image)) errors.push_back(e);
  } catch (const FormatError& e) {
    errors.push_back(std::string("the written image does not read back: ") + e.what());
  }
  if (!errors.empty()) return result;

  for (const OutSection& s : layout.Sections) {
    result.Sections.push_back({s.Name, s.Rva, static_cast<uint32_t>(s.Data.size()),
                               AlignUp(static_cast<uint32_t>(s.Data.size()), kFileAlignment)});
  }
  result.RelocationCount = layout.Relocations.size();
  result.FunctionCount = layout.Functions.size();
  result.File = std::move(file);
  return result;
}

// Checks that code was compiled with the type sizes the system uses, going by the build attributes
// in the ELF file. The text in what is put in front of each message, so the function can serve for
// inputs other than the final image.
std::vector<std::string> CheckAbiAttributes(const elf::File& file, const std::string& what) {
  std::vector<std::string> errors;
  const auto& attributes = file.FileAttributes();
  if (!attributes) {
    errors.push_back(what + ": no build attributes, so enum and wchar_t sizes are unknown");
    return errors;
  }
  const auto value = [&](uint32_t tag) {
    const auto it = attributes->find(tag);
    // An absent tag counts as 0, which means the type is not used and passes both checks.
    return it == attributes->end() ? 0u : it->second;
  };
  // 0: no enums used; 2: every enum is 32-bit, as on the system.
  if (const uint32_t enums = value(elf::kTagAbiEnumSize); enums != 0 && enums != 2) {
    errors.push_back(what + ": enums are not 32-bit (Tag_ABI_enum_size " + std::to_string(enums) + ")");
  }
  // 0: no wchar_t used; 2: 16-bit wchar_t, as on the system.
  if (const uint32_t wchar = value(elf::kTagAbiPcsWcharT); wchar != 0 && wchar != 2) {
    errors.push_back(what + ": wchar_t is " + std::to_string(wchar) + " bytes, the system's is 2");
  }
  return errors;
}

// Finds LDRD and STRD by decoding the code itself. Mapping symbols tell ARM code, Thumb code and
// data apart, so that constants between functions are not taken for instructions.
std::vector<std::string> CheckNoDoublewordAccess(const elf::File& elf) {
  std::vector<std::string> errors;
  for (const elf::Section& section : elf.Sections()) {
    if (!section.Loaded() || !section.Executable() || section.Data.empty()) continue;
    // Mapping symbols of this section: where ARM code, Thumb code and data start.
    const std::vector<std::pair<uint32_t, char>> marks = elf::MappingMarks(elf, section);
    // Reported as an error because skipping the section would let unexamined code through.
    if (marks.empty()) {
      errors.push_back("section " + section.Name + " has no mapping symbols: code and data cannot be told apart");
      continue;
    }
    // Only the bytes the section holds, in 64 bits: a section's size may
    // exceed its data or run past the end of the address space.
    const uint64_t start = section.Header.sh_addr;
    const uint64_t end = start + std::min<uint64_t>(section.Header.sh_size, section.Data.size());
    // Reads by memcpy, as the position in the buffer need not be aligned for a 16-bit load. The
    // caller must keep address and the byte after it between start and end.
    const auto read16 = [&](uint64_t address) {
      uint16_t v;
      std::memcpy(&v, section.Data.data() + (address - start), 2);
      return v;
    };
    for (size_t m = 0; m < marks.size(); ++m) {
      const char state = marks[m].second;
      const uint64_t from = std::max<uint64_t>(marks[m].first, start);
      // Each range ends at the next mark, and the last one at the end of the section. The limits
      // are clamped, so a mark outside the section yields an empty or shortened range and no read
      // beyond the data.
      const uint64_t to = m + 1 < marks.size() ? std::min<uint64_t>(marks[m + 1].first, end) : end;
      if (state == 'a') {
        // The start is rounded up to a whole word, and bytes at the end that do not fill one are
        // left out.
        for (uint64_t a = (from + 3) & ~uint64_t{3}; a + 4 <= to; a += 4) {
          const uint32_t word = static_cast<uint32_t>(read16(a)) | static_cast<uint32_t>(read16(a + 2)) << 16;
          // cond 000P UIW0 Rn Rt xxxx 11S1 xxxx: LDRD (S=0) and STRD (S=1)
          if ((word >> 28) != 0xF && (word & 0x0E1000D0) == 0x000000D0) {
            // For example 0xE1C200D0, ldrd r0, [r2], gives 0xD0 under the mask and has bit 5
            // clear; with 0xF0 as its low byte it would be strd. The mask includes bit 20 because
            // a set bit there makes it a signed byte or halfword load.
            errors.push_back(std::string((word & 0x20) != 0 ? "strd" : "ldrd") + " at " + PlaceName(elf, static_cast<uint32_t>(a)) +
                             ": needs an 8-byte aligned address, which the system does not promise");
          }
        }
      } else if (state == 't') {
        for (uint64_t a = (from + 1) & ~uint64_t{1}; a + 2 <= to;) {
          const uint16_t first = read16(a);
          // A first halfword with one of these three patterns begins a 4-byte instruction. The
          // step below must skip both halves, or the second would be decoded as an instruction of
          // its own and the scan would lose its place.
          const bool wide = (first >> 11) >= 0x1D;  // 0b11101, 0b11110, 0b11111
          // 1110 100P U1WL Rn: LDRD/STRD (immediate or literal) when P or W is set
          if (wide && (first & 0xFE40) == 0xE840 && (first & 0x0120) != 0) {
            // 0xE9D2 matches with P set and bit 4 set, so it is an ldrd. With P and W both clear
            // the same pattern encodes exclusive accesses and table branches, which the condition
            // leaves out.
            errors.push_back(std::string((first & 0x0010) != 0 ? "ldrd" : "strd") + " at " + PlaceName(elf, static_cast<uint32_t>(a)) +
                             ": needs an 8-byte aligned address, which the system does not promise");
          }
          a += wide ? 4 : 2;
        }
      }
    }
  }
  return errors;
}

// Takes the same program linked at two bases and checks that the files differ exactly where the
// relocations say they do. A word that changes with the base but is not listed would be wrong
// after the loader moves the image; this comparison finds it without knowing what the word means.
// elf is used only to name places in the messages.
std::vector<std::string> CompareRebased(const Image& first, const Image& second, const elf::File& elf) {
  std::vector<std::string> errors;
  const uint32_t baseA = first.Nt.Optional.ImageBase;
  const uint32_t baseB = second.Nt.Optional.ImageBase;
  // The subtraction is modulo 2^32, so it also works when the second base is the lower one: the
  // words then differ by the same wrapped amount.
  const uint32_t delta = baseB - baseA;
  if (delta == 0) return {"the two links have the same image base"};
  // The byte loop and the shared map of relocated words are valid only for files of equal size
  // with the same relocations, so these differences end the comparison at once.
  if (first.File.size() != second.File.size()) return {"the two links give images of different sizes"};
  if (first.HighLowRelocations != second.HighLowRelocations) return {"the two links relocate different words"};

  // Bytes allowed to differ: the header fields, and the relocated words.
  std::vector<bool> relocated(first.File.size(), false);
  for (size_t k = 0; k < 4; ++k) {
    // The image base field differs by design, and the checksum follows from the differing bytes.
    relocated[first.NtOffset + kImageBaseOffsetInNt + k] = true;
    relocated[first.NtOffset + kCheckSumOffsetInNt + k] = true;
  }
  for (uint32_t rva : first.HighLowRelocations) {
    const uint32_t offset = first.FileOffset(rva, 4);
    for (size_t k = 0; k < 4; ++k) relocated[offset + k] = true;
    const uint32_t a = first.ReadWord(rva);
    const uint32_t b = second.ReadWord(rva);
    if (b - a != delta) {
      errors.push_back("relocated word at " + PlaceName(elf, baseA + rva) + " moves by " + Hex(b - a) +
                       " instead of " + Hex(delta));
    }
  }
  // Goes through the whole file, headers and padding included, so a base-dependent value in a
  // table or header is found too.
  for (size_t i = 0; i < first.File.size(); ++i) {
    if (relocated[i] || first.File[i] == second.File[i]) continue;
    const size_t word = i & ~size_t{3};
    std::string where = "file offset " + Hex(static_cast<uint32_t>(word));
    for (const Section& s : first.Sections) {
      if (word >= s.Header.PointerToRawData && word < s.Header.PointerToRawData + s.Header.SizeOfRawData) {
        where = s.Name + " at " + PlaceName(elf, baseA + s.Header.VirtualAddress +
                                                     static_cast<uint32_t>(word - s.Header.PointerToRawData));
      }
    }
    errors.push_back("word at " + where + " depends on the image base but has no relocation");
    // Moves on to the next word, so one word gives one message. A difference at offset 0x405 is
    // reported for word 0x404, i becomes 0x407, and the loop continues at 0x408.
    i = word + 3;
    // The limit counts the messages about wrongly moved words from the loop above as well.
    if (errors.size() >= 20) {
      errors.push_back("(further differences not listed)");
      break;
    }
  }
  return errors;
}

// Checks in a finished image that each relocated word lies wholly inside a section and holds an
// address of the image. Convert runs it on the file it has just written.
std::vector<std::string> CheckRelocationTargets(const Image& image) {
  std::vector<std::string> errors;
  const uint32_t base = image.Nt.Optional.ImageBase;
  for (uint32_t rva : image.HighLowRelocations) {
    const Section* s = image.SectionAt(rva);
    if (s == nullptr || rva + 4 > s->Header.VirtualAddress + s->Header.VirtualSize) {
      errors.push_back("relocation at RVA " + Hex(rva) + " outside every section");
      continue;
    }
    const uint32_t target = image.ReadWord(rva) - base;
    // A word below the base wraps to a large target and is caught by the same test. A target equal
    // to SizeOfImage passes, which allows a pointer to just past the end of the image.
    if (target > image.Nt.Optional.SizeOfImage) {
      errors.push_back("relocated word at RVA " + Hex(rva) + " holds " + Hex(target + base) +
                       ", which is outside the image");
    }
  }
  return errors;
}

// Reads a DLL and returns its own name with its export names, in the form of an entry for
// ByNameImports. The position of a name in the list becomes its import hint, so the list has to
// match the DLL's name table. Throws FormatError if the file is no DLL or exports nothing by name.
std::pair<std::string, std::vector<std::string>> ImportsFromDll(const std::string& path) {
  const Image dll = ReadImageFile(path);
  std::vector<std::string> names;
  for (const Export& e : dll.Exports) {
    // Exports without a name have no place in the name table; keeping them would shift the
    // positions of the names after them.
    if (!e.Name.empty()) names.push_back(e.Name);
  }
  // The reader has checked that the name table ascends; sorted, the names are in its order.
  std::sort(names.begin(), names.end());
  if ((dll.Nt.File.Characteristics & kFileDll) == 0 || dll.ExportDllName.empty() || names.empty()) {
    throw FormatError(path + ": not a DLL with named exports");
  }
  return {dll.ExportDllName, names};
}

}  // namespace korvel::pe
