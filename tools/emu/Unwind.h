// Unwinding a fault inside a loaded image to the code that called into it,
// as the system's exception dispatcher does with the image's exception data
// (pe/ExceptionData.h): frame by frame, each function's prolog undone, until
// the program counter leaves the image.
//
// For a frame at pc in a function whose entry starts at S with a prolog of
// P instructions, with the epilogs of the system's forms (pe/ArmCode.h; the
// converter refuses any other):
//   - in the faulting frame, if pc is at an instruction that gives stack
//     back (add sp, sp, #n, pop, ldr rt, [sp], #n) or returns through lr
//     (bx lr, mov pc, lr), the function is in its epilog: the rest of the
//     epilog is carried out instead, up to the pop that loads pc or the
//     return, which give the return address;
//   - otherwise the first min(P, (pc - S) / 4) prolog instructions have run
//     (all of them in the frames of callers, which stand at a call) and are
//     undone in reverse: a push reloads its registers from the stack and
//     raises sp, an allocation raises sp.
// The return address is then the restored lr (or the pc an epilog loaded);
// a caller's frame is looked up by the address of its call, return address - 4.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ExceptionData.h"

namespace korvel::emu {

struct RegisterSet {
  uint32_t Pc = 0;
  uint32_t Sp = 0;
  uint32_t Lr = 0;
  std::array<uint32_t, 8> R4To11{};  // the callee-saved registers r4..r11

  bool operator==(const RegisterSet&) const = default;
};

// The word at an emulated address, or nothing when it cannot be read.
using MemoryReader = std::function<std::optional<uint32_t>(uint32_t address)>;

struct UnwoundFrame {
  uint32_t Pc = 0;        // where the frame stood (the fault, or a return address)
  uint32_t Sp = 0;
  uint32_t Function = 0;  // address of the entry that described it
};

struct UnwindResult {
  // The caller's registers at the return from the image: Pc (= Lr) is the
  // return address, Sp and r4..r11 as the caller had them. Set on success.
  std::optional<RegisterSet> Caller;
  std::vector<UnwoundFrame> Frames;  // the image's frames, innermost first
  std::string Error;                  // why unwinding stopped, when Caller is empty
};

// At most this many frames are unwound inside the image.
inline constexpr size_t kMaxUnwindFrames = 256;

// table: the image's exception entries (RVAs); the image is loaded at
// [imageBase, imageEnd). regs: the registers at the fault, or, with atFault
// false, those of a frame that stands at a call, regs.Pc its return address
// (the image's code called out of it: another image, an import's thunk).
UnwindResult UnwindToCaller(const std::vector<pe::RuntimeFunction>& table, uint32_t imageBase, uint32_t imageEnd,
                            RegisterSet regs, const MemoryReader& read, bool atFault = true);

}  // namespace korvel::emu
