// Handles and the last error, as a program built with the kit sees them.
#include <gtest/gtest.h>

#include <string>

#include "Emulator.h"

namespace korvel::emu {
namespace {

TEST(HandleTests, LastErrorAndClosingAHandleNeverOpened) {
  auto exe = Exe::LoadFile(std::string(KORVEL_TEST_PROGRAMS_DIR) + "/Handles.exe");
  // Bound by name: the program imports them from COREDLL.dll with no ordinal.
  bool byName = false;
  for (const Binding& b : exe->Executable().Bindings()) byName = byName || (b.ByName && b.Operation == "CloseHandle");
  EXPECT_TRUE(byName);
  const ProcessRun run = exe->Run();
  ASSERT_TRUE(run.Ok) << run.Failure;
  EXPECT_EQ(run.ExitCode, 0u) << "the check that failed";
}

}  // namespace
}  // namespace korvel::emu
