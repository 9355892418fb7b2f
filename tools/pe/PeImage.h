// Reading a PE32 image: its headers, sections, exports, imports and base
// relocations, checked for being within the file. Used by the converter to
// check what it wrote, by the tests, and by the emulator's loader, which also
// maps the image and applies its relocations with the helpers below.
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

struct Section {
  std::string Name;
  SectionHeader Header;
};

struct Export {
  uint32_t Ordinal = 0;
  std::string Name;  // empty when exported by ordinal only
  uint32_t Rva = 0;
};

struct ImportEntry {
  uint32_t Ordinal = 0;  // when imported by ordinal
  std::string Name;      // when imported by name (then Ordinal is 0)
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
  std::vector<Section> Sections;
  std::string ExportDllName;
  std::vector<Export> Exports;  // in ordinal order
  std::vector<ImportLibrary> Imports;
  std::vector<uint32_t> HighLowRelocations;  // RVAs of the 32-bit words to fix up, ascending

  // The section that contains rva, or null.
  const Section* SectionAt(uint32_t rva) const;
  // The file offset of [rva, rva + size), which must lie in one section's
  // raw data. Throws FormatError otherwise.
  uint32_t FileOffset(uint32_t rva, uint32_t size) const;
  uint32_t ReadWord(uint32_t rva) const;
};

// Parses a complete image. Throws FormatError on anything malformed or
// outside the file.
Image ParseImage(std::vector<uint8_t> file);
Image ReadImageFile(const std::string& path);

// The image as the loader lays it out in memory: SizeOfImage bytes, the
// headers at 0 and each section at its RVA, the rest zero.
std::vector<uint8_t> MapImage(const Image& image);
// Adds delta to every HIGHLOW word of a mapped image (as the loader does when
// it loads the image at ImageBase + delta).
void Relocate(const Image& image, std::vector<uint8_t>& mapped, uint32_t delta);

// The PE checksum of a file: the 16-bit one's-complement-style sum of its
// words with the CheckSum field taken as 0, plus the file length.
uint32_t ComputeCheckSum(std::span<const uint8_t> file, size_t checkSumOffset);

}  // namespace korvel::pe
