// The phone's installer on arbitrary cabinets: the bounded cabinet reader,
// then an installation into a store of the fuzzer's own and the removal of
// what it wrote. A refusal is fine, a crash, a hang or a leak is not; a
// cabinet that is read stays within the reader's limits; an installation
// that is refused writes nothing, and one that is done is undone by its
// removal, the store empty again either way.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "Cabinet.h"
#include "Installer.h"
#include "ReadBack.h"
#include "Store.h"

namespace cli = korvel::cli;
namespace fs = std::filesystem;

namespace {

const std::string& StoreFolder() {
  static const std::string folder = [] {
    std::string pattern = (fs::temp_directory_path() / "korvel-fuzz-store-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { rmdir(StoreFolder().c_str()); });
    return pattern;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = korvel::fuzz::Text(data, size);
  std::string error;
  const korvel::cab::CabinetLimits limits;
  if (const auto members = korvel::cab::ReadCabinet(bytes, error, limits); korvel::fuzz::Accepted(members, error)) {
    uint64_t total = 0;
    for (const auto& member : *members) total += member.Content.size();
    if (members->size() > limits.MaxMembers || total > limits.MaxTotalBytes) std::abort();
  }

  auto store = korvel::files::Store::Open(StoreFolder(), false, error);
  if (!store) std::abort();
  const cli::InstallReport installed = cli::Install(*store, bytes);
  if (installed.Outcome.Exit == cli::kExitOk) {
    const cli::UninstallReport removed = cli::Uninstall(*store, installed.Provider + " " + installed.AppName);
    if (removed.Outcome.Exit != cli::kExitOk) std::abort();
  } else if (installed.Outcome.Error.empty()) {
    std::abort();
  }
  if (!fs::is_empty(StoreFolder())) std::abort();
  return 0;
}
