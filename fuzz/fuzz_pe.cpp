// The PE reader, and in the fuzz_pe_load build also the emulator's load
// step, on arbitrary files, seeded with the built DLLs and KorvelCtl.exe. An
// image the reader accepts must keep the promises that PeImage.h lists
// (checked here on their own), and map and relocate: a FormatError from
// those is a broken promise, not a refusal. fuzz_pe_load then has the
// emulator load the file or refuse it with a LoadError: an executable is
// started as a process, its DLLs found among this build's (Korvel.dll, and
// any other of that folder that it names), and run to its end; anything
// else is loaded as a DLL and each named export called. Both under a small
// instruction limit: a call returns or fails with a fault report. A refusal
// without a message, any other exception, a crash, a sanitizer report or a
// hang is a failure. The reader alone runs hundreds of times faster than a
// load, so it is a target of its own.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "PeImage.h"
#ifdef KORVEL_FUZZ_LOAD
#include "Emulator.h"
#include "platform/sim/SimPhone.h"
#endif

namespace pe = korvel::pe;

namespace {

constexpr uint32_t kPage = 0x1000;
[[maybe_unused]] constexpr uint64_t kInstructionLimit = 20'000;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "image reader: %s\n", what);
    std::abort();
  }
}

uint64_t PageUp(uint64_t v) { return (v + kPage - 1) & ~uint64_t{kPage - 1}; }

bool Inside(uint64_t begin, uint64_t size, uint64_t limit) { return begin + size <= limit; }

void CheckPromises(const pe::Image& image) {
  const pe::OptionalHeader32& opt = image.Nt.Optional;
  Check(opt.SizeOfImage != 0 && opt.SizeOfImage <= pe::kMaxImageSize && opt.SizeOfImage % kPage == 0,
        "SizeOfImage");
  Check(Inside(opt.ImageBase, opt.SizeOfImage, uint64_t{1} << 32), "ImageBase + SizeOfImage past 4 GiB");
  Check(opt.SizeOfHeaders <= image.File.size(), "headers outside the file");
  Check(!image.Sections.empty(), "no sections");
  uint64_t free = PageUp(opt.SizeOfHeaders);
  for (const pe::Section& s : image.Sections) {
    const pe::SectionHeader& h = s.Header;
    Check(h.VirtualAddress % kPage == 0 && h.VirtualAddress >= free, "section placement");
    free = h.VirtualAddress + PageUp(h.VirtualSize);
    Check(free <= opt.SizeOfImage, "section past SizeOfImage");
    Check(h.SizeOfRawData == 0 || Inside(h.PointerToRawData, h.SizeOfRawData, image.File.size()),
          "section raw data outside the file");
    Check(!s.Name.empty() && s.Name.size() <= pe::kSectionNameSize, "section name");
  }
  Check(opt.AddressOfEntryPoint < opt.SizeOfImage, "entry point outside the image");
  for (const pe::Export& e : image.Exports) {
    Check(e.Rva < opt.SizeOfImage, "export outside the image");
    Check(e.Name.size() <= pe::kMaxNameLength, "export name length");
  }
  size_t imports = 0;
  for (const pe::ImportLibrary& library : image.Imports) {
    imports += 1 + library.Entries.size();
    for (const pe::ImportEntry& e : library.Entries) {
      Check(Inside(e.SlotRva, 4, opt.SizeOfImage), "import slot outside the image");
    }
  }
  Check(imports <= pe::kMaxImports, "import count");
  uint64_t next = 0;
  for (const uint32_t rva : image.HighLowRelocations) {
    Check(rva >= next && Inside(rva, 4, opt.SizeOfImage), "relocations out of order or outside the image");
    next = uint64_t{rva} + 4;
  }
  std::vector<uint8_t> mapped = pe::MapImage(image);
  Check(mapped.size() == opt.SizeOfImage, "mapped size");
  pe::Relocate(image, mapped, 0x00800000u - opt.ImageBase);
}

#ifdef KORVEL_FUZZ_LOAD
namespace emu = korvel::emu;

void LoadDll(std::vector<uint8_t> file) {
  try {
    emu::Dll dll(std::move(file), emu::LoadOptions{0, kInstructionLimit});
    for (const std::string& name : dll.ExportNames()) {
      const emu::CallResult r = dll.Call(name, {0x00300000, 0x10});
      Check(r.Ok == r.Faults.empty(), "a call both ok and faulted, or neither");
      Check(r.Instructions <= kInstructionLimit + 1, "the instruction limit not kept");
    }
    dll.Detach();
  } catch (const emu::LoadError& e) {
    Check(e.what()[0] != '\0', "a load refusal without a message");
  }
}

void StartExe(std::vector<uint8_t> file) {
  emu::StartOptions options;
  options.Folder = KORVEL_FUZZ_DLL_DIR;
  options.InstructionLimit = kInstructionLimit;
  try {
    emu::Exe exe(std::move(file), "fuzzed.exe", options);
    const emu::ProcessRun run = exe.Run();
    Check(run.Ok == run.Failure.empty(), "a run both ok and failed, or neither");
    Check(!run.Ok || (run.Started && (run.Exited || run.Ended)), "a run ok without starting and exiting (or ending)");
    for (const emu::EntryCall& c : run.Calls) {
      Check(c.Result.Ok == c.Result.Faults.empty(), "an entry call both ok and faulted, or neither");
    }
    // The limit is for a stretch without blocking; each entry call may pass it by the one instruction
    // that stops it.
    Check(run.LongestUnblocked <= kInstructionLimit + run.Calls.size(), "the instruction limit not kept");
  } catch (const emu::LoadError& e) {
    Check(e.what()[0] != '\0', "a start refusal without a message");
  }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  std::optional<pe::Image> image;
  try {
    image = pe::ParseImage(file);
  } catch (const pe::FormatError& e) {
    Check(e.what()[0] != '\0', "a refusal without a message");
  }
  if (image) {
    try {
      CheckPromises(*image);
    } catch (const pe::FormatError& e) {
      std::fprintf(stderr, "image reader: an accepted image does not map: %s\n", e.what());
      std::abort();
    }
  }
#ifdef KORVEL_FUZZ_LOAD
  sim::Reset();
  // A program that blocks again and again is not stopped by the instruction
  // limit; a second of simulated time ends it, as --until does.
  sim::SetTimeLimit(1000);
  if (image && (image->Nt.File.Characteristics & pe::kFileDll) == 0) {
    StartExe(std::move(file));
  } else {
    LoadDll(std::move(file));
  }
#endif
  return 0;
}
