// The function table of a linked ARM ELF image, for the exception directory
// (ExceptionData.h), and the check that the system's unwinder can reverse
// every function's prolog.
//
// Functions are the image's STT_FUNC symbols with their sizes. A symbol of
// size 0 (an alias, or an assembly routine that declares no size) takes the
// size of a sized symbol at the same address, or else reaches to the next
// function. The functions must not overlap and must cover every word of ARM
// code ($a mapping symbols); Thumb code is refused.
//
// Each function must have the form the unwinder reverses:
//   - its prolog is the leading run of prolog forms (ArmCode.h) from its
//     first instruction;
//   - after the prolog, no instruction takes stack or writes sp in any way
//     but the epilog forms that give stack back (pop, ldr rt, [sp], #n,
//     add sp, sp, #n).
// So a compiler that moves a push or an allocation away from the function's
// start, or saves registers in a form the unwinder does not know (say
// "str lr, [sp, #-4]!"), fails here. One exception keeps the run-time
// library's assembly routines, which test their arguments before they save
// anything: a function whose first instructions write no sp at all may start
// its prolog later; it is then described by two entries, the part before the
// prolog (no prolog) and the part from it. That is exact only if the second
// part is entered at its start: no branch of the first part lands past it,
// the first part has no computed jump, and the second part never branches
// back into the first.
//
// Throughout the image, a direct branch into a function with a prolog must
// land on its first instruction, unless it comes from within the same part:
// code entered past its prolog would run without the frame the entry
// describes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ElfFile.h"
#include "ExceptionData.h"

namespace korvel::pe {

struct FunctionTable {
  std::vector<RuntimeFunction> Entries;  // ascending, RVAs against the image base
  std::vector<std::string> Names;        // per entry: the function ("name", or "name (from its prolog)")
  std::vector<std::string> Errors;
};

FunctionTable BuildFunctionTable(const elf::File& elf, uint32_t imageBase);

}  // namespace korvel::pe
