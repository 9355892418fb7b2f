// The unwinder (tools/emu/Unwind.h) on the built DLL's own code and
// exception data. Each export runs on a bare ARM core (Unicorn) with small
// stand-ins for its imports; at every instruction it executes inside the
// DLL, as if that instruction faulted, the unwinder must find the export's
// caller: its stack pointer, return address and callee-saved registers, as
// they were at the call. The same on the converter's clean fixture, which
// holds the epilog forms that the DLL's compiler does not write.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Elf2Pe.h"
#include "ElfFile.h"
#include "ExceptionData.h"
#include "PeImage.h"
#include "Unwind.h"

namespace {

using namespace korvel;

constexpr uint32_t kLoadBase = 0x00800000;  // away from the preferred base: the entries are relocated
constexpr uint32_t kStack = 0x00100000;
constexpr uint32_t kStackBytes = 0x10000;
constexpr uint32_t kCaller = 0x00200000;     // the return address: a page outside the DLL
constexpr uint32_t kStubs = 0x00300000;      // one "bx lr" per import slot
constexpr uint32_t kHeap = 0x00400000;       // what VirtualAlloc and malloc hand out
constexpr uint32_t kHeapBytes = 0x00100000;
constexpr uint32_t kRegisters = 0x00600000;  // what MmMapIoSpace maps
constexpr uint32_t kPage = 0x1000;

std::string DllPath(const char* name) { return std::string(KORVEL_DLL_DIR) + "/" + name; }

// The caller's registers at the call: recognisable values in r4-r11.
emu::RegisterSet CallerRegisters() {
  emu::RegisterSet regs;
  regs.Pc = kCaller;
  regs.Lr = kCaller;
  regs.Sp = kStack + kStackBytes - 0x100;
  for (uint32_t i = 0; i < 8; ++i) regs.R4To11[i] = 0xC0DE0404 + 0x01010101 * i;
  return regs;
}

class Phone {
 public:
  // registersMapped false: MmMapIoSpace hands out an address where nothing
  // is mapped, so the first register access faults.
  Phone(const std::string& path, bool registersMapped) : Phone(pe::ReadImageFile(path), registersMapped) {}
  Phone(pe::Image image, bool registersMapped)
      : image_(std::move(image)), table_(pe::ReadExceptionData(image_)) {
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_) != UC_ERR_OK) throw std::runtime_error("no Unicorn");
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_1136);
    std::vector<uint8_t> mapped = pe::MapImage(image_);
    pe::Relocate(image_, mapped, kLoadBase - image_.Nt.Optional.ImageBase);
    imageEnd_ = kLoadBase + image_.Nt.Optional.SizeOfImage;
    Map(kLoadBase, static_cast<uint32_t>(mapped.size()));
    Map(kStack, kStackBytes);
    Map(kCaller, kPage);
    Map(kStubs, kPage);
    Map(kHeap, kHeapBytes);
    if (registersMapped) Map(kRegisters, 0x10000);
    // Every import slot points at a stub of its own; OnStub carries the import out.
    uint32_t stub = kStubs;
    for (const pe::ImportLibrary& lib : image_.Imports) {
      for (const pe::ImportEntry& entry : lib.Entries) {
        std::memcpy(mapped.data() + entry.SlotRva, &stub, 4);
        imports_[stub] = {lib.Dll, entry.Ordinal};
        const uint32_t bxLr = 0xE12FFF1E;
        uc_mem_write(uc_, stub, &bxLr, 4);
        stub += 4;
      }
    }
    uc_mem_write(uc_, kLoadBase, mapped.data(), mapped.size());
    uc_hook hook;
    uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(OnStub), this, uint64_t{kStubs},
                uint64_t{stub} - 1);
    uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(OnInstruction), this, uint64_t{kLoadBase},
                uint64_t{imageEnd_} - 1);
  }
  ~Phone() { uc_close(uc_); }
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  const pe::Image& Image() const { return image_; }
  const std::vector<pe::RuntimeFunction>& Table() const { return table_; }

  uint32_t Export(const std::string& name) const {
    for (const pe::Export& e : image_.Exports) {
      if (e.Name == name) return kLoadBase + e.Rva;
    }
    throw std::runtime_error("no export " + name);
  }

  // Calls the export with the caller's registers; true when it returned to the caller.
  bool Call(const std::string& name, std::vector<uint32_t> args, uc_err* stopped = nullptr) {
    const emu::RegisterSet caller = CallerRegisters();
    args.resize(4, 0);
    for (uint32_t i = 0; i < 4; ++i) Write(UC_ARM_REG_R0 + static_cast<int>(i), args[i]);
    for (uint32_t i = 0; i < 8; ++i) Write(UC_ARM_REG_R4 + static_cast<int>(i), caller.R4To11[i]);
    Write(UC_ARM_REG_SP, caller.Sp);
    Write(UC_ARM_REG_LR, caller.Lr);
    const uc_err err = uc_emu_start(uc_, Export(name), kCaller, 0, 5'000'000);
    if (stopped != nullptr) *stopped = err;
    return err == UC_ERR_OK && Read(UC_ARM_REG_PC) == kCaller;
  }

  // The registers now, as the unwinder gets them at a fault.
  emu::RegisterSet Registers() const {
    emu::RegisterSet regs;
    regs.Pc = Read(UC_ARM_REG_PC);
    regs.Sp = Read(UC_ARM_REG_SP);
    regs.Lr = Read(UC_ARM_REG_LR);
    for (uint32_t i = 0; i < 8; ++i) regs.R4To11[i] = Read(UC_ARM_REG_R4 + static_cast<int>(i));
    return regs;
  }

  emu::UnwindResult Unwind(const emu::RegisterSet& regs) const {
    const emu::MemoryReader read = [this](uint32_t address) -> std::optional<uint32_t> {
      uint32_t word;
      if (uc_mem_read(uc_, address, &word, 4) != UC_ERR_OK) return std::nullopt;
      return word;
    };
    return emu::UnwindToCaller(table_, kLoadBase, imageEnd_, regs, read);
  }

  uint32_t Word(uint32_t address) const {
    uint32_t word = 0;
    uc_mem_read(uc_, address, &word, 4);
    return word;
  }

  // Checking at each instruction: the places checked and the first failures.
  size_t Checked = 0;
  bool ReachedRegisters = false;
  std::vector<std::string> Failures;

 private:
  void Map(uint32_t address, uint32_t bytes) {
    if (uc_mem_map(uc_, address, bytes, UC_PROT_ALL) != UC_ERR_OK) throw std::runtime_error("cannot map");
  }
  uint32_t Read(int reg) const {
    uint32_t value = 0;
    uc_reg_read(uc_, reg, &value);
    return value;
  }
  void Write(int reg, uint32_t value) { uc_reg_write(uc_, reg, &value); }

  static void OnStub(uc_engine*, uint64_t address, uint32_t, void* user) {
    static_cast<Phone*>(user)->CarryOut(static_cast<uint32_t>(address));
  }
  static void OnInstruction(uc_engine*, uint64_t address, uint32_t, void* user) {
    static_cast<Phone*>(user)->Check(static_cast<uint32_t>(address));
  }

  void Check(uint32_t address) {
    ++Checked;
    const emu::RegisterSet at = Registers();
    const emu::UnwindResult result = Unwind(at);
    const emu::RegisterSet wanted = CallerRegisters();
    if (result.Caller && *result.Caller == wanted) return;
    if (Failures.size() >= 5) return;
    char text[160];
    std::snprintf(text, sizeof text, "at RVA 0x%X (sp 0x%X): ", address - kLoadBase, at.Sp);
    std::string failure = text;
    if (!result.Caller) {
      failure += result.Error;
    } else {
      std::snprintf(text, sizeof text, "caller pc 0x%X sp 0x%X r4 0x%X r11 0x%X", result.Caller->Pc,
                    result.Caller->Sp, result.Caller->R4To11[0], result.Caller->R4To11[7]);
      failure += text;
    }
    Failures.push_back(failure);
  }

  // The imports, as far as the library's control flow needs them.
  void CarryOut(uint32_t stub) {
    const auto& [dll, ordinal] = imports_.at(stub);
    const uint32_t a0 = Read(UC_ARM_REG_R0), a1 = Read(UC_ARM_REG_R1), a2 = Read(UC_ARM_REG_R2);
    uint32_t result = 0;
    std::vector<uint8_t> bytes(std::min(a2, kHeapBytes));
    if (dll == "CEDDK.dll" && ordinal == 8) {  // MmMapIoSpace
      result = kRegisters;
      ReachedRegisters = true;
    } else if (dll == "COREDLL.dll") {
      switch (ordinal) {
        case 524:   // VirtualAlloc
        case 1041:  // malloc
          result = kHeap + (heapUsed_ % (kHeapBytes / 2));
          heapUsed_ += 0x10000;
          break;
        case 525: case 560: case 858:  // VirtualFree, VirtualCopy, MessageBoxW
          result = 1;
          break;
        case 535: result = ticks_ += 100; break;  // GetTickCount
        case 608: result = idle_ += 40; break;    // GetIdleTime
        case 1044:  // memcpy
          uc_mem_read(uc_, a1, bytes.data(), bytes.size());
          uc_mem_write(uc_, a0, bytes.data(), bytes.size());
          result = a0;
          break;
        case 1047:  // memset
          std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(a1));
          uc_mem_write(uc_, a0, bytes.data(), bytes.size());
          result = a0;
          break;
        default:
          break;
      }
    }
    Write(UC_ARM_REG_R0, result);
  }

  uc_engine* uc_ = nullptr;
  pe::Image image_;
  std::vector<pe::RuntimeFunction> table_;
  uint32_t imageEnd_ = 0;
  std::map<uint32_t, std::pair<std::string, uint32_t>> imports_;
  uint32_t heapUsed_ = 0, ticks_ = 1000, idle_ = 0;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

TEST(Unwind, EveryInstructionOfTheExportsUnwindsToTheCaller) {
  Phone phone(DllPath("Korvel.dll"), true);
  // Initialisation (register writes, the memory window's copies, the digests),
  // the clock, the load meter (64-bit division in the run-time library) and
  // the teardown.
  const std::vector<std::pair<std::string, std::vector<uint32_t>>> calls = {
      {"KVL_Init", {}},         {"KVL_GetCPUSpeed", {}}, {"KVL_SetCPUSpeed", {30, 0}},
      {"KVL_GetCPULoad", {}},   {"KVL_GetCPULoad", {}},  {"KVL_OEMXIPVersion", {kHeap}},
      {"KVL_DeInit", {}}};
  for (const auto& [name, args] : calls) EXPECT_TRUE(phone.Call(name, args)) << name << " did not return";
  EXPECT_TRUE(phone.ReachedRegisters);
  EXPECT_GT(phone.Checked, 500u);
  EXPECT_TRUE(phone.Failures.empty()) << Joined(phone.Failures);
}

// The converter's clean fixture (fixtures/gate.S) holds each epilog form
// that the converter accepts: the restore with the return, conditional or
// after the unlink, the unlink of a pushed argument register's slot, the
// restore of lr then bx lr, and a function whose prolog follows a test.
TEST(Unwind, EveryInstructionOfEachEpilogFormUnwindsToTheCaller) {
  pe::ConvertOptions options;
  options.DllName = "Gate.dll";
  options.EntrySymbol = "DllEntry";
  options.Exports = {"Returns", "Tested"};
  options.AllowedImports["COREDLL.dll"] = {535};
  const pe::Conversion converted =
      pe::Convert(elf::File::Read(std::string(KORVEL_PE_FIXTURES) + "/good-" KORVEL_IMAGE_BASE_A ".elf"), options);
  ASSERT_TRUE(converted.Errors.empty()) << Joined(converted.Errors);
  Phone phone(pe::ParseImage(converted.File), false);
  for (const auto& [name, argument] : std::vector<std::pair<std::string, uint32_t>>{
           {"Returns", 0}, {"Returns", 1}, {"Tested", 0}, {"Tested", 1}}) {
    const size_t before = phone.Checked;
    EXPECT_TRUE(phone.Call(name, {argument})) << name << "(" << argument << ") did not return";
    EXPECT_GT(phone.Checked, before);
  }
  EXPECT_TRUE(phone.Failures.empty()) << Joined(phone.Failures);
}

TEST(Unwind, RegisterFaultInInitUnwindsToTheCaller) {
  Phone phone(DllPath("Korvel.dll"), false);
  uc_err stopped = UC_ERR_OK;
  EXPECT_FALSE(phone.Call("KVL_Init", {}, &stopped));
  ASSERT_TRUE(stopped == UC_ERR_WRITE_UNMAPPED || stopped == UC_ERR_READ_UNMAPPED) << uc_strerror(stopped);
  const emu::RegisterSet at = phone.Registers();
  const emu::UnwindResult result = phone.Unwind(at);
  ASSERT_TRUE(result.Caller) << result.Error;
  EXPECT_EQ(*result.Caller, CallerRegisters());
  // KVL_Init, the control word writes, and the one that faulted.
  EXPECT_GE(result.Frames.size(), 3u);
  EXPECT_EQ(result.Frames.back().Function, phone.Export("KVL_Init"));
}

TEST(Unwind, EntriesAreRelocatedWithTheImage) {
  Phone phone(DllPath("Korvel.dll"), true);
  const pe::DataDirectory& dir = phone.Image().Nt.Optional.Directory[pe::kDirException];
  ASSERT_EQ(dir.Size, 8 * phone.Table().size());
  for (size_t i = 0; i < phone.Table().size(); ++i) {
    EXPECT_EQ(phone.Word(kLoadBase + dir.VirtualAddress + 8 * static_cast<uint32_t>(i)),
              kLoadBase + phone.Table()[i].Rva);
  }
}

TEST(Unwind, RefusesWhatItCannotUnwind) {
  Phone phone(DllPath("Korvel.dll"), true);
  const uint32_t init = phone.Export("KVL_Init");
  struct Case {
    const char* What;
    emu::RegisterSet Regs;
    const char* Message;
  };
  emu::RegisterSet inHeaders = CallerRegisters();
  inHeaders.Pc = kLoadBase + 0x10;  // in the image, in no function
  emu::RegisterSet badStack = CallerRegisters();
  badStack.Pc = init + 4;  // after KVL_Init's push, with sp where nothing is mapped
  badStack.Sp = 0x7FFF0000;
  // A function without a prolog whose return address is its own second
  // instruction: each frame leads to the same one.
  const uint32_t entry = kLoadBase + phone.Image().Nt.Optional.AddressOfEntryPoint;
  emu::RegisterSet loop = CallerRegisters();
  loop.Pc = entry;
  loop.Lr = entry + 4;
  for (const Case& c : {Case{"pc in no function", inHeaders, "lies in no function"},
                        Case{"stack unreadable", badStack, "cannot read"},
                        Case{"endless frames", loop, "frames in the image"}}) {
    const emu::UnwindResult result = phone.Unwind(c.Regs);
    EXPECT_FALSE(result.Caller) << c.What;
    EXPECT_NE(result.Error.find(c.Message), std::string::npos) << c.What << ": " << result.Error;
  }
}

}  // namespace
