#include "PeImage.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace korvel::pe {
namespace {

template <typename T>
T ReadAt(const std::vector<uint8_t>& file, size_t offset, const char* what) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) {
    throw FormatError(std::string(what) + " lies outside the file");
  }
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

std::string SectionName(const SectionHeader& header) {
  const char* end = std::find(header.Name, header.Name + kSectionNameSize, '\0');
  return std::string(header.Name, end);
}

// A zero-terminated string at rva.
std::string ReadString(const Image& image, uint32_t rva) {
  const Section* section = image.SectionAt(rva);
  if (section == nullptr) throw FormatError("string outside every section");
  const uint32_t offset = image.FileOffset(rva, 1);
  const uint32_t limit = section->Header.PointerToRawData + section->Header.SizeOfRawData;
  const uint8_t* begin = image.File.data() + offset;
  const uint8_t* end = std::find(begin, image.File.data() + limit, uint8_t{0});
  if (end == image.File.data() + limit) throw FormatError("string not terminated in its section");
  return std::string(begin, end);
}

void ParseExports(Image& image) {
  const DataDirectory& dir = image.Nt.Optional.Directory[kDirExport];
  if (dir.VirtualAddress == 0) return;
  ExportDirectory ed;
  std::memcpy(&ed, image.File.data() + image.FileOffset(dir.VirtualAddress, sizeof(ed)), sizeof(ed));
  image.ExportDllName = ReadString(image, ed.Name);
  if (ed.NumberOfFunctions > 0x10000 || ed.NumberOfNames > ed.NumberOfFunctions) {
    throw FormatError("export directory counts out of range");
  }
  for (uint32_t i = 0; i < ed.NumberOfFunctions; ++i) {
    Export e;
    e.Ordinal = ed.Base + i;
    e.Rva = image.ReadWord(ed.AddressOfFunctions + 4 * i);
    image.Exports.push_back(e);
  }
  for (uint32_t i = 0; i < ed.NumberOfNames; ++i) {
    const uint32_t nameRva = image.ReadWord(ed.AddressOfNames + 4 * i);
    uint16_t index;
    std::memcpy(&index, image.File.data() + image.FileOffset(ed.AddressOfNameOrdinals + 2 * i, 2), 2);
    if (index >= ed.NumberOfFunctions) throw FormatError("export name ordinal out of range");
    image.Exports[index].Name = ReadString(image, nameRva);
  }
}

void ParseImports(Image& image) {
  const DataDirectory& dir = image.Nt.Optional.Directory[kDirImport];
  if (dir.VirtualAddress == 0) return;
  for (uint32_t rva = dir.VirtualAddress;; rva += sizeof(ImportDescriptor)) {
    ImportDescriptor d;
    std::memcpy(&d, image.File.data() + image.FileOffset(rva, sizeof(d)), sizeof(d));
    if (d.Name == 0 && d.FirstThunk == 0 && d.OriginalFirstThunk == 0) break;
    ImportLibrary library;
    library.Dll = ReadString(image, d.Name);
    // The lookup table names the imports; without one, the address table does.
    const uint32_t lookup = d.OriginalFirstThunk != 0 ? d.OriginalFirstThunk : d.FirstThunk;
    for (uint32_t i = 0;; ++i) {
      const uint32_t entry = image.ReadWord(lookup + 4 * i);
      if (entry == 0) break;
      if (d.FirstThunk != lookup && image.ReadWord(d.FirstThunk + 4 * i) != entry) {
        throw FormatError("import address table of " + library.Dll +
                          " differs from its lookup table");
      }
      ImportEntry e;
      e.SlotRva = d.FirstThunk + 4 * i;
      if ((entry & kImportByOrdinal) != 0) {
        e.Ordinal = entry & 0xFFFF;
      } else {
        e.Name = ReadString(image, entry + 2);  // after the 16-bit hint
      }
      library.Entries.push_back(e);
    }
    image.Imports.push_back(std::move(library));
  }
}

void ParseRelocations(Image& image) {
  const DataDirectory& dir = image.Nt.Optional.Directory[kDirBaseReloc];
  if (dir.VirtualAddress == 0) return;
  uint32_t rva = dir.VirtualAddress;
  const uint32_t end = dir.VirtualAddress + dir.Size;
  while (rva < end) {
    BaseRelocationBlock block;
    std::memcpy(&block, image.File.data() + image.FileOffset(rva, sizeof(block)), sizeof(block));
    if (block.SizeOfBlock < sizeof(block) || block.SizeOfBlock % 4 != 0 ||
        block.SizeOfBlock > end - rva || block.VirtualAddress % kSectionAlignment != 0) {
      throw FormatError("malformed base relocation block");
    }
    const uint32_t count = (block.SizeOfBlock - static_cast<uint32_t>(sizeof(block))) / 2;
    const uint32_t entries = image.FileOffset(rva + sizeof(block), count * 2);
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t entry;
      std::memcpy(&entry, image.File.data() + entries + 2 * i, 2);
      switch (RelocationType(entry)) {
        case kRelBasedAbsolute:
          break;
        case kRelBasedHighLow:
          image.HighLowRelocations.push_back(block.VirtualAddress + RelocationOffset(entry));
          break;
        default:
          throw FormatError("base relocation of type " + std::to_string(RelocationType(entry)));
      }
    }
    rva += block.SizeOfBlock;
  }
  if (!std::is_sorted(image.HighLowRelocations.begin(), image.HighLowRelocations.end())) {
    throw FormatError("base relocations not in ascending order");
  }
}

}  // namespace

const Section* Image::SectionAt(uint32_t rva) const {
  for (const Section& s : Sections) {
    const uint32_t size = std::max(s.Header.VirtualSize, s.Header.SizeOfRawData);
    if (rva >= s.Header.VirtualAddress && rva - s.Header.VirtualAddress < size) return &s;
  }
  return nullptr;
}

uint32_t Image::FileOffset(uint32_t rva, uint32_t size) const {
  const Section* s = SectionAt(rva);
  if (s == nullptr) throw FormatError("address " + std::to_string(rva) + " outside every section");
  const uint32_t inSection = rva - s->Header.VirtualAddress;
  if (inSection > s->Header.SizeOfRawData || s->Header.SizeOfRawData - inSection < size) {
    throw FormatError("data at " + std::to_string(rva) + " outside the raw data of " + s->Name);
  }
  return s->Header.PointerToRawData + inSection;
}

uint32_t Image::ReadWord(uint32_t rva) const {
  uint32_t value;
  std::memcpy(&value, File.data() + FileOffset(rva, 4), 4);
  return value;
}

Image ParseImage(std::vector<uint8_t> file) {
  Image image;
  image.File = std::move(file);
  image.Dos = ReadAt<DosHeader>(image.File, 0, "DOS header");
  if (image.Dos.e_magic != kDosMagic) throw FormatError("no MZ signature");
  image.NtOffset = image.Dos.e_lfanew;
  image.Nt = ReadAt<NtHeaders32>(image.File, image.NtOffset, "PE headers");
  if (image.Nt.Signature != kPeSignature) throw FormatError("no PE signature");
  if (image.Nt.File.SizeOfOptionalHeader != sizeof(OptionalHeader32) ||
      image.Nt.Optional.Magic != kOptionalMagicPe32) {
    throw FormatError("not a PE32 optional header");
  }
  if (image.Nt.Optional.NumberOfRvaAndSizes != kDirectoryCount) {
    throw FormatError("unexpected number of data directories");
  }
  const size_t sectionTable = image.NtOffset + sizeof(NtHeaders32);
  for (uint16_t i = 0; i < image.Nt.File.NumberOfSections; ++i) {
    Section s;
    s.Header = ReadAt<SectionHeader>(image.File, sectionTable + i * sizeof(SectionHeader),
                                     "section header");
    s.Name = SectionName(s.Header);
    if (s.Header.SizeOfRawData != 0 &&
        (s.Header.PointerToRawData > image.File.size() ||
         image.File.size() - s.Header.PointerToRawData < s.Header.SizeOfRawData)) {
      throw FormatError("raw data of " + s.Name + " outside the file");
    }
    image.Sections.push_back(std::move(s));
  }
  ParseExports(image);
  ParseImports(image);
  ParseRelocations(image);
  return image;
}

Image ReadImageFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FormatError("cannot open " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseImage(std::move(bytes));
}

std::vector<uint8_t> MapImage(const Image& image) {
  std::vector<uint8_t> mapped(image.Nt.Optional.SizeOfImage, 0);
  const uint32_t headers = std::min<uint32_t>(image.Nt.Optional.SizeOfHeaders,
                                              static_cast<uint32_t>(image.File.size()));
  if (headers > mapped.size()) throw FormatError("headers larger than the image");
  std::copy_n(image.File.begin(), headers, mapped.begin());
  for (const Section& s : image.Sections) {
    const uint32_t bytes = std::min(s.Header.SizeOfRawData, s.Header.VirtualSize);
    if (s.Header.VirtualAddress > mapped.size() ||
        mapped.size() - s.Header.VirtualAddress < s.Header.VirtualSize) {
      throw FormatError("section " + s.Name + " outside SizeOfImage");
    }
    std::copy_n(image.File.begin() + s.Header.PointerToRawData, bytes,
                mapped.begin() + s.Header.VirtualAddress);
  }
  return mapped;
}

void Relocate(const Image& image, std::vector<uint8_t>& mapped, uint32_t delta) {
  for (uint32_t rva : image.HighLowRelocations) {
    if (rva > mapped.size() || mapped.size() - rva < 4) {
      throw FormatError("relocation outside the image");
    }
    uint32_t word;
    std::memcpy(&word, mapped.data() + rva, 4);
    word += delta;
    std::memcpy(mapped.data() + rva, &word, 4);
  }
}

uint32_t ComputeCheckSum(std::span<const uint8_t> file, size_t checkSumOffset) {
  uint64_t sum = 0;
  for (size_t i = 0; i < file.size(); i += 2) {
    uint32_t word = file[i];
    if (i + 1 < file.size()) word |= static_cast<uint32_t>(file[i + 1]) << 8;
    if (i >= checkSumOffset && i < checkSumOffset + 4) word = 0;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum) + static_cast<uint32_t>(file.size());
}

}  // namespace korvel::pe
