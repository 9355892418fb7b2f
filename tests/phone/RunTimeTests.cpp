// The C run-time functions, as a program built with the kit calls them:
// every check of the program passes, and each misuse is the program's
// fault, named after the function, without harm to the emulator.
#include <gtest/gtest.h>

#include <string>

#include "Emulator.h"

namespace korvel::emu {
namespace {

const std::string kProgram = std::string(KORVEL_TEST_PROGRAMS_DIR) + "/RunTime.exe";

TEST(RunTimeProgram, EveryCheckPasses) {
  auto exe = Exe::LoadFile(kProgram);
  size_t byName = 0;
  for (const Binding& b : exe->Executable().Bindings()) byName += b.ByName && b.Operation == "_snwprintf";
  EXPECT_EQ(byName, 1u) << "imported by name from COREDLL.dll";
  const ProcessRun run = exe->Run();
  ASSERT_TRUE(run.Ok) << run.Failure;
  EXPECT_EQ(run.ExitCode, 0u) << "the line of the check that failed in runtime.c";
}

// Unterminated text: bytes up to the end of the callers' buffers, past which nothing is mapped.
constexpr uint32_t kUnterminated = kScratchBase + kScratchBytes - 16;

TEST(RunTimeProgram, MisuseIsTheProgramsFault) {
  const struct {
    int Which;
    const char* Fault;
  } cases[] = {
      {1, "wcslen reads 2 bytes at 0x4"},
      {2, "strlen reads 1 bytes at 0xd20000"},
      {3, "swprintf writes 4 bytes at 0x0"},
      {4, "wcstol writes 4 bytes at 0x8"},
      {5, "wcsncpy writes 4294967294 bytes"},
      {6, "swprintf reads 2 bytes at 0x10"},
      {7, "memmove reads 4294967280 bytes"},
      {8, "strcmp reads 1 bytes at 0xd20000"},
      {9, "_snwprintf: output of more than 16 Mi units"},
      {10, "outside the stack"},
      {11, "swprintf: the conversion %n is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Which);
    StartOptions options;
    options.Arguments = {std::to_string(c.Which), std::to_string(kUnterminated)};
    auto exe = Exe::LoadFile(kProgram, options);
    const std::string text(16, 'a');
    exe->TheProcess().WriteMemory(kUnterminated, text.data(), text.size());
    const ProcessRun run = exe->Run();
    EXPECT_FALSE(run.Ok);
    EXPECT_NE(run.Failure.find(c.Fault), std::string::npos) << run.Failure;
  }
}

}  // namespace
}  // namespace korvel::emu
