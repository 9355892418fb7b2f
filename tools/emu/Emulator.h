// An emulated phone that runs Korvel.dll on an ARM1136 core (Unicorn).
//
// The image is loaded as the system loader would: its sections mapped at a
// base other than its preferred one, its base relocations applied, each
// import bound by (library, ordinal), and its load notification called.
// Every imported operation is carried out by the simulated phone
// (platform/sim/SimPhone.h): physical pages mapped into a window are the
// simulation's pages, aliased into the emulated address space; register
// blocks are emulated I/O whose loads and stores go to sim::AccessRegister;
// message boxes, counters, sleeps and heap blocks are the simulation's.
//
// An export is called with the system's calling convention (arguments in
// r0-r3, then on the stack; result in r0). After each call the stack pointer
// must be back where it was and r4-r11 must hold what they held; a register
// access that is not one aligned 32-bit load or store, any access outside
// mapped memory, and any misuse the simulation reports during the call are
// faults and fail the call.
//
// One emulated library per simulated phone: load a Dll after sim::Reset()
// and drop it before the next reset.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::emu {

struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Emulated address space.
inline constexpr uint32_t kReturnAddress = 0x00001000;  // where exports return to
inline constexpr uint32_t kThunkBase = 0x00002000;      // one 4-byte thunk per import
inline constexpr uint32_t kStackBase = 0x00100000;
inline constexpr uint32_t kStackBytes = 0x00100000;
inline constexpr uint32_t kStackTop = kStackBase + kStackBytes;
inline constexpr uint32_t kScratchBase = 0x00300000;    // callers' buffers
inline constexpr uint32_t kScratchBytes = 0x00010000;
inline constexpr uint32_t kDefaultLoadBase = 0x00800000;
inline constexpr uint32_t kHeapBase = 0x04000000;
inline constexpr uint32_t kHeapBytes = 0x01000000;
inline constexpr uint32_t kWindowBase = 0x08000000;     // one page per live window
inline constexpr uint32_t kWindowPages = 4096;
inline constexpr uint32_t kIoBase = 0x0C000000;         // one page per live I/O mapping
inline constexpr uint32_t kIoPages = 256;

struct LoadOptions {
  uint32_t Base = 0;  // 0: kDefaultLoadBase (or the next 16 MiB if that is the preferred base)
  uint64_t InstructionLimit = 200'000'000;  // per call
};

// One imported operation as bound.
struct Binding {
  std::string Library;
  uint32_t Ordinal;
  std::string Operation;  // e.g. "VirtualAlloc"
  uint32_t SlotAddress;
  uint32_t ThunkAddress;
};

// One event of a call, in the order it happened.
struct TraceEvent {
  enum Kind { Platform, Register } What;
  std::string Text;  // the simulation's line for a platform call, e.g. "Sleep(10)"
  uint32_t Address = 0, Value = 0;  // register accesses
  uint8_t Width = 0;
  bool Write = false;
};

struct CallResult {
  uint32_t Value = 0;  // r0 on return
  bool Ok = false;     // returned normally, balanced, r4-r11 kept, no fault
  std::vector<std::string> Faults;  // what went wrong, in order
  uint64_t Instructions = 0;        // executed in the image during the call
  uint64_t ThunkCalls = 0;          // imported operations called
  std::vector<TraceEvent> Trace;    // platform calls and register accesses, when tracing
};

// Instructions executed within [Begin, End) of the image, counted across calls.
struct CodeRange {
  uint32_t Begin;
  uint32_t End;
  uint64_t Instructions = 0;
};

class Dll {
 public:
  // Loads a DLL image (the file's bytes) and calls its load notification.
  // Throws LoadError when the image cannot be loaded as the system would.
  explicit Dll(std::vector<uint8_t> file, const LoadOptions& options = {});
  static std::unique_ptr<Dll> LoadFile(const std::string& path, const LoadOptions& options = {});
  ~Dll();
  Dll(const Dll&) = delete;
  Dll& operator=(const Dll&) = delete;

  uint32_t Base() const { return base_; }
  uint32_t PreferredBase() const { return preferredBase_; }
  uint32_t ImageSize() const { return imageSize_; }
  size_t RelocationCount() const { return relocationCount_; }
  const std::vector<Binding>& Bindings() const { return bindings_; }
  const CallResult& AttachResult() const { return attach_; }
  std::vector<std::string> ExportNames() const;
  bool HasExport(const std::string& name) const;
  // Emulated address of an export (bit 0 set for Thumb code). Throws LoadError if absent.
  uint32_t ExportAddress(const std::string& name) const;

  CallResult Call(const std::string& exportName, const std::vector<uint32_t>& args = {});
  CallResult CallAddress(uint32_t address, const std::vector<uint32_t>& args);
  // The unload notification.
  CallResult Detach();

  // Emulated memory: scratch storage for callers' buffers, and access to any
  // mapped memory. Throws std::out_of_range outside mapped memory.
  uint32_t ScratchAddress(uint32_t offset = 0) const { return kScratchBase + offset; }
  void WriteMemory(uint32_t address, const void* bytes, size_t count);
  std::vector<uint8_t> ReadMemory(uint32_t address, size_t count);

  // Whether calls record their platform calls and register accesses in order.
  void SetTracing(bool on);

  uint64_t TotalInstructions() const { return totalInstructions_; }
  // Counts instructions executed within a range of image RVAs from now on; returns its index.
  size_t AddCodeRange(uint32_t rvaBegin, uint32_t rvaEnd);
  const CodeRange& Range(size_t index) const { return ranges_.at(index); }

  struct State;  // engine and bookkeeping, in Emulator.cpp

 private:
  std::unique_ptr<State> state_;
  uint32_t base_ = 0;
  uint32_t preferredBase_ = 0;
  uint32_t imageSize_ = 0;
  size_t relocationCount_ = 0;
  uint32_t entryPoint_ = 0;
  std::map<std::string, uint32_t> exports_;  // name -> emulated address
  std::vector<Binding> bindings_;
  CallResult attach_;
  uint64_t totalInstructions_ = 0;
  std::vector<CodeRange> ranges_;
  LoadOptions options_;
};

}  // namespace korvel::emu
