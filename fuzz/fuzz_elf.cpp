// The ELF reader of kvl-elf2pe and the conversion on arbitrary files, seeded
// with the linked images of this build. A file is refused with a FormatError
// or read; one that is read has its build attributes checked and is converted
// as the build converts the library. A conversion without errors must give an
// image that the PE reader accepts: a FormatError there is a broken promise.
// Any other exception, a crash, a sanitizer report or a hang is a failure.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Elf2Pe.h"
#include "ElfFile.h"
#include "PeImage.h"

namespace pe = korvel::pe;
namespace elf = korvel::elf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  try {
    const elf::File file(std::move(bytes));
    (void)pe::CheckAbiAttributes(file, "fuzzed.o");
    pe::ConvertOptions options;
    options.DllName = "Korvel.dll";
    options.EntrySymbol = "DllEntry";
    options.Exports = {"KVL_DeInit",        "KVL_GetCPULoad", "KVL_GetCPUSpeed",  "KVL_Init",
                       "KVL_OEMXIPVersion", "KVL_PLL",        "KVL_RadioVersion", "KVL_SetCPUSpeed"};
    options.AllowedImports["COREDLL.dll"] = {56, 496, 524, 525, 535, 560, 608, 858};
    options.AllowedImports["CEDDK.dll"] = {8, 9};
    const pe::Conversion result = pe::Convert(file, options);
    if (result.Errors.empty()) {
      try {
        (void)pe::ParseImage(result.File);
      } catch (const pe::FormatError& e) {
        std::fprintf(stderr, "converted image refused by the PE reader: %s\n", e.what());
        std::abort();
      }
    }
  } catch (const elf::FormatError&) {
  } catch (const pe::FormatError&) {
  }
  return 0;
}
