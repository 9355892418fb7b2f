// Identification over a catalog whose radio versions are all shorter than
// row 0's "unidentified" (tests/data/short-versions): the radio buffer is
// sized over every row, row 0 included, so it still has 12 bytes.
#include <gtest/gtest.h>

#include "ident/Identify.h"
#include "support/TestPhone.h"

namespace {

class ShortVersionsTest : public test::PhoneTest {};

TEST_F(ShortVersionsTest, RadioBufferIsSizedByRowZero) {
  struct Case {
    uint32_t pllIndex;
    const char* text;  // what radio memory holds at 0x20000200, nothing if null
    uint32_t row;
  } const cases[] = {
      {2, "3.43.25.19", 2},
      {3, "3.43.25.19", 3},
      {2, nullptr, 0},
      {0, "3.43.25.19", 0},  // no row has PLLNum 0: nothing is read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "PLLIndex " << c.pllIndex << ", text " << (c.text ? c.text : "none"));
    sim::Reset();
    sim::BackMemory(0x20000000, 0x1000);
    if (c.text != nullptr) test::LoadText(0x20000200, c.text);
    State.PLLIndex = c.pllIndex;
    EXPECT_EQ(IdentifyRadio(), c.row);
    const std::vector<std::string> calls = sim::CallTexts();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "Malloc(12) -> h1");
    EXPECT_EQ(calls.back(), "Free(h1)");
    EXPECT_TRUE(sim::MessageBoxes().empty());
  }
}

}  // namespace
