// The phone's object store on the names and calls of an arbitrary program:
// each input is a run of calls (a byte for the call, a byte of flags, a name
// of up to 300 units drawn mostly from the letters that make paths), on a
// store made anew for each input, beside a folder outside it that holds one
// file. Whatever the names, nothing outside the store may change; a refusal
// is fine, a crash, a hang or an exception is not.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ObjectStore.h"

namespace emu = korvel::emu;
namespace fs = std::filesystem;

namespace {

const fs::path& Root() {
  static const fs::path root = [] {
    std::string name = (fs::temp_directory_path() / "korvel-fuzz-store-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) std::abort();
    return fs::path(name);
  }();
  // Removed at the end, before the path itself goes.
  static const bool removed = std::atexit([] {
    std::error_code error;
    fs::remove_all(Root(), error);
  }) == 0;
  (void)removed;
  return root;
}

void Write(const fs::path& file, const std::string& content) { std::ofstream(file, std::ios::binary) << content; }

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The store: a folder with a file, a link out, a second link of the file outside, a FIFO.
void MakeStore() {
  const fs::path store = Root() / "store", outside = Root() / "outside";
  fs::remove_all(store);
  fs::remove_all(outside);
  fs::create_directories(store / "Windows");
  fs::create_directories(outside);
  Write(outside / "target", "canary");
  Write(store / "Windows" / "Data.txt", "hello phone");
  fs::create_directory_symlink("../outside", store / "LinkOut");
  fs::create_hard_link(outside / "target", store / "Hard.txt");
  mkfifo((store / "Fifo").c_str(), 0666);
}

// Nothing but the store changed: the folder beside it holds its one file, as it was.
void CheckOutside() {
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(Root())) entries += e.path().filename() == "outside" || e.path().filename() == "store" ? 1 : 100;
  size_t inside = 0;
  for (const auto& e : fs::directory_iterator(Root() / "outside")) inside += e.path().filename() == "target" ? 1 : 100;
  if (entries != 2 || inside != 1 || Read(Root() / "outside" / "target") != "canary") std::abort();
}

std::u16string Name(FuzzedDataProvider& input) {
  static const char16_t kUnits[] = u"\\\\\\..aAwWiInNdDoOsS*?:/ <>|\"LkOutHrdFfxt\u00E9\u00C9";
  std::u16string name;
  const size_t length = input.ConsumeIntegralInRange<size_t>(0, 300);
  for (size_t i = 0; i < length && input.remaining_bytes() > 0; ++i) {
    const uint8_t pick = input.ConsumeIntegral<uint8_t>();
    if (pick < 240) name += kUnits[pick % (sizeof kUnits / sizeof kUnits[0] - 1)];
    else if (pick < 250) name += static_cast<char16_t>(0xD800 + (pick & 1) * 0x400);  // a surrogate, paired or not
    else name += static_cast<char16_t>(input.ConsumeIntegral<uint16_t>());
  }
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  MakeStore();
  {
    auto store = emu::ObjectStore::OnFolder((Root() / "store").string());
    std::vector<std::shared_ptr<emu::ObjectStore::File>> open;
    for (int call = 0; call < 32 && input.remaining_bytes() > 0; ++call) {
      const uint8_t what = input.ConsumeIntegral<uint8_t>();
      const uint8_t flags = input.ConsumeIntegral<uint8_t>();
      const std::u16string name = Name(input);
      emu::ObjectStore::Info info;
      std::vector<emu::ObjectStore::Info> found;
      switch (what % 10) {
        case 0: {
          emu::ObjectStore::OpenRequest request;
          request.Read = (flags & 1) != 0;
          request.Write = (flags & 2) != 0;
          request.Share = (flags >> 2) & 3;
          request.How = static_cast<emu::ObjectStore::Disposition>(1 + (flags >> 4) % 5);
          request.ReadOnly = (flags & 0x80) != 0;
          emu::ObjectStore::Opened opened = store->Open(name, request);
          // A failure has its error; a success none, or ERROR_ALREADY_EXISTS for a file found.
          if (opened.Handle == nullptr ? opened.Error == 0 : opened.Error != 0 && opened.Error != emu::kErrorAlreadyExists)
            std::abort();
          if (opened.Handle) open.push_back(std::move(opened.Handle));
          break;
        }
        case 1: store->CreateDirectory(name); break;
        case 2: store->RemoveDirectory(name); break;
        case 3: store->DeleteFile(name); break;
        case 4: store->Attributes(name, info); break;
        case 5:
          if ((store->Find(name, found) == 0) == found.empty()) std::abort();
          break;
        case 6:
          if (!open.empty()) {
            uint32_t done = 0;
            open[flags % open.size()]->Write("written", 7, done);
          }
          break;
        case 7:
          if (!open.empty()) {
            char buffer[16];
            uint32_t done = 0;
            auto& file = open[flags % open.size()];
            file->Position = flags;
            file->Read(buffer, sizeof buffer, done);
          }
          break;
        case 8: {
          emu::ObjectStore::Whole whole;
          if (store->ReadAll(name, 64, whole) == 0 && whole.Bytes.size() > 64) std::abort();
          break;
        }
        default:
          if (const auto text = emu::Utf8Of(name)) store->PhonePathOf((Root() / "store").string() + "/" + *text);
          break;
      }
    }
  }
  CheckOutside();
  return 0;
}
