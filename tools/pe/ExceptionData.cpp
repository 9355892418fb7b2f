/*
 * Converts between function table entries and their packed form, and reads an image's whole table
 * with checks on each entry. ReadExceptionData first settles where the directory lies in the file,
 * then decodes one entry at a time with DecodeEntry and compares it with the image, its section
 * and the entry before it. An entry joins the table only after passing, so the last one stored is
 * a sound basis for the order check.
 */
#include "ExceptionData.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Hex.h"

namespace korvel::pe {

// Two prolog instructions in a function of 16 ARM instructions, without the exception flag, give
// 0x02 | 0x10 << 8 | 1 << 30 = 0x40001002. The masks drop bits that do not fit, so callers must
// check the lengths beforehand.
uint32_t EncodeLengthsWord(const RuntimeFunction& function) {
  return (function.PrologLength & kMaxPrologLength) | (function.FunctionLength & kMaxFunctionLength) << 8 |
         (function.ThirtyTwoBit ? 1u << 30 : 0u) | (function.ExceptionFlag ? 1u << 31 : 0u);
}

RuntimeFunction DecodeEntry(uint32_t beginAddress, uint32_t lengthsWord, uint32_t imageBase) {
  RuntimeFunction function;
  // Wraps around when beginAddress is below imageBase; the caller has to rule that out.
  function.Rva = beginAddress - imageBase;
  function.PrologLength = lengthsWord & kMaxPrologLength;
  function.FunctionLength = (lengthsWord >> 8) & kMaxFunctionLength;
  function.ThirtyTwoBit = (lengthsWord >> 30 & 1) != 0;
  function.ExceptionFlag = (lengthsWord >> 31) != 0;
  return function;
}

std::vector<RuntimeFunction> ReadExceptionData(const Image& image) {
  const DataDirectory& dir = image.Nt.Optional.Directory[kDirException];
  std::vector<RuntimeFunction> table;
  // Both fields zero means there is no directory. Just one of them zero is an error, caught below.
  if (dir.VirtualAddress == 0 && dir.Size == 0) return table;
  const std::string where = "exception directory of " + std::to_string(dir.Size) + " bytes at RVA " +
                            Hex(dir.VirtualAddress);
  if (dir.VirtualAddress == 0 || dir.Size == 0 || dir.Size % kRuntimeFunctionSize != 0) {
    throw FormatError(where + " is not a whole, non-zero number of 8-byte entries");
  }
  // In one section's file data (FileOffset throws otherwise), so the count is bounded by the file.
  const uint32_t offset = image.FileOffset(dir.VirtualAddress, dir.Size);
  const uint32_t base = image.Nt.Optional.ImageBase;
  const bool relocatable = (image.Nt.File.Characteristics & kFileRelocsStripped) == 0;
  const uint32_t count = dir.Size / kRuntimeFunctionSize;
  table.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t words[2];
    std::memcpy(words, image.File.data() + offset + size_t{i} * kRuntimeFunctionSize, sizeof words);
    const RuntimeFunction f = DecodeEntry(words[0], words[1], base);
    const std::string entry = "exception entry " + std::to_string(i + 1) + " (function at " + Hex(words[0]) + ")";
    // The raw address is compared with the base as well, because a wrapped Rva says nothing
    // reliable about the range.
    if (words[0] < base || f.Rva >= image.Nt.Optional.SizeOfImage) {
      throw FormatError(entry + " lies outside the image at " + Hex(base));
    }
    // A prolog may fill the whole function but not exceed it.
    if (f.FunctionLength == 0 || f.PrologLength > f.FunctionLength) {
      throw FormatError(entry + ": function length " + std::to_string(f.FunctionLength) + " and prolog length " +
                        std::to_string(f.PrologLength) + " do not describe a function");
    }
    const Section* s = image.SectionAt(f.Rva);
    // EndRva cannot wrap: the length is at most 2^22 instructions of 4 bytes, the RVA below 32 MiB.
    if (s == nullptr || (s->Header.Characteristics & kScnMemExecute) == 0 ||
        f.EndRva() > s->Header.VirtualAddress + s->Header.VirtualSize) {
      throw FormatError(entry + " of " + std::to_string(f.FunctionLength) +
                        " instructions does not lie in one executable section");
    }
    // Touching is allowed: after 16 ARM instructions at RVA 0x1000 the next function may start at
    // 0x1040, but not at 0x103C.
    if (!table.empty() && f.Rva < table.back().EndRva()) {
      throw FormatError(entry + " is not above the end of the function before it");
    }
    // This is the RVA of the entry's own first word, the place a relocation must patch, not that
    // of the function. The search relies on HighLowRelocations being sorted.
    const uint32_t beginRva = dir.VirtualAddress + i * kRuntimeFunctionSize;
    if (relocatable && !std::binary_search(image.HighLowRelocations.begin(), image.HighLowRelocations.end(),
                                           beginRva)) {
      throw FormatError(entry + ": its Begin Address has no base relocation");
    }
    table.push_back(f);
  }
  return table;
}

}  // namespace korvel::pe
