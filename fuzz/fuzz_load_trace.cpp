// The load trace reader on arbitrary text: a refusal is fine, anything else
// (a crash, an exception other than the reader's own, a hang) is not. The
// file reader, a piece at a time, gives what the text read whole gives. A trace
// that is read must keep the reader's promises, and the simulated phone must
// take it: sleeps over it at a clock taken from the input advance the
// counters by what the load leaves idle, never by more than the sleep.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "LoadTrace.h"
#include "hw/ClockRegs.h"
#include "platform/Platform.h"

namespace cli = korvel::cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint32_t lValue = input.ConsumeIntegral<uint32_t>();
  const uint32_t bank0 = input.ConsumeIntegral<uint8_t>();
  const size_t piece = input.ConsumeIntegralInRange<size_t>(1, 64);
  const std::string text = input.ConsumeRemainingBytesAsString();
  std::vector<sim::DemandStep> steps;
  std::string refused;
  try {
    steps = cli::ParseLoadTrace(text);
  } catch (const cli::TraceError& e) {
    refused = e.what();
  }
  const int fd = memfd_create("fuzz-load-trace", MFD_CLOEXEC);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  const korvel::files::InputFile file(fd, text.size());
  try {
    if (cli::ReadLoadTrace(file, piece) != steps || !refused.empty()) std::abort();
  } catch (const cli::TraceError& e) {
    if (refused != e.what()) std::abort();
  }
  if (!refused.empty()) return 0;
  if (steps.empty()) std::abort();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].AtMs > cli::kMaxTraceSeconds * 1000 || steps[i].KHz > cli::kMaxTraceMHz * 1000) std::abort();
    if (i > 0 && steps[i].AtMs <= steps[i - 1].AtMs) std::abort();
  }

  sim::Reset();
  sim::SetRegister(kClkSwitchRegsPhys + 4 * kBankSelWord, 1);
  sim::SetRegister(kClkSwitchRegsPhys + 4 * kSrcDivWord, 0x00C81100 | bank0);
  sim::SetRegister(kPLLRegsPhys + 2 * kPLLStrideBytes + kLValueOffsetBytes, lValue);
  sim::SetLoad(steps);
  // Sleeps across the whole trace, the last one far past its end.
  for (const uint32_t ms : {1u, 999u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}) {
    const uint32_t before = PlatGetIdleTime();
    PlatSleep(ms);
    const uint32_t passed = PlatGetIdleTime() - before;
    if (passed > ms) std::abort();
  }
  if (sim::Time().UnservedMHzSeconds < 0) std::abort();
  return 0;
}
