// The function table of a linked ARM ELF image, for the exception directory
// (ExceptionData.h), and the check that the system's unwinder can reverse
// every function's prolog.
//
// Functions are the image's STT_FUNC symbols with their sizes. A symbol of
// size 0 (an alias, or an assembly routine that declares no size) takes the
// size of a sized symbol at the same address, or else reaches to the next
// function. The functions must not overlap and must cover every word of ARM
// code ($a mapping symbols) but the zero words of alignment padding between
// two functions, which no entry describes; Thumb code is refused.
//
// Each function must have the form the system's unwinder reverses (its
// documentation of ARM prologs and epilogs):
//   - its prolog is the leading run of prolog forms (ArmCode.h) from its
//     first instruction: one push (stmdb sp!, {...}, sp not among them),
//     then allocations (sub sp, sp, #n);
//   - after the prolog, no instruction takes stack or writes sp but the
//     epilogs, and it leaves only through them: each one contiguous run of
//     the unlink (add sp, sp, #n) releasing what the prolog allocated (and
//     the slots of argument registers r0-r3 that its push took for stack),
//     then ldmia sp!, {...} restoring the rest of the push with pc in place
//     of lr, or restoring it as pushed and then bx lr (or mov pc, lr); a
//     conditional epilog is the restore with pc alone. Nothing comes between
//     the parts, no branch enters an epilog past its first instruction, and
//     no return or jump to another routine leaves with the frame in place
//     (so no tail call from a function with a frame);
//   - it changes none of the registers its caller keeps (r4-r11, lr) that
//     its prolog does not save. A function without a frame may return, or
//     jump to another routine, anywhere.
// So a compiler that moves a push or an allocation away from the function's
// start, saves or restores registers in a form the unwinder does not know
// (say "str lr, [sp, #-4]!" or "ldr pc, [sp], #4"), or jumps to another
// routine after the restore, fails here. One exception keeps assembly
// routines that test their arguments before they save anything: a function
// whose first instructions write no sp at all may start its prolog later; it
// is then described by two entries, the part before the prolog (no prolog,
// no frame) and the part from it. That is exact only if the second part is
// entered at its start: no branch of the first part lands past it, the first
// part has no computed jump, and the second part never branches back into
// the first.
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
