#include "Unwind.h"

#include <algorithm>

#include "ArmCode.h"
#include "Hex.h"

namespace korvel::emu {
namespace {

namespace arm = pe::arm;
using pe::Hex;

constexpr uint32_t kMaxEpilog = 16;

// The register file that a frame's unwinding reads and writes.
struct Frame {
  uint32_t Registers[16] = {};
  uint32_t& Sp() { return Registers[arm::kSp]; }
  uint32_t& Lr() { return Registers[arm::kLr]; }
};

class Unwinder {
 public:
  Unwinder(uint32_t base, const MemoryReader& read) : base_(base), read_(read) {}

  // Unwinds one frame of the function described by entry, standing at pc.
  // Returns the return address, or an error in error_.
  std::optional<uint32_t> Step(const pe::RuntimeFunction& entry, uint32_t pc, bool faulting, Frame& frame) {
    const uint32_t start = base_ + entry.Rva;
    if (faulting) {
      const std::optional<uint32_t> word = Read(pc);
      if (!word) return std::nullopt;
      if (arm::DecodeStackRelease(*word) || arm::IsReturn(*word)) return FinishEpilog(pc, frame);
    }
    const uint32_t executed = std::min(entry.PrologLength, (pc - start) / 4);
    std::vector<arm::PrologStep> steps;
    for (uint32_t i = 0; i < executed; ++i) {
      const std::optional<uint32_t> word = Read(start + 4 * i);
      if (!word) return std::nullopt;
      const std::optional<arm::PrologStep> step = arm::DecodePrologStep(*word);
      if (!step) {
        error_ = "the prolog instruction at " + Hex(start + 4 * i) + " is not one the unwinder reverses";
        return std::nullopt;
      }
      steps.push_back(*step);
    }
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
      if (step->Op == arm::PrologStep::Kind::Push && !Load(step->Registers, frame)) return std::nullopt;
      frame.Sp() += step->Bytes;
    }
    return frame.Lr();
  }

  const std::string& Error() const { return error_; }

 private:
  std::optional<uint32_t> Read(uint32_t address) {
    const std::optional<uint32_t> word = read_(address);
    if (!word) error_ = "cannot read the word at " + Hex(address);
    return word;
  }

  // Loads the registers of mask from the stack, ascending from sp; sp itself stays.
  bool Load(uint16_t mask, Frame& frame) {
    uint32_t at = frame.Sp();
    for (uint32_t r = 0; r < 16; ++r) {
      if ((mask & (1u << r)) == 0) continue;
      const std::optional<uint32_t> value = Read(at);
      if (!value) return false;
      if (r != arm::kSp) frame.Registers[r] = *value;
      at += 4;
    }
    return true;
  }

  // Carries out the epilog from pc on: the releases, up to the one that
  // loads pc or the return through lr, whose address it gives.
  std::optional<uint32_t> FinishEpilog(uint32_t pc, Frame& frame) {
    for (uint32_t a = pc; a - pc < 4 * kMaxEpilog; a += 4) {
      const std::optional<uint32_t> word = Read(a);
      if (!word) return std::nullopt;
      if (arm::IsReturn(*word)) return frame.Lr();
      const std::optional<arm::StackRelease> release = arm::DecodeStackRelease(*word);
      if (!release) {
        error_ = "the epilog at " + Hex(pc) + " goes on at " + Hex(a) + " with neither a release nor the return";
        return std::nullopt;
      }
      if (!Load(release->Registers, frame)) return std::nullopt;
      frame.Sp() += release->Bytes;
      if ((release->Registers & (1u << arm::kPc)) != 0) return frame.Registers[arm::kPc];
    }
    error_ = "an epilog of more than " + std::to_string(kMaxEpilog) + " instructions at " + Hex(pc);
    return std::nullopt;
  }

  uint32_t base_;
  const MemoryReader& read_;
  std::string error_;
};

}  // namespace

UnwindResult UnwindToCaller(const std::vector<pe::RuntimeFunction>& table, uint32_t imageBase, uint32_t imageEnd,
                            RegisterSet regs, const MemoryReader& read, bool atFault) {
  UnwindResult result;
  Frame frame;
  frame.Sp() = regs.Sp;
  frame.Lr() = regs.Lr;
  std::copy(regs.R4To11.begin(), regs.R4To11.end(), frame.Registers + 4);
  uint32_t pc = regs.Pc;
  Unwinder unwinder(imageBase, read);
  const auto fail = [&](const std::string& why) {
    result.Error = why;
    return result;
  };
  for (size_t depth = 0; depth <= kMaxUnwindFrames; ++depth) {
    if (pc < imageBase || pc >= imageEnd) {
      RegisterSet caller;
      caller.Pc = pc;
      caller.Lr = pc;
      caller.Sp = frame.Sp();
      std::copy(frame.Registers + 4, frame.Registers + 12, caller.R4To11.begin());
      result.Caller = caller;
      return result;
    }
    if (depth == kMaxUnwindFrames) break;
    if ((pc & 3) != 0) return fail("pc " + Hex(pc) + " in the image is not an ARM instruction address");
    const bool faulting = depth == 0 && atFault;
    // A caller stands after its call: the call is what belongs to its function.
    const uint32_t rva = (faulting ? pc : pc - 4) - imageBase;
    const auto entry = std::upper_bound(table.begin(), table.end(), rva,
                                        [](uint32_t a, const pe::RuntimeFunction& f) { return a < f.Rva; });
    if (entry == table.begin() || rva >= (entry - 1)->EndRva()) {
      return fail("pc " + Hex(pc) + " lies in no function of the exception data");
    }
    const pe::RuntimeFunction& function = *(entry - 1);
    if (!function.ThirtyTwoBit) return fail("pc " + Hex(pc) + " lies in Thumb code, which is not unwound");
    result.Frames.push_back({pc, frame.Sp(), imageBase + function.Rva});
    const uint32_t sp = frame.Sp();
    const std::optional<uint32_t> returnAddress = unwinder.Step(function, pc, faulting, frame);
    if (!returnAddress) return fail("frame at " + Hex(pc) + ": " + unwinder.Error());
    if (frame.Sp() < sp) return fail("frame at " + Hex(pc) + " unwinds to a lower stack pointer");
    pc = *returnAddress;
    frame.Lr() = pc;
  }
  return fail("more than " + std::to_string(kMaxUnwindFrames) + " frames in the image");
}

}  // namespace korvel::emu
