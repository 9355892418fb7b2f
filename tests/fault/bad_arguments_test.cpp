// Extreme arguments: every multiplier and divider extreme of the speed
// setting (each through the whole fault sweep) and text queries whose output
// ends right before unwritable memory, on every build; load meter counters
// across their whole range including both wraps.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>

#include "fault/Sweep.h"
#include "support/TestCatalogPhone.h"

namespace {

using fault::Before;
using fault::Export;

const fault::Phone kPLL2Phone = {"known PLL2 phone", 2, 2, 0x20000200, "3.43.25.19DE", 0};
const fault::Phone kPLL3Phone = {"known PLL3 phone", 1, 3, 0x20000500, "0.24.30.24", 0};

class BadArguments : public ::testing::TestWithParam<const fault::Target*> {};

TEST_P(BadArguments, SetCPUSpeedExtremes) {
  const fault::Target& target = *GetParam();
  const uint32_t multipliers[] = {0, 1, 63, 64, 0xFFFFFFFF};
  const int32_t dividers[] = {-1, 0, 15, 16, 255, 256, INT_MIN, INT_MAX};
  fault::Figures figures;
  for (const fault::Phone* phone : {&kPLL2Phone, &kPLL3Phone}) {
    for (uint32_t m : multipliers) {
      for (int32_t d : dividers) fault::Sweep(target, {phone, Before::Initialised, Export::SetCPUSpeed, m, d}, figures);
    }
  }
  target.unload();
  std::printf("bad arguments on %s: %zu scenarios, %zu injection points, %zu runs, %zu runs failing\n", target.name,
              figures.scenarios, figures.injectionPoints, figures.runs, figures.failedRuns);
}

std::vector<uint8_t> WideBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (char c : text) bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The output's last byte is the last writable byte of the build's memory
// (slack 0: the terminating zero ends there, the text at an even address),
// or one or three bytes before it (odd addresses; a unit written past the
// text then reaches into unwritable memory, or the guard bytes).
TEST_P(BadArguments, TextQueriesAtOddAndEvenAddressesEndingAtUnwritableMemory) {
  const fault::Target& target = *GetParam();
  target.unload();
  sim::Reset();
  target.reload();
  struct Case {
    uint32_t oemxip, radio, pll;
    const char* name;
    const char* version;
  } const cases[] = {
      {0, 0, 0, "unidentified", "unidentified"},
      {4, 3, 3, "Test004", "3.43.25.19DE"},
      {2, 1, 2, "Test002", "1.11.30F"},
  };
  constexpr size_t kBefore = 8;  // guard bytes before the text
  for (const Case& c : cases) {
    target.setIdentity(c.oemxip, c.radio, c.pll);
    const std::pair<fault::TextQuery, std::string> queries[] = {{fault::TextQuery::OEMXIPVersion, c.name},
                                                                {fault::TextQuery::RadioVersion, c.version},
                                                                {fault::TextQuery::PLL, "PLL" + std::to_string(c.pll)}};
    for (const auto& [query, text] : queries) {
      const auto wide = WideBytes(text);
      for (size_t slack : {size_t{0}, size_t{1}, size_t{3}}) {
        SCOPED_TRACE(text + ", " + std::to_string(slack) + " bytes before the end");
        std::vector<uint8_t> buffer(kBefore + wide.size() + slack, 0xCC);
        std::vector<uint8_t> want = buffer;
        std::copy(wide.begin(), wide.end(), want.begin() + kBefore);
        EXPECT_EQ(target.textAtEnd(query, buffer.data(), buffer.size(), kBefore), 1);
        EXPECT_EQ(buffer, want) << "only the text and its terminating zero written";
      }
    }
  }
  EXPECT_EQ(target.faults(), std::vector<std::string>{});
  EXPECT_TRUE(sim::Calls().empty());
  target.unload();
  State = LibraryState{};
}

INSTANTIATE_TEST_SUITE_P(Builds, BadArguments, ::testing::ValuesIn(fault::Targets()), fault::TargetName);

// Counter values where the arithmetic changes: zero, the signed and unsigned
// limits and their neighbours, and ordinary values.
const uint32_t kEdges[] = {0,          1,          2,          99,         100,        101,        5200,
                           0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFF9C, 0xFFFFFFFE, 0xFFFFFFFF};

void CheckLoad(uint32_t lastIdle, uint32_t lastTick, uint32_t idle, uint32_t tick) {
  State.LoadSample = {lastIdle, lastTick};
  sim::SetIdleTime(idle);
  sim::SetTickCount(tick);
  const int load = KVL_GetCPULoad();
  if (load != fault::ReferenceLoad(lastIdle, lastTick, idle, tick) || State.LoadSample.LastIdle != idle ||
      State.LoadSample.LastTick != tick) {
    ADD_FAILURE() << "last " << lastIdle << "/" << lastTick << ", now " << idle << "/" << tick << ": load " << load
                  << ", expected " << fault::ReferenceLoad(lastIdle, lastTick, idle, tick);
  }
}

TEST(BadArgumentsLoadMeter, CountersAcrossTheirWholeRange) {
  sim::Reset();
  State = LibraryState{};
  // Every combination of the edges, for both counters and both samples:
  // wraps of either counter, of both, and differences at the signed limits.
  for (uint32_t lastIdle : kEdges) {
    for (uint32_t lastTick : kEdges) {
      for (uint32_t idle : kEdges) {
        for (uint32_t tick : kEdges) CheckLoad(lastIdle, lastTick, idle, tick);
      }
    }
    sim::ClearRecords();
  }
  // And values spread over the whole range, plus offsets around each edge.
  std::mt19937 engine(1321);
  auto random = [&engine] { return static_cast<uint32_t>(engine()); };
  for (int i = 0; i < 200000; ++i) {
    const uint32_t base = kEdges[random() % std::size(kEdges)];
    CheckLoad(random(), base + random() % 512, random(), base - random() % 512);
    if (i % 1000 == 0) sim::ClearRecords();
  }
  // The worked figures: a wrap of the tick counter, of the idle counter, of both.
  EXPECT_EQ(fault::ReferenceLoad(100, 0xFFFFFF00, 200, 0x100), 81);
  EXPECT_EQ(fault::ReferenceLoad(0xFFFFFFF0, 1000, 0x10, 1064), 50);
  EXPECT_EQ(fault::ReferenceLoad(0xFFFFFFC0, 0xFFFFFF80, 0, 0), 50);
  EXPECT_EQ(fault::ReferenceLoad(1000, 5000, 1202, 5200), -1);
  State = LibraryState{};
}

}  // namespace
