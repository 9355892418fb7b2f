// Faults injected into the lab phone's code on the emulated phone, unwound
// by the emulator through the images' exception data: at every register
// access of KVL_GetCPUSpeed and KVL_SetCPUSpeed, at every window that
// KVL_Init copies from, and at every register access of KorvelCtl.exe's run
// (through Korvel-lab.dll and the executable both), the unwound frame is the
// caller's: its stack pointer, the return address and r4-r11 as the call
// set them. And as if every instruction faulted: at each instruction that
// every export and KorvelCtl.exe's run execute, the frames unwound are the
// calls in progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Emulator.h"
#include "LabPhone.h"
#include "PeFormat.h"
#include "PeImage.h"
#include "platform/sim/SimPhone.h"

namespace {

namespace emu = korvel::emu;
namespace pe = korvel::pe;

std::string Built(const std::string& name) { return std::string(KORVEL_DLL_DIR) + "/" + name; }

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::vector<uint8_t>& LabDll() {
  static const std::vector<uint8_t> file = ReadBytes(Built("Korvel-lab.dll"));
  return file;
}

// The registers that the caller of every call has: Process::Call's.
emu::RegisterSet CallersRegisters() {
  emu::RegisterSet regs;
  regs.Pc = emu::kReturnAddress;
  regs.Lr = emu::kReturnAddress;
  regs.Sp = emu::kStackTop;
  for (uint32_t r = 4; r <= 11; ++r) regs.R4To11[r - 4] = emu::kCalleeSavedSeed + r;
  return regs;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// A call that faulted, unwound to its caller: the caller's registers, the
// frames from the fault outwards (the outermost one of the function called,
// each no deeper in the stack than the one it called), and the fault's text
// saying so.
void ExpectUnwoundToTheCaller(const emu::CallResult& r, uint32_t function, const std::string& fault) {
  ASSERT_FALSE(r.Ok);
  ASSERT_FALSE(r.Faults.empty());
  EXPECT_NE(r.Faults[0].find(fault), std::string::npos) << r.Faults[0];
  ASSERT_TRUE(r.Unwound.has_value()) << r.UnwindError << "\n" << r.Faults[0];
  EXPECT_EQ(*r.Unwound, CallersRegisters()) << r.Faults[0];
  EXPECT_EQ(r.UnwindError, "");
  ASSERT_FALSE(r.UnwoundFrames.empty());
  EXPECT_EQ(r.UnwoundFrames.back().Function, function);
  for (size_t i = 1; i < r.UnwoundFrames.size(); ++i) {
    EXPECT_GE(r.UnwoundFrames[i].Sp, r.UnwoundFrames[i - 1].Sp) << "frame " << i;
  }
  const size_t n = r.UnwoundFrames.size();
  EXPECT_NE(r.Faults[0].find("; unwound to the caller at " + Hex(emu::kReturnAddress) + ", sp " +
                             Hex(emu::kStackTop) + ", " +
                             std::to_string(n) + (n == 1 ? " frame" : " frames")),
            std::string::npos)
      << r.Faults[0];
}

// The lab-catalog DLL on the lab phone, KVL_Init called.
std::unique_ptr<emu::Dll> InitialisedLabDll() {
  emu::SetUpLabPhone();
  auto dll = std::make_unique<emu::Dll>(LabDll());
  const emu::CallResult init = dll->Call("KVL_Init");
  EXPECT_TRUE(init.Ok && init.Value == 1) << (init.Faults.empty() ? "returned 0" : init.Faults[0]);
  return dll;
}

struct ExportCall {
  const char* Name;
  std::vector<uint32_t> Args;
};
void PrintTo(const ExportCall& call, std::ostream* os) { *os << call.Name; }

class RegisterFault : public ::testing::TestWithParam<ExportCall> {};

TEST_P(RegisterFault, EveryAccessUnwindsToTheCaller) {
  const ExportCall& call = GetParam();
  // The register accesses of the call, unfaulted.
  size_t accesses = 0;
  {
    auto dll = InitialisedLabDll();
    sim::ClearRecords();
    const emu::CallResult r = dll->Call(call.Name, call.Args);
    ASSERT_TRUE(r.Ok) << r.Faults[0];
    EXPECT_FALSE(r.Unwound.has_value());
    accesses = sim::RegisterLog().size();
  }
  ASSERT_GE(accesses, 3u);
  size_t deepest = 0;
  for (size_t k = 1; k <= accesses; ++k) {
    SCOPED_TRACE("register access " + std::to_string(k) + " of " + std::to_string(accesses));
    auto dll = InitialisedLabDll();
    dll->TheProcess().FailRegisterAccess(k);
    sim::ClearRecords();
    const emu::CallResult r = dll->Call(call.Name, call.Args);
    EXPECT_EQ(sim::RegisterLog().size(), k - 1) << "the faulting access reached the registers";
    ExpectUnwoundToTheCaller(r, dll->ExportAddress(call.Name), "bus fault (injected)");
    deepest = std::max(deepest, r.UnwoundFrames.size());
    // The fault is the code's own: it stands inside the image.
    if (!r.UnwoundFrames.empty()) {
      EXPECT_GE(r.UnwoundFrames.front().Pc, dll->Base());
      EXPECT_LT(r.UnwoundFrames.front().Pc, dll->Base() + dll->ImageSize());
    }
  }
  // The registers are reached through the clock layer's functions: frames of the export and below.
  EXPECT_GE(deepest, 2u);
}

INSTANTIATE_TEST_SUITE_P(Lab, RegisterFault,
                         ::testing::Values(ExportCall{"KVL_GetCPUSpeed", {}}, ExportCall{"KVL_SetCPUSpeed", {30, 0}}),
                         [](const ::testing::TestParamInfo<ExportCall>& param) {
                           return std::string(param.param.Name).substr(4);
                         });

// KVL_Init reads the ROM images through windows onto physical pages, which
// the system's memcpy copies from (an import: the fault lands outside the
// image, in the operation's thunk, and the unwinding starts at its return
// address, just after the call).
TEST(WindowFault, EveryWindowOfInitUnwindsToTheCaller) {
  size_t windows = 0;
  {
    auto dll = InitialisedLabDll();
    windows = sim::CallCount(sim::Op::VirtualCopy);
  }
  ASSERT_GE(windows, 2u);
  for (size_t k = 1; k <= windows; ++k) {
    SCOPED_TRACE("window " + std::to_string(k) + " of " + std::to_string(windows));
    emu::SetUpLabPhone();
    emu::Dll dll(LabDll());
    dll.TheProcess().FailWindowPage(k);
    const emu::CallResult r = dll.Call("KVL_Init");
    ExpectUnwoundToTheCaller(r, dll.ExportAddress("KVL_Init"), "memcpy reads");
    ASSERT_FALSE(r.UnwoundFrames.empty());
    const uint32_t after = r.UnwoundFrames.front().Pc;
    ASSERT_GE(after, dll.Base() + 4);
    ASSERT_LT(after, dll.Base() + dll.ImageSize());
    uint32_t call = 0;
    std::memcpy(&call, dll.ReadMemory(after - 4, 4).data(), 4);
    EXPECT_EQ(call >> 24, 0xEBu) << "the innermost frame does not stand after a call (bl): " << Hex(call);
  }
}

// KorvelCtl.exe setting the speed, with Korvel-lab.dll as its Korvel.dll: a
// register fault anywhere in the run ends the process, unwound through the
// DLL's frames and the executable's to the entry point's caller.
TEST(ProcessFault, EveryRegisterAccessOfTheRunUnwindsThroughBothImages) {
  const auto start = [] {
    emu::SetUpLabPhone();
    emu::StartOptions options;
    options.DllFiles["Korvel.dll"] = Built("Korvel-lab.dll");
    options.Arguments = {"40", "1"};
    return std::make_unique<emu::Exe>(ReadBytes(Built("KorvelCtl.exe")), "KorvelCtl.exe", options);
  };
  size_t accesses = 0;
  {
    auto exe = start();
    const emu::ProcessRun run = exe->Run();
    ASSERT_TRUE(run.Ok) << run.Failure;
    accesses = sim::RegisterLog().size();
  }
  ASSERT_GE(accesses, 6u);
  for (size_t k = 1; k <= accesses; ++k) {
    SCOPED_TRACE("register access " + std::to_string(k) + " of " + std::to_string(accesses));
    auto exe = start();
    exe->TheProcess().FailRegisterAccess(k);
    const emu::ProcessRun run = exe->Run();
    EXPECT_FALSE(run.Ok);
    ASSERT_FALSE(run.Calls.empty());
    const emu::EntryCall& last = run.Calls.back();
    ExpectUnwoundToTheCaller(last.Result, last.Module->EntryPoint(), "bus fault (injected)");
    EXPECT_NE(run.Failure.find("; unwound to the caller at " + Hex(emu::kReturnAddress)), std::string::npos)
        << run.Failure;
    if (last.What != emu::EntryCall::Main) continue;
    // From the DLL's code out into the executable's.
    const emu::Image& dll = *exe->Dlls().at(0);
    const emu::Image& main = exe->Executable();
    const auto in = [](const emu::Image& image, const emu::UnwoundFrame& f) {
      return f.Pc >= image.Base() && f.Pc - image.Base() < image.ImageSize();
    };
    ASSERT_FALSE(last.Result.UnwoundFrames.empty());
    EXPECT_TRUE(in(dll, last.Result.UnwoundFrames.front()));
    EXPECT_TRUE(in(main, last.Result.UnwoundFrames.back()));
  }
}

// Unwinds, before every instruction that the process's images execute, as
// if that instruction faulted, and compares with the calls in progress,
// which it follows as the code makes them (bl, blx) and returns from them:
// one frame per call plus the one of the instruction, innermost first, each
// caller's frame at its return address with the stack pointer of its call,
// and then the caller of the entry call with its registers.
class EveryInstruction {
 public:
  explicit EveryInstruction(emu::Process& process) : process_(process) {
    process_.ObserveInstructions([this](const emu::RegisterSet& regs) { Check(regs); });
  }
  ~EveryInstruction() { process_.ObserveInstructions({}); }
  EveryInstruction(const EveryInstruction&) = delete;
  EveryInstruction& operator=(const EveryInstruction&) = delete;

  size_t Checked = 0;
  size_t Deepest = 0;
  std::vector<std::string> Failures;  // the first few

 private:
  struct Call {
    uint32_t Return, Sp;
  };

  uint32_t Word(uint32_t address) {
    const auto [it, added] = words_.try_emplace(address, 0);
    if (added) std::memcpy(&it->second, process_.ReadMemory(address, 4).data(), 4);
    return it->second;
  }

  void Check(const emu::RegisterSet& regs) {
    // Calls returned from, and those of entry calls that ended (a new one starts higher up the stack).
    while (!calls_.empty() && (calls_.back().Sp < regs.Sp || (calls_.back().Sp == regs.Sp &&
                                                              calls_.back().Return == regs.Pc))) {
      calls_.pop_back();
    }
    ++Checked;
    Deepest = std::max(Deepest, calls_.size());
    const emu::CallResult r = process_.UnwindAt(regs);
    std::string wrong;
    if (!r.Unwound) {
      wrong = r.UnwindError;
    } else if (*r.Unwound != CallersRegisters()) {
      wrong = "to pc " + Hex(r.Unwound->Pc) + ", sp " + Hex(r.Unwound->Sp) + ", r4 " + Hex(r.Unwound->R4To11[0]);
    } else if (r.UnwoundFrames.size() != calls_.size() + 1) {
      wrong = std::to_string(r.UnwoundFrames.size()) + " frames, " + std::to_string(calls_.size() + 1) + " wanted";
    } else {
      for (size_t i = 1; i < r.UnwoundFrames.size() && wrong.empty(); ++i) {
        const Call& call = calls_[calls_.size() - i];
        if (r.UnwoundFrames[i].Pc != call.Return || r.UnwoundFrames[i].Sp != call.Sp) {
          wrong = "frame " + std::to_string(i) + " at " + Hex(r.UnwoundFrames[i].Pc) + ", sp " +
                  Hex(r.UnwoundFrames[i].Sp) + "; the call returns to " + Hex(call.Return) + ", sp " + Hex(call.Sp);
        }
      }
    }
    if (!wrong.empty() && Failures.size() < 5) {
      Failures.push_back("at " + Hex(regs.Pc) + " (sp " + Hex(regs.Sp) + "): " + wrong);
    }
    const uint32_t word = Word(regs.Pc);
    const bool call = (word >> 24) == 0xEB || (word >> 25) == 0x7D ||  // bl, blx <label>
                      ((word & 0x0FFFFFF0) == 0x012FFF30 && (word >> 28) == 0xE);  // blx rN
    if (call) calls_.push_back({regs.Pc + 4, regs.Sp});
  }

  emu::Process& process_;
  std::vector<Call> calls_;
  std::map<uint32_t, uint32_t> words_;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

TEST(EveryInstruction, EveryExportUnwindsToItsCallers) {
  emu::SetUpLabPhone();
  emu::Dll dll(LabDll());
  EveryInstruction check(dll.TheProcess());
  // Identification (the digests, the memory window), the clock read and
  // set (patches, the switch, the 32-bit division), the load meter over
  // counters that give its 64-bit division a dividend of 32 bits, of more,
  // and below zero, the text queries, the teardown and the unload.
  struct Step {
    ExportCall Call;
    uint32_t Idle = 0, Tick = 0;  // the counters set before the call, if Tick is not 0
  };
  const uint32_t idle = emu::kLabIdleTime, tick = emu::kLabTickCount;
  const std::vector<Step> steps = {
      {{"KVL_Init", {}}},
      {{"KVL_GetCPUSpeed", {}}},
      {{"KVL_SetCPUSpeed", {30, 0}}},
      {{"KVL_GetCPULoad", {}}, idle, tick},
      {{"KVL_GetCPULoad", {}}, idle + 700, tick + 1000},
      {{"KVL_GetCPULoad", {}}, idle + 50'000'700, tick + 2000},
      {{"KVL_GetCPULoad", {}}, idle, tick + 3000},
      {{"KVL_OEMXIPVersion", {dll.ScratchAddress()}}},
      {{"KVL_RadioVersion", {dll.ScratchAddress()}}},
      {{"KVL_PLL", {dll.ScratchAddress()}}},
      {{"KVL_DeInit", {}}}};
  for (const Step& step : steps) {
    if (step.Tick != 0) {
      sim::SetIdleTime(step.Idle);
      sim::SetTickCount(step.Tick);
    }
    const size_t before = check.Checked;
    const emu::CallResult r = dll.Call(step.Call.Name, step.Call.Args);
    EXPECT_TRUE(r.Ok) << step.Call.Name << ": " << (r.Faults.empty() ? "" : r.Faults[0]);
    EXPECT_GT(check.Checked, before) << step.Call.Name;
  }
  EXPECT_TRUE(dll.Detach().Ok);
  EXPECT_GE(check.Deepest, 3u);
  EXPECT_TRUE(check.Failures.empty()) << check.Checked << " instructions checked\n" << Joined(check.Failures);
}

TEST(EveryInstruction, KorvelCtlRunUnwindsThroughBothImages) {
  emu::SetUpLabPhone();
  emu::StartOptions options;
  options.DllFiles["Korvel.dll"] = Built("Korvel-lab.dll");
  options.Arguments = {"40", "1"};
  emu::Exe exe(ReadBytes(Built("KorvelCtl.exe")), "KorvelCtl.exe", options);
  EveryInstruction check(exe.TheProcess());
  const emu::ProcessRun run = exe.Run();
  ASSERT_TRUE(run.Ok) << run.Failure;
  EXPECT_GE(check.Deepest, 4u);
  EXPECT_TRUE(check.Failures.empty()) << check.Checked << " instructions checked\n" << Joined(check.Failures);
}

// The exception directory's file offset in the image's headers.
size_t ExceptionDirectoryOffset(const std::vector<uint8_t>& file) {
  const pe::Image image = pe::ParseImage(file);
  return image.NtOffset + offsetof(pe::NtHeaders32, Optional) + offsetof(pe::OptionalHeader32, Directory) +
         sizeof(pe::DataDirectory) * pe::kDirException;
}

// A DLL without exception data loads, and a fault in it is reported as not
// unwound; one whose exception directory does not read back is not loaded.
TEST(UnwindData, MissingIsReportedAndBrokenIsRefused) {
  std::vector<uint8_t> without = LabDll();
  const size_t at = ExceptionDirectoryOffset(without);
  std::memset(without.data() + at, 0, sizeof(pe::DataDirectory));
  emu::SetUpLabPhone();
  {
    emu::Dll dll(without);
    ASSERT_TRUE(dll.Call("KVL_Init").Ok);
    dll.TheProcess().FailRegisterAccess(1);
    const emu::CallResult r = dll.Call("KVL_GetCPUSpeed");
    ASSERT_FALSE(r.Ok);
    EXPECT_FALSE(r.Unwound.has_value());
    EXPECT_NE(r.UnwindError.find("lies in no function of the exception data"), std::string::npos) << r.UnwindError;
    EXPECT_NE(r.Faults.at(0).find("bus fault (injected) (pc 0x"), std::string::npos) << r.Faults.at(0);
    EXPECT_NE(r.Faults.at(0).find("; not unwound: Korvel.dll: pc 0x"), std::string::npos) << r.Faults.at(0);
  }

  std::vector<uint8_t> broken = LabDll();
  uint32_t size = 0;
  std::memcpy(&size, broken.data() + at + 4, 4);
  size += 4;  // not a whole number of entries
  std::memcpy(broken.data() + at + 4, &size, 4);
  emu::SetUpLabPhone();
  try {
    emu::Dll dll(broken);
    ADD_FAILURE() << "a DLL with a broken exception directory loaded";
  } catch (const emu::LoadError& e) {
    EXPECT_NE(std::string(e.what()).find("broken exception data: exception directory of"), std::string::npos)
        << e.what();
  }
}

}  // namespace
