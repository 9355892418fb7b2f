// Dump loading of the korvel program on arbitrary argument texts and small
// file contents. Every argument goes through the argument parser; those that
// name a file in the fuzzer's own temporary folder (and those the parser
// refuses) go through DumpSet::Load, whose outcome must be what a plain model
// of the rules gives: a DumpError for a malformed argument, a directory, a
// FIFO, a missing or empty file, a dump past 4 GiB or two that overlap, else
// the dumps by address with their sizes, whose bytes the phone then holds.
// Any other exception, a hang, a crash or a different outcome is a failure.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Dumps.h"
#include "platform/sim/SimPhone.h"

namespace fs = std::filesystem;
using korvel::cli::DumpError;
using korvel::cli::DumpSet;

namespace {

constexpr size_t kFiles = 3;
constexpr size_t kMaxFileBytes = 300;
constexpr size_t kMaxArguments = 4;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "dump loading: %s\n", what);
    std::abort();
  }
}

// The fuzzer's folder: files f0..f2 (rewritten for every input), a folder d,
// a FIFO p that no one writes, and a link l to f0; removed at exit. Its name is
// never destroyed, so the exit handler can use it.
const std::string& Folder() {
  static const std::string* const folder = [] {
    auto* pattern = new std::string((fs::temp_directory_path() / "korvel-fuzz-dumps-XXXXXX").string());
    Check(mkdtemp(pattern->data()) != nullptr, "cannot make a temporary folder");
    fs::create_directory(fs::path(*pattern) / "d");
    Check(mkfifo((*pattern + "/p").c_str(), 0600) == 0, "cannot make a FIFO");
    fs::create_symlink("f0", fs::path(*pattern) / "l");
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(Folder(), ignored);
    });
    return pattern;
  }();
  return *folder;
}

std::string NoSlash(std::string text) {
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::string AddressText(FuzzedDataProvider& input) {
  char text[16];
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0: std::snprintf(text, sizeof text, "%u", input.ConsumeIntegral<uint32_t>()); return text;
    case 1: std::snprintf(text, sizeof text, "0x%X", input.ConsumeIntegral<uint32_t>()); return text;
    default: return input.ConsumeRandomLengthString(12);
  }
}

std::string FileName(FuzzedDataProvider& input) {
  static const char* const names[] = {"f0", "f1", "f2", "d", "p", "l", "missing", ".", ".."};
  const size_t pick = input.ConsumeIntegralInRange<size_t>(0, std::size(names));
  return pick < std::size(names) ? names[pick] : NoSlash(input.ConsumeRandomLengthString(16));
}

// What the folder holds under a name: a file's bytes, or nothing for a
// folder, the FIFO or a missing file; the link is f0. The system sees a name
// only up to its first zero.
struct Entry {
  bool isFile = false;
  std::vector<uint8_t> bytes;
};
Entry Lookup(const std::string& name, const std::vector<std::string>& contents) {
  std::string seen = name.substr(0, name.find('\0'));
  if (seen == "l") seen = "f0";
  for (size_t i = 0; i < contents.size(); ++i) {
    if (seen == "f" + std::to_string(i)) return {true, {contents[i].begin(), contents[i].end()}};
  }
  return {};
}

struct Model {
  uint32_t address;
  std::vector<uint8_t> bytes;
  uint64_t End() const { return uint64_t{address} + bytes.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string prefix = Folder() + "/";

  std::vector<std::string> contents;
  const size_t files = input.ConsumeIntegralInRange<size_t>(0, kFiles);
  for (size_t i = 0; i < files; ++i) {
    contents.push_back(input.ConsumeRandomLengthString(kMaxFileBytes));
    std::ofstream(prefix + "f" + std::to_string(i), std::ios::binary) << contents.back();
  }

  std::vector<std::string> arguments;  // those DumpSet::Load gets
  std::vector<std::optional<Model>> expected;  // per argument: its dump, or a refusal
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, kMaxArguments);
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    switch (input.ConsumeIntegralInRange(0, 3)) {
      case 0: text = input.ConsumeRandomLengthString(64); break;
      case 1: text = AddressText(input) + "=" + prefix + FileName(input); break;
      case 2: text = prefix + FileName(input) + "@" + AddressText(input); break;
      default: text = prefix + FileName(input) + "=" + AddressText(input); break;
    }
    std::optional<korvel::cli::DumpArgument> parsed;
    try {
      parsed = korvel::cli::ParseDumpArgument(text);
    } catch (const DumpError& e) {
      Check(std::string(e.what()).rfind("dump '", 0) == 0, "a refusal that does not name the argument");
    }
    if (parsed) {
      Check(!parsed->File.empty(), "a parsed argument without a file");
      // The address-first form of the same dump parses to the same.
      const auto again = korvel::cli::ParseDumpArgument(std::to_string(parsed->Address) + "=" + parsed->File);
      Check(again.Address == parsed->Address && again.File == parsed->File, "ADDRESS=FILE does not round-trip");
      // Only files of the fuzzer's folder are read.
      if (parsed->File.rfind(prefix, 0) != 0 || parsed->File.find('/', prefix.size()) != std::string::npos) continue;
      const Entry entry = Lookup(parsed->File.substr(prefix.size()), contents);
      if (entry.isFile && !entry.bytes.empty() && uint64_t{parsed->Address} + entry.bytes.size() <= (uint64_t{1} << 32)) {
        expected.push_back(Model{parsed->Address, entry.bytes});
      } else {
        expected.push_back(std::nullopt);
      }
    } else {
      expected.push_back(std::nullopt);
    }
    arguments.push_back(text);
  }

  // The model's outcome: refused if any argument is, or two dumps overlap.
  std::vector<Model> dumps;
  bool refused = false;
  for (const auto& m : expected) {
    if (!m) refused = true;
    else dumps.push_back(*m);
  }
  std::stable_sort(dumps.begin(), dumps.end(), [](const Model& a, const Model& b) { return a.address < b.address; });
  for (size_t i = 1; i < dumps.size(); ++i) refused = refused || dumps[i].address < dumps[i - 1].End();

  sim::Reset();
  std::optional<DumpSet> set;
  try {
    set = DumpSet::Load(arguments);
  } catch (const DumpError& e) {
    Check(std::string(e.what()).rfind("dump", 0) == 0, "a refusal that names no dump");
  }
  for (size_t i = 0; i < files; ++i) fs::remove(prefix + "f" + std::to_string(i));
  Check(set.has_value() == !refused, refused ? "a dump set accepted that must be refused" : "a good dump set refused");
  if (!set) return 0;

  Check(set->Dumps().size() == dumps.size(), "dump count");
  for (size_t i = 0; i < dumps.size(); ++i) {
    Check(set->Dumps()[i].Address == dumps[i].address && set->Dumps()[i].Size == dumps[i].bytes.size(), "dump size");
    Check(sim::PeekMemory(dumps[i].address, dumps[i].bytes.size()) == dumps[i].bytes, "phone memory");
  }

  // A range of the input's choosing: it is held iff no gap lies in it.
  const uint32_t address = input.ConsumeIntegral<uint32_t>();
  const uint32_t length = input.ConsumeIntegralInRange<uint32_t>(0, 2 * kMaxFileBytes);
  const auto gap = set->FirstGap(address, length);
  const auto bytes = set->Bytes(address, length);
  Check(gap.has_value() != bytes.has_value(), "FirstGap and Bytes disagree");
  if (gap) Check(*gap >= address && *gap < uint64_t{address} + length, "gap outside the range");
  // As loaded, the range holds the dumps' bytes and 0 elsewhere.
  const auto loaded = set->AsLoaded(address, length);
  Check(loaded.size() == length, "length of the range as loaded");
  for (uint32_t i = 0; i < length; ++i) {
    const uint64_t at = uint64_t{address} + i;
    const auto d = std::find_if(dumps.begin(), dumps.end(), [&](const Model& m) { return at >= m.address && at < m.End(); });
    Check(loaded[i] == (d != dumps.end() ? d->bytes[at - d->address] : 0), "bytes of the range as loaded");
    if (bytes) Check(d != dumps.end() && (*bytes)[i] == loaded[i], "bytes of the range");
  }
  if (bytes) Check(bytes->size() == length, "length of the range's bytes");
  // A read of the range records exactly its bytes that lie in a backed page
  // but in no dump.
  sim::ClearRecords();
  if (length > 0) sim::NoteRead(address, length);
  uint64_t recorded = 0;
  for (const sim::ByteRange& r : sim::UnknownReads()) {
    Check(r.begin >= address && r.end <= uint64_t{address} + length && r.begin < r.end, "read recorded outside");
    for (uint64_t at = r.begin; at < r.end; ++at)
      Check(sim::IsBacked(static_cast<uint32_t>(at)) && set->FirstGap(at, 1), "a dumped byte recorded as unknown");
    recorded += r.end - r.begin;
  }
  uint64_t unknown = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const uint64_t at = uint64_t{address} + i;
    unknown += at < (uint64_t{1} << 32) && sim::IsBacked(static_cast<uint32_t>(at)) && set->FirstGap(at, 1);
  }
  Check(recorded == unknown, "reads of unknown bytes recorded");
  Check(sim::Faults().empty(), "misuse of the phone");
  return 0;
}
