#include "ArmCode.h"

#include <bit>

namespace korvel::pe::arm {
namespace {

constexpr uint16_t Bit(uint32_t reg) { return static_cast<uint16_t>(1u << reg); }
constexpr uint16_t Bits(uint32_t a, uint32_t b) { return static_cast<uint16_t>(Bit(a) | Bit(b)); }
constexpr uint16_t kUnknown = 0xFFFF;

constexpr uint32_t Rn(uint32_t w) { return (w >> 16) & 15; }
constexpr uint32_t Rd(uint32_t w) { return (w >> 12) & 15; }
constexpr bool BitSet(uint32_t w, uint32_t bit) { return ((w >> bit) & 1) != 0; }

// The value of a data-processing immediate: 8 bits rotated right by twice the rotation field.
uint32_t RotatedImmediate(uint32_t w) { return std::rotr(w & 0xFFu, static_cast<int>(2 * ((w >> 8) & 15))); }

uint32_t Popcount(uint16_t mask) { return static_cast<uint32_t>(std::popcount(mask)); }

// and, eor, sub, ... mvn write Rd; tst, teq, cmp and cmn only set flags.
uint16_t DataProcessingWrites(uint32_t w) {
  const uint32_t opcode = (w >> 21) & 15;
  return opcode >= 8 && opcode <= 11 ? 0 : Bit(Rd(w));
}

// Single loads and stores: the written-back base (post-indexed, or "!") and a loaded register.
uint16_t TransferWrites(uint32_t w) {
  uint16_t written = 0;
  if (!BitSet(w, 24) || BitSet(w, 21)) written |= Bit(Rn(w));
  if (BitSet(w, 20)) written |= Bit(Rd(w));
  return written;
}

}  // namespace

std::optional<PrologStep> DecodePrologStep(uint32_t word) {
  if ((word & 0xFFFF0000) == 0xE92D0000) {  // stmdb sp!, {...}
    const auto registers = static_cast<uint16_t>(word & 0xFFFF);
    const bool spNotLowest = (registers & Bit(kSp)) != 0 && (registers & (Bit(kSp) - 1u)) != 0;
    if (registers == 0 || (registers & Bit(kPc)) != 0 || spNotLowest) return std::nullopt;
    return PrologStep{PrologStep::Kind::Push, registers, 4 * Popcount(registers)};
  }
  if ((word & 0xFFFFF000) == 0xE24DD000) {  // sub sp, sp, #n
    const uint32_t bytes = RotatedImmediate(word);
    if (bytes == 0 || bytes % 4 != 0) return std::nullopt;
    return PrologStep{PrologStep::Kind::Allocate, 0, bytes};
  }
  return std::nullopt;
}

std::optional<StackRelease> DecodeStackRelease(uint32_t word) {
  const uint32_t cond = word >> 28;
  if (cond == 0xF) return std::nullopt;
  StackRelease release;
  release.Conditional = cond != 0xE;
  if ((word & 0x0FFF0000) == 0x08BD0000) {  // ldmia sp!, {...}
    release.Op = StackRelease::Kind::Pop;
    release.Registers = static_cast<uint16_t>(word & 0xFFFF);
    if (release.Registers == 0 || (release.Registers & Bit(kSp)) != 0) return std::nullopt;
    release.Bytes = 4 * Popcount(release.Registers);
    return release;
  }
  if ((word & 0x0FFF0000) == 0x049D0000) {  // ldr rt, [sp], #+n
    if (Rd(word) == kSp || (word & 0xFFF) == 0) return std::nullopt;
    release.Op = StackRelease::Kind::Load;
    release.Registers = Bit(Rd(word));
    release.Bytes = word & 0xFFF;
    return release;
  }
  if ((word & 0x0FFFF000) == 0x028DD000) {  // add sp, sp, #n
    release.Op = StackRelease::Kind::Unlink;
    release.Bytes = RotatedImmediate(word);
    return release;
  }
  return std::nullopt;
}

bool IsReturn(uint32_t word) {
  if ((word >> 28) == 0xF) return false;
  return (word & 0x0FFFFFFF) == 0x012FFF1E || (word & 0x0FFFFFFF) == 0x01A0F00E;  // bx lr, mov pc, lr
}

uint16_t WrittenRegisters(uint32_t w) {
  if ((w >> 28) == 0xF) {
    if ((w & 0xFE000000) == 0xFA000000) return Bits(kPc, kLr);  // blx <label>
    if ((w & 0xFD70F000) == 0xF550F000) return 0;                   // pld
    return kUnknown;
  }
  switch ((w >> 25) & 7) {
    case 0:
      if ((w & 0x90) == 0x90) {
        if ((w & 0x60) == 0) {
          if ((w & 0x0FB00FF0) == 0x01000090) return Bit(Rd(w));  // swp, swpb
          if ((w & 0x0F0000F0) == 0x00000090) {                   // mul, mla; the long forms also RdLo
            return BitSet(w, 23) ? Bits(Rn(w), Rd(w)) : Bit(Rn(w));
          }
          return kUnknown;
        }
        // ldrh, strh, ldrsb, ldrsh, ldrd, strd
        uint16_t written = 0;
        if (!BitSet(w, 24) || BitSet(w, 21)) written |= Bit(Rn(w));
        if (BitSet(w, 20)) {
          written |= Bit(Rd(w));
        } else if ((w & 0x60) == 0x40) {  // ldrd
          written |= Bits(Rd(w), (Rd(w) + 1) & 15);
        }
        return written;
      }
      if ((w & 0x01900000) == 0x01000000) {  // the opcode space of tst..cmn without S
        if ((w & 0x0FFFFFD0) == 0x012FFF10) return BitSet(w, 5) ? Bits(kPc, kLr) : Bit(kPc);  // bx, blx
        if ((w & 0x0FBF0FFF) == 0x010F0000) return Bit(Rd(w));                                    // mrs
        if ((w & 0x0FB0FFF0) == 0x0120F000) return 0;                                             // msr
        if ((w & 0x0FFF0FF0) == 0x016F0F10) return Bit(Rd(w));                                    // clz
        if ((w & 0x0FF000F0) == 0x01200070) return 0;                                             // bkpt
        return kUnknown;
      }
      return DataProcessingWrites(w);
    case 1:
      if ((w & 0x0FB00000) == 0x03000000) return Bit(Rd(w));  // movw, movt (ARMv6T2)
      if ((w & 0x01900000) == 0x01000000) return (w & 0x0FB0F000) == 0x0320F000 ? 0 : kUnknown;  // msr #imm
      return DataProcessingWrites(w);
    case 2:
      return TransferWrites(w);
    case 3:
      return BitSet(w, 4) ? kUnknown : TransferWrites(w);
    case 4: {
      uint16_t written = BitSet(w, 21) ? Bit(Rn(w)) : 0;
      if (BitSet(w, 20)) written |= static_cast<uint16_t>(w & 0xFFFF);
      return written;
    }
    case 5:
      return BitSet(w, 24) ? Bits(kPc, kLr) : Bit(kPc);
    case 6:
      if ((w & 0x0FF00000) == 0x0C500000) return Bits(Rd(w), Rn(w));  // mrrc
      if ((w & 0x0FF00000) == 0x0C400000) return 0;                        // mcrr
      return BitSet(w, 21) ? Bit(Rn(w)) : 0;                               // ldc, stc
    default:
      if (BitSet(w, 24)) return 0;                                           // swi
      if ((w & 0x00100010) == 0x00100010) return Rd(w) == kPc ? 0 : Bit(Rd(w));  // mrc (to pc: the flags)
      return 0;                                                              // cdp, mcr
  }
}

std::optional<uint32_t> DecodeDirectBranch(uint32_t word, uint32_t address) {
  // The 24-bit word offset, sign-extended.
  const uint32_t offset = ((word & 0x00FFFFFF) ^ 0x00800000) - 0x00800000;
  if ((word >> 28) != 0xF && (word & 0x0E000000) == 0x0A000000) return address + 8 + (offset << 2);  // b, bl
  if ((word & 0xFE000000) == 0xFA000000) return address + 8 + (offset << 2) + (BitSet(word, 24) ? 2u : 0u);  // blx
  return std::nullopt;
}

bool IsComputedJump(uint32_t w) {
  if ((w >> 28) == 0xF || Rd(w) != kPc) return false;
  const uint32_t group = (w >> 25) & 7;
  if ((group == 2 || group == 3) && BitSet(w, 20)) return Rn(w) == kPc || group == 3;  // ldr pc, [...]
  if (group == 0 && (w & 0x90) == 0x90) return false;  // not data processing
  if (group == 0 || group == 1) {
    const uint32_t opcode = (w >> 21) & 15;
    const bool usesRn = opcode != 13 && opcode != 15;  // all but mov and mvn
    return opcode >= 8 && opcode <= 11 ? false : usesRn && Rn(w) == kPc;
  }
  return false;
}

}  // namespace korvel::pe::arm
