// The physical memory window: one reservation, mapping and release per page
// touched, the bytes copied, and the three failure messages.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/PhysMem.h"
#include "support/TestPhone.h"

namespace {

using sim::Op;
using test::PhoneTest;

std::string Reserve(int w) { return "VirtualAlloc(0, 0x1000, 0x2000, 0x1) -> w" + std::to_string(w); }
std::string Map(int w, uint32_t pageBase, bool ok = true) {
  char text[80];
  std::snprintf(text, sizeof text, "VirtualCopy(w%d, 0x%x, 0x1000, 0x604) -> %d", w, pageBase >> 8, ok);
  return text;
}
std::string Release(int w, bool ok = true) {
  return "VirtualFree(w" + std::to_string(w) + ", 0, 0x8000) -> " + (ok ? "1" : "0");
}
// The calls of `pages` passes from `firstPage`, windows numbered from `firstWindow`.
std::vector<std::string> Passes(uint32_t firstPage, int pages, int firstWindow = 1) {
  std::vector<std::string> calls;
  for (int i = 0; i < pages; ++i) {
    calls.push_back(Reserve(firstWindow + i));
    calls.push_back(Map(firstWindow + i, firstPage + 4096u * static_cast<uint32_t>(i)));
    calls.push_back(Release(firstWindow + i));
  }
  return calls;
}

class PhysMemTest : public PhoneTest {};

struct PageCase {
  const char* name;
  uint32_t address;
  uint32_t count;
  int pages;
};

TEST_F(PhysMemTest, OnePassPerPageTouchedAndEveryByteCopied) {
  const PageCase cases[] = {
      {"inside one page", 0x10000010, 100, 1},
      {"ends exactly at the page end", 0x10000F00, 0x100, 1},
      {"two bytes across a page boundary", 0x10000FFF, 2, 2},
      {"13816 bytes from a page start", 0x10000000, 13816, 4},
      {"one byte at an odd offset", 0x17B13FD8, 1, 1},
      {"a whole page", 0x10003000, 4096, 1},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Reset();
    const auto source = test::RegionBytes(c.count, 9);
    test::LoadBytes(c.address, source);

    std::vector<uint8_t> read(c.count + 2, 0xEE);
    EXPECT_EQ(ReadPhysMem(c.address, read.data(), c.count), 1);
    EXPECT_TRUE(std::equal(source.begin(), source.end(), read.begin()));
    EXPECT_EQ(read[c.count], 0xEE) << "wrote past the byte count";
    EXPECT_EQ(sim::CallTexts(), Passes(c.address & ~0xFFFu, c.pages));

    sim::ClearRecords();
    const auto before = sim::PeekMemory(c.address - 16, 16);
    const auto after = sim::PeekMemory(c.address + c.count, 16);
    std::vector<uint8_t> patch(c.count);
    for (uint32_t i = 0; i < c.count; ++i) patch[i] = static_cast<uint8_t>(~source[i]);
    EXPECT_EQ(WritePhysMem(c.address, patch.data(), c.count), 1);
    EXPECT_EQ(sim::PeekMemory(c.address, c.count), patch);
    EXPECT_EQ(sim::PeekMemory(c.address - 16, 16), before) << "wrote before the range";
    EXPECT_EQ(sim::PeekMemory(c.address + c.count, 16), after) << "wrote after the range";
    EXPECT_EQ(sim::CallTexts(), Passes(c.address & ~0xFFFu, c.pages, c.pages + 1));
    EXPECT_TRUE(sim::MessageBoxes().empty());
  }
}

TEST_F(PhysMemTest, ChunkLandsAtTheWindowOffset) {
  // The mapping gets the page base >> 8; the byte is read at offset 0xFD8.
  sim::LoadMemory(0x17B13FD8, "\x5A", 1);
  uint8_t byte = 0;
  ASSERT_EQ(ReadPhysMem(0x17B13FD8, &byte, 1), 1);
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(sim::CallTexts()[1], "VirtualCopy(w1, 0x17b130, 0x1000, 0x604) -> 1");
}

TEST_F(PhysMemTest, ZeroBytesReturnOneWithoutAnyCall) {
  for (uint32_t address : {0u, 0x10000000u, 0xFFFFFFFFu}) {
    uint8_t untouched = 0x77;
    EXPECT_EQ(ReadPhysMem(address, &untouched, 0), 1);
    EXPECT_EQ(WritePhysMem(address, &untouched, 0), 1);
    EXPECT_EQ(untouched, 0x77);
  }
  EXPECT_TRUE(sim::Calls().empty());
}

const std::u16string kAllocationError = u"vmemory allocation error";
const std::u16string kCopyError = u"vmemory copy error";
const std::u16string kFreeError = u"vmemory free error";

struct FailureCase {
  const char* name;
  Op op;
  uint32_t nth;               // which call of op fails
  std::u16string message;
  uint32_t bytesCopied;       // of the 13816 bytes read from 0x10000000
  size_t reservationsLeft;
};

TEST_F(PhysMemTest, EachFailureShowsOneMessageAndStops) {
  constexpr uint32_t kAddress = 0x10000000;
  constexpr uint32_t kCount = 13816;
  const FailureCase cases[] = {
      {"first reservation", Op::VirtualAlloc, 1, kAllocationError, 0, 0},
      {"third reservation", Op::VirtualAlloc, 3, kAllocationError, 8192, 0},
      {"mapping of the second page", Op::VirtualCopy, 2, kCopyError, 4096, 0},
      {"release of the first page", Op::VirtualFree, 1, kFreeError, 4096, 1},
      {"release of the last page", Op::VirtualFree, 4, kFreeError, kCount, 1},
  };
  const auto source = test::RegionBytes(kCount, 3);
  for (const FailureCase& c : cases) {
    for (bool write : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (write ? ", write" : ", read"));
      sim::Reset();
      if (write) {
        sim::BackMemory(kAddress, kCount);
      } else {
        test::LoadBytes(kAddress, source);
      }
      sim::FailCall(c.op, c.nth);

      std::vector<uint8_t> buffer(kCount, 0xEE);
      if (write) buffer = source;
      const int32_t result = write ? WritePhysMem(kAddress, buffer.data(), kCount)
                                   : ReadPhysMem(kAddress, buffer.data(), kCount);
      EXPECT_EQ(result, 0);
      ASSERT_EQ(sim::MessageBoxes().size(), 1u);
      EXPECT_EQ(sim::MessageBoxes()[0].text, c.message);
      EXPECT_EQ(sim::MessageBoxes()[0].caption, test::kCaption);
      EXPECT_EQ(sim::MessageBoxes()[0].style, 0x10004u);
      EXPECT_EQ(sim::MessageBoxes()[0].owner, 0u);
      EXPECT_EQ(sim::LiveReservations(), c.reservationsLeft);

      // The leading chunks are copied; nothing after them is touched.
      const auto copied = write ? sim::PeekMemory(kAddress, kCount) : buffer;
      for (uint32_t i = 0; i < kCount; ++i) {
        const uint8_t expected = i < c.bytesCopied ? source[i] : (write ? 0 : 0xEE);
        if (copied[i] != expected) {
          ADD_FAILURE() << "byte " << i << " is " << int{copied[i]} << ", expected " << int{expected};
          break;
        }
      }
      // A failed mapping releases its window before the message.
      if (c.op == Op::VirtualCopy) {
        const auto calls = sim::CallTexts();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[calls.size() - 2], Release(2));
        EXPECT_EQ(calls.back().rfind("MessageBox(", 0), 0u);
      }
    }
  }
  sim::Reset();  // drop the window that the last case leaves by design
}

TEST_F(PhysMemTest, UnbackedMemoryFailsItsMapping) {
  uint8_t byte = 0;
  EXPECT_EQ(ReadPhysMem(0x30000000, &byte, 1), 0);
  EXPECT_EQ(sim::MessageTexts(), std::vector<std::u16string>{kCopyError});
  EXPECT_EQ(sim::CallTexts(),
            (std::vector<std::string>{Reserve(1), Map(1, 0x30000000, false), Release(1),
                                      "MessageBox(0, \"vmemory copy error\", \"Korvel: error message\", "
                                      "0x10004) -> 6"}));
}

}  // namespace
