// The physical memory window over the simulated phone, at an arbitrary
// address and length, with arbitrary pages backed and an arbitrary window
// call failing. Every run must give the result, message, bytes and leftover
// window that the window's failure rules give; the phone must see no misuse.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <map>
#include <vector>

#include "hw/PhysMem.h"
#include "platform/sim/SimPhone.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kMaxPages = 5;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "physical memory window: %s\n", what);
    std::abort();
  }
}

uint8_t Pattern(uint32_t address) { return static_cast<uint8_t>((address * 13u) ^ (address >> 12)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint32_t address = input.ConsumeIntegral<uint32_t>();
  const uint32_t offset = address & (kPage - 1);
  const uint32_t count = input.ConsumeIntegralInRange<uint32_t>(0, kMaxPages * kPage - offset);
  const bool write = input.ConsumeBool();
  const uint8_t backed = input.ConsumeIntegral<uint8_t>();  // bit i: page i of the range is backed
  const sim::Op ops[] = {sim::Op::VirtualAlloc, sim::Op::VirtualCopy, sim::Op::VirtualFree, sim::Op::MessageBox};
  const bool armed = input.ConsumeBool();
  const sim::Op op = ops[input.ConsumeIntegralInRange<size_t>(0, 3)];
  const uint32_t nth = input.ConsumeIntegralInRange<uint32_t>(1, 2 * kMaxPages);
  const bool andLater = input.ConsumeBool();

  // The pages of the range, in the order the window visits them (wrapping past 2^32).
  const uint32_t firstPage = address - offset;
  const uint32_t pages = count == 0 ? 0 : (offset + count - 1) / kPage + 1;
  sim::Reset();
  for (uint32_t i = 0; i < pages; ++i) {
    if ((backed >> i & 1) == 0) continue;
    std::vector<uint8_t> bytes(kPage);
    const uint32_t page = firstPage + i * kPage;
    for (uint32_t b = 0; b < kPage; ++b) bytes[b] = Pattern(page + b);
    sim::LoadMemory(page, bytes.data(), kPage);
  }
  std::vector<std::vector<uint8_t>> before;
  for (uint32_t i = 0; i < pages; ++i) before.push_back(sim::PeekMemory(firstPage + i * kPage, kPage));
  if (armed) sim::FailCall(op, nth, andLater);

  // What the failure rules give: each pass reserves, maps and releases; the
  // first failure shows its one message and ends the copy.
  std::map<sim::Op, uint32_t> made;
  auto fails = [&](sim::Op o) {
    const uint32_t n = ++made[o];
    return armed && o == op && (n == nth || (andLater && n > nth));
  };
  int32_t expectedResult = 1;
  uint32_t expectedCopied = 0;  // bytes of the range copied
  size_t reservationsLeft = 0, mappingsLeft = 0;
  std::u16string message;
  for (uint32_t i = 0; i < pages; ++i) {
    const uint32_t chunk = std::min(kPage - (i == 0 ? offset : 0), count - expectedCopied);
    if (fails(sim::Op::VirtualAlloc)) {
      message = u"vmemory allocation error";
    } else if ((backed >> i & 1) == 0 || fails(sim::Op::VirtualCopy)) {
      if ((backed >> i & 1) == 0) ++made[sim::Op::VirtualCopy];
      if (fails(sim::Op::VirtualFree)) ++reservationsLeft;
      message = u"vmemory copy error";
    } else {
      expectedCopied += chunk;
      if (fails(sim::Op::VirtualFree)) {
        ++reservationsLeft;
        ++mappingsLeft;
        message = u"vmemory free error";
      }
    }
    if (!message.empty()) {
      expectedResult = 0;
      if (fails(sim::Op::MessageBox)) message.clear();
      break;
    }
  }

  std::vector<uint8_t> buffer(count + 1, 0xEE);
  std::vector<uint8_t> source(count);
  for (uint32_t i = 0; i < count; ++i) source[i] = static_cast<uint8_t>(~Pattern(address + i));
  const int32_t result =
      write ? WritePhysMem(address, source.data(), count) : ReadPhysMem(address, buffer.data(), count);

  Check(result == expectedResult, "result");
  Check(sim::Faults().empty(), "misuse of the platform");
  Check(sim::MessageTexts() == (message.empty() ? std::vector<std::u16string>{} : std::vector{message}), "messages");
  for (const auto& m : sim::MessageBoxes()) Check(m.style == 0x10004 && m.owner == 0, "message style");
  Check(sim::LiveReservations() == reservationsLeft, "reservations left");
  Check(sim::LiveWindowMappings() == mappingsLeft, "window mappings left");
  Check(sim::LiveHeapBlocks() == 0, "heap blocks left");

  if (write) {
    // The leading bytes are written, nothing else of the range's pages changes.
    for (uint32_t i = 0; i < pages; ++i) {
      const uint32_t page = firstPage + i * kPage;
      auto want = before[i];
      for (uint32_t b = 0; b < kPage; ++b) {
        const uint32_t at = i * kPage + b - offset;  // index into the range, wrapping below 0
        if (i * kPage + b >= offset && at < expectedCopied) want[b] = source[at];
      }
      Check(sim::PeekMemory(page, kPage) == want, "physical bytes after the write");
    }
  } else {
    for (uint32_t i = 0; i <= count; ++i) {
      const uint8_t want = i < expectedCopied ? Pattern(address + i) : 0xEE;
      Check(buffer[i] == want, "buffer after the read");
    }
  }
  return 0;
}
