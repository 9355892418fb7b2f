// A C++ program built with the kit: its static objects, classes, new and
// delete, and floating point, in the order C++ gives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Emulator.h"
#include "platform/sim/SimPhone.h"

namespace korvel::emu {
namespace {

TEST(CxxProgram, ConstructorsBeforeWinMainDestructorsAfterInReverse) {
  sim::Reset();
  auto exe = Exe::LoadFile(std::string(KORVEL_TEST_PROGRAMS_DIR) + "/Cxx.exe");
  const ProcessRun run = exe->Run();
  ASSERT_TRUE(run.Ok) << run.Failure;
  EXPECT_EQ(run.ExitCode, 0u) << "the check that failed";
  std::vector<std::u16string> boxes;
  for (const sim::MessageBoxShown& box : sim::MessageBoxes()) boxes.push_back(box.text);
  const std::vector<std::u16string> expected = {u"constructed first", u"constructed second", u"403.2 MHz",
                                                u"destroyed second", u"destroyed first"};
  EXPECT_EQ(boxes, expected);
}

}  // namespace
}  // namespace korvel::emu
