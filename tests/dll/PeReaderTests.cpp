// The PE reader and the emulator's load step on copies of the built
// Korvel.dll with one byte changed: in the headers and in the tables of each
// data directory, every copy is read (and then keeps the promises the loader
// relies on) or refused with a FormatError or a LoadError; nothing crashes.
// The korvel program refuses such a copy with one message and exit status 3.
// An image that loads but whose code runs wild fails the call with a fault.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Emulator.h"
#include "KorvelRun.h"
#include "PeImage.h"
#include "platform/sim/SimPhone.h"

namespace {

namespace pe = korvel::pe;
namespace emu = korvel::emu;

constexpr uint32_t kPage = 0x1000;

std::vector<uint8_t> BuiltDll(const std::string& name = "Korvel.dll") {
  std::ifstream in(std::string(KORVEL_DLL_DIR) + "/" + name, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

uint64_t PageUp(uint64_t v) { return (v + kPage - 1) & ~uint64_t{kPage - 1}; }

// What the emulator's loader relies on, checked apart from the reader's own
// checks; empty when the image keeps every promise.
std::string BrokenPromise(const pe::Image& image) {
  const pe::OptionalHeader32& opt = image.Nt.Optional;
  if (opt.SizeOfImage == 0 || opt.SizeOfImage > pe::kMaxImageSize || opt.SizeOfImage % kPage != 0) {
    return "SizeOfImage";
  }
  if (uint64_t{opt.ImageBase} + opt.SizeOfImage > (uint64_t{1} << 32)) return "ImageBase";
  if (opt.SizeOfHeaders > image.File.size() || image.Sections.empty()) return "headers";
  uint64_t free = PageUp(opt.SizeOfHeaders);
  for (const pe::Section& s : image.Sections) {
    const pe::SectionHeader& h = s.Header;
    if (h.VirtualAddress % kPage != 0 || h.VirtualAddress < free) return "section " + s.Name + " placement";
    free = h.VirtualAddress + PageUp(h.VirtualSize);
    if (free > opt.SizeOfImage) return "section " + s.Name + " past SizeOfImage";
    if (h.SizeOfRawData != 0 && uint64_t{h.PointerToRawData} + h.SizeOfRawData > image.File.size()) {
      return "section " + s.Name + " raw data";
    }
  }
  if (opt.AddressOfEntryPoint >= opt.SizeOfImage) return "entry point";
  for (const pe::Export& e : image.Exports) {
    if (e.Rva >= opt.SizeOfImage) return "export " + std::to_string(e.Ordinal);
  }
  for (const pe::ImportLibrary& library : image.Imports) {
    for (const pe::ImportEntry& e : library.Entries) {
      if (uint64_t{e.SlotRva} + 4 > opt.SizeOfImage) return "import slot of " + library.Dll;
    }
  }
  if (!std::is_sorted(image.HighLowRelocations.begin(), image.HighLowRelocations.end())) return "relocation order";
  if (!image.HighLowRelocations.empty() && uint64_t{image.HighLowRelocations.back()} + 4 > opt.SizeOfImage) {
    return "relocation past SizeOfImage";
  }
  std::vector<uint8_t> mapped = pe::MapImage(image);
  if (mapped.size() != opt.SizeOfImage) return "mapped size";
  pe::Relocate(image, mapped, 0x01000000);
  return "";
}

// The parts of the file that the reader interprets: the headers, the
// section table, and the data of each section that holds a data directory
// (the export, import and import address, and base relocation tables with
// the names they point to).
enum class Part { Headers, SectionTable, Exports, Imports, Relocations };

std::string PartName(const testing::TestParamInfo<Part>& info) {
  static const char* const names[] = {"Headers", "SectionTable", "Exports", "Imports", "Relocations"};
  return names[static_cast<int>(info.param)];
}

// File offsets [begin, end) of a part.
std::pair<size_t, size_t> BytesOf(const pe::Image& image, Part part) {
  const size_t table = image.NtOffset + sizeof(pe::NtHeaders32);
  uint32_t directory = pe::kDirExport;
  switch (part) {
    case Part::Headers: return {0, table};
    case Part::SectionTable: return {table, table + image.Sections.size() * sizeof(pe::SectionHeader)};
    case Part::Exports: directory = pe::kDirExport; break;
    case Part::Imports: directory = pe::kDirImport; break;
    case Part::Relocations: directory = pe::kDirBaseReloc; break;
  }
  const pe::Section* s = image.SectionAt(image.Nt.Optional.Directory[directory].VirtualAddress);
  EXPECT_NE(s, nullptr) << "directory " << directory;
  if (s == nullptr) return {0, 0};
  const size_t begin = s->Header.PointerToRawData;
  return {begin, begin + std::min(s->Header.VirtualSize, s->Header.SizeOfRawData)};
}

// Every copy of the file with one byte of the part changed to a few values.
template <typename Visit>
void ForEachOneByteChange(const std::vector<uint8_t>& file, Part part, Visit visit) {
  const auto [begin, end] = BytesOf(pe::ParseImage(file), part);
  EXPECT_LT(begin, end);
  for (size_t at = begin; at < end; ++at) {
    const uint8_t was = file[at];
    std::set<uint8_t> values = {0x00, 0xFF, static_cast<uint8_t>(was ^ 0x01), static_cast<uint8_t>(was ^ 0x80),
                                static_cast<uint8_t>(was + 0x10)};
    values.erase(was);
    for (const uint8_t value : values) {
      std::vector<uint8_t> copy = file;
      copy[at] = value;
      visit(at, value, std::move(copy));
    }
  }
}

std::string Where(size_t at, uint8_t value) {
  char text[48];
  std::snprintf(text, sizeof text, "byte 0x%zX = 0x%02X: ", at, value);
  return text;
}

void ExpectNone(const std::vector<std::string>& failures) {
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
}

TEST(PeReader, BuiltDllsReadAndKeepTheLoadersPromises) {
  for (const char* name : {"Korvel.dll", "Korvel-testcat.dll", "Korvel-lab.dll"}) {
    SCOPED_TRACE(name);
    const pe::Image image = pe::ParseImage(BuiltDll(name));
    EXPECT_EQ(BrokenPromise(image), "");
    EXPECT_EQ(image.Exports.size(), 8u);
    EXPECT_FALSE(image.Imports.empty());
    EXPECT_FALSE(image.HighLowRelocations.empty());
  }
}

class OneByteChange : public testing::TestWithParam<Part> {};

TEST_P(OneByteChange, IsReadOrRefused) {
  std::vector<std::string> failures;
  size_t read = 0, refused = 0;
  ForEachOneByteChange(BuiltDll(), GetParam(), [&](size_t at, uint8_t value, std::vector<uint8_t> copy) {
    try {
      const pe::Image image = pe::ParseImage(std::move(copy));
      ++read;
      if (const std::string broken = BrokenPromise(image); !broken.empty()) {
        failures.push_back(Where(at, value) + "read, but breaks " + broken);
      }
    } catch (const pe::FormatError& e) {
      ++refused;
      if (std::string(e.what()).empty()) failures.push_back(Where(at, value) + "refused without a message");
    } catch (const std::exception& e) {
      failures.push_back(Where(at, value) + "threw " + e.what());
    }
  });
  ExpectNone(failures);
  // Both outcomes occur: the sweep reaches fields that matter and fields that do not.
  EXPECT_GT(read, 0u);
  EXPECT_GT(refused, 0u);
}

TEST_P(OneByteChange, LoadsOrIsRefusedByTheEmulator) {
  std::vector<std::string> failures;
  size_t loaded = 0;
  ForEachOneByteChange(BuiltDll(), GetParam(), [&](size_t at, uint8_t value, std::vector<uint8_t> copy) {
    sim::Reset();
    try {
      emu::Dll dll(std::move(copy), emu::LoadOptions{0, 100'000});
      ++loaded;
    } catch (const emu::LoadError& e) {
      if (std::string(e.what()).empty()) failures.push_back(Where(at, value) + "refused without a message");
    } catch (const std::exception& e) {
      failures.push_back(Where(at, value) + "threw " + e.what());
    }
  });
  ExpectNone(failures);
  EXPECT_GT(loaded, 0u);
}

INSTANTIATE_TEST_SUITE_P(Parts, OneByteChange,
                         testing::Values(Part::Headers, Part::SectionTable, Part::Exports, Part::Imports,
                                         Part::Relocations),
                         PartName);

void SetWord(std::vector<uint8_t>& file, size_t at, uint32_t value) { std::memcpy(file.data() + at, &value, 4); }
void SetHalf(std::vector<uint8_t>& file, size_t at, uint16_t value) { std::memcpy(file.data() + at, &value, 2); }

struct Corruption {
  const char* what;
  void (*apply)(std::vector<uint8_t>& file, const pe::Image& image);
  const char* message;  // a part of the one message the program prints
};

constexpr size_t kOptional = offsetof(pe::NtHeaders32, Optional);
size_t OptField(const pe::Image& image, size_t offset) { return image.NtOffset + kOptional + offset; }
size_t SectionField(const pe::Image& image, size_t index, size_t offset) {
  return image.NtOffset + sizeof(pe::NtHeaders32) + index * sizeof(pe::SectionHeader) + offset;
}

const Corruption kCorruptions[] = {
    {"SizeOfHeaders far past the file",
     [](auto& f, const auto& i) { f[OptField(i, offsetof(pe::OptionalHeader32, SizeOfHeaders)) + 2] = 0x7F; },
     "SizeOfHeaders"},
    {"SizeOfImage near 4 GiB",
     [](auto& f, const auto& i) { SetWord(f, OptField(i, offsetof(pe::OptionalHeader32, SizeOfImage)), 0xFFFFF000); },
     "SizeOfImage"},
    {"e_lfanew past the end",
     [](auto& f, const auto&) { SetWord(f, offsetof(pe::DosHeader, e_lfanew), 0x7FFFFFF0); }, "PE headers"},
    {"65535 sections",
     [](auto& f, const auto& i) {
       SetHalf(f, i.NtOffset + offsetof(pe::NtHeaders32, File) + offsetof(pe::FileHeader, NumberOfSections), 0xFFFF);
     },
     "NumberOfSections"},
    {"a section past SizeOfImage",
     [](auto& f, const auto& i) {
       SetWord(f, SectionField(i, 1, offsetof(pe::SectionHeader, VirtualAddress)), 0x7FFFF000);
     },
     "past SizeOfImage"},
    {"raw data past the file",
     [](auto& f, const auto& i) {
       SetWord(f, SectionField(i, 0, offsetof(pe::SectionHeader, PointerToRawData)), 0xFFFFFE00);
     },
     "outside the file"},
    {"export directory past the image",
     [](auto& f, const auto& i) {
       SetWord(f, OptField(i, offsetof(pe::OptionalHeader32, Directory) + pe::kDirExport * 8 + 4), 0xFFFFFFF0);
     },
     "export directory"},
    {"truncated in the headers", [](auto& f, const auto&) { f.resize(100); }, "PE headers"},
    {"truncated in the section table",
     [](auto& f, const auto& i) {
       f.resize(SectionField(i, i.Nt.File.NumberOfSections, 0));  // the file ends with the table
       SetHalf(f, i.NtOffset + offsetof(pe::NtHeaders32, File) + offsetof(pe::FileHeader, NumberOfSections),
               static_cast<uint16_t>(i.Nt.File.NumberOfSections + 1));
     },
     "sections lies outside the file"},
    {"headers filling SizeOfImage",
     [](auto& f, const auto& i) {
       SetWord(f, OptField(i, offsetof(pe::OptionalHeader32, SizeOfImage)), i.Nt.Optional.SectionAlignment);
       SetWord(f, OptField(i, offsetof(pe::OptionalHeader32, SizeOfHeaders)), i.Nt.Optional.SectionAlignment + 1);
     },
     "leaves no room in SizeOfImage"},
};

// A section without file data (SizeOfRawData 0: uninitialised data) is read
// whatever its PointerToRawData holds, mapped as zeros, has no file offset,
// and loads.
TEST(PeReader, ASectionWithoutFileDataIsZerosWhateverItsPointer) {
  const std::vector<uint8_t> file = BuiltDll();
  const pe::Image built = pe::ParseImage(file);
  const auto data = std::find_if(built.Sections.begin(), built.Sections.end(),
                                 [](const pe::Section& s) { return s.Name == ".data"; });
  ASSERT_NE(data, built.Sections.end());
  const size_t index = static_cast<size_t>(data - built.Sections.begin());
  const uint32_t rva = data->Header.VirtualAddress;
  for (const uint32_t pointer : {0u, static_cast<uint32_t>(file.size()) + 0x1000, 0xFFFFFE00u}) {
    SCOPED_TRACE(pointer);
    std::vector<uint8_t> copy = file;
    SetWord(copy, SectionField(built, index, offsetof(pe::SectionHeader, SizeOfRawData)), 0);
    SetWord(copy, SectionField(built, index, offsetof(pe::SectionHeader, PointerToRawData)), pointer);
    const pe::Image image = pe::ParseImage(copy);
    EXPECT_EQ(BrokenPromise(image), "");
    const std::vector<uint8_t> mapped = pe::MapImage(image);
    EXPECT_TRUE(std::all_of(mapped.begin() + rva, mapped.begin() + rva + data->Header.VirtualSize,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_THROW(image.FileOffset(rva, 0), pe::FormatError);
    sim::Reset();
    EXPECT_NO_THROW(emu::Dll(std::move(copy), emu::LoadOptions{0, 100'000}).Detach());
  }
}

TEST(PeReader, KorvelRefusesACorruptedDllWithOneMessage) {
  const std::vector<uint8_t> file = BuiltDll();
  const pe::Image image = pe::ParseImage(file);
  korvel::test::ScratchDir dir;
  const std::string dump = dir.File("dump.bin");
  korvel::test::WriteBytes(dump, std::vector<uint8_t>(4096, 0));
  for (const Corruption& c : kCorruptions) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> copy = file;
    c.apply(copy, image);
    const std::string path = dir.File("corrupted.dll");
    korvel::test::WriteBytes(path, copy);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run", "--dll", path, "KVL_Init"},
          std::vector<std::string>{"identify", "--dll", path, "0x10000000=" + dump}}) {
      SCOPED_TRACE(args[0]);
      const korvel::test::RunResult r = korvel::test::RunKorvel(args);
      EXPECT_EQ(r.Status, 3) << r.Err;
      EXPECT_EQ(r.Out, "");
      EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
      EXPECT_NE(r.Err.find(path), std::string::npos) << r.Err;
      EXPECT_NE(r.Err.find(c.message), std::string::npos) << r.Err;
    }
  }
}

TEST(PeReader, ReadsOnlyARegularFileAndRefusesTheRestBeforeReading) {
  korvel::test::ScratchDir dir;
  const std::string dll = dir.File("Korvel.dll");
  korvel::test::WriteBytes(dll, BuiltDll());
  EXPECT_EQ(pe::ReadImageFile(dll).Exports.size(), 8u);
  const std::string fifo = dir.File("fifo");  // no one writes it: reading would wait for ever
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* message;
  } cases[] = {{dir.Path().string(), "is a folder, not a file"},
               {fifo, "is a FIFO, not a file"},
               {"/dev/zero", "is a character device, not a file"},
               {dir.File("missing.dll"), "no such file or folder"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      pe::ReadImageFile(c.path);
      ADD_FAILURE() << "read";
    } catch (const pe::FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// --- Code that runs into anything ------------------------------------------------

constexpr uint64_t kLimit = 100'000;

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// ARM instructions that put `value` into register `rd`: a mov of its lowest
// 8-bit piece at an even bit position, then an orr for each further one.
std::vector<uint32_t> LoadConstant(uint32_t rd, uint32_t value) {
  std::vector<uint32_t> code;
  do {
    uint32_t at = 0;
    while (at < 24 && ((value >> at) & 3) == 0) at += 2;
    const uint32_t piece = (value >> at) & 0xFF;
    value &= ~(piece << at);
    const uint32_t immediate = (((32 - at) % 32 / 2) << 8) | piece;  // piece rotated right by 32 - at
    code.push_back((code.empty() ? 0xE3A00000 : 0xE3800000 | rd << 16) | rd << 12 | immediate);
  } while (value != 0);
  return code;
}
constexpr uint32_t kArmBxLr = 0xE12FFF1E;
constexpr uint32_t kArmBxR12 = 0xE12FFF1C;
constexpr uint32_t kR12 = 12, kLr = 14;

std::vector<uint32_t> Then(std::vector<uint32_t> code, const std::vector<uint32_t>& more) {
  code.insert(code.end(), more.begin(), more.end());
  return code;
}

// Korvel.dll with KVL_GetCPULoad's first instructions replaced (ARM code).
std::vector<uint8_t> WithExportCode(const std::vector<uint32_t>& code) {
  std::vector<uint8_t> file = BuiltDll();
  const pe::Image image = pe::ParseImage(file);
  const auto e = std::find_if(image.Exports.begin(), image.Exports.end(),
                              [](const pe::Export& x) { return x.Name == "KVL_GetCPULoad"; });
  EXPECT_NE(e, image.Exports.end());
  if (e == image.Exports.end()) return file;
  EXPECT_EQ(e->Rva & 1, 0u) << "the library is ARM code";
  const uint32_t at = image.FileOffset(e->Rva, 4 * static_cast<uint32_t>(code.size()));
  for (size_t i = 0; i < code.size(); ++i) SetWord(file, at + 4 * i, code[i]);
  return file;
}

struct Outcome {
  bool Ok = true;
  uint64_t Instructions = 0;
  std::string Fault;   // the first
  bool AfterOk = false;  // an untouched export, called next
};

// Calls the export in a child process, so that a call that never ends fails
// the test after `seconds` instead of hanging it; nothing if it did not end.
std::optional<Outcome> CallInChild(emu::Dll& dll, const char* name, int seconds) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const emu::CallResult r = dll.Call(name);
    const std::string report = std::to_string(r.Ok) + " " + std::to_string(r.Instructions) + " " +
                               std::to_string(dll.Call("KVL_DeInit").Ok) + " " +
                               (r.Faults.empty() ? "" : r.Faults[0]);
    const ssize_t written = write(fds[1], report.data(), report.size());
    _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string report;
  bool ended = false;
  for (int waited = 0; waited < seconds * 10 && !ended;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) == 0) {
      ++waited;
      continue;
    }
    char buffer[512];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) report.append(buffer, static_cast<size_t>(n));
    else ended = true;
  }
  close(fds[0]);
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::istringstream in(report);
  Outcome o;
  in >> o.Ok >> o.Instructions >> o.AfterOk;
  in.get();
  std::getline(in, o.Fault);
  return o;
}

// Korvel.dll with KVL_GetCPULoad's code replaced, called: it fails with
// `fault`, within the instruction limit, and leaves the emulator usable.
void ExpectCallFaults(const std::vector<uint32_t>& code, const std::string& fault) {
  sim::Reset();
  emu::Dll dll(WithExportCode(code), emu::LoadOptions{0, kLimit});
  const std::optional<Outcome> o = CallInChild(dll, "KVL_GetCPULoad", 20);
  ASSERT_TRUE(o.has_value()) << "the call did not end";
  EXPECT_FALSE(o->Ok);
  EXPECT_FALSE(o->Fault.empty());
  EXPECT_NE(o->Fault.find(fault), std::string::npos) << o->Fault;
  EXPECT_LE(o->Instructions, kLimit + 1);
  EXPECT_TRUE(o->AfterOk) << "the emulator is not usable after the fault";
}

TEST(PeReader, CodeThatRunsWildFailsTheCallWithAFault) {
  const uint32_t betweenThunks = emu::kThunkBase + 0x400;
  const struct {
    const char* what;
    std::vector<uint32_t> code;
    std::string fault;
  } cases[] = {
      {"endless loop", {0xEAFFFFFE}, "instruction limit of 100000 reached"},               // b .
      {"jump to unmapped memory", {0xE3A0F101}, "jump to unmapped memory at 0x40000000"},  // mov pc, #0x40000000
      {"jump to the heap", Then(LoadConstant(kR12, emu::kHeapBase), {kArmBxR12}),
       "jump to non-executable memory at " + Hex(emu::kHeapBase)},
      {"jump between the import thunks", Then(LoadConstant(kR12, betweenThunks), {kArmBxR12}),
       "jump into the import thunks at " + Hex(betweenThunks)},
      {"undefined instruction", {0xE7F000F0}, "emulation stopped"},                        // udf #0
      {"system call", {0xEF000000}, "emulation stopped"},                                  // svc #0
      // lr = the return address + 4; bx lr: past the return address into
      // the return page, and on into the first import thunk; any fault on
      // the way ends it.
      {"through the return page", Then(LoadConstant(kLr, emu::kReturnAddress + 4), {kArmBxLr}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectCallFaults(c.code, c.fault);
  }
}

// lr = GetTickCount's thunk; bx lr: the thunk
// returns to itself for ever, outside the image, calling an operation that
// cannot fail; the instruction limit must still end the call.
TEST(PeReader, ALoopThroughAnImportThunkIsEndedByTheInstructionLimit) {
  uint32_t tickThunk = 0;
  sim::Reset();
  const emu::Dll unchanged(BuiltDll());
  for (const emu::Binding& b : unchanged.Bindings()) {
    if (b.Operation == "GetTickCount") tickThunk = b.ThunkAddress;
  }
  ASSERT_GE(tickThunk, emu::kThunkBase);
  ExpectCallFaults(Then(LoadConstant(kLr, tickThunk), {kArmBxLr}), "instruction limit");
}

TEST(PeReader, ALoadNotificationThatNeverReturnsIsRefused) {
  std::vector<uint8_t> file = BuiltDll();
  const pe::Image image = pe::ParseImage(file);
  SetWord(file, image.FileOffset(image.Nt.Optional.AddressOfEntryPoint, 4), 0xEAFFFFFE);  // b .
  sim::Reset();
  try {
    emu::Dll dll(file, emu::LoadOptions{0, kLimit});
    FAIL() << "loaded";
  } catch (const emu::LoadError& e) {
    EXPECT_NE(std::string(e.what()).find("instruction limit"), std::string::npos) << e.what();
  }
}

}  // namespace
