// What the emulated phone provides to a program: every operation of the
// system's run-time library and user interface that the kit lets a program
// import, the signed division, and the memory windows and I/O mappings that
// the library uses, called by OpProbe.exe (a kit program of the tests' own)
// as its command line says: results, the bytes and registers written, and
// every failure (bad pointers, lengths at the edges of mapped memory, a
// division by zero, a block freed twice, too many values to print, a
// register reached by halves), which ends the process with a fault that
// names the operation. And what the system refuses before a program's code
// runs, and a DLL without an entry point.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Emulator.h"
#include "LabPhone.h"
#include "platform/sim/SimPhone.h"

namespace {

namespace emu = korvel::emu;

struct Probe {
  emu::ProcessRun Run;
  std::unique_ptr<emu::Exe> Exe;  // its process, for the memory the calls left
};

// OpProbe.exe started with `calls` as its command line (words split at
// blanks), on a fresh phone that `phone` sets up.
Probe RunProbe(const std::string& calls, const std::function<void()>& phone = {}) {
  sim::Reset();
  if (phone) phone();
  emu::StartOptions options;
  std::istringstream words(calls);
  for (std::string w; words >> w;) options.Arguments.push_back(w);
  Probe probe;
  probe.Exe = emu::Exe::LoadFile(KORVEL_OP_PROBE, options);
  sim::StartTime();
  probe.Run = probe.Exe->Run();
  return probe;
}

// The fault of the program's entry point, or "" if none.
std::string MainFault(const emu::ProcessRun& run) {
  for (const auto& c : run.Calls)
    if (c.What == emu::EntryCall::Main && !c.Result.Faults.empty()) return c.Result.Faults.front();
  return "";
}

struct Bytes {
  uint32_t Address;
  std::vector<uint8_t> Expected;
};

struct Case {
  const char* Name;
  std::string Calls;
  int64_t Exit;              // the last call's result; ignored where Fault is set
  std::string Fault = "";    // the start of the fault that ends the process
  std::vector<Bytes> Memory = {};
  std::function<void()> Phone = {};
  std::vector<std::pair<uint32_t, uint32_t>> Registers = {};  // (physical address, value) after the run
};

void Check(const Case& c) {
  SCOPED_TRACE(std::string(c.Name) + ": " + c.Calls);
  const Probe probe = RunProbe(c.Calls, c.Phone);
  if (c.Fault.empty()) {
    EXPECT_TRUE(probe.Run.Ok) << probe.Run.Failure;
    EXPECT_EQ(static_cast<int32_t>(probe.Run.ExitCode), static_cast<int32_t>(c.Exit));
  } else {
    EXPECT_FALSE(probe.Run.Ok);
    EXPECT_EQ(MainFault(probe.Run).rfind(c.Fault, 0), 0u) << MainFault(probe.Run);
  }
  for (const Bytes& b : c.Memory)
    EXPECT_EQ(probe.Exe->TheProcess().ReadMemory(b.Address, b.Expected.size()), b.Expected) << std::hex << b.Address;
  for (const auto& [address, value] : c.Registers) EXPECT_EQ(sim::Register(address), value) << std::hex << address;
}

std::vector<uint8_t> Repeat(uint8_t byte, size_t count) { return std::vector<uint8_t>(count, byte); }

constexpr uint32_t kHeap = emu::kHeapBase;

TEST(Operations, MemoryCompareFillAndCopy) {
  // The command line's page ends the memory mapped above the stack.
  const std::string end16 = std::to_string(emu::kCommandLineBase + 0x1000 - 16);
  const Case cases[] = {
      {"memcmp, equal", "malloc 16 ; memset 0x400000 171 16 ; memcmp 0x400000 0x400008 8", 0},
      {"memcmp, bytes unsigned", "malloc 16 ; memset 0x400000 1 16 ; memset 0x400003 255 1 ; memcmp 0x400000 0x400008 8",
       254},
      {"memcmp, the other way", "malloc 16 ; memset 0x400000 1 16 ; memset 0x400003 255 1 ; memcmp 0x400008 0x400000 8",
       -254},
      {"memcmp, the first difference counts",
       "malloc 16 ; memset 0x400002 9 1 ; memset 0x40000B 200 1 ; memcmp 0x400000 0x400008 8", 9},
      {"memcmp, length 0 at address 0", "memcmp 0 0 0", 0},
      {"memcmp, up to the end of mapped memory", "memcmp " + end16 + " " + end16 + " 16", 0},
      {"memcmp, one byte past it", "memcmp " + end16 + " " + end16 + " 17", 0,
       "memcmp reads 17 bytes at 0xd00ff0: not mapped memory"},
      {"memcmp, a bad first pointer", "memcmp 0x1000 0x400000 4", 0, "memcmp reads 4 bytes at 0x1000: not mapped"},
      {"memcmp, a bad second pointer", "memcmp 0x400000 0xFFFF 4", 0, "memcmp reads 4 bytes at 0xffff: not mapped"},
      {"memcmp, a length beyond memory", "memcmp 0x400000 0x400000 0xFFFFFFFF", 0,
       "memcmp reads 4294967295 bytes at 0x400000: not mapped memory"},

      {"memset, the low byte, the destination back", "malloc 16 ; memset 0x400001 0x1AB 5", kHeap + 1, "",
       {{kHeap, {0, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0}}}},
      {"memset, length 0 anywhere", "memset 0x1000 0 0", 0x1000},
      {"memset, one byte below the heap", "memset 0x3FFFFF 0 2", 0, "memset writes 2 bytes at 0x3fffff: not writable"},
      {"memset, the program's code", "memset 0x10000 0 4", 0, "memset writes 4 bytes at 0x10000: not writable"},
      {"memset, a length beyond memory", "memset 0x400000 0 0xFFFFFFFF", 0,
       "memset writes 4294967295 bytes at 0x400000: not writable"},

      {"memcpy, the bytes, the destination back", "malloc 32 ; memset 0x400000 7 8 ; memcpy 0x400010 0x400000 8",
       kHeap + 16, "", {{kHeap + 16, Repeat(7, 8)}, {kHeap + 24, Repeat(0, 8)}}},
      {"memcpy, from the program's image", "malloc 8 ; memcpy 0x400000 0x10000 2", kHeap, "", {{kHeap, {'M', 'Z'}}}},
      {"memcpy, length 0 anywhere", "memcpy 0x1000 0x2000 0", 0x1000},
      {"memcpy, a bad source", "memcpy 0x400000 0x1000 4", 0, "memcpy reads 4 bytes at 0x1000: not mapped"},
      {"memcpy, a destination that is code", "memcpy 0x10000 0x400000 4", 0,
       "memcpy writes 4 bytes at 0x10000: not writable"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Operations, HeapBlocks) {
  const Case cases[] = {
      {"blocks 8-byte aligned, one apart", "malloc 1 ; malloc 1", kHeap + 16},
      {"malloc 0 gives a block of its own", "malloc 0 ; malloc 0", kHeap + 16},
      {"a block written and freed", "malloc 24 ; memset 0x400000 5 24 ; free 0x400000", 0, "",
       {{kHeap, Repeat(5, 24)}}},
      {"a freed block is given again", "malloc 16 ; free 0x400000 ; malloc 16", kHeap},
      {"the largest block", "malloc 0x7FFFF0", kHeap},
      {"more than the heap holds", "malloc 0x7FFFF0 ; malloc 1", 0, "malloc(1): emulated heap exhausted"},
      {"a size beyond memory", "malloc 0xFFFFFFFF", 0, "malloc(4294967295): emulated heap exhausted"},
      {"free of null", "free 0", 0},
      {"free of a pointer never given", "free 0x12345678", 0,
       "simulated phone: Free(0x12345678): not a live heap block"},
      {"a block freed twice", "malloc 8 ; free 0x400000 ; free 0x400000", 0,
       "simulated phone: Free(0x400000): not a live heap block"},
  };
  for (const Case& c : cases) Check(c);
}

// The system's division: divisor first, dividend second, the quotient
// truncated toward zero; INT_MIN / -1 wraps to INT_MIN.
TEST(Operations, SignedDivision) {
  const Case cases[] = {
      {"7 / 2", "divide 2 7", 3},
      {"-7 / 2", "divide 2 -7", -3},
      {"7 / -2", "divide -2 7", -3},
      {"-7 / -2", "divide -2 -7", 3},
      {"0 / -5", "divide -5 0", 0},
      {"INT_MAX / -1", "divide -1 0x7FFFFFFF", -INT_MAX},
      {"INT_MIN / -1", "divide -1 0x80000000", INT_MIN},
      {"INT_MIN / 1", "divide 1 0x80000000", INT_MIN},
      {"INT_MIN / INT_MIN", "divide 0x80000000 0x80000000", 1},
      {"by zero", "divide 0 5", 0, "division by zero"},
  };
  for (const Case& c : cases) Check(c);
}

// wsprintfW with every count of values it takes, "%d" and "%x" by turns, and
// its failures; the text as the box shows it, the count of units back.
TEST(Operations, FormattedPrintWithEveryCountOfValues) {
  const char* values[] = {"-5", "255", "2147483647", "0xFFFFFFFF", "-2147483648", "16", "0", "10"};
  const char* shown[] = {"-5", "ff", "2147483647", "ffffffff", "-2147483648", "10", "0", "a"};
  for (size_t count = 0; count <= 8; ++count) {
    std::string calls = "print " + std::to_string(count), text = "[";
    for (size_t i = 0; i < count; ++i) {
      calls += std::string(" ") + values[i];
      text += (i == 0 ? "" : " ") + std::string(shown[i]);
    }
    text += "]";
    SCOPED_TRACE(calls);
    const Probe probe = RunProbe(calls);
    ASSERT_TRUE(probe.Run.Ok) << probe.Run.Failure;
    EXPECT_EQ(probe.Run.ExitCode, text.size());
    ASSERT_EQ(sim::MessageBoxes().size(), 1u);
    EXPECT_EQ(sim::ToUtf8(sim::MessageBoxes()[0].text), text);
  }
  const std::string commandLine = std::to_string(emu::kCommandLineBase);
  const std::string printCommandLine = "malloc 64 ; printat 0x400000 " + commandLine + " 1";
  const Case cases[] = {
      {"nine values", "print 9 1 2 3 4 5 6 7 8 9", 0, "wsprintf with more than 8 values"},
      {"the command line as the format, into the heap", printCommandLine,
       static_cast<int64_t>(printCommandLine.size()), "", {{kHeap, {'m', 0, 'a', 0, 'l', 0}}}},
      {"a buffer that is code", "printat 0x10000 " + commandLine + " 1", 0, "wsprintf writes"},
      {"a bad format pointer", "malloc 64 ; printat 0x400000 0x1000 1", 0, "wsprintf reads 2 bytes at 0x1000"},
  };
  for (const Case& c : cases) Check(c);
}

// A message box: the emulated user's answer (the first button), texts read
// from the program's memory, and a text that is not there.
TEST(Operations, MessageBoxesAndTime) {
  const std::string commandLine = std::to_string(emu::kCommandLineBase);
  const Case cases[] = {
      {"no text, no caption, OK", "box 0 0 0", 1},
      {"Yes and No: Yes", "box " + commandLine + " " + commandLine + " 4", 6},
      {"a bad text pointer", "box 0x1000 0 0", 0, "MessageBox reads 2 bytes at 0x1000: not mapped"},
      {"a bad caption pointer", "box 0 0xFFFE 0", 0, "MessageBox reads 2 bytes at 0xfffe: not mapped"},
      {"a sleep advances the ticks", "sleep 250", 250},
      {"a sleep of 0", "sleep 0", 0},
      {"no load: no idle time", "sleep 100 ; idle", 0},
  };
  for (const Case& c : cases) Check(c);
  const Probe probe = RunProbe("box " + commandLine + " " + commandLine + " 4");
  ASSERT_EQ(sim::MessageBoxes().size(), 1u);
  EXPECT_EQ(sim::ToUtf8(sim::MessageBoxes()[0].text), "box " + commandLine + " " + commandLine + " 4");
  EXPECT_EQ(sim::MessageBoxes()[0].style, 4u);
}

// Windows onto physical pages (VirtualAlloc, VirtualCopy, VirtualFree) and
// I/O mappings of registers (MmMapIoSpace, MmUnmapIoSpace) as the library
// uses them, and their misuse: through a register mapping only aligned words
// reach the registers, and only inside the mapping.
TEST(Operations, WindowsAndIoMappings) {
  const auto phone = [] {
    const uint8_t bytes[] = {'A', 'B', 'C', 'D'};
    sim::LoadMemory(0x10001000, bytes, sizeof bytes);
    sim::SetRegister(0xC0100100, 0x00C81121);
  };
  const std::string window = "valloc 4096 0x2000 1 ; vcopy 0xE00000 0x100010 4096 0x604";  // physical 0x10001000
  const std::string io = "iomap 0xC0100100 48";  // the clock-switch block
  const std::vector<std::pair<uint32_t, uint32_t>> unchanged = {{0xC0100100, 0x00C81121}};
  const Case cases[] = {
      {"a reservation", "valloc 4096 0x2000 1", emu::kWindowBase, "", {}, phone},
      {"a window shows its page", window + " ; peekb 0xE00001", 'B', "", {}, phone},
      {"a window released", window + " ; vfree 0xE00000 0 0x8000", 1, "", {}, phone},
      {"a page that is not there", "valloc 4096 0x2000 1 ; vcopy 0xE00000 0x200010 4096 0x604", 0, "", {}, phone},
      {"a window released is gone", window + " ; vfree 0xE00000 0 0x8000 ; peekb 0xE00001", 0,
       "load from unmapped memory at 0xe00001", {}, phone},
      {"a copy into no reservation", "vcopy 0xE00000 0x100010 4096 0x604", 0,
       "simulated phone: VirtualCopy(?0xe00000, 0x100010, 0x1000, 0x604): not a fresh one-page reservation", {},
       phone},
      {"a release of no reservation", "vfree 0xE00000 0 0x8000", 0,
       "simulated phone: VirtualFree(?0xe00000, 0, 0x8000): not a release of a whole reservation", {}, phone},

      {"a register stored and loaded", io + " ; poke 0xF00000 0x21 ; peek 0xF00000", 0x21, "", {}, phone,
       {{0xC0100100, 0x21}}},
      {"a halfword store is refused", io + " ; pokeh 0xF00000 5", 0,
       "register store of 2 bytes at 0xc0100100: registers take aligned 32-bit accesses only", {}, phone, unchanged},
      {"a byte load is refused", io + " ; peekb 0xF00004", 0,
       "register load of 1 bytes at 0xc0100104: registers take aligned 32-bit accesses only", {}, phone, unchanged},
      {"a word past the mapping", io + " ; peek 0xF00030", 0,
       "load of 4 bytes at 0xc0100130: outside the I/O mapping of 48 bytes at 0xc0100100", {}, phone, unchanged},
      {"a mapping released is gone", io + " ; iounmap 0xF00000 48 ; peek 0xF00000", 0,
       "load from unmapped memory at 0xf00000", {}, phone},
      {"no registers there", "iomap 0x12345678 4", 0,
       "simulated phone: MmMapIoSpace(0x12345678, 0x4, 0): no register range there", {}, phone},
      {"a release of no mapping", "iounmap 0xF00000 48", 0,
       "simulated phone: MmUnmapIoSpace(0xf00000, 0x30): not a live mapping of that size", {}, phone},
  };
  for (const Case& c : cases) Check(c);
}

// --- Starting a program -------------------------------------------------------------

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The image's file with one word of its optional header changed (PE32: the
// header begins 24 bytes after the signature, whose offset is at 0x3C).
constexpr size_t kEntryPointField = 16, kSizeOfImageField = 56;
std::vector<uint8_t> WithHeaderWord(std::vector<uint8_t> file, size_t field, uint32_t value) {
  uint32_t signature = 0;
  std::memcpy(&signature, file.data() + 0x3C, 4);
  std::memcpy(file.data() + signature + 24 + field, &value, 4);
  return file;
}

// The reason the start of OpProbe.exe (as `file`, with `arguments`) is refused, or "".
std::string StartRefusal(std::vector<uint8_t> file, std::vector<std::string> arguments) {
  sim::Reset();
  emu::StartOptions options;
  options.Arguments = std::move(arguments);
  try {
    emu::Exe exe(std::move(file), "OpProbe.exe", options);
  } catch (const emu::LoadError& e) {
    return e.what();
  }
  return "";
}

// What the system refuses before any of a program's code runs: a command line
// that is not UTF-8 or longer than its room, an image larger than the room
// below the heap, an executable without an entry point.
TEST(ProgramStart, RefusedBeforeAnyCodeRuns) {
  const std::vector<uint8_t> probe = FileBytes(KORVEL_OP_PROBE);
  ASSERT_FALSE(probe.empty());
  const size_t most = emu::kMaxCommandLineUnits;
  const uint32_t room = emu::kHeapBase - emu::kExeBase;
  const struct {
    const char* Name;
    std::vector<uint8_t> File;
    std::vector<std::string> Arguments;
    std::string Refusal;  // what it says; "" where the program starts
  } cases[] = {
      {"a command line that is not UTF-8", probe, {"\xFF"}, "the command line is not UTF-8 text"},
      {"the longest command line", probe, {std::string(most, 'a')}, ""},
      {"one character more", probe, {std::string(most + 1, 'a')},
       "the command line has " + std::to_string(most + 1) + " characters; at most " + std::to_string(most) + " fit"},
      {"an image that fills the room below the heap", WithHeaderWord(probe, kSizeOfImageField, room), {}, ""},
      {"an image one page larger", WithHeaderWord(probe, kSizeOfImageField, room + 0x1000), {},
       "its image takes " + std::to_string(room + 0x1000) + " bytes; an executable's must fit in the " +
           std::to_string(room)},
      {"no entry point", WithHeaderWord(probe, kEntryPointField, 0), {}, "no entry point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string refusal = StartRefusal(c.File, c.Arguments);
    EXPECT_NE(refusal.find(c.Refusal), std::string::npos) << refusal;
    EXPECT_EQ(refusal.empty(), c.Refusal.empty()) << refusal;
  }
}

// A DLL without an entry point is loaded and used, with no process attach or
// detach to call.
TEST(ProgramStart, ADllWithoutAnEntryPoint) {
  const std::string dir = ::testing::TempDir();
  const std::string dll = dir + "/Korvel-lab-no-entry.dll";
  const std::vector<uint8_t> file =
      WithHeaderWord(FileBytes(emu::BuiltDllPath("Korvel-lab.dll")), kEntryPointField, 0);
  std::ofstream(dll, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                             static_cast<std::streamsize>(file.size()));
  emu::SetUpLabPhone();
  emu::StartOptions options;
  options.DllFiles["Korvel.dll"] = dll;
  auto exe = emu::Exe::LoadFile(emu::BuiltDllPath("KorvelCtl.exe"), options);
  const emu::ProcessRun run = exe->Run();
  EXPECT_TRUE(run.Ok) << run.Failure;
  ASSERT_EQ(run.Calls.size(), 1u) << "only WinMain";
  EXPECT_EQ(run.Calls[0].What, emu::EntryCall::Main);
  EXPECT_EQ(run.ExitCode, 0u);
  ASSERT_EQ(sim::MessageBoxes().size(), 1u);
  EXPECT_NE(sim::ToUtf8(sim::MessageBoxes()[0].text).find("OEM XIP build: Lab002"), std::string::npos);
  std::remove(dll.c_str());

  sim::Reset();
  emu::Dll session(file);
  EXPECT_TRUE(session.AttachResult().Ok);
  EXPECT_EQ(session.AttachResult().Instructions, 0u);
  EXPECT_TRUE(session.Call("KVL_Init").Ok);
  EXPECT_TRUE(session.Detach().Ok);
}

}  // namespace
