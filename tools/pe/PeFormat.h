// The PE32 image format as Korvel.dll uses it: the on-disk structures and the
// constants that the converter writes and that readers of the image (the
// emulator's loader, the checks) rely on. Structures are laid out exactly as
// in the file (little-endian, naturally aligned, no padding); copy them in
// and out with std::memcpy.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace korvel::pe {

static_assert(std::endian::native == std::endian::little,
              "the structures are copied to and from the file as they are");

// --- Values the image carries -------------------------------------------------

inline constexpr uint16_t kDosMagic = 0x5A4D;          // "MZ"
inline constexpr uint32_t kPeSignature = 0x00004550;   // "PE\0\0"
inline constexpr uint16_t kMachineArmThumb = 0x01C2;   // ARM with Thumb interworking
inline constexpr uint16_t kOptionalMagicPe32 = 0x010B;
inline constexpr uint16_t kSubsystemWindowsCeGui = 9;

// File header characteristics.
inline constexpr uint16_t kFileRelocsStripped = 0x0001;
inline constexpr uint16_t kFileExecutableImage = 0x0002;
inline constexpr uint16_t kFile32BitMachine = 0x0100;
inline constexpr uint16_t kFileDll = 0x2000;

// Section characteristics.
inline constexpr uint32_t kScnCode = 0x00000020;
inline constexpr uint32_t kScnInitializedData = 0x00000040;
inline constexpr uint32_t kScnUninitializedData = 0x00000080;
inline constexpr uint32_t kScnMemDiscardable = 0x02000000;
inline constexpr uint32_t kScnMemExecute = 0x20000000;
inline constexpr uint32_t kScnMemRead = 0x40000000;
inline constexpr uint32_t kScnMemWrite = 0x80000000;

// Data directory slots.
enum DirectoryIndex : uint32_t {
  kDirExport = 0,
  kDirImport = 1,
  kDirException = 3,
  kDirCertificate = 4,  // addressed by file offset, not RVA
  kDirBaseReloc = 5,
  kDirIat = 12,
  kDirectoryCount = 16,
};

// An import lookup entry with this bit set imports by the ordinal in its low 16 bits.
inline constexpr uint32_t kImportByOrdinal = 0x80000000;

// Base relocation entry types (the top 4 bits of an entry).
inline constexpr uint16_t kRelBasedAbsolute = 0;  // padding, no fix-up
inline constexpr uint16_t kRelBasedHighLow = 3;   // add the base difference to a 32-bit word

// The layout Korvel.dll uses.
inline constexpr uint32_t kSectionAlignment = 0x1000;
inline constexpr uint32_t kFileAlignment = 0x200;
inline constexpr uint32_t kImageBaseAlignment = 0x10000;  // a DLL's base is 64 KiB aligned
inline constexpr uint16_t kOsMajor = 5;                   // Windows CE 5.2
inline constexpr uint16_t kOsMinor = 2;

// --- Structures -------------------------------------------------------------------

struct DosHeader {
  uint16_t e_magic;
  uint16_t e_cblp;
  uint16_t e_cp;
  uint16_t e_crlc;
  uint16_t e_cparhdr;
  uint16_t e_minalloc;
  uint16_t e_maxalloc;
  uint16_t e_ss;
  uint16_t e_sp;
  uint16_t e_csum;
  uint16_t e_ip;
  uint16_t e_cs;
  uint16_t e_lfarlc;
  uint16_t e_ovno;
  uint16_t e_res[4];
  uint16_t e_oemid;
  uint16_t e_oeminfo;
  uint16_t e_res2[10];
  uint32_t e_lfanew;  // file offset of the PE signature
};
static_assert(sizeof(DosHeader) == 64);

struct FileHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(FileHeader) == 20);

struct DataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};
static_assert(sizeof(DataDirectory) == 8);

struct OptionalHeader32 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint32_t BaseOfData;
  uint32_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint32_t SizeOfStackReserve;
  uint32_t SizeOfStackCommit;
  uint32_t SizeOfHeapReserve;
  uint32_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  DataDirectory Directory[kDirectoryCount];
};
static_assert(sizeof(OptionalHeader32) == 224);

// The signature, the file header and the optional header, as they follow
// each other at e_lfanew.
struct NtHeaders32 {
  uint32_t Signature;
  FileHeader File;
  OptionalHeader32 Optional;
};
static_assert(sizeof(NtHeaders32) == 248);

inline constexpr size_t kSectionNameSize = 8;

struct SectionHeader {
  char Name[kSectionNameSize];  // zero-padded, not zero-terminated when 8 long
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(SectionHeader) == 40);

struct ExportDirectory {
  uint32_t Characteristics;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint32_t Name;                   // RVA of the DLL's name
  uint32_t Base;                   // ordinal of the first entry of AddressOfFunctions
  uint32_t NumberOfFunctions;
  uint32_t NumberOfNames;
  uint32_t AddressOfFunctions;     // RVA of NumberOfFunctions 32-bit RVAs
  uint32_t AddressOfNames;         // RVA of NumberOfNames name RVAs, sorted by name
  uint32_t AddressOfNameOrdinals;  // RVA of NumberOfNames 16-bit indices (ordinal - Base)
};
static_assert(sizeof(ExportDirectory) == 40);

struct ImportDescriptor {
  uint32_t OriginalFirstThunk;  // RVA of the import lookup table
  uint32_t TimeDateStamp;
  uint32_t ForwarderChain;
  uint32_t Name;                // RVA of the DLL's name
  uint32_t FirstThunk;          // RVA of the import address table the loader fills in
};
static_assert(sizeof(ImportDescriptor) == 20);

// A base relocation block: one 4 KiB page, followed by 16-bit entries
// (type << 12 | offset in the page), padded to a multiple of 4 bytes.
struct BaseRelocationBlock {
  uint32_t VirtualAddress;  // RVA of the page
  uint32_t SizeOfBlock;     // bytes, this header included
};
static_assert(sizeof(BaseRelocationBlock) == 8);

inline constexpr uint16_t RelocationEntry(uint16_t type, uint32_t offsetInPage) {
  return static_cast<uint16_t>((static_cast<uint32_t>(type) << 12) | (offsetInPage & 0x0FFFu));
}
inline constexpr uint16_t RelocationType(uint16_t entry) { return static_cast<uint16_t>(entry >> 12); }
inline constexpr uint32_t RelocationOffset(uint16_t entry) { return entry & 0x0FFFu; }

// --- Helpers --------------------------------------------------------------------

inline constexpr uint32_t AlignUp(uint32_t value, uint32_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Field offsets that the two-base comparison needs to skip: they are allowed
// to differ between two links of the same library at different bases.
inline constexpr size_t kImageBaseOffsetInNt =
    offsetof(NtHeaders32, Optional) + offsetof(OptionalHeader32, ImageBase);
inline constexpr size_t kCheckSumOffsetInNt =
    offsetof(NtHeaders32, Optional) + offsetof(OptionalHeader32, CheckSum);

}  // namespace korvel::pe
