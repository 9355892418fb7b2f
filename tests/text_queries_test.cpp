// The text queries: exact bytes in the caller's storage, at any alignment.
#include <gtest/gtest.h>

#include <cstring>

#include "api/Korvel.h"
#include "support/TestPhone.h"

extern "C" int32_t DllEntry(void* module, uint32_t reason, void* reserved);

namespace {

using test::PhoneTest;

// The bytes that a text query writes for `text`: one unit per byte, then a zero unit.
std::vector<uint8_t> Wide(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (char c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

using Query = int (*)(KVL_WCHAR*);

// Calls the query on storage starting at `offset` of a guarded buffer and
// returns exactly the bytes written; bytes outside them must stay untouched.
std::vector<uint8_t> Written(Query query, size_t offset) {
  constexpr uint8_t kGuard = 0xCC;
  std::vector<uint8_t> storage(64, kGuard);
  EXPECT_EQ(query(reinterpret_cast<KVL_WCHAR*>(storage.data() + offset)), 1);
  size_t end = storage.size();
  while (end > offset && storage[end - 1] == kGuard) --end;
  for (size_t i = 0; i < offset; ++i) EXPECT_EQ(storage[i], kGuard) << "wrote before the text";
  return {storage.begin() + static_cast<long>(offset), storage.begin() + static_cast<long>(end)};
}

class TextQueriesTest : public PhoneTest {};

TEST_F(TextQueriesTest, BeforeAnyInitEverythingIsUnidentified) {
  for (size_t offset : {0, 1}) {
    EXPECT_EQ(Written(KVL_OEMXIPVersion, offset), Wide("unidentified"));
    EXPECT_EQ(Written(KVL_RadioVersion, offset), Wide("unidentified"));
    EXPECT_EQ(Written(KVL_PLL, offset), Wide("PLL0"));
  }
  EXPECT_EQ(Wide("unidentified").size(), 26u);
  EXPECT_EQ(KVL_SetCPUSpeed(60, 0), 0);
  EXPECT_TRUE(sim::Calls().empty());
}

TEST_F(TextQueriesTest, EachIndexSelectsItsRowAtEvenAndOddAddresses) {
  struct Case {
    uint32_t oemxip, radio, pll;
    const char* name;
    const char* version;
  } const cases[] = {
      {1, 1, 2, "Test001", "1.11.30F"},
      {4, 3, 3, "Test004", "3.43.25.19DE"},
      {3, 5, 1, "Test003", "2.00.00XX"},  // rows with unknown data keep their text
  };
  for (const Case& c : cases) {
    State.OEMXIPIndex = c.oemxip;
    State.RadioIndex = c.radio;
    State.PLLIndex = c.pll;
    for (size_t offset : {0, 1, 2, 3}) {
      SCOPED_TRACE(std::string(c.name) + " at offset " + std::to_string(offset));
      EXPECT_EQ(Written(KVL_OEMXIPVersion, offset), Wide(c.name));
      EXPECT_EQ(Written(KVL_RadioVersion, offset), Wide(c.version));
      EXPECT_EQ(Written(KVL_PLL, offset), Wide("PLL" + std::to_string(c.pll)));
    }
  }
}

TEST_F(TextQueriesTest, PLLNameIsExactlyTenBytes) {
  State.PLLIndex = 2;
  EXPECT_EQ(Written(KVL_PLL, 1),
            (std::vector<uint8_t>{0x50, 0x00, 0x4C, 0x00, 0x4C, 0x00, 0x32, 0x00, 0x00, 0x00}));
}

TEST(LoadUnloadHandler, AcceptsEveryNotificationAndDoesNothing) {
  sim::Reset();
  State = LibraryState{};
  for (uint32_t reason : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
    EXPECT_EQ(DllEntry(reinterpret_cast<void*>(0x1234), reason, nullptr), 1);
  }
  EXPECT_TRUE(sim::Calls().empty());
  const LibraryState zero{};
  EXPECT_EQ(std::memcmp(&State, &zero, sizeof State), 0);
}

}  // namespace
