// The exception directory's reader and the emulator's unwinder on arbitrary
// files, seeded with the built DLLs. Of an image that the PE reader accepts,
// the exception entries either read, each inside an executable section and
// ascending, or are refused with a FormatError that says why. The unwinder,
// started at the first instructions of each entry over the mapped image and a
// stack made of the file's own bytes, gives a caller or an error. Any other
// exception, a crash, a sanitizer report or a hang is a failure.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ExceptionData.h"
#include "PeImage.h"
#include "Unwind.h"

namespace pe = korvel::pe;
namespace emu = korvel::emu;

namespace {

constexpr uint32_t kStack = 0x7FF00000;
constexpr uint32_t kStackBytes = 0x1000;
constexpr size_t kMaxEntries = 32;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "exception data: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pe::Image image;
  std::vector<pe::RuntimeFunction> table;
  try {
    image = pe::ParseImage(std::vector<uint8_t>(data, data + size));
    table = pe::ReadExceptionData(image);
  } catch (const pe::FormatError& e) {
    Check(std::strlen(e.what()) > 0, "a refusal without a message");
    return 0;
  }
  for (size_t i = 0; i < table.size(); ++i) {
    const pe::Section* s = image.SectionAt(table[i].Rva);
    Check(s != nullptr && (s->Header.Characteristics & pe::kScnMemExecute) != 0, "entry outside code");
    Check(table[i].FunctionLength > 0 && table[i].PrologLength <= table[i].FunctionLength, "entry lengths");
    Check(i == 0 || table[i - 1].EndRva() <= table[i].Rva, "entries out of order");
  }

  std::vector<uint8_t> mapped;
  try {
    mapped = pe::MapImage(image);  // whether every accepted image maps is fuzz_pe's to check
  } catch (const pe::FormatError&) {
    return 0;
  }
  const uint32_t base = image.Nt.Optional.ImageBase;
  std::vector<uint8_t> stack(kStackBytes);
  for (size_t i = 0; i < stack.size() && size > 0; ++i) stack[i] = data[i % size];
  const emu::MemoryReader read = [&](uint32_t address) -> std::optional<uint32_t> {
    uint32_t word;
    if (address >= base && address - base <= mapped.size() - 4 && mapped.size() >= 4) {
      std::memcpy(&word, mapped.data() + (address - base), 4);
      return word;
    }
    if (address >= kStack && address - kStack <= kStackBytes - 4) {
      std::memcpy(&word, stack.data() + (address - kStack), 4);
      return word;
    }
    return std::nullopt;
  };
  const uint32_t end = base + image.Nt.Optional.SizeOfImage;
  for (size_t i = 0; i < std::min(table.size(), kMaxEntries); ++i) {
    for (uint32_t k = 0; k < 3; ++k) {
      emu::RegisterSet regs;
      regs.Pc = base + table[i].Rva + 4 * k;
      regs.Sp = kStack + 0x100;
      regs.Lr = read(kStack + 4 * k).value_or(0);
      const emu::UnwindResult result = emu::UnwindToCaller(table, base, end, regs, read);
      Check(result.Caller.has_value() != !result.Error.empty(), "neither a caller nor an error");
      Check(!result.Caller || result.Caller->Pc < base || result.Caller->Pc >= end, "a caller inside the image");
    }
  }
  return 0;
}
