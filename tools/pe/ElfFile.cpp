/*
 * Turns the bytes of an ELF file into sections, symbols, relocations and build attributes,
 * throwing FormatError at the first thing it cannot accept. The constructor checks the header and
 * then runs the parse steps in a fixed order, because symbols are checked against the section list
 * and relocations against both. Section data are spans into bytes_, and relocation groups point at
 * elements of sections_, so neither vector may change once parsing is done. The small readers at
 * the top check offsets taken from the file before they touch memory.
 */
#include "ElfFile.h"

#include "Input.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <iterator>

namespace korvel::elf {
namespace {

template <typename T>
T ReadAt(std::span<const uint8_t> bytes, size_t offset, const char* what) {
  // The offset is compared first so that the subtraction cannot wrap; adding sizeof(T) to a huge
  // offset could.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    throw FormatError(std::string(what) + " lies outside the file");
  }
  T value;
  // Copying avoids a misaligned access, since structures may start at any byte of the file.
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

std::string StringAt(std::span<const uint8_t> table, uint32_t offset) {
  if (offset >= table.size()) throw FormatError("string offset outside its table");
  const auto* begin = reinterpret_cast<const char*>(table.data() + offset);
  // strnlen stops at the end of the table and then returns the whole remaining length, which is
  // how a missing terminator shows.
  const size_t length = strnlen(begin, table.size() - offset);
  if (length == table.size() - offset) throw FormatError("string not terminated");
  return std::string(begin, length);
}

// Takes seven bits from each byte, lowest group first, until a byte has its top bit clear. The
// bytes E5 8E 26 give 0x65 + (0x0E << 7) + (0x26 << 14) = 624485. On return pos is just past the
// last byte used.
uint32_t ReadUleb128(std::span<const uint8_t> bytes, size_t& pos) {
  uint64_t value = 0;
  unsigned shift = 0;
  while (true) {
    if (pos >= bytes.size()) throw FormatError("attribute value runs past its section");
    const uint8_t byte = bytes[pos++];
    // Shifting a 64-bit value by 64 or more is undefined, so later bytes are consumed without
    // being added.
    if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  if (value > UINT32_MAX) throw FormatError("attribute value out of range");
  return static_cast<uint32_t>(value);
}

void SkipString(std::span<const uint8_t> bytes, size_t& pos) {
  while (pos < bytes.size() && bytes[pos] != 0) ++pos;
  if (pos >= bytes.size()) throw FormatError("attribute string not terminated");
  ++pos;
}

constexpr uint32_t kTagFile = 1;
constexpr uint32_t kTagCompatibility = 32;
constexpr uint32_t kTagCpuRawName = 4;
constexpr uint32_t kTagCpuName = 5;
constexpr uint32_t kTagConformance = 67;

}  // namespace

// Walks three nested levels: vendor subsections, scoped sub-subsections within them, and tag and
// value pairs within those. Each of the two outer levels carries its own length, so content of no
// interest is skipped without being decoded.
Attributes ParseAttributes(std::span<const uint8_t> data) {
  Attributes result;
  if (data.empty() || data[0] != 'A') throw FormatError("attributes section has no format 'A'");
  size_t pos = 1;
  while (pos < data.size()) {
    const uint32_t length = ReadAt<uint32_t>(data, pos, "attribute subsection");
    // The length counts its own four bytes, and the vendor name needs at least its terminator,
    // hence the minimum of 5. This also guarantees that pos advances.
    if (length < 5 || length > data.size() - pos) throw FormatError("bad attribute subsection length");
    const std::span<const uint8_t> sub = data.subspan(pos, length);
    pos += length;
    size_t p = 4;
    const std::string vendor = StringAt(sub, static_cast<uint32_t>(p));
    p += vendor.size() + 1;
    if (vendor != "aeabi") continue;  // other vendors' attributes do not concern us
    while (p < sub.size()) {
      // The size read below counts from the tag, not from the end of the size field, so the start
      // is kept.
      const size_t start = p;
      const uint32_t tag = ReadUleb128(sub, p);
      const uint32_t size = ReadAt<uint32_t>(sub, p, "attribute sub-subsection");
      if (size < 5 || size > sub.size() - start) throw FormatError("bad attribute sub-subsection");
      p += 4;
      const size_t end = start + size;
      if (tag == kTagFile) {
        // The span still begins at the start of sub, so p stays a valid index, but it ends with
        // this sub-subsection, so a value cannot run into the next one.
        const std::span<const uint8_t> attrs = sub.subspan(0, end);
        while (p < end) {
          const uint32_t attrTag = ReadUleb128(attrs, p);
          // Tags 4 and 5 hold strings although they lie below the range where the odd-tag rule
          // applies. Taking one for a number would put every later tag out of step.
          if (attrTag == kTagCpuRawName || attrTag == kTagCpuName || attrTag == kTagConformance) {
            SkipString(attrs, p);
          } else if (attrTag == kTagCompatibility) {
            // This tag carries a number and then a string; both must be consumed.
            ReadUleb128(attrs, p);
            SkipString(attrs, p);
          } else if (attrTag > kTagCompatibility && attrTag % 2 == 1) {
            SkipString(attrs, p);  // odd tags above 32 carry strings
          } else {
            // A repeated tag overwrites the earlier value.
            result[attrTag] = ReadUleb128(attrs, p);
          }
        }
      }
      p = end;  // section- and symbol-scoped attributes are not used by the toolchain here
    }
  }
  return result;
}

File::File(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
  header_ = ReadAt<Elf32_Ehdr>(bytes_, 0, "ELF header");
  if (std::memcmp(header_.e_ident, ELFMAG, SELFMAG) != 0) throw FormatError("not an ELF file");
  if (header_.e_ident[EI_CLASS] != ELFCLASS32 || header_.e_ident[EI_DATA] != ELFDATA2LSB) {
    throw FormatError("not a 32-bit little-endian ELF file");
  }
  if (header_.e_machine != EM_ARM) throw FormatError("not an ARM ELF file");
  // ParseSections steps through the headers by sizeof(Elf32_Shdr), which is right only if the file
  // uses the same size.
  if (header_.e_shentsize != sizeof(Elf32_Shdr)) throw FormatError("unexpected section header size");
  ParseSections();
  ParseSymbols();
  ParseRelocations();
  ParseAttributes();
}

File File::Read(const std::string& path) {
  std::string why;
  std::optional<std::vector<uint8_t>> bytes = files::ReadInputBytes(path, kMaxFileBytes, why);
  if (!bytes) throw FormatError(files::Named(path, why));
  try {
    // The constructor knows no path, so its errors are caught here and thrown again with the file
    // named.
    return File(std::move(*bytes));
  } catch (const FormatError& e) {
    throw FormatError(files::Named(path, e.what()));
  }
}

// Works in two passes, because the section that holds the names may come after the sections it
// names.
void File::ParseSections() {
  for (uint32_t i = 0; i < header_.e_shnum; ++i) {
    Section s;
    s.Index = i;
    s.Header = ReadAt<Elf32_Shdr>(bytes_, header_.e_shoff + size_t{i} * sizeof(Elf32_Shdr),
                                  "section header");
    // A SHT_NOBITS section takes no room in the file, so its offset and size are not held against
    // the file's length and its Data stays empty.
    if (s.Header.sh_type != SHT_NOBITS && s.Header.sh_size != 0) {
      if (s.Header.sh_offset > bytes_.size() || bytes_.size() - s.Header.sh_offset < s.Header.sh_size) {
        throw FormatError("section " + std::to_string(i) + " lies outside the file");
      }
      s.Data = std::span<const uint8_t>(bytes_).subspan(s.Header.sh_offset, s.Header.sh_size);
    }
    sections_.push_back(s);
  }
  // A file without section headers also ends here, since no index is below an empty list's size.
  if (header_.e_shstrndx >= sections_.size()) throw FormatError("no section name table");
  const std::span<const uint8_t> names = sections_[header_.e_shstrndx].Data;
  for (Section& s : sections_) s.Name = StringAt(names, s.Header.sh_name);
}

void File::ParseSymbols() {
  for (const Section& s : sections_) {
    if (s.Header.sh_type != SHT_SYMTAB) continue;
    const Section* strings = SectionByIndex(s.Header.sh_link);
    if (strings == nullptr) throw FormatError("symbol table without string table");
    // Bytes at the end too few for a whole entry are ignored.
    for (size_t off = 0; off + sizeof(Elf32_Sym) <= s.Data.size(); off += sizeof(Elf32_Sym)) {
      Symbol sym;
      sym.Raw = ReadAt<Elf32_Sym>(s.Data, off, "symbol");
      sym.Name = StringAt(strings->Data, sym.Raw.st_name);
      // Reserved indexes such as SHN_ABS, and undefined symbols, name no section and are let
      // through.
      if (sym.InSection() && sym.Raw.st_shndx >= sections_.size())
        throw FormatError("symbol " + std::to_string(symbols_.size()) + " lies in section " +
                          std::to_string(sym.Raw.st_shndx) + ", which the file does not have");
      symbols_.push_back(std::move(sym));
    }
    return;  // one symbol table per file
  }
}

void File::ParseRelocations() {
  for (const Section& s : sections_) {
    if (s.Header.sh_type == SHT_RELA) {
      throw FormatError("section " + s.Name + ": RELA relocations are not used on this target");
    }
    if (s.Header.sh_type != SHT_REL) continue;
    RelocationSection group;
    // The pointer stays valid because sections_ has stopped growing by the time this runs.
    group.Self = &s;
    group.Target = SectionByIndex(s.Header.sh_info);
    if (group.Target == nullptr) throw FormatError("relocation section " + s.Name + " without target");
    for (size_t off = 0; off + sizeof(Elf32_Rel) <= s.Data.size(); off += sizeof(Elf32_Rel)) {
      const auto rel = ReadAt<Elf32_Rel>(s.Data, off, "relocation");
      Relocation r;
      r.Offset = rel.r_offset;
      r.Type = ELF32_R_TYPE(rel.r_info);
      r.SymbolIndex = ELF32_R_SYM(rel.r_info);
      // Index 0 means no symbol, so it is accepted even when the file has no symbol table.
      if (r.SymbolIndex >= symbols_.size() && r.SymbolIndex != 0) {
        throw FormatError("relocation in " + s.Name + " names a symbol that does not exist");
      }
      group.Entries.push_back(r);
    }
    relocations_.push_back(std::move(group));
  }
}

void File::ParseAttributes() {
  for (const Section& s : sections_) {
    if (s.Header.sh_type == SHT_ARM_ATTRIBUTES) {
      // The qualifier is needed: inside the class the plain name finds the member function. Only
      // the first attributes section is decoded.
      attributes_ = elf::ParseAttributes(s.Data);
      return;
    }
  }
}

const Section* File::FindSection(const std::string& name) const {
  for (const Section& s : sections_) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

const Section* File::SectionByIndex(uint32_t index) const {
  return index < sections_.size() ? &sections_[index] : nullptr;
}

const Symbol* File::FindSymbol(const std::string& name) const {
  const Symbol* any = nullptr;
  for (const Symbol& sym : symbols_) {
    if (sym.Name != name) continue;
    if (sym.Defined()) return &sym;
    if (any == nullptr) any = &sym;
  }
  return any;
}

std::vector<std::pair<uint32_t, char>> MappingMarks(const File& elf, const Section& section) {
  std::vector<std::pair<uint32_t, char>> marks;
  for (const Symbol& sym : elf.Symbols()) {
    if (sym.Raw.st_shndx == section.Index && IsMappingSymbol(sym.Name)) {
      marks.emplace_back(sym.Raw.st_value, sym.Name[1]);
    }
  }
  // Marks at one address keep their symbol table order, so a reader that lets the later mark win
  // gets the same result each time.
  std::stable_sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return marks;
}

}  // namespace korvel::elf
