#include "FunctionTable.h"

#include <algorithm>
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
    // Every word of ARM code belongs to a function, where the unwinder can find it.
    size_t next = 0;
    for (const auto& [from, to] : code.Ranges('a')) {
      bool inGap = false;  // one message per stretch without a function
      for (uint32_t a = from & ~3u; a < to; a += 4) {
        while (next < list.size() && list[next].End <= a) ++next;
        const bool covered = next < list.size() && list[next].Start <= a;
        if (!covered && !inGap) Error("ARM code at " + Hex(a) + " in " + section.Name + " belongs to no function");
        inGap = !covered;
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
      parts_.push_back(*first);
    }
    parts_.push_back(part);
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
