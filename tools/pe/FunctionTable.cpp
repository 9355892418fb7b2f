#include "FunctionTable.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "ArmCode.h"
#include "Hex.h"

namespace korvel::pe {
namespace {

struct Function {
  uint32_t Start = 0;
  uint32_t End = 0;
  std::string Name;
  bool Sized = false;
};

// A stretch of a function described by one entry.
struct Part {
  uint32_t Start = 0;
  uint32_t End = 0;
  uint32_t Prolog = 0;  // instructions
  size_t Function = 0;  // index into the function list
  bool Second = false;  // the part from a late prolog
};

// One executable section: its words, and which of them are ARM code.
class Code {
 public:
  Code(const elf::File& elf, const elf::Section& section)
      : section_(section), marks_(elf::MappingMarks(elf, section)) {}

  uint32_t Begin() const { return section_.Header.sh_addr; }
  uint32_t End() const { return section_.Header.sh_addr + section_.Header.sh_size; }
  const std::string& Name() const { return section_.Name; }

  // The state ('a', 't', 'd', or 0 before the first mark) of the byte at address.
  char StateAt(uint32_t address) const {
    char state = 0;
    for (const auto& [at, kind] : marks_) {
      if (at > address) break;
      state = kind;
    }
    return state;
  }
  bool IsArm(uint32_t address) const { return StateAt(address) == 'a'; }

  uint32_t Word(uint32_t address) const {
    uint32_t word = 0;
    std::memcpy(&word, section_.Data.data() + (address - Begin()), 4);
    return word;
  }

  // The ranges of each state, in address order.
  std::vector<std::pair<uint32_t, uint32_t>> Ranges(char state) const {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (size_t m = 0; m < marks_.size(); ++m) {
      if (marks_[m].second != state) continue;
      const uint32_t from = std::max(marks_[m].first, Begin());
      const uint32_t to = m + 1 < marks_.size() ? std::min(marks_[m + 1].first, End()) : End();
      if (from < to) ranges.emplace_back(from, to);
    }
    return ranges;
  }

 private:
  const elf::Section& section_;
  std::vector<std::pair<uint32_t, char>> marks_;
};

class Builder {
 public:
  Builder(const elf::File& elf, uint32_t base) : elf_(elf), base_(base) {}

  FunctionTable Run() {
    for (const elf::Section& s : elf_.Sections()) {
      if (!s.Loaded() || !s.Executable() || s.Header.sh_size == 0) continue;
      if (s.Data.size() != s.Header.sh_size) {
        Error("section " + s.Name + ": executable but holds no data");
        continue;
      }
      TakeSection(s);
    }
    std::sort(parts_.begin(), parts_.end(), [](const Part& a, const Part& b) { return a.Start < b.Start; });
    CheckBranches();
    for (const Part& p : parts_) {
      const Function& f = functions_[p.Function];
      RuntimeFunction entry;
      entry.Rva = p.Start - base_;
      entry.PrologLength = p.Prolog;
      entry.FunctionLength = (p.End - p.Start) / 4;
      if (entry.FunctionLength > kMaxFunctionLength) {
        Error(f.Name + ": " + std::to_string(entry.FunctionLength) + " instructions do not fit an entry");
      }
      table_.Entries.push_back(entry);
      table_.Names.push_back(p.Second ? f.Name + " (from its prolog)" : f.Name);
    }
    if (table_.Entries.empty() && table_.Errors.empty()) Error("the image has no functions");
    return std::move(table_);
  }

 private:
  void Error(std::string text) { table_.Errors.push_back(std::move(text)); }

  std::string Place(const Function& f, uint32_t address, uint32_t word) const {
    char text[64];
    std::snprintf(text, sizeof text, "+0x%X (%08X)", address - f.Start, word);
    return f.Name + text;
  }

  void TakeSection(const elf::Section& section) {
    codes_.push_back(std::make_unique<Code>(elf_, section));
    const Code& code = *codes_.back();
    for (const auto& [from, to] : code.Ranges('t')) {
      Error("Thumb code at " + Hex(from) + " in " + section.Name + ": the exception data describe ARM code only");
    }
    // Function symbols by address; the largest size at an address wins, names prefer a global one.
    std::map<uint32_t, Function> byStart;
    for (const elf::Symbol& sym : elf_.Symbols()) {
      if (sym.Type() != STT_FUNC || sym.Raw.st_shndx != section.Index) continue;
      if ((sym.Raw.st_value & 1) != 0) continue;  // Thumb: refused with the code above
      const auto [it, added] = byStart.try_emplace(sym.Raw.st_value);
      Function& f = it->second;
      if (added) f.Start = f.End = sym.Raw.st_value;
      if (f.Name.empty() || (sym.Binding() == STB_GLOBAL && sym.Raw.st_size >= f.End - f.Start)) f.Name = sym.Name;
      if (sym.Raw.st_size > 0 && sym.Raw.st_size > f.End - f.Start) {
        f.End = f.Start + sym.Raw.st_size;
        f.Sized = true;
      }
    }
    std::vector<Function> list;
    for (auto& [start, f] : byStart) list.push_back(f);
    for (size_t i = 0; i < list.size(); ++i) {
      Function& f = list[i];
      if (!f.Sized) f.End = i + 1 < list.size() ? list[i + 1].Start : code.End();  // to the next function
      if (f.Start < code.Begin() || f.End > code.End() || f.Start % 4 != 0 || f.End % 4 != 0) {
        Error(f.Name + " at " + Hex(f.Start) + " of " + std::to_string(f.End - f.Start) + " bytes is not whole " +
              "ARM instructions within " + section.Name);
        f.End = f.Start;
      } else if (i + 1 < list.size() && f.End > list[i + 1].Start) {
        Error(f.Name + " at " + Hex(f.Start) + " overlaps " + list[i + 1].Name + " at " + Hex(list[i + 1].Start));
        f.End = list[i + 1].Start;
      }
    }
    // Every word of ARM code belongs to a function, where the unwinder can
    // find it, but the zero words that the linker puts between two functions
    // to align the second: padding, which no code reaches.
    size_t next = 0;
    for (const auto& [from, to] : code.Ranges('a')) {
      bool inGap = false;  // one message per stretch without a function
      for (uint32_t a = from & ~3u; a < to; a += 4) {
        while (next < list.size() && list[next].End <= a) ++next;
        const bool covered = next < list.size() && list[next].Start <= a;
        const bool padding = !covered && next > 0 && next < list.size() && a >= code.Begin() &&
                             a + 4 <= code.End() && code.Word(a) == 0;
        if (!covered && !padding && !inGap) {
          Error("ARM code at " + Hex(a) + " in " + section.Name + " belongs to no function");
        }
        inGap = !covered && !padding;
      }
    }
    for (Function& f : list) {
      if (f.End == f.Start) continue;
      functions_.push_back(f);
      TakeFunction(code, functions_.size() - 1);
    }
  }

  // The number of prolog forms from address on, within the function.
  uint32_t PrologAt(const Code& code, uint32_t address, uint32_t end) const {
    uint32_t count = 0;
    while (address + 4 * count < end && code.IsArm(address + 4 * count) &&
           arm::DecodePrologStep(code.Word(address + 4 * count))) {
      ++count;
    }
    return count;
  }

  void TakeFunction(const Code& code, size_t index) {
    const Function& f = functions_[index];
    if (!code.IsArm(f.Start)) {
      Error(f.Name + " at " + Hex(f.Start) + " does not start with ARM code");
      return;
    }
    Part part{f.Start, f.End, PrologAt(code, f.Start, f.End), index, false};
    if (part.Prolog > kMaxPrologLength) {
      Error(f.Name + ": a prolog of " + std::to_string(part.Prolog) + " instructions does not fit an entry");
    }
    bool stackTouched = part.Prolog > 0;
    std::optional<Part> first;
    for (uint32_t a = part.Start + 4 * part.Prolog; a < f.End; a += 4) {
      if (!code.IsArm(a)) continue;
      const uint32_t word = code.Word(a);
      if (arm::DecodeStackRelease(word)) {
        stackTouched = true;
        continue;
      }
      if ((arm::WrittenRegisters(word) & (1u << arm::kSp)) == 0) continue;
      if (!first && !stackTouched && arm::DecodePrologStep(word)) {
        first = Part{part.Start, a, 0, index, false};
        part = Part{a, f.End, PrologAt(code, a, f.End), index, true};
        stackTouched = true;
        a += 4 * (part.Prolog - 1);
        continue;
      }
      Error(Place(f, a, word) + ": takes stack or sets sp outside the prolog, where the system's unwinder " +
            "would not undo it (the prolog forms are stmdb sp!, {...} and sub sp, sp, #n at the function's start)");
      return;
    }
    if (first) {
      for (uint32_t a = first->Start; a < first->End; a += 4) {
        if (!code.IsArm(a)) continue;
        if (arm::IsComputedJump(code.Word(a))) {
          Error(Place(f, a, code.Word(a)) + ": a computed jump before the prolog, which may enter the code "
                "after it without the frame");
        }
      }
      if (!CheckFrame(code, *first)) return;
      parts_.push_back(*first);
    }
    if (!CheckFrame(code, part)) return;
    parts_.push_back(part);
  }

  // The frame that a part's prolog builds: the registers it saves and the
  // bytes it allocates below them. Nothing if the prolog is not one push
  // without sp followed by allocations, the order the epilog undoes.
  struct Frame {
    uint16_t Saved = 0;
    uint32_t Allocated = 0;
  };
  std::optional<Frame> PrologFrame(const Code& code, const Part& p) {
    const Function& f = functions_[p.Function];
    Frame frame;
    for (uint32_t i = 0; i < p.Prolog; ++i) {
      const uint32_t a = p.Start + 4 * i;
      const arm::PrologStep step = *arm::DecodePrologStep(code.Word(a));
      if (step.Op == arm::PrologStep::Kind::Allocate) {
        frame.Allocated += step.Bytes;
        continue;
      }
      if (frame.Saved != 0 || frame.Allocated != 0 || (step.Registers & (1u << arm::kSp)) != 0) {
        Error(Place(f, a, code.Word(a)) + ": a prolog not of the system's form, which its epilogs undo " +
              "(one stmdb sp!, {...} without sp, then sub sp, sp, #n as needed)");
        return std::nullopt;
      }
      frame.Saved = step.Registers;
    }
    return frame;
  }

  // The end of the epilog that starts at `at` with a stack release, or
  // nothing (after the error) if it is not one that undoes `frame`:
  //   add sp, sp, #n ...    the unlink, releasing exactly what the prolog allocated
  //   ldmia sp!, {S', pc}   with S' the saved registers but lr, or
  //   ldmia sp!, {S}        the saved registers, then bx lr or mov pc, lr
  // (just the return when nothing was saved). A conditional epilog is the
  // restore with the return alone.
  std::optional<uint32_t> EpilogEnd(const Code& code, const Part& p, uint32_t at, const Frame& frame) {
    const Function& f = functions_[p.Function];
    const uint32_t start = at;
    const auto refuse = [&](const std::string& why) -> std::optional<uint32_t> {
      Error(Place(f, start, code.Word(start)) + ": an epilog that the system's unwinder does not read: " + why +
            " (add sp, sp, #n, then ldmia sp!, {..., pc}, or ldmia sp!, {..., lr} then bx lr)");
      return std::nullopt;
    };
    const auto next = [&](uint32_t a) {
      return a < p.End && code.IsArm(a) ? std::optional(code.Word(a)) : std::nullopt;
    };
    uint32_t released = 0;
    for (std::optional<uint32_t> w = next(at); w; w = next(at)) {
      const auto release = arm::DecodeStackRelease(*w);
      if (!release || release->Op != arm::StackRelease::Kind::Unlink) break;
      if (release->Conditional) return refuse("a conditional stack unlink");
      released += release->Bytes;
      at += 4;
    }
    // The compiler may take stack by pushing argument registers too (push
    // {r0, r4, lr} for 4 bytes); the unlink then also releases their slots,
    // the lowest of the push, and they are not restored.
    uint16_t saved = frame.Saved;
    bool unlinked = released >= frame.Allocated;
    for (uint32_t skipped = 0; unlinked && skipped < released - frame.Allocated; skipped += 4) {
      const uint16_t lowest = saved & static_cast<uint16_t>(-saved);
      unlinked = (lowest & 0x000F) != 0;  // r0-r3, which the caller does not keep
      saved &= static_cast<uint16_t>(~lowest);
    }
    if (!unlinked) {
      return refuse("it releases " + std::to_string(released) + " bytes, the prolog allocates " +
                    std::to_string(frame.Allocated));
    }
    const uint16_t lr = 1u << arm::kLr, pc = 1u << arm::kPc;
    uint16_t restored = 0;
    if (saved != 0) {
      const std::optional<uint32_t> w = next(at);
      const auto release = w ? arm::DecodeStackRelease(*w) : std::nullopt;
      if (!release || release->Op != arm::StackRelease::Kind::Pop) {
        return refuse("the registers are not restored by one ldmia sp!, {...}");
      }
      if (release->Conditional && at != start) return refuse("a conditional restore after the unlink");
      restored = release->Registers;
      at += 4;
      if ((saved & lr) != 0 && restored == static_cast<uint16_t>((saved & ~lr) | pc)) return at;
      if (restored != saved) return refuse("it restores other registers than the prolog saves");
      if (release->Conditional) return refuse("a conditional restore without the return");
    }
    const std::optional<uint32_t> w = next(at);
    if (!w || !arm::IsReturn(*w) || arm::IsConditional(*w)) {
      return refuse(saved != 0 ? "the restore is not followed at once by the return"
                               : "the unlink is not followed at once by the return");
    }
    return at + 4;
  }

  // Whether a part leaves only through epilogs that undo its frame, and
  // changes no register that the caller keeps (r4-r11, lr) without saving it
  // first: then the system's unwinder finds the caller's registers at every
  // instruction. A part without a frame may return or jump to another
  // routine anywhere.
  bool CheckFrame(const Code& code, const Part& p) {
    const Function& f = functions_[p.Function];
    const std::optional<Frame> frame = PrologFrame(code, p);
    if (!frame) return false;
    const bool framed = p.Prolog > 0;
    constexpr uint16_t kCallerKept = 0x0FF0 | (1u << arm::kLr);
    std::vector<uint32_t> insideEpilogs;  // every epilog instruction but the first
    for (uint32_t a = p.Start + 4 * p.Prolog; a < p.End; a += 4) {
      if (!code.IsArm(a)) continue;
      const uint32_t word = code.Word(a);
      if (arm::DecodeStackRelease(word)) {
        if (!framed) {
          Error(Place(f, a, word) + ": gives back stack in code without a frame");
          return false;
        }
        const std::optional<uint32_t> end = EpilogEnd(code, p, a, *frame);
        if (!end) return false;
        for (uint32_t e = a + 4; e < *end; e += 4) insideEpilogs.push_back(e);
        a = *end - 4;
        continue;
      }
      if (framed && arm::IsReturn(word)) {
        Error(Place(f, a, word) + ": returns with its frame in place; the return belongs at the end of an epilog");
        return false;
      }
      const uint16_t written = arm::WrittenRegisters(word);
      if (const uint16_t unsaved = written & kCallerKept & ~frame->Saved; unsaved != 0) {
        const uint32_t reg = static_cast<uint32_t>(std::countr_zero(unsaved));
        Error(Place(f, a, word) + ": writes " + (reg == arm::kLr ? std::string("lr") : "r" + std::to_string(reg)) +
              ", which the prolog does not save: the unwinder would give the caller another value");
        return false;
      }
      const std::optional<uint32_t> branch = arm::DecodeDirectBranch(word, a);
      const bool call = (written & (1u << arm::kLr)) != 0;
      const bool within = branch && *branch >= f.Start && *branch < f.End;
      if (framed && (written & (1u << arm::kPc)) != 0 && !call && !within && !arm::IsComputedJump(word)) {
        Error(Place(f, a, word) + ": jumps to another routine with its frame in place; a function with a frame " +
              "leaves through an epilog");
        return false;
      }
    }
    // The epilog is entered at its start only: elsewhere the frame would be half undone.
    for (uint32_t a = p.Start; a < p.End; a += 4) {
      if (!code.IsArm(a)) continue;
      const std::optional<uint32_t> branch = arm::DecodeDirectBranch(code.Word(a), a);
      if (branch && std::find(insideEpilogs.begin(), insideEpilogs.end(), *branch) != insideEpilogs.end()) {
        Error(Place(f, a, code.Word(a)) + ": branches into the middle of the epilog at " + Hex(*branch));
        return false;
      }
    }
    return true;
  }

  const Part* PartAt(uint32_t address) const {
    const auto it = std::upper_bound(parts_.begin(), parts_.end(), address,
                                     [](uint32_t a, const Part& p) { return a < p.Start; });
    if (it == parts_.begin()) return nullptr;
    const Part& p = *(it - 1);
    return address < p.End ? &p : nullptr;
  }

  void CheckBranches() {
    for (const auto& code : codes_) {
      for (const auto& [from, to] : code->Ranges('a')) {
        for (uint32_t a = (from + 3) & ~3u; a + 4 <= to; a += 4) {
          const uint32_t word = code->Word(a);
          const std::optional<uint32_t> branch = arm::DecodeDirectBranch(word, a);
          if (!branch) continue;
          const Part* target = PartAt(*branch);
          const Part* source = PartAt(a);
          if (target == nullptr || target == source) continue;
          if (source != nullptr && source->Function == target->Function) {
            // Between the parts of one function: only from the first part to the second's start.
            if (!source->Second && *branch == target->Start) continue;
          } else if (*branch == target->Start || target->Prolog == 0) {
            continue;  // a call or tail call, or into code without a frame
          }
          const Function& f = functions_[target->Function];
          const std::string origin = source != nullptr ? Place(functions_[source->Function], a, word) : Hex(a);
          char offset[16];
          std::snprintf(offset, sizeof offset, "+0x%X", *branch - f.Start);
          Error(origin + ": branches to " + f.Name + offset + ", where the exception entry describes another "
                "frame than the branch brings: the unwinder would restore the wrong registers there");
        }
      }
    }
  }

  const elf::File& elf_;
  uint32_t base_;
  std::vector<std::unique_ptr<Code>> codes_;
  std::vector<Function> functions_;
  std::vector<Part> parts_;
  FunctionTable table_;
};

}  // namespace

FunctionTable BuildFunctionTable(const elf::File& elf, uint32_t imageBase) {
  return Builder(elf, imageBase).Run();
}

}  // namespace korvel::pe
