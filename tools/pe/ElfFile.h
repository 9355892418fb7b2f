// Reading 32-bit little-endian ARM ELF files (linked images and relocatable
// objects): sections, symbols, REL relocations and the build attributes.
#pragma once

#include <elf.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvel::elf {

struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Section {
  uint32_t Index = 0;
  std::string Name;
  Elf32_Shdr Header{};
  std::span<const uint8_t> Data;  // empty for SHT_NOBITS

  bool Loaded() const { return (Header.sh_flags & SHF_ALLOC) != 0; }
  bool Executable() const { return (Header.sh_flags & SHF_EXECINSTR) != 0; }
};

struct Symbol {
  std::string Name;
  Elf32_Sym Raw{};

  uint8_t Type() const { return ELF32_ST_TYPE(Raw.st_info); }
  uint8_t Binding() const { return ELF32_ST_BIND(Raw.st_info); }
  bool Defined() const { return Raw.st_shndx != SHN_UNDEF; }
  bool InSection() const { return Raw.st_shndx != SHN_UNDEF && Raw.st_shndx < SHN_LORESERVE; }
};

struct Relocation {
  uint32_t Offset = 0;  // in a linked image: the address of the relocated place
  uint32_t Type = 0;
  uint32_t SymbolIndex = 0;
};

// A group of relocations and the section they apply to.
struct RelocationSection {
  const Section* Target = nullptr;
  const Section* Self = nullptr;
  std::vector<Relocation> Entries;
};

// The "aeabi" build attributes that apply to the whole file (Tag_File).
// Integer-valued tags only; string tags are skipped.
using Attributes = std::map<uint32_t, uint32_t>;

inline constexpr uint32_t kTagAbiPcsWcharT = 18;
inline constexpr uint32_t kTagAbiEnumSize = 26;

// The largest ELF file read: the linked library with its symbols and debug
// information is a few MiB.
inline constexpr uint64_t kMaxFileBytes = uint64_t{256} << 20;

class File {
 public:
  // Parses the bytes; the File keeps them. Throws FormatError.
  explicit File(std::vector<uint8_t> bytes);
  // Reads a regular file of at most kMaxFileBytes (Input.h). Throws FormatError.
  static File Read(const std::string& path);
  // Sections and symbols refer into the file's own storage: move, never copy.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&&) = default;
  File& operator=(File&&) = default;

  const Elf32_Ehdr& Header() const { return header_; }
  const std::vector<Section>& Sections() const { return sections_; }
  const std::vector<Symbol>& Symbols() const { return symbols_; }
  const std::vector<RelocationSection>& Relocations() const { return relocations_; }
  // Null when the file has no attributes section.
  const std::optional<Attributes>& FileAttributes() const { return attributes_; }

  const Section* FindSection(const std::string& name) const;
  const Section* SectionByIndex(uint32_t index) const;
  // The first symbol of that name that is defined, else the first of that name.
  const Symbol* FindSymbol(const std::string& name) const;

 private:
  void ParseSections();
  void ParseSymbols();
  void ParseRelocations();
  void ParseAttributes();

  std::vector<uint8_t> bytes_;
  Elf32_Ehdr header_{};
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<RelocationSection> relocations_;
  std::optional<Attributes> attributes_;
};

// The ARM mapping symbols ($a, $t, $d, optionally with a "." suffix), which
// mark where ARM code, Thumb code and data begin.
inline bool IsMappingSymbol(const std::string& name) {
  return name.size() >= 2 && name[0] == '$' && (name[1] == 'a' || name[1] == 't' || name[1] == 'd') &&
         (name.size() == 2 || name[2] == '.');
}

// The mapping symbols of one section as (address, 'a', 't' or 'd'), in
// address order.
std::vector<std::pair<uint32_t, char>> MappingMarks(const File& elf, const Section& section);

// Decodes the Tag_File attributes of one .ARM.attributes section.
Attributes ParseAttributes(std::span<const uint8_t> section);

}  // namespace korvel::elf
