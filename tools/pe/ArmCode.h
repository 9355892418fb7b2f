// What the exception data and its users need to know about ARM instructions
// (ARM state, ARMv5T): the prolog forms that the system's unwinder reverses,
// the instructions that give the stack back, returns, the registers an
// instruction writes, and direct branch targets. Shared by the converter's
// gate and the emulator's unwinder, so that both read prologs and epilogs
// the same way.
//
// A prolog, as the system's ARM calling convention lays it out, is a run of
//   stmdb sp!, {registers}    (push; sp may be listed only as the lowest register)
//   sub sp, sp, #n            (stack allocation, n a multiple of 4)
// at the start of a function, with nothing in between. An epilog is one
// contiguous run that ends the function: the stack unlink (add sp, sp, #n)
// if the prolog allocated, then either the restore of multiple registers that
// also loads pc (ldmia sp!, {..., pc}), or the restore and then the copy of
// lr to pc (bx lr, mov pc, lr); FunctionTable.h gives the exact rule.
#pragma once

#include <cstdint>
#include <optional>

namespace korvel::pe::arm {

inline constexpr uint32_t kSp = 13;
inline constexpr uint32_t kLr = 14;
inline constexpr uint32_t kPc = 15;

// One prolog instruction: a push of Registers (a 16-bit mask; stored in
// ascending register order upwards from the new sp) or an allocation of
// Bytes below sp.
struct PrologStep {
  enum class Kind { Push, Allocate } Op = Kind::Push;
  uint16_t Registers = 0;
  uint32_t Bytes = 0;  // Push: 4 per register; Allocate: the amount

  bool operator==(const PrologStep&) const = default;
};

// The step an unconditional instruction word is, if it is one of the prolog
// forms above.
std::optional<PrologStep> DecodePrologStep(uint32_t word);

// An instruction that raises sp (any condition): a pop (ldm sp!, {registers}),
// a load with post-increment (ldr rt, [sp], #n), or an unlink
// (add sp, sp, #n). Loads fill Registers from the old sp upwards.
struct StackRelease {
  enum class Kind { Pop, Load, Unlink } Op = Kind::Pop;
  uint16_t Registers = 0;
  uint32_t Bytes = 0;
  bool Conditional = false;
};
std::optional<StackRelease> DecodeStackRelease(uint32_t word);

// Whether the instruction returns through lr: bx lr or mov pc, lr (any condition).
bool IsReturn(uint32_t word);

inline bool IsConditional(uint32_t word) { return (word >> 28) != 0xE; }

// The registers an instruction may write, as a 16-bit mask: destinations,
// loaded registers, written-back base registers, pc for branches and lr for
// calls. An encoding it does not know gives 0xFFFF, so that a check built on
// it errs on the safe side.
uint16_t WrittenRegisters(uint32_t word);

// The target of a direct branch or call (b, bl, blx immediate) at address.
std::optional<uint32_t> DecodeDirectBranch(uint32_t word, uint32_t address);

// Whether the instruction computes pc from pc or from a register offset
// (a jump table: "ldr pc, [pc, rN, lsl #2]", "add pc, pc, rN"): its targets
// cannot be known from the code.
bool IsComputedJump(uint32_t word);

}  // namespace korvel::pe::arm
