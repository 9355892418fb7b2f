// Conversion of the library's linked ARM ELF image into a PE32 DLL for
// Windows CE (or of a program's into an executable), and the checks that keep
// an image out of the build when the system could not load or run it
// correctly.
//
// The ELF image comes from the library's linker script: the sections .text,
// .rdata, .data and .idata, each at a page boundary above the absolute symbol
// KORVEL_IMAGE_BASE, linked with --emit-relocs so that every relocation that
// the linker applied is still there. .idata holds the import slots, one
// zero-terminated block per imported library (src/platform/wince/Imports.inc):
// 0x80000000 + ordinal words, or for a library imported by name the addresses
// of hint/name entries, which follow the last block; the non-loaded section
// .kvl.dllnames names the libraries in block order.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ElfFile.h"
#include "PeImage.h"

namespace korvel::pe {

inline constexpr const char* kImageBaseSymbol = "KORVEL_IMAGE_BASE";
inline constexpr const char* kDllNamesSection = ".kvl.dllnames";

struct ConvertOptions {
  std::string DllName;                    // written into the export directory
  std::string EntrySymbol;                // the load/unload handler
  std::vector<std::string> Exports;       // ordinals 1..N in byte order of the names
  std::map<std::string, std::set<uint32_t>> AllowedImports;  // library -> ordinals
  // Functions of a library in AllowedImports that may be imported by name
  // instead, with hint 0: the system's loader binds a COREDLL.dll import by
  // name, and no ordinal is known for these.
  std::map<std::string, std::vector<std::string>> AllowedImportNames;  // library -> names
  // An executable instead of a DLL: no DLL flag and no export directory; the
  // entry point is the program's start (instance, previous instance, wide
  // command line, show state).
  bool Executable = false;
  // Libraries imported by name: library -> its export names in the order of
  // its export name pointer table. See ImportsFromDll below.
  std::map<std::string, std::vector<std::string>> ByNameImports;
};

// Imports by name (an executable's imports of a DLL's exports). A slot of a
// library in ConvertOptions::ByNameImports holds, in the ELF image, the
// address of its hint/name entry: a 16-bit hint, then the zero-terminated
// name, at an even address in .idata after the slot blocks, where nothing
// else may lie (the entries of all such slots, each padded to an even
// address, fill the rest of .idata). The name must be one of the library's
// exports. The converter writes the hint (the name's index in the
// library's name pointer table, where the system's loader looks first) and
// turns the slot into the entry's RVA, which needs no base relocation.
//
// The library's name and export names as ByNameImports wants them, read from
// the built DLL. Throws FormatError.
std::pair<std::string, std::vector<std::string>> ImportsFromDll(const std::string& path);

struct SectionSummary {
  std::string Name;
  uint32_t Rva = 0;
  uint32_t VirtualSize = 0;
  uint32_t RawSize = 0;
};

struct Conversion {
  std::vector<std::string> Errors;  // empty when the image is good
  std::vector<uint8_t> File;        // the PE image; empty when there are errors
  uint32_t ImageBase = 0;
  std::vector<SectionSummary> Sections;
  size_t RelocationCount = 0;
  size_t FunctionCount = 0;  // entries of the exception directory (FunctionTable.h)
};

// Converts a linked image; every check below runs and each failure is an error.
Conversion Convert(const elf::File& elf, const ConvertOptions& options);

// The build attributes that the system's conventions fix: enums are 32-bit
// and wchar_t is 16-bit. A file that says otherwise (or says nothing) fails.
std::vector<std::string> CheckAbiAttributes(const elf::File& file, const std::string& what);

// No ldrd/strd anywhere in the loaded code: they need 8-byte alignment that
// the system's stack does not promise. Code and data are told apart by the
// ARM mapping symbols ($a, $t, $d).
std::vector<std::string> CheckNoDoublewordAccess(const elf::File& elf);

// Two conversions of the same library linked at different bases must differ
// only in the ImageBase and CheckSum fields and at the relocated words, each
// by exactly the difference of the bases. A word that differs anywhere else
// is an address that the image would carry without a relocation. `elf` is
// the first link, for naming the places.
std::vector<std::string> CompareRebased(const Image& first, const Image& second,
                                        const elf::File& elf);

// Every relocated word must hold an address within the image.
std::vector<std::string> CheckRelocationTargets(const Image& image);

}  // namespace korvel::pe
