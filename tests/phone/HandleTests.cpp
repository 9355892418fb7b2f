// Handles and the last error, as a program built with the kit sees them.
#include <gtest/gtest.h>

#include <string>

#include "Emulator.h"
#include "platform/sim/SimPhone.h"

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

// Blocking calls that take no simulated time are no way out of a loop: the
// instruction limit counts across them, so such a program is stopped.
TEST(InstructionLimit, StopsALoopOfBlocksThatTakeNoTime) {
  for (const char* args : {"", "box"}) {
    SCOPED_TRACE(args);
    sim::Reset();
    StartOptions options;
    options.InstructionLimit = 200'000;
    if (*args != 0) options.Arguments = {args};
    auto exe = Exe::LoadFile(std::string(KORVEL_TEST_PROGRAMS_DIR) + "/ZeroTime.exe", options);
    const ProcessRun run = exe->Run();
    EXPECT_FALSE(run.Ok);
    EXPECT_NE(run.Failure.find("instruction limit of 200000 reached"), std::string::npos) << run.Failure;
    EXPECT_EQ(sim::SimulatedTime(), 0u);
  }
}

}  // namespace
}  // namespace korvel::emu
