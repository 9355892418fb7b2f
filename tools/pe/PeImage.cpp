/*
 * Turns the bytes of a PE32 file into an Image, and an Image back into the memory layout a loader
 * would give it. The parsing steps share one Image and run in a fixed order: headers, sections,
 * directory ranges, then exports, imports and relocations, each relying on what the earlier ones
 * have checked. Tables are addressed by RVA, so SectionAt and FileOffset link these steps to the
 * file bytes and give useful answers only once Sections is filled. Malformed input ends the parse
 * with a FormatError, so a caller gets a complete Image or none. MapImage and Relocate then work
 * from the checked fields without parsing again, while ComputeCheckSum needs only raw bytes.
 */
#include "PeImage.h"

#include "Input.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace korvel::pe {
namespace {

// The longest result is "0x", 16 digits and the terminator, 19 bytes, so the buffer cannot
// truncate it.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// The end of [begin, begin + size), which cannot wrap.
uint64_t End(uint64_t begin, uint64_t size) { return begin + size; }

// The alignment must be a power of two, or the mask is meaningless. With 0x1000, 0x1001 becomes
// 0x2000 and 0 stays 0. The mask is widened before it is inverted, since a 32-bit inverse would
// clear the upper half of the result.
uint64_t AlignUp64(uint64_t value, uint32_t alignment) {
  return (value + alignment - 1) & ~uint64_t{alignment - 1};
}

// A power of two shares no bit with the number below it: 0x1000 & 0xFFF is 0. Zero would pass that
// test too, so it is excluded first.
bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Checks no bounds: the caller must already have shown that sizeof(T) bytes at offset lie in the
// file, through ReadAt, FileOffset or the section table check in ParseHeaders. Copying with memcpy
// allows any alignment, which offsets taken from a file do not guarantee. The bytes are taken in
// the host's order, so the host must be little-endian like the format.
template <typename T>
T Load(const std::vector<uint8_t>& file, size_t offset) {
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

// For structures at a plain file offset, before any section is known. The sum is made in 64 bits,
// so a 32-bit offset near 4 GiB fails the test instead of wrapping past it.
template <typename T>
T ReadAt(const std::vector<uint8_t>& file, uint64_t offset, const std::string& what) {
  if (End(offset, sizeof(T)) > file.size()) {
    throw FormatError(what + " (" + std::to_string(sizeof(T)) + " bytes at file offset " + Hex(offset) +
                      ") lies outside the file of " + std::to_string(file.size()) + " bytes");
  }
  return Load<T>(file, static_cast<size_t>(offset));
}

// Indexed by data directory number, so the order must stay that of the PE format. The texts are
// used in error messages.
const char* const kDirectoryNames[kDirectoryCount] = {
    "export",      "import",         "resource",           "exception",
    "certificate", "base relocation", "debug",              "architecture",
    "global pointer", "TLS",         "load configuration", "bound import",
    "import address table", "delay import", "CLR runtime", "reserved"};

bool Printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

// A name of 1 to kMaxNameLength printable characters, from `bytes` up to its
// zero terminator, which must lie within `available` bytes.
std::string TakeName(const uint8_t* bytes, size_t available, const std::string& what) {
  // One byte more than the longest name, to leave room for its terminator: 256 characters may be
  // followed by a zero in byte 257. If no zero turns up, comparing limit with available tells
  // which of the two bounds was hit.
  const size_t limit = std::min(available, kMaxNameLength + 1);
  const uint8_t* end = std::find(bytes, bytes + limit, uint8_t{0});
  if (end == bytes + limit) {
    throw FormatError(what + (limit == available ? " is not terminated within its section"
                                                 : " is longer than " + std::to_string(kMaxNameLength) +
                                                       " characters"));
  }
  if (end == bytes) throw FormatError(what + " is empty");
  if (!std::all_of(bytes, end, Printable)) throw FormatError(what + " is not printable ASCII");
  return std::string(bytes, end);
}

// A zero-terminated name at rva, in the data of one section.
std::string ReadName(const Image& image, uint32_t rva, const std::string& what) {
  const Section* section = image.SectionAt(rva);
  if (section == nullptr) throw FormatError(what + " at RVA " + Hex(rva) + " lies in no section");
  // Asking for one byte proves that rva lies in the part of the section the file holds. Without
  // this the subtraction for available could wrap; with it the result is at least 1.
  const uint32_t offset = image.FileOffset(rva, 1);
  // With VirtualSize 0x1800 and SizeOfRawData 0x1000, a name 0xFF0 bytes into the section has 0x10
  // bytes available, so it cannot run on into bytes that belong to something else in the file.
  const uint32_t held = std::min(section->Header.VirtualSize, section->Header.SizeOfRawData);
  const uint32_t available = held - (rva - section->Header.VirtualAddress);
  return TakeName(image.File.data() + offset, available, what + " at RVA " + Hex(rva));
}

// Fills Dos, NtOffset and Nt, and checks the fields in order of dependence: an alignment is
// validated before anything is divided or rounded by it, and the section count before the table's
// size is computed from it.
void ParseHeaders(Image& image) {
  const std::vector<uint8_t>& file = image.File;
  // This bound also keeps every checked file offset well within 32 bits, which FileOffset relies
  // on when it returns a uint32_t.
  if (file.size() > kMaxFileSize) {
    throw FormatError("file of " + std::to_string(file.size()) + " bytes; an image file is at most " +
                      std::to_string(kMaxFileSize) + " bytes");
  }
  image.Dos = ReadAt<DosHeader>(file, 0, "DOS header");
  if (image.Dos.e_magic != kDosMagic) throw FormatError("no MZ signature");
  image.NtOffset = image.Dos.e_lfanew;
  image.Nt = ReadAt<NtHeaders32>(file, image.NtOffset, "PE headers at e_lfanew");
  const NtHeaders32& nt = image.Nt;
  const OptionalHeader32& opt = nt.Optional;
  if (nt.Signature != kPeSignature) throw FormatError("no PE signature at e_lfanew " + Hex(image.NtOffset));
  // NtHeaders32 was read with an optional header of fixed size, and the section table is looked
  // for right behind it. Another SizeOfOptionalHeader would put the table elsewhere.
  if (nt.File.SizeOfOptionalHeader != sizeof(OptionalHeader32) || opt.Magic != kOptionalMagicPe32) {
    throw FormatError("not a PE32 optional header (SizeOfOptionalHeader " +
                      std::to_string(nt.File.SizeOfOptionalHeader) + ", magic " + Hex(opt.Magic) + ")");
  }
  // Requiring the full count lets the later steps index Directory by constant without asking
  // whether the entry exists.
  if (opt.NumberOfRvaAndSizes != kDirectoryCount) {
    throw FormatError("NumberOfRvaAndSizes is " + std::to_string(opt.NumberOfRvaAndSizes) + ", not " +
                      std::to_string(kDirectoryCount));
  }
  if (nt.File.NumberOfSections == 0 || nt.File.NumberOfSections > kMaxSections) {
    throw FormatError("NumberOfSections is " + std::to_string(nt.File.NumberOfSections) + ", not 1 to " +
                      std::to_string(kMaxSections));
  }
  // Must come before the SizeOfImage check, where an alignment of 0 would divide by zero, and
  // before AlignUp64, which needs a power of two.
  if (!IsPowerOfTwo(opt.SectionAlignment) || opt.SectionAlignment < kSectionAlignment ||
      opt.SectionAlignment > kMaxImageSize) {
    throw FormatError("SectionAlignment " + Hex(opt.SectionAlignment) + " is not a power of two from " +
                      Hex(kSectionAlignment) + " to " + Hex(kMaxImageSize));
  }
  if (!IsPowerOfTwo(opt.FileAlignment) || opt.FileAlignment < 0x200 || opt.FileAlignment > 0x10000 ||
      opt.FileAlignment > opt.SectionAlignment) {
    throw FormatError("FileAlignment " + Hex(opt.FileAlignment) +
                      " is not a power of two from 0x200 to 0x10000 and at most SectionAlignment");
  }
  if (opt.SizeOfImage == 0 || opt.SizeOfImage > kMaxImageSize || opt.SizeOfImage % opt.SectionAlignment != 0) {
    throw FormatError("SizeOfImage " + Hex(opt.SizeOfImage) + " is not a non-zero multiple of SectionAlignment " +
                      "of at most " + Hex(kMaxImageSize) + " bytes");
  }
  // An image may end exactly at 4 GiB: base 0xFE000000 with size 0x02000000 gives 0x100000000 and
  // passes. Base 0xFFFF0000 with size 0x20000 gives 0x100010000 and is refused; in 32 bits that
  // sum would wrap to a small number.
  if (opt.ImageBase % kImageBaseAlignment != 0 || End(opt.ImageBase, opt.SizeOfImage) > (uint64_t{1} << 32)) {
    throw FormatError("ImageBase " + Hex(opt.ImageBase) +
                      " is not 64 KiB aligned, or the image does not end below 4 GiB");
  }
  // The table follows the PE headers directly. With e_lfanew 0x80 and three sections this is 128 +
  // 248 + 3 * 40 = 496, or 0x1F0, so a SizeOfHeaders of 0x200 covers it.
  const uint64_t tableEnd = End(image.NtOffset, sizeof(NtHeaders32)) +
                            uint64_t{nt.File.NumberOfSections} * sizeof(SectionHeader);
  if (tableEnd > file.size()) {
    throw FormatError("the section table of " + std::to_string(nt.File.NumberOfSections) +
                      " sections lies outside the file");
  }
  const std::string headers = "SizeOfHeaders " + Hex(opt.SizeOfHeaders);
  if (opt.SizeOfHeaders < tableEnd) {
    throw FormatError(headers + " is less than the headers with the section table (" + Hex(tableEnd) + " bytes)");
  }
  if (opt.SizeOfHeaders > file.size()) {
    throw FormatError(headers + " is more than the file of " + std::to_string(file.size()) + " bytes");
  }
  // Together with the file size check above, this lets MapImage copy SizeOfHeaders bytes without a
  // test of its own.
  if (AlignUp64(opt.SizeOfHeaders, opt.SectionAlignment) > opt.SizeOfImage) {
    throw FormatError(headers + " leaves no room in SizeOfImage " + Hex(opt.SizeOfImage));
  }
}

// Walks the table once and keeps the end of the space taken so far in free. Comparing each section
// with that one number is enough to prove ascending order and no overlap, among the sections and
// with the headers.
void ParseSections(Image& image) {
  const OptionalHeader32& opt = image.Nt.Optional;
  const uint64_t tableOffset = uint64_t{image.NtOffset} + sizeof(NtHeaders32);
  uint64_t free = AlignUp64(opt.SizeOfHeaders, opt.SectionAlignment);  // the first address no header or section holds
  image.Sections.reserve(image.Nt.File.NumberOfSections);
  for (uint16_t i = 0; i < image.Nt.File.NumberOfSections; ++i) {
    Section s;
    // Needs no bounds check here, because ParseHeaders has shown that the whole table lies in the
    // file.
    s.Header = Load<SectionHeader>(image.File, static_cast<size_t>(tableOffset + i * sizeof(SectionHeader)));
    const SectionHeader& h = s.Header;
    const std::string which = "section " + std::to_string(i + 1);
    // A name that fills the whole field has no terminator; the search then ends at the field's end
    // and the full field is the name. Bytes after a first zero are not looked at.
    const char* nameEnd = std::find(h.Name, h.Name + kSectionNameSize, '\0');
    if (nameEnd == h.Name || !std::all_of(h.Name, nameEnd, [](char c) { return Printable(static_cast<uint8_t>(c)); })) {
      throw FormatError(which + " has a name that is empty or not printable ASCII");
    }
    s.Name = std::string(h.Name, nameEnd);
    const std::string what = which + " (" + s.Name + ")";
    if (h.VirtualAddress % opt.SectionAlignment != 0 || h.VirtualAddress < free) {
      throw FormatError(what + " at RVA " + Hex(h.VirtualAddress) +
                        " is not aligned to SectionAlignment above the headers and the sections before it");
    }
    // With alignment 0x1000, a section at 0x1000 of 0x1234 bytes ends at 0x3000, the lowest
    // address the next one may have. Gaps between sections are allowed. Because the end stays
    // within SizeOfImage, adding a few bytes to an RVA inside a section cannot wrap 32 bits later
    // on.
    const uint64_t end = End(h.VirtualAddress, AlignUp64(h.VirtualSize, opt.SectionAlignment));
    if (end > opt.SizeOfImage) {
      throw FormatError(what + " of " + Hex(h.VirtualSize) + " bytes at RVA " + Hex(h.VirtualAddress) +
                        " ends past SizeOfImage " + Hex(opt.SizeOfImage));
    }
    // With SizeOfRawData 0 the section has no file data: PointerToRawData is not used.
    if (h.SizeOfRawData != 0 && End(h.PointerToRawData, h.SizeOfRawData) > image.File.size()) {
      throw FormatError(what + ": raw data of " + Hex(h.SizeOfRawData) + " bytes at file offset " +
                        Hex(h.PointerToRawData) + " outside the file of " + std::to_string(image.File.size()) +
                        " bytes");
    }
    free = end;
    image.Sections.push_back(std::move(s));
  }
  // Has to wait for the loop to end, since SectionAt searches only the sections already stored. An
  // address of 0 means that there is no entry point.
  if (opt.AddressOfEntryPoint != 0 && image.SectionAt(opt.AddressOfEntryPoint) == nullptr) {
    throw FormatError("entry point at RVA " + Hex(opt.AddressOfEntryPoint) + " lies in no section");
  }
}

// Checks only the outer range of each directory. Whether its bytes are really held in the file is
// left to FileOffset when a table is read.
void CheckDirectories(const Image& image) {
  const OptionalHeader32& opt = image.Nt.Optional;
  for (uint32_t i = 0; i < kDirectoryCount; ++i) {
    const DataDirectory& dir = opt.Directory[i];
    // A directory with address 0 counts as absent, whatever its size says.
    if (dir.VirtualAddress == 0) continue;
    const uint64_t limit = i == kDirCertificate ? image.File.size() : opt.SizeOfImage;
    if (End(dir.VirtualAddress, dir.Size) > limit) {
      throw FormatError(std::string(kDirectoryNames[i]) + " directory of " + Hex(dir.Size) + " bytes at " +
                        Hex(dir.VirtualAddress) + " lies outside the " +
                        (i == kDirCertificate ? "file" : "image"));
    }
  }
}

// Works in two passes: the function table creates one Export per ordinal, then the name table
// attaches names to them by index. A library without an export directory leaves the list empty.
void ParseExports(Image& image) {
  const DataDirectory& dir = image.Nt.Optional.Directory[kDirExport];
  if (dir.VirtualAddress == 0) return;
  if (dir.Size < sizeof(ExportDirectory)) {
    throw FormatError("export directory of " + std::to_string(dir.Size) + " bytes is smaller than its table");
  }
  const auto ed = Load<ExportDirectory>(image.File, image.FileOffset(dir.VirtualAddress, sizeof(ExportDirectory)));
  image.ExportDllName = ReadName(image, ed.Name, "the export directory's library name");
  // The last ordinal is Base + NumberOfFunctions - 1, so base 1 allows 0xFFFF functions and one
  // more is refused. The limit also keeps the table sizes computed below small enough for 32 bits,
  // so it must come before them.
  if (End(ed.Base, ed.NumberOfFunctions) > 0x10000 || ed.NumberOfNames > ed.NumberOfFunctions) {
    throw FormatError("export directory: " + std::to_string(ed.NumberOfFunctions) + " functions from ordinal " +
                      std::to_string(ed.Base) + " and " + std::to_string(ed.NumberOfNames) +
                      " names; ordinals are 16-bit and names at most one per function");
  }
  // Each table lies in the file before the vectors are sized by its count.
  const auto table = [&](uint32_t rva, uint32_t count, uint32_t entryBytes) {
    // An empty table may have any address, even 0, which FileOffset would refuse. The 0 returned
    // in its place is not read from, as the loop over that table does not run.
    return count == 0 ? 0 : image.FileOffset(rva, entryBytes * count);
  };
  const uint32_t functions = table(ed.AddressOfFunctions, ed.NumberOfFunctions, 4);
  const uint32_t names = table(ed.AddressOfNames, ed.NumberOfNames, 4);
  const uint32_t ordinals = table(ed.AddressOfNameOrdinals, ed.NumberOfNames, 2);
  image.Exports.reserve(ed.NumberOfFunctions);
  for (uint32_t i = 0; i < ed.NumberOfFunctions; ++i) {
    Export e;
    e.Ordinal = ed.Base + i;
    e.Rva = Load<uint32_t>(image.File, functions + 4 * size_t{i});
    const uint32_t code = e.Rva & ~1u;  // bit 0 marks Thumb code
    // The lookup uses the address without the Thumb bit, while e.Rva keeps it: 0x2001 is looked up
    // as 0x2000 and stored as 0x2001.
    if (e.Rva != 0 && image.SectionAt(code) == nullptr) {
      throw FormatError("export ordinal " + std::to_string(e.Ordinal) + " at RVA " + Hex(e.Rva) +
                        " lies in no section");
    }
    // In the PE format an export address inside the export directory points to the text of a
    // forwarder, not to code. The lower bound is tested first so that the subtraction cannot wrap.
    if (e.Rva != 0 && code >= dir.VirtualAddress && code - dir.VirtualAddress < dir.Size) {
      throw FormatError("export ordinal " + std::to_string(e.Ordinal) +
                        " is forwarded to another library, which the loader does not support");
    }
    // Unused ordinals are stored as well, so that position i stays function i; the name pass below
    // indexes by it.
    image.Exports.push_back(e);
  }
  // Points at a name inside Exports. That is valid because the vector does not grow during this
  // loop.
  const std::string* previous = nullptr;
  for (uint32_t i = 0; i < ed.NumberOfNames; ++i) {
    const uint32_t nameRva = Load<uint32_t>(image.File, names + 4 * size_t{i});
    // The table holds an index into the function table, not an ordinal: with base 5, index 2 is
    // ordinal 7.
    const auto index = Load<uint16_t>(image.File, ordinals + 2 * size_t{i});
    const std::string what = "export name " + std::to_string(i + 1);
    if (index >= ed.NumberOfFunctions) {
      throw FormatError(what + " is for function " + std::to_string(index) + " of " +
                        std::to_string(ed.NumberOfFunctions));
    }
    Export& e = image.Exports[index];
    // ReadName refuses empty names, so a name that is not empty proves an earlier entry has
    // claimed this function.
    if (!e.Name.empty()) throw FormatError("export ordinal " + std::to_string(e.Ordinal) + " has two names");
    if (e.Rva == 0) throw FormatError(what + " names the unused ordinal " + std::to_string(e.Ordinal));
    e.Name = ReadName(image, nameRva, what);
    // Requiring strictly less also refuses equal names. The comparison is by byte value, so "Zeta"
    // comes before "alpha".
    if (previous != nullptr && !(*previous < e.Name)) {
      throw FormatError("export names are not in ascending order: " + e.Name + " after " + *previous);
    }
    previous = &e.Name;
  }
}

// Reads a list of descriptors, each with its own list of entries, both ended by a zero record. The
// directory's Size is not consulted: the walk stops at the terminator, or with an error at the end
// of the image or at kMaxImports.
void ParseImports(Image& image) {
  const DataDirectory& dir = image.Nt.Optional.Directory[kDirImport];
  if (dir.VirtualAddress == 0) return;
  size_t total = 0;  // libraries and entries, which bound the memory the lists take
  const auto count = [&] {
    // Called before each library or entry is built. Several descriptors may point at the same
    // lookup table, so the file's size alone would not limit how many entries the lists receive.
    if (++total > kMaxImports) throw FormatError("more than " + std::to_string(kMaxImports) + " imports");
  };
  // The cursor is 64 bits wide so that the range test in the loop sees the true sum; only after it
  // passes is the value narrowed.
  for (uint64_t rva = dir.VirtualAddress;; rva += sizeof(ImportDescriptor)) {
    const std::string which = "import descriptor " + std::to_string(image.Imports.size() + 1);
    if (End(rva, sizeof(ImportDescriptor)) > image.Nt.Optional.SizeOfImage) {
      throw FormatError(which + " lies outside the image");
    }
    const auto d = Load<ImportDescriptor>(
        image.File, image.FileOffset(static_cast<uint32_t>(rva), sizeof(ImportDescriptor)));
    if (d.Name == 0 && d.FirstThunk == 0 && d.OriginalFirstThunk == 0) break;
    count();
    ImportLibrary library;
    library.Dll = ReadName(image, d.Name, which + "'s library name");
    if (d.FirstThunk == 0) throw FormatError("imports of " + library.Dll + " have no address table");
    // The lookup table names the imports; without one, the address table does.
    const uint32_t lookup = d.OriginalFirstThunk != 0 ? d.OriginalFirstThunk : d.FirstThunk;
    for (uint32_t i = 0;; ++i) {
      // Entry i of the lookup table belongs to slot i of the address table, so both advance
      // together: for tables at 0x3000 and 0x4000, the third import is read at 0x3008 and its slot
      // is 0x4008.
      const uint64_t entryRva = End(lookup, 4 * uint64_t{i});
      const uint64_t slotRva = End(d.FirstThunk, 4 * uint64_t{i});
      if (End(entryRva, 4) > image.Nt.Optional.SizeOfImage || End(slotRva, 4) > image.Nt.Optional.SizeOfImage) {
        throw FormatError("import tables of " + library.Dll + " run past the end of the image");
      }
      // Throws if the entry lies in a part of the section that the file does not hold, so the
      // terminating zero must be real file data and not the zero fill behind it.
      const uint32_t entry = image.ReadWord(static_cast<uint32_t>(entryRva));
      if (entry == 0) break;
      count();
      ImportEntry e;
      e.SlotRva = static_cast<uint32_t>(slotRva);
      const std::string what = "import " + std::to_string(i + 1) + " of " + library.Dll;
      const Section* slot = image.SectionAt(e.SlotRva);
      // The slot is measured against VirtualSize, since it is only written at load time and may
      // lie in zero-filled space. In a section of 0x100 bytes a slot at 0xFC fits, while one at
      // 0xFE would end at 0x102 and is refused.
      if (slot == nullptr || e.SlotRva + 4 - slot->Header.VirtualAddress > slot->Header.VirtualSize ||
          (slot->Header.Characteristics & kScnMemDiscardable) != 0) {
        throw FormatError(what + ": its slot at RVA " + Hex(e.SlotRva) + " is not in a loaded section");
      }
      if ((entry & kImportByOrdinal) != 0) {
        // The top bit marks an import by ordinal and the low 16 bits hold it: 0x80000011 is
        // ordinal 17, while 0x80010011 is refused.
        if ((entry & 0x7FFF0000) != 0) {
          throw FormatError(what + ": lookup entry " + Hex(entry) + " sets bits that must be zero");
        }
        e.Ordinal = entry & 0xFFFF;
      } else {
        e.Hint = Load<uint16_t>(image.File, image.FileOffset(entry, 2));  // the 16-bit hint, then the name
        // The hint's FileOffset call has already placed entry inside a section, so adding 2 cannot
        // wrap.
        e.Name = ReadName(image, entry + 2, what + "'s name");
      }
      library.Entries.push_back(std::move(e));
    }
    image.Imports.push_back(std::move(library));
  }
}

// The directory is a run of blocks, one per page, each a header followed by 16-bit entries that
// hold a type and an offset in the page.
void ParseRelocations(Image& image) {
  const DataDirectory& dir = image.Nt.Optional.Directory[kDirBaseReloc];
  if (dir.VirtualAddress == 0) return;
  // Requires the entire directory to be file data of one section. The reads in the loop then only
  // have to stay below dir.Size.
  const uint32_t table = image.FileOffset(dir.VirtualAddress, dir.Size);
  image.HighLowRelocations.reserve(dir.Size / 2);
  uint64_t next = 0;  // the lowest RVA the next relocated word may have
  for (uint32_t at = 0; at < dir.Size;) {
    const std::string which = "base relocation block at RVA " + Hex(uint64_t{dir.VirtualAddress} + at);
    if (dir.Size - at < sizeof(BaseRelocationBlock)) throw FormatError(which + " is cut off");
    const auto block = Load<BaseRelocationBlock>(image.File, size_t{table} + at);
    // A block at least as large as its header guarantees that the outer loop advances; a size of 0
    // would repeat the same block forever. The bound by the bytes left keeps at from passing
    // dir.Size, so the subtractions here cannot wrap.
    if (block.SizeOfBlock < sizeof(block) || block.SizeOfBlock % 4 != 0 || block.SizeOfBlock > dir.Size - at) {
      throw FormatError(which + " has size " + Hex(block.SizeOfBlock));
    }
    if (block.VirtualAddress % kSectionAlignment != 0 || block.VirtualAddress >= image.Nt.Optional.SizeOfImage) {
      throw FormatError(which + " is for page " + Hex(block.VirtualAddress) + ", not a page of the image");
    }
    // A block of 12 bytes has an 8-byte header and two entries, at 8 and 10.
    for (uint32_t e = sizeof(block); e < block.SizeOfBlock; e += 2) {
      const auto entry = Load<uint16_t>(image.File, size_t{table} + at + e);
      switch (RelocationType(entry)) {
        // Filler that pads a block to a multiple of 4 bytes; it relocates nothing.
        case kRelBasedAbsolute:
          break;
        case kRelBasedHighLow: {
          // Entry 0x3A10 has type 3 and offset 0xA10, so in the block for page 0x2000 it means the
          // word at 0x2A10.
          const uint32_t rva = block.VirtualAddress + RelocationOffset(entry);
          const Section* s = image.SectionAt(rva);
          if (s == nullptr || rva + 4 - s->Header.VirtualAddress > s->Header.VirtualSize) {
            throw FormatError("relocated word at RVA " + Hex(rva) + " is not inside a section");
          }
          // After a word at 0x2A10 the next may start at 0x2A14, so both a repeat and 0x2A12 are
          // refused; either would make Relocate add delta twice to the same bytes. As next carries
          // over between blocks, the blocks must ascend too.
          if (rva < next) throw FormatError("base relocations not in ascending order at RVA " + Hex(rva));
          next = uint64_t{rva} + 4;
          image.HighLowRelocations.push_back(rva);
          break;
        }
        // Relocate can only add to whole 32-bit words, so a type that needs other arithmetic must
        // be refused here.
        default:
          throw FormatError(which + ": relocation of type " + std::to_string(RelocationType(entry)));
      }
    }
    at += block.SizeOfBlock;
  }
}

}  // namespace

// Uses the exact VirtualSize, so an address in the padding up to the next section belongs to none,
// and an empty section matches nothing. The pointer refers into Sections and holds only while that
// vector is unchanged.
const Section* Image::SectionAt(uint32_t rva) const {
  for (const Section& s : Sections) {
    if (rva >= s.Header.VirtualAddress && rva - s.Header.VirtualAddress < s.Header.VirtualSize) return &s;
  }
  return nullptr;
}

uint32_t Image::FileOffset(uint32_t rva, uint32_t size) const {
  const Section* s = SectionAt(rva);
  if (s == nullptr) throw FormatError("RVA " + Hex(rva) + " lies in no section");
  const uint32_t inSection = rva - s->Header.VirtualAddress;
  // Raw data past VirtualSize is file padding, and memory past SizeOfRawData is zero fill without
  // file bytes, so the smaller size counts. With VirtualSize 0x234 and SizeOfRawData 0x400, 4
  // bytes at offset 0x230 just fit and 5 do not.
  const uint32_t held = std::min(s->Header.VirtualSize, s->Header.SizeOfRawData);
  // Even an empty range: a section that holds no file data has no file offset.
  if (held == 0 || inSection > held || held - inSection < size) {
    throw FormatError(std::to_string(size) + " bytes at RVA " + Hex(rva) + " lie outside the data that " +
                      s->Name + " holds in the file");
  }
  // Cannot wrap for a parsed section, whose raw range was checked against the file size.
  return s->Header.PointerToRawData + inSection;
}

uint32_t Image::ReadWord(uint32_t rva) const { return Load<uint32_t>(File, FileOffset(rva, 4)); }

// Takes over the bytes and keeps them in File, because the later steps and MapImage read from
// there. The order of the calls matters: exports, imports and relocations all resolve addresses
// through Sections.
Image ParseImage(std::vector<uint8_t> file) {
  Image image;
  image.File = std::move(file);
  ParseHeaders(image);
  ParseSections(image);
  CheckDirectories(image);
  ParseExports(image);
  ParseImports(image);
  ParseRelocations(image);
  return image;
}

Image ReadImageFile(const std::string& path) {
  std::string why;
  std::optional<std::vector<uint8_t>> bytes = files::ReadInputBytes(path, kMaxFileSize, why);
  if (!bytes) throw FormatError(files::Named(path, why));
  // Parse errors do not know the file's name, so it is added here. Exceptions of other types pass
  // through unchanged.
  try {
    return ParseImage(std::move(*bytes));
  } catch (const FormatError& e) {
    throw FormatError(files::Named(path, e.what()));
  }
}

std::vector<uint8_t> MapImage(const Image& image) {
  // ParseImage has checked that the headers and every section lie in the
  // file and the image: SizeOfImage at most kMaxImageSize, SizeOfHeaders
  // within both, each section's RVA range within SizeOfImage and its raw data
  // within the file.
  const OptionalHeader32& opt = image.Nt.Optional;
  std::vector<uint8_t> mapped(opt.SizeOfImage, 0);
  std::copy_n(image.File.begin(), opt.SizeOfHeaders, mapped.begin());
  for (const Section& s : image.Sections) {
    const SectionHeader& h = s.Header;
    // With VirtualSize 0x1800 and SizeOfRawData 0x1000, 0x1000 bytes are copied and the last 0x800
    // keep the zeros of the new vector. In the reverse case the extra file padding is left out.
    const uint32_t bytes = std::min(h.SizeOfRawData, h.VirtualSize);
    // A section without file data (SizeOfRawData 0) is all zero; its PointerToRawData is not used.
    if (bytes == 0) continue;
    std::copy_n(image.File.begin() + h.PointerToRawData, bytes, mapped.begin() + h.VirtualAddress);
  }
  return mapped;
}

// Changes the buffer in place, so a second call adds to the first. The addition is modulo 2^32,
// which lets delta express a move downwards: from base 0x10000000 to 0x01000000 it is 0xF1000000,
// and the word 0x10002A10 becomes 0x01002A10.
void Relocate(const Image& image, std::vector<uint8_t>& mapped, uint32_t delta) {
  for (uint32_t rva : image.HighLowRelocations) {
    // The buffer is the caller's and may be shorter than the image the relocations came from.
    // Words before the failing one have already been changed when this throws.
    if (End(rva, 4) > mapped.size()) throw FormatError("relocation outside the image");
    uint32_t word;
    std::memcpy(&word, mapped.data() + rva, 4);
    word += delta;
    std::memcpy(mapped.data() + rva, &word, 4);
  }
}

// The CheckSum field must start at an even offset, so that it covers exactly two of the 16-bit
// words summed here.
uint32_t ComputeCheckSum(std::span<const uint8_t> file, size_t checkSumOffset) {
  uint64_t sum = 0;
  for (size_t i = 0; i < file.size(); i += 2) {
    uint32_t word = file[i];
    // A file of odd length ends in a word whose high byte is taken as 0.
    if (i + 1 < file.size()) word |= static_cast<uint32_t>(file[i + 1]) << 8;
    if (i >= checkSumOffset && i < checkSumOffset + 4) word = 0;
    sum += word;
    // Adds the carry back in at the low end: 0xFFFF + 2 is 0x10001, which folds to 2. Folding at
    // each step keeps the sum within 16 bits.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  // The length is added after folding, so the result can exceed 16 bits. For the bytes 01 02 03,
  // with the field outside them, the words 0x0201 and 0x0003 give 0x0204, and the length 3 makes
  // it 0x0207.
  return static_cast<uint32_t>(sum) + static_cast<uint32_t>(file.size());
}

}  // namespace korvel::pe
