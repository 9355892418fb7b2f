// Reading a PE32 image: its headers, sections, exports, imports and base
// relocations. Used by the converter to check what it wrote, by the tests,
// and by the emulator's loader, which also maps the image and applies its
// relocations with the helpers below.
//
// The file comes from users and is untrusted. ParseImage checks every field
// it uses, with arithmetic that cannot wrap, before it uses it, and sizes no
// allocation by a field it has not checked against the file. An Image it
// returns keeps these promises, which the loader relies on:
//   - the file is at most kMaxFileSize bytes; SizeOfImage is a multiple of
//     SectionAlignment (a power of two, at least one 4 KiB page) and at most
//     kMaxImageSize; ImageBase is 64 KiB aligned and ImageBase + SizeOfImage
//     does not pass 4 GiB;
//   - the headers (SizeOfHeaders bytes, the section table within them) lie in
//     the file and end below the first section;
//   - there are 1 to kMaxSections sections, each at a multiple of
//     SectionAlignment, in ascending order, not overlapping, each with its
//     VirtualSize rounded up to SectionAlignment inside SizeOfImage, and its
//     raw data inside the file (a section with SizeOfRawData 0 has none: it
//     is uninitialised data, mapped as zeros, and its PointerToRawData,
//     whatever it holds, is not used);
//   - the entry point is 0 or inside a section; every data directory lies in
//     the image (the certificate table, which is addressed by file offset, in
//     the file);
//   - every export's RVA is 0 (an unused ordinal, never named) or inside a
//     section, outside the export directory; ordinals fit 16 bits;
//     names are unique and in ascending byte order;
//   - every import slot is a 4-byte word inside a section that is loaded
//     (not discardable); at most kMaxImports libraries and entries in all;
//   - every relocated word lies, all 4 bytes, inside one section; their RVAs
//     ascend and do not overlap;
//   - every name (section, library, export, import) is 1 to kMaxNameLength
//     printable ASCII characters, zero-terminated within its section's data.
// A malformed image is refused with a FormatError whose message names what
// is wrong.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "PeFormat.h"

namespace korvel::pe {

struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Limits of what the reader accepts.
inline constexpr uint32_t kMaxImageSize = 0x02000000;  // one Windows CE 5 process slot (32 MiB)
inline constexpr uint64_t kMaxFileSize = 2 * uint64_t{kMaxImageSize};
inline constexpr uint16_t kMaxSections = 96;            // as the system's loader
inline constexpr size_t kMaxNameLength = 256;
inline constexpr size_t kMaxImports = 0x4000;

struct Section {
  std::string Name;
  SectionHeader Header;
};

struct Export {
  uint32_t Ordinal = 0;
  std::string Name;  // empty when exported by ordinal only
  uint32_t Rva = 0;  // 0 for an unused ordinal
};

// One import, as the library's lookup table names it (or, without a lookup
// table, its address table). What the address slot holds in the file is not
// read: the loader overwrites it.
struct ImportEntry {
  uint32_t Ordinal = 0;  // when imported by ordinal
  std::string Name;      // when imported by name (then Ordinal is 0)
  uint16_t Hint = 0;     // when imported by name: the hint before the name
  uint32_t SlotRva = 0;  // where the loader writes the address
};

struct ImportLibrary {
  std::string Dll;
  std::vector<ImportEntry> Entries;
};

struct Image {
  std::vector<uint8_t> File;
  DosHeader Dos{};
  NtHeaders32 Nt{};
  uint32_t NtOffset = 0;
  std::vector<Section> Sections;  // in ascending address order
  std::string ExportDllName;
  std::vector<Export> Exports;  // in ordinal order
  std::vector<ImportLibrary> Imports;
  std::vector<uint32_t> HighLowRelocations;  // RVAs of the 32-bit words to fix up, ascending

  // The section whose [VirtualAddress, VirtualAddress + VirtualSize)
  // contains rva, or null.
  const Section* SectionAt(uint32_t rva) const;
  // The file offset of [rva, rva + size), which must lie in one section, in
  // the part of it that the file holds (none, for a section without file
  // data, even when size is 0). Throws FormatError otherwise.
  uint32_t FileOffset(uint32_t rva, uint32_t size) const;
  uint32_t ReadWord(uint32_t rva) const;
};

// Parses a complete image. Throws FormatError on anything malformed or
// outside the file.
Image ParseImage(std::vector<uint8_t> file);
// Reads and parses an image file: a regular file of at most kMaxFileSize
// bytes (checked before it is read). Throws FormatError otherwise.
Image ReadImageFile(const std::string& path);

// The image, as ParseImage read it, as the loader lays it out in memory:
// SizeOfImage bytes, the headers at 0 and each section at its RVA, the rest zero.
std::vector<uint8_t> MapImage(const Image& image);
// Adds delta to every HIGHLOW word of a mapped image (as the loader does when
// it loads the image at ImageBase + delta).
void Relocate(const Image& image, std::vector<uint8_t>& mapped, uint32_t delta);

// The PE checksum of a file: the 16-bit one's-complement-style sum of its
// words with the CheckSum field taken as 0, plus the file length.
uint32_t ComputeCheckSum(std::span<const uint8_t> file, size_t checkSumOffset);

}  // namespace korvel::pe
