// Shared set-up for tests that drive the library over the simulated phone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/LibraryState.h"
#include "platform/sim/SimPhone.h"

namespace test {

// Register addresses of the phone.
inline constexpr uint32_t kSrcDivWordAddr = 0xC0100100;
inline constexpr uint32_t kBankSelWordAddr = 0xC0100104;
inline constexpr uint32_t kPLLRegsAddr = 0xA8600300;
inline constexpr uint32_t kCtlWordAAddr = 0xA8240800;
inline constexpr uint32_t kCtlWordBAddr = 0xA8250800;
inline uint32_t LValueAddr(uint32_t pll) { return kPLLRegsAddr + 28 * pll + 4; }

inline const std::u16string kCaption = u"Korvel: error message";

// The bytes of a test catalog region: byte i = (i * 31 + seed * 7 + (i >> 8)) mod 256.
inline std::vector<uint8_t> RegionBytes(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed * 7 + (i >> 8));
  return bytes;
}

inline void LoadBytes(uint32_t address, const std::vector<uint8_t>& bytes) {
  sim::LoadMemory(address, bytes.data(), bytes.size());
}

inline void LoadText(uint32_t address, const std::string& text) {
  sim::LoadMemory(address, text.data(), text.size());
}

// A fresh phone and a freshly loaded library for every test. After each test
// the simulation must have seen no misuse, and no window or heap block may be
// left behind unless the test says so.
class PhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    State = LibraryState{};
  }
  void TearDown() override {
    EXPECT_EQ(sim::Faults(), std::vector<std::string>{});
    EXPECT_EQ(sim::LiveReservations(), expectedLiveReservations_) << "window reservations left behind";
    EXPECT_EQ(sim::LiveWindowMappings(), expectedLiveReservations_) << "window mappings left behind";
    EXPECT_EQ(sim::LiveHeapBlocks(), expectedLiveHeapBlocks_) << "heap blocks left behind";
  }
  // For tests whose failure cases leave resources behind by design.
  void ExpectLeftBehind(size_t reservations, size_t heapBlocks = 0) {
    expectedLiveReservations_ = reservations;
    expectedLiveHeapBlocks_ = heapBlocks;
  }

 private:
  size_t expectedLiveReservations_ = 0;
  size_t expectedLiveHeapBlocks_ = 0;
};

}  // namespace test
