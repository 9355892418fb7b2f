// The exception directory (data directory 3) of a Windows CE ARM image: the
// .pdata function table that the system's exception dispatcher and debuggers
// use to unwind the stack through the image's functions.
//
// One 8-byte entry per function, sorted by address:
//   +0  Begin Address: the function's virtual address (ImageBase + RVA; a
//       HIGHLOW base relocation moves it with the image)
//   +4  bits 0-7   prolog length, in instructions
//       bits 8-29  function length, in instructions
//       bit 30     1: 32-bit (ARM) instructions, 4 bytes each; 0: 16-bit (Thumb)
//       bit 31     1: exception handler data precede the function
// (the Windows CE form of IMAGE_CE_RUNTIME_FUNCTION_ENTRY in the PE/COFF
// format). An entry with function length 0 would mean that handler data
// describe the function; images written here never have one.
#pragma once

#include <cstdint>
#include <vector>

#include "PeImage.h"

namespace korvel::pe {

inline constexpr uint32_t kRuntimeFunctionSize = 8;
inline constexpr uint32_t kMaxPrologLength = 0xFF;
inline constexpr uint32_t kMaxFunctionLength = 0x3FFFFF;

struct RuntimeFunction {
  uint32_t Rva = 0;             // of the function's first instruction
  uint32_t PrologLength = 0;    // instructions
  uint32_t FunctionLength = 0;  // instructions
  bool ThirtyTwoBit = true;
  bool ExceptionFlag = false;

  uint32_t InstructionBytes() const { return ThirtyTwoBit ? 4 : 2; }
  uint32_t EndRva() const { return Rva + FunctionLength * InstructionBytes(); }
  bool operator==(const RuntimeFunction&) const = default;
};

// The entry's second word. The lengths must fit their fields.
uint32_t EncodeLengthsWord(const RuntimeFunction& function);
// The entry with that Begin Address and second word, in an image at imageBase.
RuntimeFunction DecodeEntry(uint32_t beginAddress, uint32_t lengthsWord, uint32_t imageBase);

// Reads and checks the exception directory of a parsed image: a whole number
// of entries in the data of one section; each function of non-zero length,
// its prolog within it, inside one executable section; the functions in
// ascending order, not overlapping; each Begin Address relocated (unless the
// image has no relocations). Empty when the image has no exception directory.
// Throws FormatError naming the first fault.
std::vector<RuntimeFunction> ReadExceptionData(const Image& image);

}  // namespace korvel::pe
