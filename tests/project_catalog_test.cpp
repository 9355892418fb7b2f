// The text queries over the project's own catalog.
#include <gtest/gtest.h>

#include "api/Korvel.h"
#include "support/TestPhone.h"

namespace {

std::u16string Query(int (*query)(KVL_WCHAR*)) {
  KVL_WCHAR text[13] = {};
  EXPECT_EQ(query(text), 1);
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

TEST(ProjectCatalogQueries, TellingRowsByIndex) {
  State = LibraryState{};
  const struct {
    uint32_t oemxip, radio;
    const char16_t* name;
    const char16_t* version;
  } cases[] = {
      {0, 0, u"unidentified", u"unidentified"},
      {1, 26, u"Rhod001", u"1.11.30F"},
      {17, 64, u"Rhod018", u"3.43.25.19DE"},
      {145, 107, u"Rose004", u"3.54.25.25"},
  };
  for (const auto& c : cases) {
    State.OEMXIPIndex = c.oemxip;
    State.RadioIndex = c.radio;
    EXPECT_EQ(Query(KVL_OEMXIPVersion), c.name);
    EXPECT_EQ(Query(KVL_RadioVersion), c.version);
  }
}

}  // namespace
