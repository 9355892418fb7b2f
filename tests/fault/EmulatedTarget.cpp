// The emulated Korvel-testcat.dll as a sweep target. Its state record is
// read (and, for the text queries' set-up, written) in the emulated image
// itself: the address of the `State` variable comes from the symbol table of
// the ELF image the DLL was converted from, relative to its image base.
#include <cstring>
#include <memory>
#include <stdexcept>

#include "ElfFile.h"
#include "Emulator.h"
#include "PeImage.h"
#include "fault/Sweep.h"

namespace fault {
namespace {

namespace emu = korvel::emu;

// LibraryState on the phone: two 32-bit pointers, the two load counters, the three indices.
constexpr uint32_t kStateBytes = 28;
enum StateWord { kClkSwitchRegs, kPLLRegs, kLastIdle, kLastTick, kOEMXIPIndex, kRadioIndex, kPLLIndex };

// The stack below the caller's frame gets this before every call, so that
// storage a call reads without having set it shows as non-zero garbage.
constexpr uint8_t kStackFill = 0xA5;
constexpr uint32_t kStackFillBytes = 0x4000;

struct Image {
  std::vector<uint8_t> file;
  uint32_t stateRva = 0;
};

const Image& TestcatImage() {
  static const Image image = [] {
    const std::string dir = KORVEL_DLL_DIR;
    Image i;
    const korvel::pe::Image pe = korvel::pe::ReadImageFile(dir + "/Korvel-testcat.dll");
    i.file = pe.File;
    const auto elf = korvel::elf::File::Read(dir + "/Korvel-testcat.elf");
    const korvel::elf::Symbol* base = elf.FindSymbol("KORVEL_IMAGE_BASE");
    const korvel::elf::Symbol* state = elf.FindSymbol("State");
    if (base == nullptr || state == nullptr || !state->Defined()) {
      throw std::runtime_error("Korvel-testcat.elf names no image base or State");
    }
    if (base->Raw.st_value != pe.Nt.Optional.ImageBase) {
      throw std::runtime_error("Korvel-testcat.elf is not the link Korvel-testcat.dll was made from");
    }
    if (state->Raw.st_size != kStateBytes) {
      throw std::runtime_error("State in Korvel-testcat.elf is " + std::to_string(state->Raw.st_size) + " bytes");
    }
    i.stateRva = state->Raw.st_value - base->Raw.st_value;
    return i;
  }();
  return image;
}

std::unique_ptr<emu::Dll> dll;
std::vector<std::string> faults;  // of every call since the reload

emu::Dll& Loaded() {
  if (!dll) throw std::logic_error("the emulated DLL is not loaded");
  return *dll;
}

uint32_t StateAddress() { return Loaded().Base() + TestcatImage().stateRva; }

std::vector<uint32_t> StateWords() {
  const auto bytes = Loaded().ReadMemory(StateAddress(), kStateBytes);
  std::vector<uint32_t> words(kStateBytes / 4);
  std::memcpy(words.data(), bytes.data(), kStateBytes);
  return words;
}

uint32_t Call(const char* name, const std::vector<uint32_t>& args = {}) {
  emu::Dll& d = Loaded();
  const std::vector<uint8_t> fill(kStackFillBytes, kStackFill);
  d.WriteMemory(emu::kStackTop - kStackFillBytes, fill.data(), fill.size());
  const emu::CallResult r = d.Call(name, args);
  for (const auto& f : r.Faults) faults.push_back(std::string(name) + ": " + f);
  return r.Value;
}

const char* QueryName(TextQuery query) {
  switch (query) {
    case TextQuery::OEMXIPVersion: return "KVL_OEMXIPVersion";
    case TextQuery::PLL: return "KVL_PLL";
    case TextQuery::RadioVersion: return "KVL_RadioVersion";
  }
  return "";
}

// The query with the buffer copied to `at` in emulated memory and back.
int TextAt(uint32_t at, TextQuery query, uint8_t* buffer, size_t bytes, size_t offset) {
  Loaded().WriteMemory(at, buffer, bytes);
  const auto result = static_cast<int>(Call(QueryName(query), {at + static_cast<uint32_t>(offset)}));
  const auto after = Loaded().ReadMemory(at, bytes);
  std::memcpy(buffer, after.data(), bytes);
  return result;
}

}  // namespace

const Target& EmulatedTarget() {
  static const Target target = {
      "emulated DLL",
      [] { dll.reset(); },
      [] {
        dll.reset();
        faults.clear();
        dll = std::make_unique<emu::Dll>(TestcatImage().file);
        for (const auto& f : dll->AttachResult().Faults) faults.push_back("load notification: " + f);
      },
      [] {
        const auto w = StateWords();
        return StateView{w[kClkSwitchRegs] != 0, w[kPLLRegs] != 0, w[kOEMXIPIndex], w[kRadioIndex],
                         w[kPLLIndex],           w[kLastIdle],     w[kLastTick]};
      },
      [](uint32_t oemxip, uint32_t radio, uint32_t pll) {
        auto w = StateWords();
        w[kOEMXIPIndex] = oemxip;
        w[kRadioIndex] = radio;
        w[kPLLIndex] = pll;
        Loaded().WriteMemory(StateAddress(), w.data(), kStateBytes);
      },
      [] { return static_cast<int>(Call("KVL_Init")); },
      [] { Call("KVL_DeInit"); },
      [] { return static_cast<int>(Call("KVL_GetCPUSpeed")); },
      [] { return static_cast<int>(Call("KVL_GetCPULoad")); },
      [](uint32_t m, int32_t d) { return static_cast<int>(Call("KVL_SetCPUSpeed", {m, static_cast<uint32_t>(d)})); },
      [](TextQuery query, uint8_t* buffer, size_t bytes, size_t offset) {
        return TextAt(emu::kScratchBase, query, buffer, bytes, offset);
      },
      // The callers' buffers end at unmapped memory.
      [](TextQuery query, uint8_t* buffer, size_t bytes, size_t offset) {
        return TextAt(emu::kScratchBase + emu::kScratchBytes - static_cast<uint32_t>(bytes), query, buffer, bytes,
                      offset);
      },
      [] { return faults; },
  };
  return target;
}

}  // namespace fault
