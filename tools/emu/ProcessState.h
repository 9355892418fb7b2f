// The emulated process's state, shared by the sources that carry out the
// system's operations (Process.cpp and the files that add operations through
// SystemOperations in Operations.cpp). Internal to the emulator.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Internal.h"
#include "Process.h"

namespace korvel::emu {

using internal::Hex;
using internal::kPage;

inline constexpr size_t kMaxTextUnits = 1024;  // longest text read from the program

struct Region {
  uint32_t Begin;
  uint32_t Bytes;
  bool Io;
  bool Writable;
  bool Faulting;  // a window page made to fault on every access
};

struct WindowSlot {
  void* Host;
  bool Mapped;
  // A physical page with bytes of unknown content is shown through callbacks
  // (ReadWindow, WriteWindow), so that every read of it is seen.
  uint8_t* Page = nullptr;
  uint32_t Physical = 0;
};

struct IoMap {
  Process::State* Owner;
  void* Host;
  uint32_t Emulated;
  uint32_t Physical;
  uint32_t Bytes;
};

struct HeapBlock {
  void* Host;
  uint32_t Bytes;
};

using Handler = void (*)(Process::State&);

// What a handle names: an event, a mutex, a file, a file mapping, a search.
// Each kind of object derives from this; the object lives while a handle to
// it is open.
struct KernelObject {
  virtual ~KernelObject() = default;
  virtual const char* Kind() const = 0;
};

struct Operation {
  const char* Library;
  uint32_t Ordinal;
  const char* Name;
  Handler Run;
};

struct Process::State {
  Process* Owner = nullptr;
  uc_engine* Uc = nullptr;
  std::vector<const Operation*> Thunks;  // by thunk index
  std::map<uint32_t, Region> Regions;    // begin -> region
  std::map<uint32_t, WindowSlot> Windows;
  std::map<uint32_t, std::unique_ptr<IoMap>> Io;
  std::map<uint32_t, HeapBlock> Heap;
  std::vector<std::string> Faults;  // of the call running
  uint64_t Instructions = 0;
  uint64_t ThunkCalls = 0;
  bool Tracing = false;
  std::vector<TraceEvent> Trace;
  // The instruction limit counts the instructions executed in the images and
  // the one instruction of each thunk executed, of the call running and of
  // the earlier calls (Spent) that it is counted with.
  uint64_t Limit = 0;
  uint64_t Spent = 0;
  // The registers at the first fault of the call running, where unwinding starts.
  std::optional<RegisterSet> AtFault;
  // Fault injection: counts down to the access or window that fails; 0 when disarmed.
  uint64_t FailRegisterIn = 0;
  uint64_t FailWindowIn = 0;
  std::function<void(const RegisterSet&)> Observer;  // before each instruction of the images

  // The process's handles (values as the program sees them) and its last error.
  std::map<uint32_t, std::shared_ptr<KernelObject>> Handles;
  uint32_t NextHandle = 0x100;
  uint32_t LastError = 0;
  uint32_t OpenHandle(std::shared_ptr<KernelObject> object) {
    const uint32_t handle = NextHandle;
    NextHandle += 4;
    Handles[handle] = std::move(object);
    return handle;
  }

  // The process is ended at the end of its simulated time (CallResult::Ended).
  bool Ended = false;
  void End() {
    Ended = true;
    uc_emu_stop(Uc);
  }

  // Whether one more instruction passes the limit; records the fault if so.
  bool PastLimit() {
    if (Instructions + ThunkCalls + Spent <= Limit) return false;
    Fault("instruction limit of " + std::to_string(Limit) + " reached");
    return true;
  }

  std::vector<CodeRange>& Ranges() { return Owner->ranges_; }

  ~State() {
    if (Uc != nullptr) uc_close(Uc);
  }

  // The one fault path: every fault of a call, of the engine, of a system
  // operation or of an I/O access, is recorded here and stops the call.
  void Fault(std::string what) {
    const uint32_t pc = Reg(UC_ARM_REG_PC);
    if (Faults.empty()) AtFault = Registers();
    Faults.push_back(std::move(what) + " (pc " + Hex(pc) + ")");
    uc_emu_stop(Uc);
  }

  // Whether an armed injection's count has come down to this event.
  static bool Injected(uint64_t& countdown) { return countdown != 0 && --countdown == 0; }

  uint32_t Reg(int reg) {
    uint32_t v = 0;
    uc_reg_read(Uc, reg, &v);
    return v;
  }

  // The registers that unwinding starts from.
  RegisterSet Registers() {
    RegisterSet regs;
    regs.Pc = Reg(UC_ARM_REG_PC);
    regs.Sp = Reg(UC_ARM_REG_SP);
    regs.Lr = Reg(UC_ARM_REG_LR);
    for (int r = 4; r <= 11; ++r) regs.R4To11[static_cast<size_t>(r - 4)] = Reg(UC_ARM_REG_R0 + r);
    return regs;
  }

  void SetReg(int reg, uint32_t v) { uc_reg_write(Uc, reg, &v); }

  // Argument i of an imported operation: r0-r3, then the caller's stack.
  uint32_t Arg(size_t i) {
    static const int kArgRegs[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    if (i < 4) return Reg(kArgRegs[i]);
    uint32_t v = 0;
    const uint32_t at = Reg(UC_ARM_REG_SP) + 4 * static_cast<uint32_t>(i - 4);
    if (!Readable(at, 4)) {
      Fault("argument " + std::to_string(i) + " outside the stack");
      return 0;
    }
    uc_mem_read(Uc, at, &v, 4);
    return v;
  }
  void Return(uint32_t v) { SetReg(UC_ARM_REG_R0, v); }

  void MapRegion(uint32_t begin, uint32_t bytes, uint32_t perms) {
    const uc_err err = uc_mem_map(Uc, begin, bytes, perms);
    if (err != UC_ERR_OK) throw LoadError("cannot map " + Hex(begin) + ": " + uc_strerror(err));
    Regions[begin] = Region{begin, bytes, false, (perms & UC_PROT_WRITE) != 0, false};
  }

  // Whether [address, address + count) is ordinary memory, all of it mapped.
  bool Covered(uint32_t address, uint64_t count, bool write) {
    uint64_t a = address;
    const uint64_t end = a + count;
    while (a < end) {
      auto it = Regions.upper_bound(static_cast<uint32_t>(a));
      if (it == Regions.begin()) return false;
      --it;
      const Region& r = it->second;
      if (a >= uint64_t{r.Begin} + r.Bytes || r.Io || r.Faulting || (write && !r.Writable)) return false;
      a = uint64_t{r.Begin} + r.Bytes;
    }
    return true;
  }
  bool Readable(uint32_t address, uint64_t count) { return Covered(address, count, false); }
  bool Writable(uint32_t address, uint64_t count) { return Covered(address, count, true); }

  // Whether the emulated range may be read (or written); records a fault if not.
  bool CheckReadable(uint32_t address, uint32_t count, const char* what) {
    if (Readable(address, count)) return true;
    Fault(std::string(what) + " reads " + std::to_string(count) + " bytes at " + Hex(address) +
          ": not mapped memory");
    return false;
  }
  bool CheckWritable(uint32_t address, uint32_t count, const char* what) {
    if (Writable(address, count)) return true;
    Fault(std::string(what) + " writes " + std::to_string(count) + " bytes at " + Hex(address) +
          ": not writable memory");
    return false;
  }
  bool ReadBytes(uint32_t address, void* out, uint32_t count, const char* what) {
    if (!CheckReadable(address, count, what)) return false;
    if (count != 0) uc_mem_read(Uc, address, out, count);
    return true;
  }
  bool WriteBytes(uint32_t address, const void* bytes, uint32_t count, const char* what) {
    if (!CheckWritable(address, count, what)) return false;
    if (count != 0) uc_mem_write(Uc, address, bytes, count);
    return true;
  }
  // A zero-terminated text of 16-bit units.
  bool ReadWide(uint32_t address, std::u16string* text, const char* what) {
    text->clear();
    for (size_t i = 0; i < kMaxTextUnits; ++i) {
      uint16_t unit = 0;
      if (!ReadBytes(address + static_cast<uint32_t>(2 * i), &unit, 2, what)) return false;
      if (unit == 0) return true;
      text->push_back(static_cast<char16_t>(unit));
    }
    Fault(std::string(what) + ": text at " + Hex(address) + " has no terminating zero");
    return false;
  }

  // Lowest free page of [base, base + pages * kPage) that is not in `used`.
  template <typename Map>
  uint32_t FreePage(const Map& used, uint32_t base, uint32_t pages) {
    for (uint32_t i = 0; i < pages; ++i) {
      const uint32_t a = base + i * kPage;
      if (used.count(a) == 0) return a;
    }
    return 0;
  }

  uint32_t HeapAllocate(uint32_t bytes) {
    if (bytes > kHeapBytes) return 0;
    const uint32_t need = (std::max<uint32_t>(bytes, 1) + 15) & ~7u;  // 8 bytes apart
    uint32_t at = kHeapBase;
    for (const auto& [begin, block] : Heap) {
      if (begin - at >= need) break;
      at = begin + ((std::max<uint32_t>(block.Bytes, 1) + 15) & ~7u);
    }
    if (uint64_t{at} + need > uint64_t{kHeapBase} + kHeapBytes) return 0;
    return at;
  }
};


// Every operation the system provides, from every table (Operations.cpp).
// Library names are in lower case. An operation with Ordinal 0 is bound by
// name only; the others by ordinal and by name.
const std::vector<const Operation*>& SystemOperations();
const Operation* FindOperation(const std::string& library, uint32_t ordinal);
const Operation* FindOperationByName(const std::string& library, const std::string& name);

}  // namespace korvel::emu
